#include "binding/start_runs.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/user_folders.hpp"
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

// The last steps of a start: resolve the firmware, start the CardProcess with
// the experiment, and keep the raw capture file of a run with a card (fake
// mode writes none: its reserved file goes again, while the result still
// names it).
Status<StartFailure> resolve_and_start(StartSession& session, std::string firmware_file,
                                       std::unique_ptr<Experiment> experiment,
                                       const std::optional<std::string>& bin_file) {
    auto firmware = resolve_firmware_checked(std::move(firmware_file));
    if (!firmware.ok()) {
        return Err(StartFailure{StartFailure::Kind::Runtime, report_firmware_failure(firmware.error())});
    }
    const bool fake = CardProcess::fake_config().has_value();
    auto started = session.process().start(firmware.value(), share_experiment(std::move(experiment)), bin_file);
    if (!started.ok()) return Err(session.fail_step("Error starting experiment", started.error().debug_text()));
    if (!fake) session.hand_over(bin_file);
    session.started();
    return ok_unit;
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

    // A start that fails from here leaves no empty data file to be taken for
    // the newest trace: the session removes the files still empty.
    auto started = resolve_and_start(session,
                                     request.firmware_file ? std::move(*request.firmware_file)
                                                           : std::string(INTENSITY_TRACING_FIRMWARE),
                                     std::move(experiment).value(), result.bin_file);
    if (!started.ok()) return Err(std::move(started).error());
    session.hand_over(result.data_file);
    session.hand_over(result.time_tagger_file);
    return result;
}

StartOutcome<SpectroscopyResult> start_spectroscopy_run(StartSession& session, SpectroscopyRequest request) {
    if (auto st = session.begin(); !st.ok()) return Err(std::move(st).error());
    // The sub-folders are made before the calibration type is looked at; no
    // file is made for a start that names none of the four.
    for (std::string_view sub : {std::string_view("bin"), std::string_view("data")}) {
        if (sub == "bin" && !request.write_bin) continue;
        if (auto folder = user_subfolder(sub); !folder.ok()) {
            return Err(StartFailure{StartFailure::Kind::Runtime, std::move(folder).error().message});
        }
    }
    if (!request.calibration_type) {
        return Err(StartFailure{StartFailure::Kind::Value, "Invalid CalibrationType value"});
    }

    SpectroscopyResult result;
    auto bin = reserve_if(session, request.write_bin, "spectroscopy", "bin");
    if (!bin.ok()) return Err(std::move(bin).error());
    result.bin_file = std::move(bin).value();
    auto data = session.reserve("spectroscopy", "data", "bin");
    if (!data.ok()) return Err(std::move(data).error());
    result.data_file = data.value();
    auto phasors = session.reserve("spectroscopy-phasors", "data", "bin");
    if (!phasors.ok()) return Err(std::move(phasors).error());
    auto tags = reserve_if(session, request.time_tagger, "time_tagger_spectroscopy", "data");
    if (!tags.ok()) return Err(std::move(tags).error());
    result.time_tagger_file = std::move(tags).value();

    SpectroscopyParameters& params = request.params;
    params.data_file = std::move(data).value();
    params.phasors_file = std::move(phasors).value();
    params.time_tagger_file = result.time_tagger_file;
    params.calibration_type = *request.calibration_type;

    // The files the constructor opened are the run's once it is going; a
    // start that fails leaves none of them (the session removes the empty
    // ones). The phasors path is the experiment's alone (not reported).
    auto experiment = SpectroscopyExperiment::create(params);
    if (!experiment.ok()) {
        std::string text = experiment.error().debug_text();
        if (experiment.error().kind() == ProcessErrorKind::ImagingNoTau) {
            text += ": a Phasors reference run needs tau_ns, the known lifetime of its sample in ns";
        }
        return Err(session.fail_step("Error creating experiment", std::move(text)));
    }

    auto started = resolve_and_start(session, std::move(request.firmware_file), std::move(experiment).value(),
                                     result.bin_file);
    if (!started.ok()) return Err(std::move(started).error());
    session.hand_over(params.data_file);
    session.hand_over(params.phasors_file);
    session.hand_over(params.time_tagger_file);
    return result;
}

}  // namespace vesk::py
