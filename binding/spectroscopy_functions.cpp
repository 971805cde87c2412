// start_spectroscopy and get_spectroscopy_firmware.
//
// start_spectroscopy converts every argument first; under the process lock it
// only names and creates files, builds the experiment, resolves the firmware
// and starts the run, touching no Python object. Its failures are raised once
// the lock is let go.
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "binding/process_state.hpp"
#include "binding/records.hpp"
#include "common/user_folders.hpp"
#include "experiments/spectroscopy/firmware_name.hpp"
#include "experiments/spectroscopy/spectroscopy.hpp"
#include "platform/console.hpp"
#include "process/checked_firmware.hpp"

namespace vesk::py {

namespace {

// A start's failure, raised after the process lock is let go.
struct StartFailure {
    // A built-in exception class such as PyExc_RuntimeError, held as a plain pointer with no
    // reference taken; it is used only once the process lock is free.
    PyObject* type;
    std::string text;
};

// A failed step: its line on standard output, then RuntimeError with the text.
StartFailure step_failure(std::string_view step, std::string text) {
    // This line is printed under the process lock, while the error is raised only later by the
    // caller.
    console::out_line(fmt::format("{}: {}", step, text));
    return {PyExc_RuntimeError, std::move(text)};
}

// Dated files a start creates (each new, never one that exists). Those not
// kept are removed when the start ends.
class StartFiles {
public:
    StartFiles() = default;
    StartFiles(const StartFiles&) = delete;
    StartFiles& operator=(const StartFiles&) = delete;
    // Every path still listed is unlinked and the result is ignored, so each early return in
    // start_locked removes the files made so far.
    ~StartFiles() {
        for (const auto& path : made_) ::unlink(path.c_str());
    }
    // Only a path that was really created is recorded, so a failed create leaves nothing for the
    // destructor to remove.
    Result<std::string, FolderError> create(std::string_view prefix, std::string_view sub) {
        auto path = create_user_file(prefix, sub, "bin");
        if (path.ok()) made_.push_back(path.value());
        return path;
    }
    // std::erase drops every equal entry; keeping a path that was never made does nothing.
    void keep(const std::string& path) { std::erase(made_, path); }

private:
    std::vector<std::string> made_;
};

// The converted arguments, moved whole into start_locked; calibration_type is empty when its text
// named no known type.
struct SpectroscopyStart {
    SpectroscopyParameters params;
    std::string firmware_file;
    bool write_bin = false;
    bool time_tagger = false;
    std::optional<CalibrationType> calibration_type;
};

// Everything that happens under the process lock.
Result<SpectroscopyResult, StartFailure> start_locked(ProcessLock& lock, SpectroscopyStart s) {
    CardProcess& process = lock.process();
    // The data folder is always checked, and the bin folder only with write_bin. This runs before
    // the calibration check, so a missing folder is reported even when the calibration type is
    // invalid too.
    for (std::string_view sub : {std::string_view("bin"), std::string_view("data")}) {
        if (sub == "bin" && !s.write_bin) continue;
        if (auto folder = user_subfolder(sub); !folder.ok()) {
            return Err(StartFailure{PyExc_RuntimeError, folder.error().message});
        }
    }
    // A ValueError that is not printed, unlike the step failures.
    if (!s.calibration_type) return Err(StartFailure{PyExc_ValueError, "Invalid CalibrationType value"});
    // Before any file is named, so a refused start never touches the files
    // of the run that is going.
    if (process.is_active()) return Err(step_failure("Error starting experiment", "ProcessAlreadyRunning"));

    StartFiles files;
    SpectroscopyResult result;
    auto& p = s.params;
    // Maps a file that cannot be created to RuntimeError without printing, so it is reported
    // unlike a failed step.
    auto made = [&](std::string_view prefix, std::string_view sub) -> Result<std::string, StartFailure> {
        auto path = files.create(prefix, sub);
        if (!path.ok()) return Err(StartFailure{PyExc_RuntimeError, path.error().message});
        return std::move(path).value();
    };
    if (s.write_bin) {
        auto path = made("spectroscopy", "bin");
        if (!path.ok()) return Err(std::move(path).error());
        result.bin_file = std::move(path).value();
    }
    // Files are made in this order: bin, data, phasors, then time tagger. If phasors fails, the
    // bin and data files made before it are removed when files goes out of scope.
    auto data = made("spectroscopy", "data");
    if (!data.ok()) return Err(std::move(data).error());
    auto phasors = made("spectroscopy-phasors", "data");
    if (!phasors.ok()) return Err(std::move(phasors).error());
    if (s.time_tagger) {
        auto path = made("time_tagger_spectroscopy", "data");
        if (!path.ok()) return Err(std::move(path).error());
        result.time_tagger_file = std::move(path).value();
    }
    // Copied before the move on the next line, which empties data.
    result.data_file = data.value();
    p.data_file = std::move(data).value();
    p.phasors_file = std::move(phasors).value();
    p.time_tagger_file = result.time_tagger_file;
    p.calibration_type = *s.calibration_type;

    // Files the constructor opened stay, empty, whatever fails later.
    SpectroscopyFilesOpened opened;
    auto experiment = SpectroscopyExperiment::create(p, &opened);
    if (opened.data) files.keep(p.data_file);
    if (opened.phasors) files.keep(p.phasors_file);
    // This dereference relies on the constructor reporting time_tagger as opened only when the
    // path was set.
    if (opened.time_tagger) files.keep(*p.time_tagger_file);
    if (!experiment.ok()) return Err(step_failure("Error creating experiment", experiment.error().debug_text()));

    auto firmware = resolve_firmware_checked(std::move(s.firmware_file));
    if (!firmware.ok()) return Err(step_failure("Error resolving firmware", std::string(debug_text(firmware.error()))));

    // A replayed run writes no raw capture: its file is not kept.
    const bool fake = CardProcess::fake_mode();
    auto started = process.start(firmware.value(), share_experiment(std::move(experiment).value()), result.bin_file);
    if (!started.ok()) return Err(step_failure("Error starting experiment", started.error().debug_text()));
    // In fake mode the bin file is unlinked when this function returns, while result.bin_file
    // still names it.
    if (result.bin_file && !fake) files.keep(*result.bin_file);
    return result;
}

constexpr const char* start_spectroscopy_names[] = {
    "enabled_channels", "bin_width_micros", "frequency_mhz", "firmware_file", "acquisition_time_millis",
    "write_data",       "write_bin",        "time_tagger",   "tau_ns",        "reference_file",
    "harmonics",        "pico_mode",        "channels_name", "calibration_type",
};
// The first four names are the required ones, matching the required reads at indices 0 to 3.
constexpr Params start_spectroscopy_params("start_spectroscopy", start_spectroscopy_names, 4);

// All conversions run before the process lock is taken, so a bad argument raises before any lock
// is held.
PyRef start_spectroscopy(Arguments& args) {
    SpectroscopyStart s;
    auto& p = s.params;
    p.enabled_channels = args.required<ListOf<U32>>(0);
    p.bin_width_micros = args.required<U32>(1);
    p.frequency_mhz = args.required<F64>(2);
    s.firmware_file = args.required<Str>(3);
    p.acquisition_time_millis = args.optional<U32>(4);
    (void)args.optional<Bool>(5);  // write_data: the data file is always written
    s.write_bin = args.optional<Bool>(6).value_or(false);
    s.time_tagger = args.optional<Bool>(7).value_or(false);
    p.tau_ns = args.optional<F64>(8);
    p.reference_file = args.optional<Str>(9);
    p.harmonics = args.optional<U32>(10).value_or(1);
    p.pico_mode = args.or_default<Bool>(11, false);
    p.channels_name = args.optional<DictU32Str>(12);
    // An unrecognised text gives an empty optional; it is only reported as ValueError under the
    // lock, after the folder checks.
    s.calibration_type = calibration_type_from_text(args.or_default<Str>(13, "None"));

    // The wait for the process lock happens here with the interpreter lock held.
    ProcessLock lock;
    // The text is raised as RuntimeError, and the lock is released as the exception unwinds.
    if (auto text = lock.refuse_if_poisoned()) raise_runtime_error(*text);
    // Only std::bad_alloc is turned into a value here; any other exception leaves start_locked as
    // it is.
    auto outcome = [&]() -> Result<SpectroscopyResult, StartFailure> {
        try {
            return start_locked(lock, std::move(s));
        } catch (const std::bad_alloc&) {
            // A channel list far too long for the run's counters.
            return Err(StartFailure{PyExc_MemoryError, "not enough memory for the spectroscopy experiment"});
        }
    }();
    // Released before any error is raised or any object is built, so the Python-side work runs
    // without the process lock.
    lock.unlock();
    if (!outcome.ok()) raise(outcome.error().type, outcome.error().text);
    return make_object(std::move(outcome).value());
}

constexpr const char* get_spectroscopy_firmware_names[] = {
    "sync", "frequency_mhz", "channels", "channel", "sync_connection", "pico_mode",
};
constexpr Params get_spectroscopy_firmware_params("get_spectroscopy_firmware", get_spectroscopy_firmware_names, 3);

// All six arguments are converted before any value is checked; no process lock is taken, and
// nothing is started.
PyRef get_spectroscopy_firmware(Arguments& args) {
    const std::string sync = args.required<Str>(0);
    const double frequency_mhz = args.required<F64>(1);
    (void)args.required<ListOf<U32>>(2);  // channels: converted, no effect
    const std::string channel = args.optional<Str>(3).value_or("sma");
    const std::string sync_connection = args.optional<Str>(4).value_or("sma");
    const bool pico_mode = args.or_default<Bool>(5, false);

    // These are exact, case-sensitive comparisons, so "IN" or "SMA" is refused.
    if (sync != "in" && sync != "out") raise_value_error("sync must be 'in' or 'out'");
    if (channel != "sma" && channel != "usb") raise_value_error("channel must be 'sma' or 'usb'");
    if (sync_connection != "sma" && sync_connection != "usb") {
        raise_value_error("sync_connection must be 'sma' or 'usb'");
    }
    auto path = resolve_firmware_checked(
        spectroscopy_firmware_name(frequency_mhz, channel, sync, sync_connection, pico_mode));
    if (!path.ok()) {
        // The same text is printed on standard output and raised as RuntimeError.
        const std::string name(debug_text(path.error()));
        console::out_line(fmt::format("Error resolving firmware: {}", name));
        raise_runtime_error(name);
    }
    return to_py(path.value());
}

}  // namespace

// Each text ending in "\n--\n\n" follows CPython's docstring signature convention, which makes the
// first line the function's text signature.
PyMethodDef start_spectroscopy_def = with_keywords<start_spectroscopy_params, start_spectroscopy>(
    "start_spectroscopy(enabled_channels, bin_width_micros, frequency_mhz, firmware_file, "
    "acquisition_time_millis=None, write_data=None, write_bin=None, time_tagger=None, tau_ns=None, "
    "reference_file=None, harmonics=None, pico_mode=False, channels_name=None, calibration_type=\"None\")\n--\n\n");

PyMethodDef get_spectroscopy_firmware_def = with_keywords<get_spectroscopy_firmware_params, get_spectroscopy_firmware>(
    "get_spectroscopy_firmware(sync, frequency_mhz, channels, channel=None, sync_connection=None, "
    "pico_mode=False)\n--\n\n");

}  // namespace vesk::py
