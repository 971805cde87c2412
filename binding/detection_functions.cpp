// check_card, detect_laser_frequency, detect_channels_connections.
//
// The detections release the interpreter lock before they take the process
// lock and take it back only after letting the process lock go, so they never
// wait for one lock while holding the other in the other order.
#include <optional>
#include <string>
#include <utility>

#include "binding/classes.hpp"
#include "binding/firmware_settings.hpp"
#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "binding/process_state.hpp"
#include "process/detection.hpp"
#include "zest/card.hpp"

namespace vesk::py {

namespace {

PyRef check_card() {
    auto probe = probe_card();
    if (!probe.ok()) raise_runtime_error(debug_text(probe.error()));
    return to_py(probe->serial_number);
}

// Runs `measure` on PROCESS with the interpreter lock released and the process
// lock held. Everything a resolution may read from the environment is copied
// first, while Python cannot change it.
template <class Measure>
auto measure_unlocked(Measure&& measure) -> decltype(measure(std::declval<CardProcess&>())) {
    using R = decltype(measure(std::declval<CardProcess&>()));
    return without_gil_for_firmware([&]() -> R {
        ProcessLock lock;
        if (auto text = lock.refuse_if_poisoned()) return Err(std::move(*text));
        R result = measure(lock.process());
        lock.unlock();
        return result;
    });
}

PyRef detect_laser_frequency() {
    auto result = measure_unlocked([](CardProcess& process) { return vesk::detect_laser_frequency(process); });
    if (!result.ok()) raise_runtime_error(result.error());
    return to_py(result.value());
}

PyRef detect_channels_connections() {
    auto result = measure_unlocked([](CardProcess& process) { return vesk::detect_channels_connections(process); });
    if (!result.ok()) raise_runtime_error(result.error());
    try {
        return make_object(std::move(result).value());
    } catch (const PyErrorSet&) {
        // Not an error of the measurement: the object could not be made.
        PyErr_Clear();
        throw InternalFailure("the DetectedConnectionsOutput object cannot be created");
    }
}

}  // namespace

PyMethodDef check_card_def = no_arguments<check_card>("check_card", "check_card()\n--\n\n");
PyMethodDef detect_laser_frequency_def =
    no_arguments<detect_laser_frequency>("detect_laser_frequency", "detect_laser_frequency()\n--\n\n");
PyMethodDef detect_channels_connections_def =
    no_arguments<detect_channels_connections>("detect_channels_connections", "detect_channels_connections()\n--\n\n");

}  // namespace vesk::py
