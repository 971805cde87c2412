#pragma once
// Firmware resolution for the callers that hand the file to the card: a
// downloaded file is kept only when it loads as a bitstream of a known FPGA
// part, so a wrong body (an error page, a truncated or foreign file) never
// settles in the firmware folder where every later run would take it.
#include <string>

#include "common/errors.hpp"
#include "process/firmware_finder.hpp"
#include "util/result.hpp"

namespace vesk {

// Accepts a file that the bitstream loader reads whole with a known part;
// refuses anything else with ErrorDownloading.
Status<FirmwareError> check_bitstream(const std::string& path);

// resolve_firmware_advised with check_bitstream on downloads. Files already
// in place are taken as they are (the card refuses a bad one when it is
// configured).
Result<std::string, FirmwareFailure> resolve_firmware_checked(std::string name);

// Prints a failed resolution: its advice on standard error, then "Error
// resolving firmware: {error}" on standard output. Returns the error's name,
// the text of the exception that follows.
std::string report_firmware_failure(const FirmwareFailure& failure);

}  // namespace vesk
