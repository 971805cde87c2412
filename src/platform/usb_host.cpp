#include "platform/usb_host.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/env.hpp"

namespace vesk::usb::host {

namespace {

using Clock = std::chrono::steady_clock;

// ---- the library, looked up by name ------------------------------------------

struct Api {
    int (*init)(libusb_context**);
    void (*exit)(libusb_context*);
    ssize_t (*get_device_list)(libusb_context*, libusb_device***);
    void (*free_device_list)(libusb_device**, int);
    int (*get_device_descriptor)(libusb_device*, libusb_device_descriptor*);
    int (*get_active_config_descriptor)(libusb_device*, libusb_config_descriptor**);
    void (*free_config_descriptor)(libusb_config_descriptor*);
    std::uint8_t (*get_bus_number)(libusb_device*);
    std::uint8_t (*get_device_address)(libusb_device*);
    libusb_device* (*get_device)(libusb_device_handle*);
    int (*wrap_sys_device)(libusb_context*, intptr_t, libusb_device_handle**);
    void (*close)(libusb_device_handle*);
    int (*claim_interface)(libusb_device_handle*, int);
    int (*release_interface)(libusb_device_handle*, int);
    int (*control_transfer)(libusb_device_handle*, std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                            unsigned char*, std::uint16_t, unsigned int);
    libusb_transfer* (*alloc_transfer)(int);
    void (*free_transfer)(libusb_transfer*);
    int (*submit_transfer)(libusb_transfer*);
    int (*cancel_transfer)(libusb_transfer*);
    int (*handle_events_timeout_completed)(libusb_context*, timeval*, int*);
    void (*interrupt_event_handler)(libusb_context*);
};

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
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

const Api* api() {
    Loader& l = loader();
    if (const Api* a = l.api.load(std::memory_order_acquire)) return a;
    std::lock_guard lk(l.m);
    if (const Api* a = l.api.load(std::memory_order_relaxed)) return a;
    void* lib = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto a = std::make_unique<Api>();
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
                    look_up(lib, "libusb_release_interface", a->release_interface) &&
                    look_up(lib, "libusb_control_transfer", a->control_transfer) &&
                    look_up(lib, "libusb_alloc_transfer", a->alloc_transfer) &&
                    look_up(lib, "libusb_free_transfer", a->free_transfer) &&
                    look_up(lib, "libusb_submit_transfer", a->submit_transfer) &&
                    look_up(lib, "libusb_cancel_transfer", a->cancel_transfer) &&
                    look_up(lib, "libusb_handle_events_timeout_completed", a->handle_events_timeout_completed) &&
                    look_up(lib, "libusb_interrupt_event_handler", a->interrupt_event_handler);
    if (!ok) {
        dlclose(lib);
        return nullptr;
    }
    const Api* done = a.release();  // kept for the life of the process, like the library
    l.api.store(done, std::memory_order_release);
    return done;
}

// ---- one context and one event thread for every opened device --------------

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

std::atomic<Events*> current_events{nullptr};

// In the child of a fork only the forking thread exists: the child makes a
// context and an event thread of its own when it opens a device.
void renew_events_in_child() {
    if (Events* e = current_events.load(std::memory_order_relaxed)) {
        e->stale = true;
        current_events.store(new Events, std::memory_order_relaxed);
    }
}

// Never destroyed: threads may use it at exit.
Events& events() {
    static const bool made = [] {
        current_events.store(new Events, std::memory_order_release);
        ::pthread_atfork(nullptr, nullptr, &renew_events_in_child);
        return true;
    }();
    (void)made;
    return *current_events.load(std::memory_order_acquire);
}

void event_loop(const Api* a, libusb_context* ctx, std::atomic<bool>* stop) {
    while (!stop->load(std::memory_order_acquire)) {
        timeval tv{0, 100'000};
        a->handle_events_timeout_completed(ctx, &tv, nullptr);
    }
}

// The context, with the event thread running while anyone holds it.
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

// ---- finding devices ---------------------------------------------------------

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
                        break;
                    }
                }
            }
            for (int k = 0; k < alt.bNumEndpoints; ++k)
                if ((alt.endpoint[k].bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    interrupt = true;
            return bulk_found == shape.bulk_endpoints.size() && (interrupt || !shape.interrupt_endpoint);
        }
    }
    return false;
}

