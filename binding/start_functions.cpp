// The start functions. Each converts and parses every argument first, then
// runs its locked part (start_runs.cpp) with run_start, and raises or builds
// its result only after the process lock is released (start_session.hpp).
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binding/channel_names.hpp"
#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "binding/start_runs.hpp"

namespace vesk::py {

namespace {

// Raises a start's failure; the process lock is already free.
[[noreturn]] void raise_start_failure(const StartFailure& failure) {
    if (failure.kind == StartFailure::Kind::NoMemory) throw std::bad_alloc();
    raise_runtime_error(failure.text);
}

constexpr const char* start_intensity_tracing_names[] = {
    "enabled_channels", "bin_width_micros", "acquisition_time_millis", "firmware_file",      "time_tagger",
    "write_bin",        "write_data",       "channel_names",           "output_frequency_ms",
};
constexpr Params start_intensity_tracing_params("start_intensity_tracing", start_intensity_tracing_names, 2);

PyRef start_intensity_tracing(Arguments& args) {
    IntensityTracingRequest request;
    request.enabled_channels = args.required<ListOf<U32>>(0);
    request.bin_width_micros = args.required<U32>(1);
    request.acquisition_time_millis = args.optional<U32>(2);
    request.firmware_file = args.optional<Str>(3);
    request.time_tagger = args.optional<Bool>(4).value_or(false);
    request.write_bin = args.optional<Bool>(5).value_or(false);
    request.write_data = args.optional<Bool>(6).value_or(false);
    const auto names = args.optional<Dict>(7);
    (void)args.optional<U64>(8);  // output_frequency_ms: converted, no effect
    if (names) request.channel_names = parse_channel_names(names->get());

    auto started = run_start([&](StartSession& s) { return start_intensity_tracing_run(s, std::move(request)); });
    if (!started.ok()) raise_start_failure(started.error());
    return make_object(std::move(started).value());
}

}  // namespace

PyMethodDef start_intensity_tracing_def = with_keywords<start_intensity_tracing_params, start_intensity_tracing>(
    "start_intensity_tracing(enabled_channels, bin_width_micros, acquisition_time_millis=None, firmware_file=None, "
    "time_tagger=None, write_bin=None, write_data=None, channel_names=None, output_frequency_ms=None)\n--\n\n");

}  // namespace vesk::py
