// start_intensity_tracing: names the run's files, builds the experiment,
// resolves the firmware and starts the one CardProcess, all under the process
// lock, and returns at once with the files being written.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "binding/channel_names.hpp"
#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "binding/process_state.hpp"
#include "binding/records.hpp"
#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "platform/console.hpp"
#include "process/checked_firmware.hpp"
#include "common/user_folders.hpp"

namespace vesk::py {

namespace {

constexpr std::string_view INTENSITY_TRACING_FIRMWARE = "intensity_tracing_sma.vesk";

// A failed step of a start: its line, then the lock let go before Python sees
// the RuntimeError.
[[noreturn]] void fail_step(ProcessLock& lock, std::string_view step, const std::string& text) {
    console::out_line(fmt::format("{}: {}", step, text));
    lock.unlock();
    raise_runtime_error(text);
}

// A dated path in a per-user sub-folder. A folder that cannot be made is an
// internal failure (it leaves the process lock poisoned).
std::string user_file(std::string_view prefix, std::string_view sub) {
    auto path = user_file_path(prefix, sub, "bin");
    if (!path.ok()) throw InternalFailure(path.error().message);
    return std::move(path).value();
}

constexpr const char* start_intensity_tracing_names[] = {
    "enabled_channels", "bin_width_micros", "acquisition_time_millis", "firmware_file",      "time_tagger",
    "write_bin",        "write_data",       "channel_names",           "output_frequency_ms",
};
constexpr Params start_intensity_tracing_params("start_intensity_tracing", start_intensity_tracing_names, 2);

PyRef start_intensity_tracing(Arguments& args) {
    auto enabled_channels = args.required<ListOf<U32>>(0);
    const std::uint32_t bin_width_micros = args.required<U32>(1);
    const auto acquisition_time_millis = args.optional<U32>(2);
    auto firmware_file = args.optional<Str>(3);
    const bool time_tagger = args.optional<Bool>(4).value_or(false);
    const bool write_bin = args.optional<Bool>(5).value_or(false);
    const bool write_data = args.optional<Bool>(6).value_or(false);
    const auto channel_names = args.optional<Dict>(7);
    (void)args.optional<U64>(8);  // output_frequency_ms: converted, no effect

    ProcessLock lock;
    if (auto text = lock.refuse_if_poisoned()) raise_runtime_error(*text);

    IntensityTracingResult result;
    if (write_bin) result.bin_file = user_file("intensity-tracing", "bin");
    if (write_data) result.data_file = user_file("intensity-tracing", "data");
    if (time_tagger) result.time_tagger_file = user_file("time_tagger_intensity", "data");

    IntensityTracingParameters params;
    params.enabled_channels = std::move(enabled_channels);
    params.data_file = result.data_file;
    params.time_tagger_file = result.time_tagger_file;
    params.acquisition_time_millis = acquisition_time_millis;
    if (channel_names) params.channel_names = parse_channel_names(channel_names->get());
    params.bin_width_micros = bin_width_micros;

    auto experiment = IntensityTracingExperiment::create(std::move(params));
    if (!experiment.ok()) fail_step(lock, "Error creating experiment", experiment.error().debug_text());

    auto firmware = resolve_firmware_checked(firmware_file ? std::move(*firmware_file) : std::string(INTENSITY_TRACING_FIRMWARE));
    if (!firmware.ok()) fail_step(lock, "Error resolving firmware", std::string(debug_text(firmware.error())));

    auto started = lock.process().start(firmware.value(), share_experiment(std::move(experiment).value()),
                                        result.bin_file);
    if (!started.ok()) fail_step(lock, "Error starting experiment", started.error().debug_text());
    lock.unlock();

    return make_object(std::move(result));
}

}  // namespace

PyMethodDef start_intensity_tracing_def = with_keywords<start_intensity_tracing_params, start_intensity_tracing>(
    "start_intensity_tracing(enabled_channels, bin_width_micros, acquisition_time_millis=None, firmware_file=None, "
    "time_tagger=None, write_bin=None, write_data=None, channel_names=None, output_frequency_ms=None)\n--\n\n");

}  // namespace vesk::py