std::string node_path(std::uint8_t bus, std::uint8_t address) {
    return fmt::format("/dev/bus/usb/{:03}/{:03}", bus, address);
}

constexpr std::string_view HOST_PREFIX = "/dev/bus/usb/";

// ---- an opened device ----------------------------------------------------------

// One libusb transfer. Its callback runs on the event thread; the transfer
// and its buffer stay alive until that callback has run, whatever the waiter
// does meanwhile.
struct Flight {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    std::uint32_t actual = 0;
    std::uint32_t length = 0;
    std::uint8_t pipe = 0;
    Clock::time_point deadline;  // its own time-out from its submission, and the grace
    libusb_transfer* transfer = nullptr;
    std::unique_ptr<std::uint8_t[]> staging;  // reads land here first
    const Api* api = nullptr;

    ~Flight() {
        if (transfer != nullptr) api->free_transfer(transfer);
    }

    static void LIBUSB_CALL on_done(libusb_transfer* t) {
        auto* f = static_cast<Flight*>(t->user_data);
        std::lock_guard lk(f->m);
        f->done = true;
        f->status = t->status;
        f->actual = static_cast<std::uint32_t>(std::max(t->actual_length, 0));
        f->cv.notify_all();  // under the lock: the waiter may free `f` right after
    }

    bool wait_until(Clock::time_point deadline) {
        std::unique_lock lk(m);
        return cv.wait_until(lk, deadline, [&] { return done; });
    }
};

// Words reach the caller's buffer in order, each with a release store: a
// thread that sees a word non-zero (acquire load) sees every word before it.
// The kernel's own copy into a transfer's buffer gives no such order, which
// is why reads land in a staging buffer first.
// After a transfer that ended inside a word, the next one lands unaligned:
// the bytes up to the next word boundary go one at a time, in order, and the
// words after it as above (a plain copy would let the reader see a later word
// before earlier ones, and could land after it has cleared them).
void publish(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    const std::size_t head = std::min<std::size_t>((4u - (reinterpret_cast<std::uintptr_t>(dst) & 3u)) & 3u, n);
    for (std::size_t i = 0; i < head; ++i) std::atomic_ref<std::uint8_t>(dst[i]).store(src[i], std::memory_order_release);
    dst += head;
    src += head;
    n -= head;
    auto* words = reinterpret_cast<std::uint32_t*>(dst);
    const std::size_t count = n / 4;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t w;
        std::memcpy(&w, src + 4 * i, 4);
        std::atomic_ref<std::uint32_t>(words[i]).store(w, std::memory_order_release);
    }
    for (std::size_t i = count * 4; i < n; ++i)
        std::atomic_ref<std::uint8_t>(dst[i]).store(src[i], std::memory_order_release);
}

// Waits this long for a cancelled transfer's callback; the event thread
// delivers it within one turn, so this bound is only reached when libusb
// has lost it. The transfer is then kept (never freed) rather than risked.
constexpr auto CANCEL_BOUND = std::chrono::seconds(30);
// A caller's wait ends this long after the transfer's own time-out should
// have ended it.
constexpr auto WAIT_GRACE = std::chrono::seconds(2);

