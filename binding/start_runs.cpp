#include "binding/start_runs.hpp"

#include <string_view>
#include <utility>

#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "process/checked_firmware.hpp"

namespace vesk::py {

namespace {

constexpr std::string_view INTENSITY_TRACING_FIRMWARE = "intensity_tracing_sma.vesk";

// The dated "bin" file of `prefix` in `sub` when `wanted`, else none.
Result<std::optional<std::string>, StartFailure> reserve_if(StartSession& session, bool wanted,
                                                             std::string_view prefix, std::string_view sub) {
    if (!wanted) return std::optional<std::string>();
    auto path = session.reserve(prefix, sub, "bin");
    if (!path.ok()) return Err(std::move(path).error());
    return std::optional<std::string>(std::move(path).value());
}

}  // namespace

StartOutcome<IntensityTracingResult> start_intensity_tracing_run(StartSession& session,
                                                                 IntensityTracingRequest request) {
    if (auto st = session.begin(); !st.ok()) return Err(std::move(st).error());

    IntensityTracingResult result;
    auto bin = reserve_if(session, request.write_bin, "intensity-tracing", "bin");
    if (!bin.ok()) return Err(std::move(bin).error());
    result.bin_file = std::move(bin).value();
    auto data = reserve_if(session, request.write_data, "intensity-tracing", "data");
    if (!data.ok()) return Err(std::move(data).error());
    result.data_file = std::move(data).value();
    auto tags = reserve_if(session, request.time_tagger, "time_tagger_intensity", "data");
    if (!tags.ok()) return Err(std::move(tags).error());
    result.time_tagger_file = std::move(tags).value();

    IntensityTracingParameters params;
    params.enabled_channels = std::move(request.enabled_channels);
    params.data_file = result.data_file;
    params.time_tagger_file = result.time_tagger_file;
    params.acquisition_time_millis = request.acquisition_time_millis;
    params.channel_names = std::move(request.channel_names);
    params.bin_width_micros = request.bin_width_micros;

    auto experiment = IntensityTracingExperiment::create(std::move(params));
    if (!experiment.ok()) return Err(session.fail_step("Error creating experiment", experiment.error().debug_text()));
    // The experiment has created its files: they stay, as its constructor left them.
    session.hand_over(result.data_file);
    session.hand_over(result.time_tagger_file);

    auto firmware = resolve_firmware_checked(request.firmware_file ? std::move(*request.firmware_file)
                                                                   : std::string(INTENSITY_TRACING_FIRMWARE));
    if (!firmware.ok()) {
        return Err(session.fail_step("Error resolving firmware", std::string(debug_text(firmware.error()))));
    }

    // Fake mode writes no raw capture: its reserved file goes again, while
    // the result still names it.
    const bool fake = CardProcess::fake_config().has_value();
    auto started = session.process().start(firmware.value(), share_experiment(std::move(experiment).value()),
                                           result.bin_file);
    if (!started.ok()) return Err(session.fail_step("Error starting experiment", started.error().debug_text()));
    if (!fake) session.hand_over(result.bin_file);
    return result;
}

}  // namespace vesk::py
