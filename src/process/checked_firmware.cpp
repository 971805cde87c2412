/*
 * Resolves firmware files and accepts a download only when the bitstream loader reads it whole;
 * failures are printed and named.
 */
#include "process/checked_firmware.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "util/log.hpp"
#include "zest/bitstream.hpp"

namespace vesk {

namespace {

constexpr std::string_view LOG_TARGET = "vesk_lib::process::firmware_finder";

}  // namespace

Status<FirmwareError> check_bitstream(const std::string& path) {
    std::unique_ptr<zest::ConfigImage> image;
    // The loaded image is discarded; only the status decides.
    const CardStatus st = zest::LoadBitstreamFile(path.c_str(), &image);
    if (st == CardStatus::Success) return ok_unit;
    log::debug(LOG_TARGET, fmt::format("Downloaded firmware refused: {}", debug_text(st)));
    return Err(FirmwareError::ErrorDownloading);
}

Result<std::string, FirmwareFailure> resolve_firmware_checked(std::string name) {
    return resolve_firmware_advised(std::move(name), check_bitstream);
}

std::string report_firmware_failure(const FirmwareFailure& failure) {
    // The name is taken first; the advice goes to standard error, then the error line to standard
    // output.
    std::string name(debug_text(failure.error));
    console::err_line(failure.advice);
    console::out_line(fmt::format("Error resolving firmware: {}", name));
    return name;
}

}  // namespace vesk