class HostDevice final : public Device {
public:
    HostDevice(const Api* a, Events& events, libusb_device_handle* handle, int fd)
        : api_(a), events_(events), handle_(handle), fd_(fd) {
        libusb_config_descriptor* config = nullptr;
        if (api_->get_active_config_descriptor(api_->get_device(handle_), &config) == 0 && config != nullptr) {
            for (int i = 0; i < config->bNumInterfaces; ++i) {
                const libusb_interface& itf = config->interface[i];
                for (int s = 0; s < itf.num_altsetting; ++s) {
                    const libusb_interface_descriptor& alt = itf.altsetting[s];
                    if (alt.bInterfaceNumber != 0 || alt.bAlternateSetting != 0) continue;
                    described_ = true;
                    for (int k = 0; k < alt.bNumEndpoints; ++k) {
                        const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                        PipeType type = PipeType::Control;
                        switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
                            case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: type = PipeType::Isochronous; break;
                            case LIBUSB_TRANSFER_TYPE_BULK: type = PipeType::Bulk; break;
                            case LIBUSB_TRANSFER_TYPE_INTERRUPT: type = PipeType::Interrupt; break;
                            default: break;
                        }
                        pipes_.push_back({type, ep.bEndpointAddress});
                    }
                }
            }
            api_->free_config_descriptor(config);
        }
    }

    ~HostDevice() override {
        for (const PipeInfo& p : pipes_) abort_pipe(p.id);
        if (claimed_) api_->release_interface(handle_, 0);
        api_->close(handle_);
        ::close(fd_);
        release_events(api_, events_);
    }

    bool initialize() override {
        // The kernel lets one file claim an interface: a card another
        // program (or another open here) holds answers BUSY.
        if (api_->claim_interface(handle_, 0) != 0) return false;
        claimed_ = true;
        return true;
    }
    void free_interface() override {
        if (claimed_) api_->release_interface(handle_, 0);
        claimed_ = false;
    }
    std::optional<std::uint8_t> endpoint_count() override {
        if (!described_) return std::nullopt;
        return static_cast<std::uint8_t>(pipes_.size());
    }
    std::optional<PipeInfo> query_pipe(std::uint8_t index) override {
        if (index >= pipes_.size()) return std::nullopt;
        return pipes_[index];
    }
    bool set_pipe_timeout(std::uint8_t pipe, std::uint32_t ms) override {
        if (!has_pipe(pipe)) return false;
        policy_ms_[pipe].store(ms, std::memory_order_relaxed);
        return true;
    }

    Completion control_in(const SetupPacket& setup, std::uint8_t* reply, std::uint32_t wait_ms) override {
        if (setup.length > 0 && reply == nullptr) return {Outcome::StartFailed, IoError::None, 0};
        const int r = api_->control_transfer(handle_, setup.request_type, setup.request, setup.value, setup.index,
                                             reply, setup.length, std::max<std::uint32_t>(wait_ms, 1));
        if (r >= 0) return {Outcome::Done, IoError::None, static_cast<std::uint32_t>(r)};
        if (r == LIBUSB_ERROR_TIMEOUT) return {Outcome::Failed, IoError::Timeout, 0};
        return {Outcome::Failed, IoError::Device, 0};
    }

    Completion read_pipe(std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length, std::uint32_t wait_ms) override {
        return transfer(pipe, buffer, length, wait_ms, true);
    }
    Completion write_pipe(std::uint8_t pipe, const std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t wait_ms) override {
        return transfer(pipe, const_cast<std::uint8_t*>(buffer), length, wait_ms, false);
    }

    // Cancels every transfer of the pipe in flight and waits for their
    // callbacks, so a read pending in another thread ends at once with the
    // bytes it moved. Reads that start later are not affected.
    bool abort_pipe(std::uint8_t pipe) override {
        if (!has_pipe(pipe)) return false;
        std::vector<std::shared_ptr<Flight>> pending;
        {
            std::lock_guard lk(m_);
            ++abort_epoch_[pipe];
            for (const auto& f : flights_)
                if (f->pipe == pipe) pending.push_back(f);
        }
        for (const auto& f : pending) settle(f);
        return true;
    }
    // No read-ahead on the host's side: nothing to drop.
    bool flush_pipe(std::uint8_t pipe) override { return has_pipe(pipe); }

