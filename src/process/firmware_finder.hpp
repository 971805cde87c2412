#pragma once
// Turns a firmware name into the path of a local file: the name itself when
// it is an existing regular file, else the name under the firmware folder,
// downloaded over HTTPS into that folder when missing there.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "util/result.hpp"

namespace vesk {

// The firmware folder instead of ~/.veskara/firmwares (when set, not empty
// and valid UTF-8).
inline constexpr const char* FIRMWARES_ROOT_VAR = "FIRMWARES_ROOT";
// The download base address; the file name is appended to it.
inline constexpr const char* FIRMWARE_BASE_URL_VAR = "VESK_FIRMWARE_BASE_URL";
// A PEM file of certificate authorities trusted for downloads instead of the
// system's.
inline constexpr const char* FIRMWARE_CA_FILE_VAR = "VESK_FIRMWARE_CA_FILE";

inline constexpr std::string_view FIRMWARE_BASE_URL_DEFAULT =
    "https://firmware.veskara.invalid/veskara-firmware/raw/main/";
inline constexpr long FIRMWARE_DOWNLOAD_TIMEOUT_MS = 30000;
// A bitstream of the card's FPGA is a few megabytes.
inline constexpr std::size_t FIRMWARE_MAX_BYTES = std::size_t{64} << 20;

// Looks at a downloaded file (given its temporary path, complete and closed)
// before it is put in place. An error refuses the download: the file is
// removed and resolve_firmware returns that error.
using FirmwareCheck = std::function<Status<FirmwareError>(const std::string& downloaded_path)>;

// Blocks for the whole resolution, a download included. A downloaded name must
// stay inside the firmware folder (relative, no ".." part, ending in a file
// name); other names are only looked up. A download is written to a
// temporary file in the firmware folder and renamed into place once complete
// and accepted by `check`, so a failed download never leaves a file that a
// later resolution would take for a firmware file.
Result<std::string, FirmwareError> resolve_firmware(std::string name, const FirmwareCheck& check = {});

// A resolution that failed: the error that callers print and raise, and a line
// for the user saying which files were looked for, where a download was
// tried and why it failed, and how to get the file.
struct FirmwareFailure {
    FirmwareError error;
    std::string advice;
};

// resolve_firmware, with the advice on failure.
Result<std::string, FirmwareFailure> resolve_firmware_advised(std::string name, const FirmwareCheck& check = {});

// The base address in effect (setting or default).
std::string firmware_base_url();

// Every environment variable that resolve_firmware reads, for a snapshot
// taken before it runs on a thread that does not hold the interpreter lock.
const std::vector<const char*>& firmware_env_names();

}  // namespace vesk
