/*
 * Writes and reads the reference files of spectroscopy calibrations. reference_json lays out a
 * ReferenceContent as pretty JSON whose keys depend on the calibration type. write_reference_file
 * puts that text at its path and then replaces the file ".pid" in the working directory with a
 * line naming it. read_reference_file loads a file back and checks its harmonic count and number
 * of positions, returning one list of (phase, modulation) pairs per position. Read failures come
 * back as fixed code strings, write failures as the system's message.
 */
#include "experiments/spectroscopy/reference_file.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "experiments/json_text.hpp"
#include "platform/fd_io.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

// The system's message for an errno value.
std::string reason(int error) { return std::error_code(error, std::system_category()).message(); }

// Creates a fresh temporary file, writes the text, optionally flushes it to disk, closes it and
// renames it over the path, so a reader sees either the old contents or the whole new text.
Status<std::string> write_whole(const std::string& path, std::string_view text, bool sync) {
    // open would stop reading the path at an embedded NUL and act on a different file, so such a
    // path is refused as EINVAL.
    if (path.find('\0') != std::string::npos) return Err(reason(EINVAL));
    // A new file beside the target, never one that exists.
    static std::atomic<std::uint32_t> serial{0};
    std::string tmp;
    Fd f;
    // The pid separates processes and the shared serial separates calls, even across threads.
    // O_EXCL makes an existing name fail with EEXIST and try the next serial. Any other error, or
    // the 102nd try, gives up.
    for (int attempt = 0; !f.valid(); ++attempt) {
        tmp = fmt::format("{}.{}-{}.tmp", path, ::getpid(), serial.fetch_add(1));
        f = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!f.valid() && (errno != EEXIST || attempt > 100)) return Err(reason(errno));
    }
    // Removes the temporary file so a failure leaves nothing beside the target. The error is
    // evaluated before the call, so unlink cannot change it.
    auto fail = [&](int error) -> Status<std::string> {
        ::unlink(tmp.c_str());
        return Err(reason(error));
    };
    if (auto s = write_all(f.get(), text); !s) return fail(s.error().value());
    if (sync && ::fsync(f.get()) != 0) return fail(errno);
    // release hands the descriptor to close so Fd does not close it a second time. A failing close
    // can report a write error that was held back, so it counts as a failure.
    if (::close(f.release()) != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    return ok_unit;
}

}  // namespace

// Exact, case-sensitive names; any other text gives nullopt.
std::optional<CalibrationType> calibration_type_from_text(std::string_view text) {
    if (text == "None") return CalibrationType::None;
    if (text == "Phasors") return CalibrationType::Phasors;
    if (text == "IRF") return CalibrationType::IRF;
    if (text == "BIRFI") return CalibrationType::BIRFI;
    return std::nullopt;
}

// None has no file, so its suffix is empty.
std::string_view reference_suffix(CalibrationType type) {
    switch (type) {
        case CalibrationType::Phasors: return ".calibration.json";
        case CalibrationType::IRF: return ".irf.json";
        case CalibrationType::BIRFI: return ".birfi.json";
        case CalibrationType::None: break;
    }
    return "";
}

std::string reference_json(const ReferenceContent& c) {
    using nlohmann::json;  // keys in ascending byte order
    json j = json::object();
    j["bin_width_micros"] = c.bin_width_micros;
    j["channels"] = c.channels;
    j["laser_period_ns"] = c.laser_period_ns;  // null when not finite
    if (c.tau_ns) j["tau_ns"] = *c.tau_ns;
    json curves = json::array();
    // Each pointer in curves is read as 256 counts.
    for (const std::uint32_t* h : c.curves) curves.push_back(std::vector<std::uint32_t>(h, h + phasors::BINS));
    switch (c.type) {
        case CalibrationType::Phasors: {
            json calibrations = json::array();
            for (const auto& per_harmonic : c.calibrations) {
                json list = json::array();
                // Each harmonic's pair becomes [phase, modulation]. read_reference_file reads it
                // back in that order.
                for (const auto& cal : per_harmonic) list.push_back(json::array({cal.phase, cal.modulation}));
                calibrations.push_back(std::move(list));
            }
            j["calibrations"] = std::move(calibrations);
            j["curves"] = std::move(curves);
            j["harmonics"] = c.harmonics;
            j["ref_type"] = "phasors";
            break;
        }
        case CalibrationType::IRF:
            j["irfs"] = std::move(curves);
            j["ref_type"] = "irf";
            break;
        case CalibrationType::BIRFI:
            j["curves"] = std::move(curves);
            j["ref_type"] = "birfi";
            break;
        // None writes only the keys common to every type.
        case CalibrationType::None: break;
    }
    return json_text::dump(j, json_text::Layout::Pretty);
}