private:
    bool has_pipe(std::uint8_t pipe) const {
        return std::any_of(pipes_.begin(), pipes_.end(), [&](const PipeInfo& p) { return p.id == pipe; });
    }

    // Cancels `f` (when still in flight) and waits for its callback. A
    // transfer whose callback never comes is kept alive for good.
    // False when it had to be kept: its buffer must not be touched again.
    bool settle(const std::shared_ptr<Flight>& f) {
        api_->cancel_transfer(f->transfer);
        if (!f->wait_until(Clock::now() + CANCEL_BOUND)) {
            new std::shared_ptr<Flight>(f);  // deliberately never freed: libusb still owns it
            std::lock_guard lk(m_);
            std::erase(flights_, f);
            return false;
        }
        std::lock_guard lk(m_);
        std::erase(flights_, f);
        return true;
    }

    std::unique_ptr<std::uint8_t[]> take_staging() {
        {
            std::lock_guard lk(m_);
            if (!spare_.empty()) {
                auto b = std::move(spare_.back());
                spare_.pop_back();
                return b;
            }
        }
        return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[SUB_TRANSFER_BYTES]);
    }

    void done_with(const std::shared_ptr<Flight>& f) {
        std::lock_guard lk(m_);
        std::erase(flights_, f);
        if (f->staging && spare_.size() < IN_FLIGHT) spare_.push_back(std::move(f->staging));
    }

    // Starts one transfer of `length` bytes; null with `error` when libusb
    // refuses it (NO_MEM when the kernel's transfer memory is used up).
    std::shared_ptr<Flight> start(std::uint8_t pipe, std::uint8_t* data, std::uint32_t length, bool read,
                                  unsigned timeout_ms, std::uint32_t epoch, int& error) {
        auto f = std::make_shared<Flight>();
        f->api = api_;
        f->pipe = pipe;
        f->length = length;
        if (read) {
            f->staging = take_staging();
            if (!f->staging) {
                error = LIBUSB_ERROR_NO_MEM;
                return nullptr;
            }
        }
        f->transfer = api_->alloc_transfer(0);
        if (f->transfer == nullptr) {
            error = LIBUSB_ERROR_NO_MEM;
            return nullptr;
        }
        libusb_transfer* t = f->transfer;
        t->dev_handle = handle_;
        t->endpoint = pipe;
        t->type = interrupt_pipe(pipe) ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK;
        t->timeout = timeout_ms;
        t->buffer = read ? f->staging.get() : data;
        t->length = static_cast<int>(length);
        t->callback = &Flight::on_done;
        t->user_data = f.get();
        std::lock_guard lk(m_);
        if (abort_epoch_[pipe] != epoch) {  // aborted meanwhile: start nothing more
            error = LIBUSB_ERROR_INTERRUPTED;
            return nullptr;
        }
        // A queued transfer's time-out runs from its submission, not from
        // the read's start: the wait for it is bounded the same way.
        f->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms) + WAIT_GRACE;
        if (const int r = api_->submit_transfer(t); r != 0) {
            error = r;
            return nullptr;
        }
        flights_.push_back(f);
        return f;
    }

    bool interrupt_pipe(std::uint8_t pipe) const {
        return std::any_of(pipes_.begin(), pipes_.end(),
                           [&](const PipeInfo& p) { return p.id == pipe && p.type == PipeType::Interrupt; });
    }

    Completion transfer(std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length, std::uint32_t wait_ms,
                        bool read) {
        if (!has_pipe(pipe)) return {Outcome::StartFailed, IoError::None, 0};
        if (length == 0) return {Outcome::Done, IoError::None, 0};
        if (buffer == nullptr) return {Outcome::StartFailed, IoError::None, 0};
        std::uint32_t epoch;
        {
            std::lock_guard lk(m_);
            epoch = abort_epoch_[pipe];
        }
        // libusb has no pipe policy: the pipe's time-out goes to each transfer
        // (0 would mean no time-out at all).
        const std::uint32_t policy = policy_ms_[pipe].load(std::memory_order_relaxed);
        const unsigned timeout_ms = std::max<std::uint32_t>(policy != 0 ? std::min(policy, wait_ms) : wait_ms, 1);

        std::deque<std::shared_ptr<Flight>> queue;
        std::uint32_t submitted = 0, moved = 0;
        int start_error = 0;
        std::optional<Completion> ending;
        auto finish_queue = [&](bool publish_bytes) {
            for (const auto& f : queue) {
                if (!settle(f)) continue;
                if (read && publish_bytes && f->actual > 0) publish(buffer + moved, f->staging.get(), f->actual);
                if (publish_bytes) moved += f->actual;
                done_with(f);
            }
            queue.clear();
        };
        while (true) {
            while (!ending && start_error == 0 && queue.size() < IN_FLIGHT && submitted < length) {
                const std::uint32_t n = std::min(length - submitted, SUB_TRANSFER_BYTES);
                auto f = start(pipe, buffer + submitted, n, read, timeout_ms, epoch, start_error);
                if (!f) break;
                queue.push_back(std::move(f));
                submitted += n;
            }
            if (queue.empty()) break;
            std::shared_ptr<Flight> f = queue.front();
            if (!f->wait_until(f->deadline)) {
                // The transfer's own time-out should have ended it by now.
                queue.pop_front();
                if (settle(f)) {
                    if (read && f->actual > 0) publish(buffer + moved, f->staging.get(), f->actual);
                    done_with(f);
                }
                finish_queue(false);
                return {Outcome::WaitTimedOut, IoError::None, moved};
            }
            queue.pop_front();
            if (read && f->actual > 0) publish(buffer + moved, f->staging.get(), f->actual);
            moved += f->actual;
            const libusb_transfer_status status = f->status;
            const bool short_piece = f->actual < f->length;
            done_with(f);
            if (status != LIBUSB_TRANSFER_COMPLETED) {
                IoError e = IoError::Device;
                if (status == LIBUSB_TRANSFER_TIMED_OUT) e = IoError::Timeout;
                if (status == LIBUSB_TRANSFER_CANCELLED) e = IoError::Aborted;
                finish_queue(true);
                return {Outcome::Failed, e, moved};
            }
            if (short_piece) {
                // The card ended the piece early; what later transfers got
                // follows it in the stream.
                finish_queue(true);
                return {Outcome::Done, IoError::None, moved};
            }
        }
        if (moved == length) return {Outcome::Done, IoError::None, moved};
        if (start_error == LIBUSB_ERROR_INTERRUPTED) return {Outcome::Failed, IoError::Aborted, moved};
        if (moved == 0 && submitted == 0) return {Outcome::StartFailed, IoError::None, 0};
        // A transfer refused after others had started (the kernel's transfer
        // memory used up, the device gone): the read fails with what it moved.
        return {Outcome::Failed, IoError::Device, moved};
    }

    const Api* api_;
    Events& events_;
    libusb_device_handle* handle_;
    int fd_;
    bool described_ = false;
    bool claimed_ = false;
    std::vector<PipeInfo> pipes_;
    std::array<std::atomic<std::uint32_t>, 256> policy_ms_{};

    std::mutex m_;  // flights_, abort_epoch_, spare_
    std::vector<std::shared_ptr<Flight>> flights_;
    std::array<std::uint32_t, 256> abort_epoch_{};
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

}  // namespace

