/*
 * Loads libusb-1.0 with dlopen on the first call of api() and fills an Api table with the
 * functions found by dlsym. The loader's state is a mutex and an atomic pointer to the finished
 * table, both leaked so they outlive static destruction. Readers take the pointer without the
 * lock; only a thread that finds it null locks and loads. A failed load leaves the pointer null,
 * so the next call tries again. load() only reports whether api() succeeded.
 */
#include "platform/usb_host_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/usb_host.hpp"

namespace vesk::usb::host {

namespace {

struct Loader {
    std::mutex m;
    std::atomic<const Api*> api{nullptr};
};

Loader& loader() {
    static Loader* l = new Loader;  // never destroyed: threads may use it at exit
    return *l;
}

template <class F>
bool look_up(void* lib, const char* name, F& out) {
    // The dlsym result is cast to the type of the field being filled, so each field's signature in
    // Api must match the libusb function it names; nothing here checks that.
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

}  // namespace

const Api* api() {
    Loader& l = loader();
    // Fast path: this acquire load pairs with the release store below, so a caller that sees the
    // pointer also sees the filled table.
    if (const Api* a = l.api.load(std::memory_order_acquire)) return a;
    std::lock_guard lk(l.m);
    // Checked again under the lock so that two threads racing past the fast path do not both open
    // the library and build two tables.
    if (const Api* a = l.api.load(std::memory_order_relaxed)) return a;
    // RTLD_NOW resolves every symbol when the library loads, not on first call; RTLD_LOCAL keeps
    // its symbols out of the global namespace.
    void* lib = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto a = std::make_unique<Api>();
    // All or nothing: the && chain stops at the first name not found, and any missing function
    // fails the whole load.
    const bool ok = look_up(lib, "libusb_init", a->init) && look_up(lib, "libusb_exit", a->exit) &&
                    look_up(lib, "libusb_get_device_list", a->get_device_list) &&
                    look_up(lib, "libusb_free_device_list", a->free_device_list) &&
                    look_up(lib, "libusb_get_device_descriptor", a->get_device_descriptor) &&
                    look_up(lib, "libusb_get_active_config_descriptor", a->get_active_config_descriptor) &&
                    look_up(lib, "libusb_free_config_descriptor", a->free_config_descriptor) &&
                    look_up(lib, "libusb_get_bus_number", a->get_bus_number) &&
                    look_up(lib, "libusb_get_device_address", a->get_device_address) &&
                    look_up(lib, "libusb_get_device", a->get_device) &&
                    look_up(lib, "libusb_wrap_sys_device", a->wrap_sys_device) &&
                    look_up(lib, "libusb_close", a->close) &&
                    look_up(lib, "libusb_claim_interface", a->claim_interface) &&
                    look_up(lib, "libusb_clear_halt", a->clear_halt) &&
                    look_up(lib, "libusb_release_interface", a->release_interface) &&
                    look_up(lib, "libusb_control_transfer", a->control_transfer) &&
                    look_up(lib, "libusb_alloc_transfer", a->alloc_transfer) &&
                    look_up(lib, "libusb_free_transfer", a->free_transfer) &&
                    look_up(lib, "libusb_submit_transfer", a->submit_transfer) &&
                    look_up(lib, "libusb_cancel_transfer", a->cancel_transfer) &&
                    look_up(lib, "libusb_handle_events_timeout_completed", a->handle_events_timeout_completed) &&
                    look_up(lib, "libusb_interrupt_event_handler", a->interrupt_event_handler);
    if (!ok) {
        // On failure the handle is closed and the unique_ptr frees the partial table, so nothing
        // is published and the next call retries.
        dlclose(lib);
        return nullptr;
    }
    const Api* done = a.release();  // kept for the life of the process, like the library
    l.api.store(done, std::memory_order_release);
    return done;
}

bool load() { return api() != nullptr; }

}  // namespace vesk::usb::host
