#pragma once
// The system's error values and their two renderings: the debug text (variant
// name, payload in parentheses) and the code text (upper snake case).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vesk {

// Status code of the ZestSC3 device library.
enum class CardStatus : std::uint32_t {
    Success = 0,
    MaxInfo = 1,
    MaxWarning = 2,  // stands for every code from 2 to 0x7FFF
    IllegalHandle = 0x8000,
    IllegalStatusCode = 0x8001,
    NullParameter = 0x8002,
    DeviceInUse = 0x8003,
    IllegalCardId = 0x8004,
    InternalError = 0x8005,
    OutOfMemory = 0x8006,
    FileNotFound = 0x8007,
    FileError = 0x8008,
    IllegalFile = 0x8009,
    Timeout = 0x800A,
    DriverMissing = 0x800B,
    SignalIsInput = 0x800C,
    SignalIsOutput = 0x800D,
    IllegalImageHandle = 0x800E,
    InvalidPartType = 0x800F,
    MaxError = 0x8010,
};

std::string_view debug_text(CardStatus s);
std::string_view code_text(CardStatus s);
// The device library's message table lookup (17 entries); empty for codes
// whose index falls outside the table.
std::string_view message_text(CardStatus s);

struct CardNotFound {
    friend bool operator==(const CardNotFound&, const CardNotFound&) = default;
};
struct CardFailed {
    CardStatus status;
    friend bool operator==(const CardFailed&, const CardFailed&) = default;
};
using CardError = std::variant<CardNotFound, CardFailed>;

std::string debug_text(const CardError& e);
std::string code_text(const CardError& e);

enum class ProcessErrorKind : std::uint8_t {
    ProcessAlreadyRunning,
    ProcessNotRunning,
    InternalError,
    Timeout,
    ZestError,
    Init,
    ImagingWrongExperimentType,
    ImagingNoFrequency,
    ImagingFrequencyAndLaserPeriodFilled,
    ImagingNoHarmonics,
    ImagingNoTau,
    ImagingNoCalibrationOffsets,
    ImagingWrongCalibrationOffsets,
    ImagingWrongImageSize,
    ImagingNoDwellTime,
    ImagingLaserPeriodDetectionError,
};

class ProcessError {
public:
    ProcessError(ProcessErrorKind kind) : kind_(kind) {}  // variants without payload
    static ProcessError zest(CardError e) { return ProcessError(ProcessErrorKind::ZestError, e); }
    static ProcessError laser_period_detection(CardError e) {
        return ProcessError(ProcessErrorKind::ImagingLaserPeriodDetectionError, e);
    }
    static ProcessError init(std::string code) {
        ProcessError p(ProcessErrorKind::Init);
        p.init_ = std::move(code);
        return p;
    }

    ProcessErrorKind kind() const noexcept { return kind_; }
    const CardError& card_error() const noexcept { return card_; }
    const std::string& init_code() const noexcept { return init_; }

    std::string debug_text() const;
    std::string code_text() const;

    friend bool operator==(const ProcessError&, const ProcessError&) = default;

private:
    ProcessError(ProcessErrorKind kind, CardError e) : kind_(kind), card_(e) {}
    ProcessErrorKind kind_;
    CardError card_{CardNotFound{}};
    std::string init_;
};

enum class FirmwareError : std::uint8_t {
    NotDownloadable,
    ErrorCreatingFolder,
    ErrorCreatingFile,
    ErrorDownloading,
    ErrorCopying,
    ErrorConvertingPath,
    ImpossibleToResolve,
};

std::string_view debug_text(FirmwareError e);

// A text written as a quoted literal: quotes and backslashes escaped, control
// characters as escapes.
std::string quoted_literal(std::string_view s);

}  // namespace vesk
