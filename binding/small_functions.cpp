// str_sum, get_version, set_fake, request_fcs_stop, reset_fcs_stop.
#include <string>

#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "experiments/fcs/fcs_stop.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"

namespace vesk::py {

namespace {

constexpr const char* str_sum_names[] = {"a", "b"};
constexpr Params str_sum_params("str_sum", str_sum_names, 2);

// Both arguments must convert as U64, and the sum is made in 64 bits before it is formatted, so a
// = 18446744073709551615 and b = 2 return the string "1".
PyRef str_sum(Arguments& args) {
    const std::uint64_t a = args.required<U64>(0);
    const std::uint64_t b = args.required<U64>(1);
    return to_py(std::to_string(a + b));  // wraps modulo 2^64
}

PyRef get_version() { return to_py("1.0.75"); }

constexpr const char* set_fake_names[] = {"fake_config"};
constexpr Params set_fake_params("set_fake", set_fake_names, 1);

// The config is printed before it is set, so it shows even when env::set refuses it. A refusal
// raises the internal-failure exception, not ValueError. GilRelease reads VESK_FAKE when it is
// built, so released sections that begin later see the new value.
PyRef set_fake(Arguments& args) {
    const std::string config = args.required<Str>(0);
    console::out_line("Setting fake config: " + config);
    if (!env::set("VESK_FAKE", config)) {
        throw InternalFailure("cannot set the environment variable VESK_FAKE to this value");
    }
    return none();
}

// Sets the shared FCS stop flag and drops its old value; the flag stays set until reset_fcs_stop
// clears it.
PyRef request_fcs_stop() {
    fcs_stop_flag().exchange(true);
    console::out_line("FCS stop requested");
    return none();
}

PyRef reset_fcs_stop() {
    fcs_stop_flag().exchange(false);
    return none();
}

}  // namespace

PyMethodDef str_sum_def = with_keywords<str_sum_params, str_sum>("str_sum(a, b)\n--\n\n");
PyMethodDef get_version_def = no_arguments<get_version>("get_version", "get_version()\n--\n\n");
PyMethodDef set_fake_def = with_keywords<set_fake_params, set_fake>("set_fake(fake_config)\n--\n\n");
PyMethodDef request_fcs_stop_def =
    no_arguments<request_fcs_stop>("request_fcs_stop", "request_fcs_stop()\n--\n\n");
PyMethodDef reset_fcs_stop_def = no_arguments<reset_fcs_stop>("reset_fcs_stop", "reset_fcs_stop()\n--\n\n");

}  // namespace vesk::py
