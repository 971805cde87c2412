// The start functions. Each converts and parses every argument first, then
// runs its locked part (start_runs.cpp) with run_start, and raises or builds
// its result only after the process lock is released (start_session.hpp).
// Beside them get_spectroscopy_firmware, which only names and resolves a file.
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binding/channel_names.hpp"
#include "binding/classes.hpp"
#include "binding/firmware_settings.hpp"
#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "binding/start_runs.hpp"
#include "experiments/spectroscopy/firmware_name.hpp"
#include "process/checked_firmware.hpp"

namespace vesk::py {

namespace {

// Runs a start's locked part without the interpreter lock: the wait for the
// process lock (a detection holds it for up to a minute) and a firmware
// download must not hold up the other Python threads.
template <class Locked>
auto run_start_without_gil(Locked&& locked) {
    return without_gil_for_firmware([&] { return run_start(std::forward<Locked>(locked)); });
}

// Raises a start's failure; the process lock is already free.
[[noreturn]] void raise_start_failure(const StartFailure& failure) {
    if (failure.kind == StartFailure::Kind::NoMemory) throw std::bad_alloc();
    if (failure.kind == StartFailure::Kind::Value) raise_value_error(failure.text);
    raise_runtime_error(failure.text);
}

constexpr const char* start_intensity_tracing_names[] = {
    "enabled_channels", "bin_width_micros", "acquisition_time_millis", "firmware_file",      "time_tagger",
    "write_bin",        "write_data",       "channel_names",           "output_frequency_ms",
};
constexpr Params start_intensity_tracing_params("start_intensity_tracing", start_intensity_tracing_names, 2);

PyRef start_intensity_tracing(Arguments& args) {
    IntensityTracingRequest request;
    request.enabled_channels = args.required<ChannelList>(0);
    request.bin_width_micros = args.required<U32>(1);
    request.acquisition_time_millis = args.optional<U32>(2);
    request.firmware_file = args.optional<Str>(3);
    request.time_tagger = args.optional<Bool>(4).value_or(false);
    request.write_bin = args.optional<Bool>(5).value_or(false);
    request.write_data = args.optional<Bool>(6).value_or(false);
    const auto names = args.optional<Dict>(7);
    (void)args.optional<U64>(8);  // output_frequency_ms: converted, no effect
    if (names) request.channel_names = parse_channel_names(names->get());

    auto started = run_start_without_gil([&](StartSession& s) { return start_intensity_tracing_run(s, std::move(request)); });
    if (!started.ok()) raise_start_failure(started.error());
    return make_object(std::move(started).value());
}

constexpr const char* start_spectroscopy_names[] = {
    "enabled_channels", "bin_width_micros", "frequency_mhz", "firmware_file", "acquisition_time_millis",
    "write_data",       "write_bin",        "time_tagger",   "tau_ns",        "reference_file",
    "harmonics",        "pico_mode",        "channels_name", "calibration_type",
};
constexpr Params start_spectroscopy_params("start_spectroscopy", start_spectroscopy_names, 4);

PyRef start_spectroscopy(Arguments& args) {
    SpectroscopyRequest request;
    auto& p = request.params;
    p.enabled_channels = args.required<ChannelList>(0);
    p.bin_width_micros = args.required<U32>(1);
    p.frequency_mhz = args.required<F64>(2);
    request.firmware_file = args.required<Str>(3);
    p.acquisition_time_millis = args.optional<U32>(4);
    (void)args.optional<Bool>(5);  // write_data: the data file is always written
    request.write_bin = args.optional<Bool>(6).value_or(false);
    request.time_tagger = args.optional<Bool>(7).value_or(false);
    p.tau_ns = args.optional<F64>(8);
    p.reference_file = args.optional<Str>(9);
    p.harmonics = args.optional<U32>(10).value_or(1);
    p.pico_mode = args.or_default<Bool>(11, false);
    p.channels_name = args.optional<DictU32Str>(12);
    request.calibration_type = calibration_type_from_text(args.or_default<Str>(13, "None"));

    auto started = run_start_without_gil([&](StartSession& s) { return start_spectroscopy_run(s, std::move(request)); });
    if (!started.ok()) raise_start_failure(started.error());
    return make_object(std::move(started).value());
}

constexpr const char* get_spectroscopy_firmware_names[] = {
    "sync", "frequency_mhz", "channels", "channel", "sync_connection", "pico_mode",
};
constexpr Params get_spectroscopy_firmware_params("get_spectroscopy_firmware", get_spectroscopy_firmware_names, 3);

// Builds the name of a spectroscopy firmware file and resolves it; starts
// nothing and takes no process lock.
PyRef get_spectroscopy_firmware(Arguments& args) {
    const std::string sync = args.required<Str>(0);
    const double frequency_mhz = args.required<F64>(1);
    (void)args.required<KeptChannelList<U32>>(2);  // channels: converted, no effect
    const std::string channel = args.optional<Str>(3).value_or("sma");
    const std::string sync_connection = args.optional<Str>(4).value_or("sma");
    const bool pico_mode = args.or_default<Bool>(5, false);

    if (sync != "in" && sync != "out") raise_value_error("sync must be 'in' or 'out'");
    if (channel != "sma" && channel != "usb") raise_value_error("channel must be 'sma' or 'usb'");
    if (sync_connection != "sma" && sync_connection != "usb") {
        raise_value_error("sync_connection must be 'sma' or 'usb'");
    }
    const std::string file_name =
        spectroscopy_firmware_name(frequency_mhz, channel, sync, sync_connection, pico_mode);
    auto path = without_gil_for_firmware([&] { return resolve_firmware_checked(file_name); });
    if (!path.ok()) raise_runtime_error(report_firmware_failure(path.error()));
    return to_py(path.value());
}

}  // namespace

PyMethodDef start_spectroscopy_def = with_keywords<start_spectroscopy_params, start_spectroscopy>(
    "start_spectroscopy(enabled_channels, bin_width_micros, frequency_mhz, firmware_file, "
    "acquisition_time_millis=None, write_data=None, write_bin=None, time_tagger=None, tau_ns=None, "
    "reference_file=None, harmonics=None, pico_mode=False, channels_name=None, calibration_type=\"None\")\n--\n\n");

PyMethodDef get_spectroscopy_firmware_def = with_keywords<get_spectroscopy_firmware_params, get_spectroscopy_firmware>(
    "get_spectroscopy_firmware(sync, frequency_mhz, channels, channel=None, sync_connection=None, "
    "pico_mode=False)\n--\n\n");

PyMethodDef start_intensity_tracing_def = with_keywords<start_intensity_tracing_params, start_intensity_tracing>(
    "start_intensity_tracing(enabled_channels, bin_width_micros, acquisition_time_millis=None, firmware_file=None, "
    "time_tagger=None, write_bin=None, write_data=None, channel_names=None, output_frequency_ms=None)\n--\n\n");

}  // namespace vesk::py
