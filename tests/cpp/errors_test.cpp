/*
 * Checks the text forms of the error types in common/errors.hpp against tables of expected
 * strings: card status codes in debug, code and message form, then process errors, card errors and
 * firmware errors. Each test walks a table of rows and compares every rendering with its row. The
 * message test also pins how a status code picks its entry in one shared message table, with
 * information, warning and error codes each counted from a different base and anything past the
 * table's end giving an empty string.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace vesk {
namespace {

// The rows for 2, 0x4000 and 0x7FFF all expect MaxWarning, so codes with no name of their own
// between those values share that rendering in both forms.
TEST(CardStatusText, AllRenderings) {
    struct Row {
        std::uint32_t code;
        const char* debug;
        const char* code_text;
    };
    const Row rows[] = {
        {0, "Success", "SUCCESS"},
        {1, "MaxInfo", "MAX_INFO"},
        {2, "MaxWarning", "MAX_WARNING"},
        {0x4000, "MaxWarning", "MAX_WARNING"},
        {0x7FFF, "MaxWarning", "MAX_WARNING"},
        {0x8000, "IllegalHandle", "ILLEGAL_HANDLE"},
        {0x8001, "IllegalStatusCode", "ILLEGAL_STATUS_CODE"},
        {0x8002, "NullParameter", "NULL_PARAMETER"},
        {0x8003, "DeviceInUse", "DEVICE_IN_USE"},
        {0x8004, "IllegalCardId", "ILLEGAL_CARD_ID"},
        {0x8005, "InternalError", "INTERNAL_ERROR"},
        {0x8006, "OutOfMemory", "OUT_OF_MEMORY"},
        {0x8007, "FileNotFound", "FILE_NOT_FOUND"},
        {0x8008, "FileError", "FILE_ERROR"},
        {0x8009, "IllegalFile", "ILLEGAL_FILE"},
        {0x800A, "Timeout", "TIMEOUT"},
        {0x800B, "DriverMissing", "DRIVER_MISSING"},
        {0x800C, "SignalIsInput", "SIGNAL_IS_INPUT"},
        {0x800D, "SignalIsOutput", "SIGNAL_IS_OUTPUT"},
        {0x800E, "IllegalImageHandle", "ILLEGAL_IMAGE_HANDLE"},
        {0x800F, "InvalidPartType", "INVALID_PART_TYPE"},
        {0x8010, "MaxError", "MAX_ERROR"},
    };
    for (const auto& r : rows) {
        // The raw integer is cast straight to CardStatus, so values with no named enumerator, such
        // as 0x4000, must still render.
        auto s = static_cast<CardStatus>(r.code);
        // std::hex makes a failing row report its code in hexadecimal, matching how the table
        // writes the codes.
        EXPECT_EQ(debug_text(s), r.debug) << std::hex << r.code;
        EXPECT_EQ(code_text(s), r.code_text) << std::hex << r.code;
    }
}

// The table has 17 entries, 0 to 16. Error codes use entry code - 0x7FFF, warning codes entry code
// - 0x3FFF, and information codes the code itself, so 0x8000, 0x4000 and 1 all reach entry 1. For
// example, 0x800A gives entry 11, "Operation timed out", and 17, 0x4010 and 0x8010 all give 17,
// one past the end.
TEST(CardStatusText, MessageTableIndexRule) {
    struct Row {
        std::uint32_t code;
        const char* text;
    };
    const Row rows[] = {
        {0, "Success (no error)"},
        {0x8000, "Attempt to use illegal card handle"},
        {0x8003, "The requested device is being used by another application"},
        {0x800A, "Operation timed out"},
        {0x800F, "The configuration part type does not match the FPGA fitted to this board"},
        // Warning range: code - 0x3FFF.
        {0x4000, "Attempt to use illegal card handle"},
        {0x400F, "The configuration part type does not match the FPGA fitted to this board"},
        // Information range: the code itself.
        {1, "Attempt to use illegal card handle"},
        {16, "The configuration part type does not match the FPGA fitted to this board"},
        // Past the table's end: nothing, never a read outside it.
        {17, ""},
        {0x4010, ""},
        {0x8010, ""},
        {0xFFFFFFFF, ""},
    };
    // 0xFFFFFFFF sits above every range, so the empty result holds even for the largest code.
    for (const auto& r : rows) EXPECT_EQ(message_text(static_cast<CardStatus>(r.code)), r.text) << std::hex << r.code;
}

TEST(ProcessErrorText, DebugAndCodeTexts) {
    struct Row {
        ProcessError err;
        const char* debug;
        const char* code;
    };
    const Row rows[] = {
        {ProcessErrorKind::ProcessAlreadyRunning, "ProcessAlreadyRunning", "ERR_ALREADY_RUNNING"},
        {ProcessErrorKind::ProcessNotRunning, "ProcessNotRunning", "ERR_NOT_RUNNING"},
        {ProcessErrorKind::InternalError, "InternalError", "ERR_INTERNAL"},
        {ProcessErrorKind::Timeout, "Timeout", "ERR_TIMEOUT"},
        {ProcessError::zest(CardNotFound{}), "ZestError(CardNotFound)", "ERR_ZEST_CARD_NOT_FOUND"},
        {ProcessError::zest(CardFailed{CardStatus::DeviceInUse}), "ZestError(Failed(DeviceInUse))",
         "ERR_ZEST_DEVICE_IN_USE"},
        {ProcessError::zest(CardFailed{CardStatus::Timeout}), "ZestError(Failed(Timeout))", "ERR_ZEST_TIMEOUT"},
        {ProcessError::init("BIN_WIDTH_OUT_OF_RANGE"), "Init(\"BIN_WIDTH_OUT_OF_RANGE\")",
         "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"},
        {ProcessError::init(""), "Init(\"\")", "ERR_INIT_"},
        {ProcessError::init("A\"B\\C\nD\x01"), "Init(\"A\\\"B\\\\C\\nD\\u{1}\")", "ERR_INIT_A\"B\\C\nD\x01"},
        // C1 controls (U+0085) are escaped; other text, "\xC3\x9C" (U+00DC) included, is kept.
        {ProcessError::init("\xC2\x85\xC3\x9C\x7F"), "Init(\"\\u{85}\xC3\x9C\\u{7f}\")",
         "ERR_INIT_\xC2\x85\xC3\x9C\x7F"},
        {ProcessErrorKind::ImagingWrongExperimentType, "ImagingWrongExperimentType",
         "ERR_IMAGING_WRONG_EXPERIMENT_TYPE"},
        {ProcessErrorKind::ImagingNoFrequency, "ImagingNoFrequency", "ERR_IMAGING_NO_FREQUENCY"},
        {ProcessErrorKind::ImagingFrequencyAndLaserPeriodFilled, "ImagingFrequencyAndLaserPeriodFilled",
         "ERR_IMAGING_FREQUENCY_AND_LASER_PERIOD_FILLED"},
        {ProcessErrorKind::ImagingNoHarmonics, "ImagingNoHarmonics", "ERR_IMAGING_NO_HARMONICS"},
        {ProcessErrorKind::ImagingNoTau, "ImagingNoTau", "ERR_IMAGING_NO_TAU"},
        {ProcessErrorKind::ImagingNoCalibrationOffsets, "ImagingNoCalibrationOffsets",
         "ERR_IMAGING_NO_CALIBRATION_OFFSETS"},
        {ProcessErrorKind::ImagingWrongCalibrationOffsets, "ImagingWrongCalibrationOffsets",
         "ERR_IMAGING_WRONG_CALIBRATION_OFFSETS"},
        {ProcessErrorKind::ImagingWrongImageSize, "ImagingWrongImageSize", "ERR_IMAGING_WRONG_IMAGE_SIZE"},
        {ProcessErrorKind::ImagingNoDwellTime, "ImagingNoDwellTime", "ERR_IMAGING_NO_DWELL_TIME"},
        {ProcessError::laser_period_detection(CardFailed{CardStatus::InvalidPartType}),
         "ImagingLaserPeriodDetectionError(Failed(InvalidPartType))",
         "ERR_IMAGING_LASER_PERIOD_DETECTION_INVALID_PART_TYPE"},
        {ProcessError::laser_period_detection(CardNotFound{}), "ImagingLaserPeriodDetectionError(CardNotFound)",
         "ERR_IMAGING_LASER_PERIOD_DETECTION_CARD_NOT_FOUND"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.err.debug_text(), r.debug);
        EXPECT_EQ(r.err.code_text(), r.code);
    }
}

// The debug form of a failure nests the status's debug text inside Failed(...), while its code
// form is the status's code text alone, with no prefix.
TEST(CardErrorText, DebugAndCode) {
    EXPECT_EQ(debug_text(CardError{CardNotFound{}}), "CardNotFound");
    EXPECT_EQ(code_text(CardError{CardNotFound{}}), "CARD_NOT_FOUND");
    EXPECT_EQ(debug_text(CardError{CardFailed{static_cast<CardStatus>(0x4000)}}), "Failed(MaxWarning)");
    EXPECT_EQ(code_text(CardError{CardFailed{CardStatus::IllegalCardId}}), "ILLEGAL_CARD_ID");
}

TEST(FirmwareErrorText, BareNames) {
    const char* names[] = {"NotDownloadable", "ErrorCreatingFolder", "ErrorCreatingFile", "ErrorDownloading",
                           "ErrorCopying",    "ErrorConvertingPath", "ImpossibleToResolve"};
    // The enumerators are cast from 0 to 6 in declaration order, and the bound of 7 must stay
    // equal to the number of names.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(debug_text(static_cast<FirmwareError>(i)), names[i]);
}

}  // namespace
}  // namespace vesk
