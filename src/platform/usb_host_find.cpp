// Finding the host's cards: devices whose interface has a given shape, read
// from the descriptors the kernel keeps (no request is sent to a device).
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/usb_host.hpp"
#include "platform/usb_host_library.hpp"

namespace vesk::usb::host {

namespace {

// Only the first alternate setting that matches the shape's interface number and alternate setting
// is judged; its verdict is returned, and false is returned only when no such setting exists. Each
// wanted bulk address counts when an endpoint at that address is bulk. An interrupt endpoint at
// any address is needed only when shape.interrupt_endpoint tests true.
bool has_shape(const libusb_config_descriptor& config, const InterfaceShape& shape) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& itf = config.interface[i];
        for (int s = 0; s < itf.num_altsetting; ++s) {
            const libusb_interface_descriptor& alt = itf.altsetting[s];
            if (alt.bInterfaceNumber != shape.interface_number || alt.bAlternateSetting != shape.alternate_setting)
                continue;
            bool interrupt = false;
            std::size_t bulk_found = 0;
            for (std::uint8_t want : shape.bulk_endpoints) {
                for (int k = 0; k < alt.bNumEndpoints; ++k) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                    if (ep.bEndpointAddress == want &&
                        (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
                        ++bulk_found;
                        // This break makes each wanted address count at most once. As a result,
                        // bulk_found can reach bulk_endpoints.size() only if every wanted address
                        // is present.
                        break;
                    }
                }
            }
            for (int k = 0; k < alt.bNumEndpoints; ++k)
                if ((alt.endpoint[k].bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    interrupt = true;
            // For example, if the shape wants bulk 0x01 and 0x81 with no interrupt, and both are
            // present as bulk, then bulk_found is 2, which equals the size, so the result is true.
            return bulk_found == shape.bulk_endpoints.size() && (interrupt || !shape.interrupt_endpoint);
        }
    }
    return false;
}

// Bus and address are zero-padded to three digits, so bus 1, address 5 gives /dev/bus/usb/001/005.
std::string node_path(std::uint8_t bus, std::uint8_t address) {
    return fmt::format("/dev/bus/usb/{:03}/{:03}", bus, address);
}

constexpr std::string_view HOST_PREFIX = "/dev/bus/usb/";

}  // namespace

// A prefix test only: the node is not checked to exist.
bool is_host_path(const std::string& path) { return path.starts_with(HOST_PREFIX); }

// Parses comma-separated vendor:product hex pairs. Spaces and tabs are removed anywhere in an
// item, and empty items are skipped, so empty text gives an empty list. One malformed item makes
// the whole result nullopt.
std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> parse_ids(const std::string& text) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    std::size_t start = 0;
    // Uses <= so the item after the last comma is read too; when start equals size, substr gives
    // an empty item.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        std::erase_if(item, [](char c) { return c == ' ' || c == '\t'; });
        if (!item.empty()) {
            const std::size_t colon = item.find(':');
            auto hex = [](const std::string& s, std::uint16_t& out) {
                // One to four hex digits, so v always fits in 16 bits; for example, "04b4" becomes
                // 0x04b4.
                if (s.empty() || s.size() > 4) return false;
                unsigned v = 0;
                for (char c : s) {
                    int d;
                    if (c >= '0' && c <= '9') d = c - '0';
                    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
                    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
                    else return false;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                out = static_cast<std::uint16_t>(v);
                return true;
            };
            std::uint16_t vendor = 0, product = 0;
            // An item with no colon, or a bad half, rejects the list. For "12:34:56", the product
            // half is "34:56", and it fails at ':'.
            if (colon == std::string::npos || !hex(item.substr(0, colon), vendor) ||
                !hex(item.substr(colon + 1), product))
                return std::nullopt;
            ids.emplace_back(vendor, product);
        }
        start = end + 1;
    }
    return ids;
}

// Returns nullopt when libusb cannot be loaded or initialised. Otherwise it returns the sorted
// node paths, possibly empty. An invalid VESK_USB_IDS is reported and ignored, so every device is
// then considered.
std::optional<std::vector<std::string>> find(const InterfaceShape& shape) {
    const Api* a = api();
    if (a == nullptr) return std::nullopt;
    std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> ids;
    if (const auto text = env::get("VESK_USB_IDS"); text && !text->empty()) {
        ids = parse_ids(*text);
        if (!ids) console::err_line(fmt::format("VESK_USB_IDS not used: \"{}\" is not a list of vvvv:pppp", *text));
    }
    // The search has a context of its own, which is exited before returning.
    libusb_context* ctx = nullptr;
    if (a->init(&ctx) != 0) return std::nullopt;
    std::vector<std::string> paths;
    libusb_device** list = nullptr;
    // On error n is negative: the loop does not run, and the list is not freed.
    const ssize_t n = a->get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor desc{};
        if (a->get_device_descriptor(dev, &desc) != 0) continue;
        if (ids && std::none_of(ids->begin(), ids->end(), [&](const auto& id) {
                return id.first == desc.idVendor && id.second == desc.idProduct;
            }))
            continue;
        libusb_config_descriptor* config = nullptr;
        // A device whose active configuration cannot be read is skipped.
        if (a->get_active_config_descriptor(dev, &config) != 0 || config == nullptr) continue;
        const bool match = has_shape(*config, shape);
        a->free_config_descriptor(config);
        if (match) paths.push_back(node_path(a->get_bus_number(dev), a->get_device_address(dev)));
    }
    // Passing 1 also drops the list's reference to each device.
    if (n >= 0) a->free_device_list(list, 1);
    a->exit(ctx);
    // Because of the zero padding, sorting the strings orders the paths by bus, then by address.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace vesk::usb::host
