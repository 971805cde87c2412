#pragma once
// One libusb context and one event thread for every opened device of the
// host, and what a fork does to them.
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/usb_host_library.hpp"

namespace vesk::usb::host {

// The context of opened devices. Devices are not looked up in it (its list
// follows hot-plug events, which arrive later than a caller may look): each
// search makes a context of its own, and an opened node is handed to this
// one with libusb_wrap_sys_device.
struct Events {
    std::mutex m;
    libusb_context* ctx = nullptr;
    unsigned users = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    // Inherited by the child of a fork: its thread is not there, its lock and
    // libusb's locks in the context may be held for ever. Left alone.
    bool stale = false;
};

// The process's events (a new one in the child of a fork). Never destroyed:
// threads may use it at exit.
Events& events();

// The context, with the event thread running while anyone holds it; null
// when libusb cannot make one or the thread cannot start.
libusb_context* acquire_events(const Api* a, Events& e);
// Ends the event thread when the last holder lets go.
void release_events(const Api* a, Events& e);

}  // namespace vesk::usb::host
