#include "platform/usb_host_events.hpp"

#include <pthread.h>
#include <sys/time.h>

namespace vesk::usb::host {

namespace {

std::atomic<Events*> current_events{nullptr};

// In the child of a fork only the forking thread exists: the child makes a
// context and an event thread of its own when it opens a device.
void renew_events_in_child() {
    if (Events* e = current_events.load(std::memory_order_relaxed)) {
        e->stale = true;
        current_events.store(new Events, std::memory_order_relaxed);
    }
}

void event_loop(const Api* a, libusb_context* ctx, std::atomic<bool>* stop) {
    while (!stop->load(std::memory_order_acquire)) {
        timeval tv{0, 100'000};
        a->handle_events_timeout_completed(ctx, &tv, nullptr);
    }
}

}  // namespace

Events& events() {
    static const bool made = [] {
        current_events.store(new Events, std::memory_order_release);
        ::pthread_atfork(nullptr, nullptr, &renew_events_in_child);
        return true;
    }();
    (void)made;
    return *current_events.load(std::memory_order_acquire);
}

libusb_context* acquire_events(const Api* a, Events& e) {
    std::lock_guard lk(e.m);
    if (e.ctx == nullptr && a->init(&e.ctx) != 0) {
        e.ctx = nullptr;
        return nullptr;
    }
    if (e.users == 0) {
        e.stop.store(false, std::memory_order_release);
        try {
            e.thread = std::thread(event_loop, a, e.ctx, &e.stop);
        } catch (...) {
            return nullptr;
        }
    }
    ++e.users;
    return e.ctx;
}

void release_events(const Api* a, Events& e) {
    if (e.stale) return;  // a parent's device, closed in the child of a fork
    std::lock_guard lk(e.m);
    if (--e.users > 0) return;
    e.stop.store(true, std::memory_order_release);
    a->interrupt_event_handler(e.ctx);
    e.thread.join();
}

}  // namespace vesk::usb::host
