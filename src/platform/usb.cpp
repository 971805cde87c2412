/*
 * Keeps one process-wide registry of attached backends, each under its own path, and merges it
 * with the host's libusb devices when listing and opening. Every access to the registry's devices
 * and faults takes its one mutex. Listing copies paths and detail faults into a snapshot, so later
 * attaches or detaches leave an existing InterfaceList unchanged. Opening finds the backend under
 * the lock but calls its open after releasing it.
 */
#include "platform/usb.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/usb_host.hpp"

namespace vesk::usb {

namespace {

struct Attached {
    std::string path;
    std::shared_ptr<Backend> backend;
};

struct Registry {
    std::mutex m;
    std::vector<Attached> devices;
    // Starts at 1 and is never reset, not even by detach_all, so no path is reused: the first
    // attach gives "/dev/vesk-usb/1", the second "/dev/vesk-usb/2".
    std::uint64_t next_id = 1;
    PlatformFaults faults;
};

// Never destroyed: devices may be used by threads still running at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

std::string attach(std::shared_ptr<Backend> backend) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    std::string path = fmt::format("/dev/vesk-usb/{}", r.next_id++);
    r.devices.push_back({path, std::move(backend)});
    return path;
}

void detach(const Backend* backend) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    // Matches by pointer, so every entry holding this backend goes; an unknown pointer removes
    // nothing.
    std::erase_if(r.devices, [&](const Attached& a) { return a.backend.get() == backend; });
}

void detach_all() {
    Registry& r = registry();
    std::vector<Attached> gone;
    {
        std::lock_guard lk(r.m);
        // The swapped-out entries die after the lock scope ends, so any backend whose last
        // reference they held is destroyed without the mutex held.
        gone.swap(r.devices);
    }
}

void set_platform_faults(const PlatformFaults& faults) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    r.faults = faults;
}

PlatformFaults platform_faults() {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    return r.faults;
}

namespace {

bool registry_empty() {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    return r.devices.empty();
}

// The fault is checked first, so a simulated missing libusb never reaches host::load.
bool host_usable() { return !platform_faults().libusb_missing && host::load(); }

}  // namespace

// Without libusb the simulated cards still work; with neither, the services
// are missing.
bool load_setup_library() {
    if (platform_faults().setup_library_missing) return false;
    // Either source of devices is enough: the host's libusb, or anything attached to the registry.
    return host_usable() || !registry_empty();
}
bool load_winusb() {
    if (platform_faults().winusb_missing) return false;
    return host_usable() || !registry_empty();
}

InterfaceList::Entry InterfaceList::detail(std::size_t index) const {
    // Past the end reports NoMoreItems; an item with a fault still takes its index, so a caller's
    // walk goes on past it.
    if (index >= items_.size()) return {Step::NoMoreItems, {}};
    const Item& it = items_[index];
    switch (it.fault) {
        case DetailFault::SizeQuery: return {Step::SizeQueryFailed, {}};
        case DetailFault::Record: return {Step::RecordFailed, {}};
        case DetailFault::None: break;
    }
    return {Step::Ok, it.path};
}

std::optional<InterfaceList> class_interfaces(std::string_view interface_class, const InterfaceShape* host_shape) {
    InterfaceList list;
    {
        Registry& r = registry();
        std::lock_guard lk(r.m);
        // This fault empties the whole answer, host devices included.
        if (r.faults.class_list_unavailable) return std::nullopt;
        for (const Attached& a : r.devices)
            if (a.backend->interface_class() == interface_class)
                list.items_.push_back({a.path, a.backend->detail_fault()});
    }
    // Runs after the registry lock is released; platform_faults takes it again only briefly.
    if (host_shape != nullptr && !platform_faults().libusb_missing) {
        if (auto found = host::find(*host_shape))
            for (std::string& path : *found) list.items_.push_back({std::move(path), DetailFault::None});
    }
    return list;
}

std::unique_ptr<Device> open_path(const std::string& path) {
    // Host paths never reach the registry; with libusb_missing set they open as null.
    if (host::is_host_path(path)) return platform_faults().libusb_missing ? nullptr : host::open(path);
    std::shared_ptr<Backend> backend;
    {
        Registry& r = registry();
        std::lock_guard lk(r.m);
        auto it = std::find_if(r.devices.begin(), r.devices.end(), [&](const Attached& a) { return a.path == path; });
        if (it == r.devices.end()) return nullptr;
        backend = it->backend;
    }
    // Called outside the lock on the copied shared_ptr, so a concurrent detach cannot destroy the
    // backend during open.
    return backend->open();
}

}  // namespace vesk::usb
