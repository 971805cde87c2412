/*
 * Turns the error values into their debug and code texts. status_row gives every card status a
 * name and a code and folds whole ranges onto single rows. A process error indexes a row table by
 * its kind and appends the card error or init code it carries, and a firmware error indexes a name
 * table. message_text maps a status onto the device library's message table, and quoted_literal
 * escapes the Init code for its debug form.
 */
#include "common/errors.hpp"

#include <array>
#include <fmt/format.h>

namespace vesk {

namespace {

struct StatusRow {
    std::string_view name;
    std::string_view code;
};

// Codes 0x8000..0x8010 in order.
constexpr std::array<StatusRow, 17> error_rows{{
    {"IllegalHandle", "ILLEGAL_HANDLE"},
    {"IllegalStatusCode", "ILLEGAL_STATUS_CODE"},
    {"NullParameter", "NULL_PARAMETER"},
    {"DeviceInUse", "DEVICE_IN_USE"},
    {"IllegalCardId", "ILLEGAL_CARD_ID"},
    {"InternalError", "INTERNAL_ERROR"},
    {"OutOfMemory", "OUT_OF_MEMORY"},
    {"FileNotFound", "FILE_NOT_FOUND"},
    {"FileError", "FILE_ERROR"},
    {"IllegalFile", "ILLEGAL_FILE"},
    {"Timeout", "TIMEOUT"},
    {"DriverMissing", "DRIVER_MISSING"},
    {"SignalIsInput", "SIGNAL_IS_INPUT"},
    {"SignalIsOutput", "SIGNAL_IS_OUTPUT"},
    {"IllegalImageHandle", "ILLEGAL_IMAGE_HANDLE"},
    {"InvalidPartType", "INVALID_PART_TYPE"},
    {"MaxError", "MAX_ERROR"},
}};

// Index 0 holds the success message and index k the message for error code 0x8000 + k - 1;
// MaxError has no entry, so message_text gives it an empty text.
constexpr std::array<std::string_view, 17> message_table{{
    "Success (no error)",
    "Attempt to use illegal card handle",
    "Status code is out of range",
    "NULL was used illegally as one of the parameter values",
    "The requested device is being used by another application",
    "The requested card ID does not correspond to any devices in the system",
    "An unspecified internal error occurred while communicating with the driver",
    "Not enough memory to complete the requested operation",
    "File not found",
    "Error while reading file",
    "File format is not recognised",
    "Operation timed out",
    "The device driver has not been installed correctly",
    "One of the requested signals is an input and cannot be set",
    "One of the requested signals is an output and cannot be waited for",
    "The image handle does not point to valid configuration data",
    "The configuration part type does not match the FPGA fitted to this board",
}};

// Codes 0 and 1 get their own rows and codes 2 to 0x7FFF all share the MaxWarning row. Codes
// 0x8000 to 0x8010 take the table row at code - 0x8000, so 0x800A gives index 10, Timeout.
StatusRow status_row(CardStatus s) {
    auto code = static_cast<std::uint32_t>(s);
    if (code == 0) return {"Success", "SUCCESS"};
    if (code == 1) return {"MaxInfo", "MAX_INFO"};
    if (code < 0x8000) return {"MaxWarning", "MAX_WARNING"};
    if (code <= 0x8010) return error_rows[code - 0x8000];
    // The library returns no such code; render it as the end marker.
    return error_rows[16];
}

struct ProcessRow {
    std::string_view name;
    std::string_view code;
};

// Rows follow ProcessErrorKind's declaration order exactly, because debug_text and code_text index
// this array by the kind's value; the codes ending in "_" get the payload's code text appended.
constexpr std::array<ProcessRow, 16> process_rows{{
    {"ProcessAlreadyRunning", "ERR_ALREADY_RUNNING"},
    {"ProcessNotRunning", "ERR_NOT_RUNNING"},
    {"InternalError", "ERR_INTERNAL"},
    {"Timeout", "ERR_TIMEOUT"},
    {"ZestError", "ERR_ZEST_"},
    {"Init", "ERR_INIT_"},
    {"ImagingWrongExperimentType", "ERR_IMAGING_WRONG_EXPERIMENT_TYPE"},
    {"ImagingNoFrequency", "ERR_IMAGING_NO_FREQUENCY"},
    {"ImagingFrequencyAndLaserPeriodFilled", "ERR_IMAGING_FREQUENCY_AND_LASER_PERIOD_FILLED"},
    {"ImagingNoHarmonics", "ERR_IMAGING_NO_HARMONICS"},
    {"ImagingNoTau", "ERR_IMAGING_NO_TAU"},
    {"ImagingNoCalibrationOffsets", "ERR_IMAGING_NO_CALIBRATION_OFFSETS"},
    {"ImagingWrongCalibrationOffsets", "ERR_IMAGING_WRONG_CALIBRATION_OFFSETS"},
    {"ImagingWrongImageSize", "ERR_IMAGING_WRONG_IMAGE_SIZE"},
    {"ImagingNoDwellTime", "ERR_IMAGING_NO_DWELL_TIME"},
    {"ImagingLaserPeriodDetectionError", "ERR_IMAGING_LASER_PERIOD_DETECTION_"},
}};

// Indexed by the FirmwareError value, so the order must match the enum's declaration order.
constexpr std::array<std::string_view, 7> firmware_names{{
    "NotDownloadable",
    "ErrorCreatingFolder",
    "ErrorCreatingFile",
    "ErrorDownloading",
    "ErrorCopying",
    "ErrorConvertingPath",
    "ImpossibleToResolve",
}};

}  // namespace

std::string_view debug_text(CardStatus s) { return status_row(s).name; }
std::string_view code_text(CardStatus s) { return status_row(s).code; }

// Codes below 0x4000 index the table directly, while 0x4000 to 0x7FFF and codes from 0x8000 each
// start again at index 1. So 0x8000 gives 1, 0x800F gives 16, and 0x8010 gives 17, which falls
// past the end and yields an empty text.
std::string_view message_text(CardStatus s) {
    auto code = static_cast<std::uint32_t>(s);
    std::uint32_t index;
    if (code < 0x4000)
        index = code;
    else if (code < 0x8000)
        index = code - 0x3FFF;
    else
        index = code - 0x7FFF;
    return index < message_table.size() ? message_table[index] : std::string_view{};
}

// CardNotFound has no payload; any other alternative is CardFailed and is rendered with its status
// name, for example Failed(Timeout).
std::string debug_text(const CardError& e) {
    if (std::holds_alternative<CardNotFound>(e)) return "CardNotFound";
    return fmt::format("Failed({})", debug_text(std::get<CardFailed>(e).status));
}

// Unlike debug_text, a failure renders as its bare status code, for example TIMEOUT, with no
// wrapper around it.
std::string code_text(const CardError& e) {
    if (std::holds_alternative<CardNotFound>(e)) return "CARD_NOT_FOUND";
    return std::string(code_text(std::get<CardFailed>(e).status));
}

// ZestError carrying CardFailed(Timeout) renders as ZestError(Failed(Timeout)), an Init error
// wraps its code in a quoted literal, and every other kind is its bare name.
std::string ProcessError::debug_text() const {
    const auto& row = process_rows[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case ProcessErrorKind::ZestError:
        case ProcessErrorKind::ImagingLaserPeriodDetectionError:
            return fmt::format("{}({})", row.name, vesk::debug_text(card_));
        case ProcessErrorKind::Init:
            return fmt::format("{}({})", row.name, quoted_literal(init_));
        default:
            return std::string(row.name);
    }
}

// The payload follows the row code directly: ZestError with CardNotFound gives
// ERR_ZEST_CARD_NOT_FOUND, and Init with code X gives ERR_INIT_X.
std::string ProcessError::code_text() const {
    const auto& row = process_rows[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case ProcessErrorKind::ZestError:
        case ProcessErrorKind::ImagingLaserPeriodDetectionError:
            return fmt::format("{}{}", row.code, vesk::code_text(card_));
        case ProcessErrorKind::Init:
            return fmt::format("{}{}", row.code, init_);
        default:
            return std::string(row.code);
    }
}

std::string_view debug_text(FirmwareError e) { return firmware_names[static_cast<std::size_t>(e)]; }

std::string quoted_literal(std::string_view s) {
    std::string out;
    // Room for the text plus both quotes; escapes can only make the result longer.
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // U+0080..U+009F (C2 80..C2 9F) are control characters too.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace vesk
