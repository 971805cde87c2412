#pragma once
// The machine's own USB devices, through libusb-1.0. The library is loaded
// with dlopen on first use and never linked, so the module imports (and its
// simulated cards work) on a machine without it.
//
// Devices are found by the shape of an interface (its number, alternate
// setting and endpoints), read from the descriptors the kernel keeps: no
// request is sent to a device while looking. VESK_USB_IDS ("vvvv:pppp" pairs
// in hex, comma-separated) narrows the search to those vendor/product ids.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb.hpp"

namespace vesk::usb::host {

// Loads libusb and looks up its functions; false while it cannot be loaded
// (tried again at the next call).
bool load();

// Device paths ("/dev/bus/usb/BBB/DDD") of the devices whose interface has
// `shape`, in bus order; nullopt when libusb cannot be used.
std::optional<std::vector<std::string>> find(const InterfaceShape& shape);

// True for paths that name a device of the host's bus.
bool is_host_path(const std::string& path);

// Opens the device node for reading and writing; null when it is gone or
// cannot be opened. A node that exists but may not be opened (permissions)
// prints one line on standard error naming it; so does a device whose
// interface 0 a kernel driver holds, when it is initialized.
std::unique_ptr<Device> open(const std::string& path);

// Parses a VESK_USB_IDS value into (vendor, product) pairs; nullopt when
// malformed.
std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> parse_ids(const std::string& text);

// Bytes of one libusb transfer: each piece of a read or write is split into
// transfers of at most this size, at most IN_FLIGHT of them queued at once.
// A read's transfers ask for whole packets of the pipe, the bytes beyond the
// read kept for the next one.
// The kernel caps the memory of transfers in flight (usbfs_memory_mb, 16 MiB
// by default, counted with some overhead per transfer), so a single 16 MiB
// transfer is refused.
inline constexpr std::uint32_t SUB_TRANSFER_BYTES = 4 * 1024 * 1024;
inline constexpr unsigned IN_FLIGHT = 2;

}  // namespace vesk::usb::host