// The reference is written before .pid names it, and only .pid is fsynced. The flag in
// ReferenceWriteError tells which step failed: false for the reference, true for .pid.
Status<ReferenceWriteError> write_reference_file(const std::string& path, std::string_view text) {
    if (auto s = write_whole(path, text, false); !s) return Err(ReferenceWriteError{false, s.error()});
    if (auto s = write_whole(".pid", "\nreference=" + path, true); !s) return Err(ReferenceWriteError{true, s.error()});
    return ok_unit;
}

Result<std::vector<std::vector<phasors::Calibration>>, std::string> read_reference_file(
    const std::string& path, std::uint32_t harmonics, std::size_t positions) {
    const std::string not_found = "REFERENCE_FILE_NOT_FOUND";
    if (path.find('\0') != std::string::npos) return Err(not_found);
    // Without blocking: a FIFO must not hold the start (and the process lock).
    const Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid()) return Err(not_found);
    struct stat st{};
    // Only regular files count, so directories and FIFOs are reported as not found.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(not_found);
    const std::string too_large = "REFERENCE_FILE_TOO_LARGE";
    // Refuses an oversized file before reading any of it.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_REFERENCE_FILE_BYTES) return Err(too_large);
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(not_found);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        // A file that grows while read, or one that reports no size.
        if (content.size() > MAX_REFERENCE_FILE_BYTES) return Err(too_large);
    }

    const std::string invalid = "REFERENCE_FILE_INVALID";
    // Parses without exceptions. Malformed text yields a discarded value.
    const nlohmann::json j = nlohmann::json::parse(content, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Err(invalid);
    const auto cal = j.find("calibrations");
    const auto harm = j.find("harmonics");
    if (cal == j.end() || !cal->is_array()) return Err(invalid);
    // A whole number written without a point or exponent, not negative.
    if (harm == j.end() || !harm->is_number_unsigned()) return Err(invalid);
    if (static_cast<std::uint32_t>(harm->get<std::uint64_t>()) != harmonics) {
        return Err(std::string("REFERENCE_FILE_HARMONIC_MISMATCH"));
    }
    // One list of pairs is required for each position.
    if (cal->size() != positions) return Err(std::string("REFERENCE_FILE_CHANNEL_MISMATCH"));

    std::vector<std::vector<phasors::Calibration>> out;
    out.reserve(positions);
    for (const auto& list : *cal) {
        if (!list.is_array()) return Err(invalid);
        // The phasors use the pair of every harmonic.
        if (list.size() < harmonics) return Err(std::string("REFERENCE_FILE_TOO_FEW_HARMONICS"));
        std::vector<phasors::Calibration> pairs;
        // Lists longer than harmonics are kept whole. For example, with harmonics 2, a list of 3
        // pairs returns 3 pairs.
        pairs.reserve(list.size());
        for (const auto& entry : list) {
            // A malformed entry becomes (0, 0) with a warning instead of failing the file.
            // Elements past the second are ignored.
            if (entry.is_array() && entry.size() >= 2 && entry[0].is_number() && entry[1].is_number()) {
                pairs.push_back({entry[0].get<double>(), entry[1].get<double>()});
            } else {
                pairs.push_back({0.0, 0.0});
                log::warn(SPECTROSCOPY_LOG_TARGET, "Invalid calibration data in reference file");
            }
        }
        out.push_back(std::move(pairs));
    }
    return out;
}

}  // namespace vesk