bool load() { return api() != nullptr; }

bool is_host_path(const std::string& path) { return path.starts_with(HOST_PREFIX); }

std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> parse_ids(const std::string& text) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        std::erase_if(item, [](char c) { return c == ' ' || c == '\t'; });
        if (!item.empty()) {
            const std::size_t colon = item.find(':');
            auto hex = [](const std::string& s, std::uint16_t& out) {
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
            if (colon == std::string::npos || !hex(item.substr(0, colon), vendor) ||
                !hex(item.substr(colon + 1), product))
                return std::nullopt;
            ids.emplace_back(vendor, product);
        }
        start = end + 1;
    }
    return ids;
}

std::optional<std::vector<std::string>> find(const InterfaceShape& shape) {
    const Api* a = api();
    if (a == nullptr) return std::nullopt;
    std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> ids;
    if (const auto text = env::get("VESK_USB_IDS"); text && !text->empty()) {
        ids = parse_ids(*text);
        if (!ids) console::err_line(fmt::format("VESK_USB_IDS not used: \"{}\" is not a list of vvvv:pppp", *text));
    }
    libusb_context* ctx = nullptr;
    if (a->init(&ctx) != 0) return std::nullopt;
    std::vector<std::string> paths;
    libusb_device** list = nullptr;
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
        if (a->get_active_config_descriptor(dev, &config) != 0 || config == nullptr) continue;
        const bool match = has_shape(*config, shape);
        a->free_config_descriptor(config);
        if (match) paths.push_back(node_path(a->get_bus_number(dev), a->get_device_address(dev)));
    }
    if (n >= 0) a->free_device_list(list, 1);
    a->exit(ctx);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::unique_ptr<Device> open(const std::string& path) {
    const Api* a = api();
    if (a == nullptr || !is_host_path(path)) return nullptr;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            console::err_line(fmt::format(
                "USB device {} cannot be opened: {} (a udev rule must give this user access to the card; see the "
                "README, \"A real card on Linux\")",
                path, std::strerror(errno)));
        return nullptr;
    }
    Events& e = events();
    libusb_context* ctx = acquire_events(a, e);
    if (ctx == nullptr) {
        ::close(fd);
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    if (a->wrap_sys_device(ctx, fd, &handle) != 0 || handle == nullptr) {
        ::close(fd);
        release_events(a, e);
        return nullptr;
    }
    try {
        return std::make_unique<HostDevice>(a, e, handle, fd);
    } catch (...) {
        a->close(handle);
        ::close(fd);
        release_events(a, e);
        return nullptr;
    }
}

}  // namespace vesk::usb::host
