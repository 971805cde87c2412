// The emulated USB bus (usb_mock.hpp): sysfs entries, device nodes and the
// ioctl handler that answers claims, control requests and bulk URBs for the
// simulated cards, packet by packet as a device sends them. One piece: the
// handler, the per-card pipe state and the packet timing share the bus's
// lock and its one thread, and split apart they would each need the others.

#include "support/usb_mock.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/usb.hpp"
#include "platform/usb_host.hpp"
#include "support/stall_report.hpp"

namespace vesk::testing {

namespace {

// What the kernel reports of itself: bulk transfers of any size in one URB,
// reaping after a disconnect.
constexpr std::uint32_t CAPS = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                               USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// The kernel counts some bookkeeping with each transfer's buffer.
constexpr std::uint64_t URB_OVERHEAD = 512;
// A read is served in slices of this wait, so a discard that lands between
// two slices is seen before the next.
constexpr std::uint32_t SLICE_MS = 50;
// Packets of the interrupt endpoint.
constexpr std::uint16_t INTERRUPT_PACKET = 64;

using Clock = std::chrono::steady_clock;

// A card that answers with zero-length packets sends one after this long
// without a byte (a paced card hands out its first bytes of a read after 1 ms).
constexpr auto ZLP_AFTER = std::chrono::milliseconds(2);

struct Urb {
    UMockdevIoctlData* data = nullptr;  // the usbdevfs_urb, with its buffer resolved
    std::uint8_t* buffer = nullptr;
    unsigned long address = 0;
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    std::uint32_t length = 0;
    bool cancelled = false;
    int status = 0;
    std::uint32_t actual = 0;

    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    ~Urb() {
        if (data) g_object_unref(data);
    }
};

struct MockDevice;

// One open file of a device node.
struct Client {
    UMockdevIoctlClient* id = nullptr;  // held: its address is not reused while we know it
    MockDevice* device = nullptr;
    std::unique_ptr<usb::Device> conn;  // the card, once the interface is claimed
    std::deque<std::shared_ptr<Urb>> todo;
    std::shared_ptr<Urb> current;
    std::deque<std::shared_ptr<Urb>> done;
    bool stop = false;
    std::condition_variable cv;
    std::thread worker;

    ~Client() {
        if (id) g_object_unref(id);
    }
};

// The device's side of one endpoint.
struct Endpoint {
    std::vector<std::uint8_t> fifo;   // bytes of the packet being made (card to host)
    std::uint64_t stream = 0;         // bytes taken from the card since its configuration
    std::uint32_t configuration = 0;  // the card's configuration they belong to
    bool halted = false;
    unsigned empty_packets = 0;  // zero-length packets to send before data
    Clock::time_point next_flush{};
    Clock::time_point next_empty{};
};

struct MockDevice {
    std::shared_ptr<sim::SimCard> card;
    std::string sys;
    std::string node;
    std::vector<std::uint8_t> descriptors;
    std::uint16_t bulk_packet = 512;
    UsbMock::Wire wire;
    std::map<std::uint8_t, Endpoint> endpoints;
    std::string driver;  // a kernel driver bound to interface 0
    bool gone = false;
    UMockdevIoctlBase* handler = nullptr;
    UsbMock::Impl* impl = nullptr;

    std::uint32_t packet(std::uint8_t endpoint) const {
        for (const usb::PipeInfo& p : card->options().pipes)
            if (p.id == endpoint && p.type == usb::PipeType::Interrupt) return INTERRUPT_PACKET;
        return bulk_packet;
    }
};

}  // namespace

struct UsbMock::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    mutable std::mutex m;  // everything below, and every Client
    std::condition_variable reaped;
    std::vector<std::unique_ptr<MockDevice>> devices;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
    unsigned attached = 0;  // cards attached so far: each gets a bus and address of its own
    std::uint64_t memory_limit = 16u << 20;
    std::uint64_t in_flight = 0;
    std::vector<std::uint32_t> bulk_lengths;
    bool memory_refused = false;
    std::map<std::uint8_t, unsigned> refusals;  // per endpoint: submits still to refuse for memory
    std::uint64_t bytes_reaped = 0;
    unsigned overflows = 0;
    unsigned empty_packets = 0;
    UsbMock::Speed speed = UsbMock::Speed::High;

    MockDevice* find(const sim::SimCard* card);
    void serve(Client* c);
    int serve_in(std::unique_lock<std::mutex>& lk, Client* c, Urb& u);
    int serve_out(std::unique_lock<std::mutex>& lk, Client* c, Urb& u);
    gboolean on_ioctl(MockDevice* dev, UMockdevIoctlClient* client);
    void drop_client(std::unique_lock<std::mutex>& lk, UMockdevIoctlClient* client);
    void end_transfers(std::unique_lock<std::mutex>& lk, Client* c, int status);
};

namespace {

// The device, configuration, interface and endpoint descriptors; at super
// speed with USB 3 in the device descriptor and each endpoint's companion.
std::vector<std::uint8_t> descriptors_for(const sim::CardOptions& options, UsbMock::Speed speed) {
    const bool super = speed == UsbMock::Speed::Super;
    const std::uint16_t bulk = super ? 1024 : 512;
    std::vector<std::uint8_t> d = {18, 1, 0x00, static_cast<std::uint8_t>(super ? 3 : 2), 0xff, 0, 0,
                                   static_cast<std::uint8_t>(super ? 9 : 64), 0xf0, 0xff, 0x03, 0x5c, 0, 1, 0, 0, 0, 1};
    const std::size_t config_at = d.size();
    const auto endpoints = static_cast<std::uint8_t>(options.pipes.size());
    d.insert(d.end(), {9, 2, 0, 0, 1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, endpoints, 0xff, 0, 0, 0});
    for (const usb::PipeInfo& p : options.pipes) {
        const bool interrupt = p.type == usb::PipeType::Interrupt;
        const std::uint16_t packet = interrupt ? INTERRUPT_PACKET : bulk;
        d.insert(d.end(), {7, 5, p.id, static_cast<std::uint8_t>(interrupt ? 3 : 2),
                           static_cast<std::uint8_t>(packet & 0xff), static_cast<std::uint8_t>(packet >> 8),
                           static_cast<std::uint8_t>(interrupt ? 1 : 0)});
        if (super)
            d.insert(d.end(), {6, 0x30, 0, 0, static_cast<std::uint8_t>(interrupt ? packet : 0), 0});
    }
    const std::size_t total = d.size() - config_at;
    d[config_at + 2] = static_cast<std::uint8_t>(total & 0xff);
    d[config_at + 3] = static_cast<std::uint8_t>(total >> 8);
    return d;
}

gboolean handle_ioctl_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* dev = static_cast<MockDevice*>(user);
    return dev->impl->on_ioctl(dev, client);
}

void client_vanished_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* dev = static_cast<MockDevice*>(user);
    std::unique_lock lk(dev->impl->m);
    dev->impl->drop_client(lk, client);
}

UsbMock* the_mock = nullptr;

// umockdev's preload has no fork handlers: every emulated ioctl and trapped
// path takes one of its process-wide locks, with every signal blocked. A
// child forked while another thread (the event thread, reaping) held one
// would wait for ever on it, deaf even to its own alarm. The child has no
// other thread, so it starts with them free, as a fork handler would.
void free_preload_locks_in_child() {
    for (const char* name : {"ioctl_lock", "trap_path_lock"})
        if (auto* lock = static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, name)))
            *lock = PTHREAD_MUTEX_INITIALIZER;
}

// Removes `folder` once this process has ended, however it ends: a shell
// waits for the end of a pipe only this process writes to (closed on exec, so
// only its forked children share it), then removes the folder. The bus is
// never torn down (its handler thread may run until the end), so its
// testbed cannot remove the folder itself.
void remove_when_this_process_ends(const std::string& folder) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const char* argv[] = {"sh", "-c", "cat >/dev/null; exec rm -rf -- \"$0\"", folder.c_str(), nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        // Nothing but system calls until exec: the pipe in, no other file.
        ::dup2(ends[0], 0);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    ::close(ends[0]);
    if (null >= 0) ::close(null);
    if (child < 0) ::close(ends[1]);
    // ends[1] stays open until the process ends; the shell is its parent's to reap.
}

}  // namespace

bool UsbMock::wanted() {
    const char* v = std::getenv("VESK_TEST_USB");
    return v != nullptr && std::string_view(v) == "libusb";
}

UsbMock* UsbMock::instance() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* preload = std::getenv("LD_PRELOAD");
        if (preload == nullptr || std::string_view(preload).find("umockdev-preload") == std::string_view::npos) return;
        // libusb is loaded now, before the bus has threads: under
        // ThreadSanitizer, its loading (dlopen, which holds the loader's lock
        // and then wants its list's) while the bus's GLib thread has a race
        // report symbolized (which holds the list's lock, and umockdev's lstat
        // in there wants the loader's) stopped the program for good.
        (void)usb::host::load();
        the_mock = new UsbMock;  // never destroyed: the handler thread may still run at exit
        ::pthread_atfork(nullptr, nullptr, &free_preload_locks_in_child);
        add_stall_reporter([] { return the_mock->describe(); });
    });
    return the_mock;
}

UsbMock::UsbMock() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    remove_when_this_process_ends(impl_->root);
}

void UsbMock::attach(const std::shared_ptr<sim::SimCard>& card) {
    auto dev = std::make_unique<MockDevice>();
    dev->card = card;
    dev->impl = impl_.get();
    unsigned bus, devnum;
    UsbMock::Speed speed;
    {
        std::lock_guard lk(impl_->m);
        // Addresses 2 to 127 on a bus (1 is its hub), never reused: files
        // may stay open on a detached card's node. Then the next bus, so a
        // test program repeated many times still gets addresses a bus has.
        bus = 1 + impl_->attached / 126;
        devnum = 2 + impl_->attached % 126;
        ++impl_->attached;
        speed = impl_->speed;
    }
    dev->descriptors = descriptors_for(card->options(), speed);
    dev->bulk_packet = speed == Speed::Super ? 1024 : 512;
    const std::string name = fmt::format("{}-{}", bus, devnum);
    const std::string busnum = std::to_string(bus), dev_s = std::to_string(devnum);
    dev->node = fmt::format("/dev/bus/usb/{:03}/{:03}", bus, devnum);
    g_mkdir_with_parents(fmt::format("{}/dev/bus/usb/{:03}", impl_->root, bus).c_str(), 0755);
    gchar* sys = umockdev_testbed_add_device(impl_->testbed, "usb", name.c_str(), nullptr, "busnum", busnum.c_str(),
                                             "devnum", dev_s.c_str(), "speed", speed == Speed::Super ? "5000" : "480", "bConfigurationValue", "1",
                                             "idVendor", "fff0", "idProduct", "5c03", nullptr, "DEVNAME",
                                             dev->node.c_str(), "DEVTYPE", "usb_device", "BUSNUM",
                                             fmt::format("{:03}", bus).c_str(), "DEVNUM",
                                             fmt::format("{:03}", devnum).c_str(), nullptr);
    dev->sys = sys;
    g_free(sys);
    umockdev_testbed_set_attribute_binary(impl_->testbed, dev->sys.c_str(), "descriptors", dev->descriptors.data(),
                                          static_cast<gint>(dev->descriptors.size()));
    const std::string file = impl_->root + dev->node;
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(dev->descriptors.data(), 1, dev->descriptors.size(), f);
        std::fclose(f);
    }
    dev->handler = umockdev_ioctl_base_new();
    g_signal_connect(dev->handler, "handle-ioctl", G_CALLBACK(handle_ioctl_cb), dev.get());
    g_signal_connect(dev->handler, "client-vanished", G_CALLBACK(client_vanished_cb), dev.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, dev->node.c_str(), dev->handler, &error)) {
        std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot attach the handler");
        if (error) g_error_free(error);
    }
    std::lock_guard lk(impl_->m);
    impl_->devices.push_back(std::move(dev));
}

void UsbMock::unplug(const sim::SimCard* card) {
    std::string sys;
    {
        std::unique_lock lk(impl_->m);
        for (auto& d : impl_->devices) {
            if (d->card.get() != card || d->gone) continue;
            d->gone = true;
            sys = d->sys;
            for (auto& [id, c] : impl_->clients)
                if (c->device == d.get()) impl_->end_transfers(lk, c.get(), -ESHUTDOWN);
            // The ended transfers are reaped through the node before it goes.
            const bool reaped = impl_->reaped.wait_for(lk, std::chrono::seconds(20), [&] {
                return std::all_of(impl_->clients.begin(), impl_->clients.end(), [&](const auto& entry) {
                    const Client& c = *entry.second;
                    return c.device != d.get() || (c.todo.empty() && !c.current && c.done.empty());
                });
            });
            if (!reaped) {
                lk.unlock();
                report_stall();
                lk.lock();
            }
        }
    }
    if (!sys.empty()) umockdev_testbed_remove_device(impl_->testbed, sys.c_str());
}

void UsbMock::detach(const sim::SimCard* card) {
    unplug(card);
    // The device record stays: files may still be open on it.
}

void UsbMock::detach_all() {
    std::vector<const sim::SimCard*> cards;
    {
        std::lock_guard lk(impl_->m);
        for (auto& d : impl_->devices)
            if (!d->gone) cards.push_back(d->card.get());
    }
    for (const sim::SimCard* c : cards) unplug(c);
}

std::string UsbMock::node(const sim::SimCard* card) const {
    std::lock_guard lk(impl_->m);
    for (auto& d : impl_->devices)
        if (d->card.get() == card) return d->node;
    return {};
}

MockDevice* UsbMock::Impl::find(const sim::SimCard* card) {
    for (auto& d : devices)
        if (d->card.get() == card) return d.get();
    return nullptr;
}

void UsbMock::set_speed(Speed speed) {
    std::lock_guard lk(impl_->m);
    impl_->speed = speed;
}

void UsbMock::set_wire(const sim::SimCard* card, Wire wire) {
    std::lock_guard lk(impl_->m);
    if (MockDevice* d = impl_->find(card)) d->wire = std::move(wire);
}

void UsbMock::send_empty_packets(const sim::SimCard* card, unsigned count) {
    std::lock_guard lk(impl_->m);
    if (MockDevice* d = impl_->find(card)) d->endpoints[0x82].empty_packets += count;
}

void UsbMock::halt(const sim::SimCard* card, std::uint8_t endpoint) {
    std::lock_guard lk(impl_->m);
    if (MockDevice* d = impl_->find(card)) d->endpoints[endpoint].halted = true;
}

bool UsbMock::halted(const sim::SimCard* card, std::uint8_t endpoint) const {
    std::lock_guard lk(impl_->m);
    MockDevice* d = impl_->find(card);
    return d != nullptr && d->endpoints[endpoint].halted;
}

void UsbMock::bind_driver(const sim::SimCard* card, std::string driver) {
    std::lock_guard lk(impl_->m);
    if (MockDevice* d = impl_->find(card)) d->driver = std::move(driver);
}

unsigned UsbMock::overflows() const {
    std::lock_guard lk(impl_->m);
    return impl_->overflows;
}

unsigned UsbMock::empty_packets() const {
    std::lock_guard lk(impl_->m);
    return impl_->empty_packets;
}

void UsbMock::set_memory_limit(std::uint64_t bytes) {
    std::lock_guard lk(impl_->m);
    impl_->memory_limit = bytes;
}

std::vector<std::uint32_t> UsbMock::bulk_lengths() const {
    std::lock_guard lk(impl_->m);
    return impl_->bulk_lengths;
}

bool UsbMock::memory_refused() const {
    std::lock_guard lk(impl_->m);
    return impl_->memory_refused;
}

void UsbMock::refuse_submits(std::uint8_t endpoint, unsigned count) {
    std::lock_guard lk(impl_->m);
    impl_->refusals[endpoint] = count;
}

std::uint64_t UsbMock::bytes_reaped() const {
    std::lock_guard lk(impl_->m);
    return impl_->bytes_reaped;
}

void UsbMock::clear_records() {
    std::lock_guard lk(impl_->m);
    impl_->bulk_lengths.clear();
    impl_->memory_refused = false;
    impl_->refusals.clear();
    impl_->bytes_reaped = 0;
    impl_->overflows = 0;
    impl_->empty_packets = 0;
}

// Ends every transfer of the client not yet reaped with `status`.
void UsbMock::Impl::end_transfers(std::unique_lock<std::mutex>&, Client* c, int status) {
    for (auto& u : c->todo) {
        u->status = status;
        c->done.push_back(u);
    }
    c->todo.clear();
    if (c->current) {
        c->current->cancelled = true;
        c->current->status = status;
        if (c->conn) c->conn->abort_pipe(c->current->endpoint);
    }
}

void UsbMock::Impl::drop_client(std::unique_lock<std::mutex>& lk, UMockdevIoctlClient* client) {
    auto it = clients.find(client);
    if (it == clients.end()) return;
    Client* c = it->second.get();
    c->stop = true;
    end_transfers(lk, c, -ENOENT);
    c->cv.notify_all();
    reaped.notify_all();
    std::thread worker = std::move(c->worker);
    lk.unlock();
    if (worker.joinable()) worker.join();
    lk.lock();
    it = clients.find(client);
    if (it == clients.end()) return;
    for (auto& u : it->second->done) in_flight -= std::min<std::uint64_t>(in_flight, u->length + URB_OVERHEAD);
    clients.erase(it);  // closes the card's connection
}

// The bulk transfers of one client, in order, on a thread of their own: a
// read may wait for the card.
void UsbMock::Impl::serve(Client* c) {
    std::unique_lock lk(m);
    while (true) {
        c->cv.wait(lk, [&] { return c->stop || !c->todo.empty(); });
        if (c->stop) return;
        std::shared_ptr<Urb> u = c->todo.front();
        c->todo.pop_front();
        c->current = u;
        u->status = (u->endpoint & 0x80) != 0 ? serve_in(lk, c, *u) : serve_out(lk, c, *u);
        c->current.reset();
        c->done.push_back(u);
        reaped.notify_all();
    }
}

int UsbMock::Impl::serve_out(std::unique_lock<std::mutex>& lk, Client* c, Urb& u) {
    usb::Device* conn = c->conn.get();
    if (u.cancelled) return u.status;
    if (conn == nullptr || c->device->endpoints[u.endpoint].halted) return -EPIPE;
    lk.unlock();
    const usb::Completion r = conn->write_pipe(u.endpoint, u.buffer, u.length, 10000);
    lk.lock();
    u.actual = std::min(r.bytes, u.length);
    if (r.outcome == usb::Outcome::Done) return 0;
    if (u.cancelled) return u.status;
    return r.outcome == usb::Outcome::StartFailed ? -EPIPE : -EPROTO;
}

// Fills a transfer from the card packet by packet. The card's bytes first
// collect in the endpoint's FIFO; a packet goes when it is full, ends at one
// of the wire's short offsets, or is flushed. While nothing is pending and
// whole packets fit, the card writes straight into the transfer.
int UsbMock::Impl::serve_in(std::unique_lock<std::mutex>& lk, Client* c, Urb& u) {
    MockDevice* dev = c->device;
    Endpoint& ep = dev->endpoints[u.endpoint];
    const std::uint32_t mps = dev->packet(u.endpoint);
    usb::Device* conn = c->conn.get();
    std::uint32_t moved = 0;
    int status = 0;
    std::uint32_t dry_ms = 0;  // how long the card was last waited for in vain
    // Sends the FIFO as one packet; true when that ends the transfer.
    auto send = [&] {
        const auto p = static_cast<std::uint32_t>(ep.fifo.size());
        if (p > u.length - moved) {  // babble: the packet is lost, the endpoint halts
            ep.fifo.clear();
            ep.halted = true;
            ++overflows;
            status = -EOVERFLOW;
            return true;
        }
        std::memcpy(u.buffer + moved, ep.fifo.data(), p);
        moved += p;
        ep.fifo.clear();
        return p < mps || moved == u.length;
    };
    while (true) {
        if (u.cancelled) {
            status = u.status;
            break;
        }
        if (conn == nullptr || ep.halted) {
            status = -EPIPE;
            break;
        }
        const Wire& w = dev->wire;
        const auto now = Clock::now();
        const auto idle = std::chrono::milliseconds(w.idle_flush_ms);
        const auto every = std::chrono::milliseconds(w.flush_every_ms);
        if (const std::uint32_t conf = dev->card->configurations(); conf != ep.configuration) {
            // The card starts its stream again: what its chip held is gone.
            ep.configuration = conf;
            ep.fifo.clear();
            ep.stream = 0;
            ep.next_flush = now + every;
        }
        if (ep.empty_packets > 0) {
            --ep.empty_packets;
            ++empty_packets;
            break;
        }
        if (w.empty_every_ms != 0 && now >= ep.next_empty) {
            ep.next_empty = now + std::chrono::milliseconds(w.empty_every_ms);
            ++empty_packets;
            break;
        }
        // Where the packet being made ends at the latest.
        const std::uint64_t packet_start = ep.stream - ep.fifo.size();
        std::uint64_t cut = packet_start + mps;
        for (std::uint64_t x : w.short_at)
            if (x > packet_start && x < cut) cut = x;
        bool flush = false;
        if (w.flush_every_ms != 0 && now >= ep.next_flush) {
            ep.next_flush = now + every;
            flush = true;
        }
        // Idle: the card itself had nothing more for that long (however late
        // this thread runs on a loaded machine).
        if (w.idle_flush_ms != 0 && dry_ms >= w.idle_flush_ms) flush = true;
        if (!ep.fifo.empty() && (ep.stream == cut || flush)) {
            if (send()) break;
            continue;
        }

        // More from the card, until the next flush is due at the latest.
        auto until = now + std::chrono::milliseconds(SLICE_MS);
        if (w.flush_every_ms != 0) until = std::min(until, ep.next_flush);
        if (w.empty_every_ms != 0) until = std::min(until, ep.next_empty);
        if (w.idle_flush_ms != 0 && !ep.fifo.empty()) until = std::min(until, now + idle);
        if (w.zlp_when_idle && ep.fifo.empty()) until = std::min(until, now + ZLP_AFTER);
        const auto wait_ms = static_cast<std::uint32_t>(
            std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
        const std::uint32_t room = u.length - moved;
        const bool direct = ep.fifo.empty() && room >= mps && cut == packet_start + mps;
        std::uint8_t* dst;
        std::uint32_t want;
        if (direct) {
            std::uint64_t next_short = UINT64_MAX;
            for (std::uint64_t x : w.short_at)
                if (x > ep.stream) next_short = std::min(next_short, x);
            want = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(room / mps * mps, (next_short - ep.stream) / mps * mps));
            dst = u.buffer + moved;
        } else {
            const std::size_t have = ep.fifo.size();
            want = static_cast<std::uint32_t>(cut - ep.stream);
            ep.fifo.resize(have + want);
            dst = ep.fifo.data() + have;
        }
        lk.unlock();
        const usb::Completion r = conn->read_pipe(u.endpoint, dst, want, wait_ms);
        lk.lock();
        const std::uint32_t got = std::min(r.bytes, want);
        dry_ms = got == 0 ? wait_ms : 0;
        ep.stream += got;
        if (direct) {
            const std::uint32_t whole = got / mps * mps;
            moved += whole;
            ep.fifo.assign(dst + whole, dst + got);
        } else {
            ep.fifo.resize(ep.fifo.size() - (want - got));
        }
        if (direct && moved == u.length) break;
        if (r.outcome == usb::Outcome::StartFailed) {
            status = -EPIPE;
            break;
        }
        if (r.outcome == usb::Outcome::Failed && r.error == usb::IoError::Device) {
            // The card failed: what it had goes out, then the transfer fails.
            if (!ep.fifo.empty() && ep.fifo.size() <= u.length - moved) {
                std::memcpy(u.buffer + moved, ep.fifo.data(), ep.fifo.size());
                moved += static_cast<std::uint32_t>(ep.fifo.size());
                ep.fifo.clear();
            }
            status = -EPROTO;
            break;
        }
        if (w.zlp_when_idle && dry_ms >= ZLP_AFTER.count() && ep.fifo.empty() && !u.cancelled) {
            ++empty_packets;
            break;
        }
    }
    u.actual = moved;
    return status;
}

gboolean UsbMock::Impl::on_ioctl(MockDevice* dev, UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto fail = [&](int err) {
        umockdev_ioctl_client_complete(client, -1, err);
        return TRUE;
    };
    auto ok = [&](long r = 0) {
        umockdev_ioctl_client_complete(client, r, 0);
        return TRUE;
    };
    std::unique_lock lk(m);
    if (clients.find(client) == clients.end()) {
        // A file we have not seen: let go of those closed meanwhile (the
        // closing is not always signalled).
        std::vector<UMockdevIoctlClient*> closed;
        for (const auto& [id, known] : clients)
            if (!umockdev_ioctl_client_get_connected(id)) closed.push_back(id);
        for (UMockdevIoctlClient* id : closed) drop_client(lk, id);
        auto fresh = std::make_unique<Client>();
        fresh->id = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        fresh->device = dev;
        clients.emplace(client, std::move(fresh));
    }
    Client* c = clients[client].get();

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
            std::memcpy(caps->data, &CAPS, 4);
            return ok();
        }
        case USBDEVFS_CONNECTINFO: {
            UMockdevIoctlData* info = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_connectinfo), nullptr);
            usbdevfs_connectinfo ci{};
            ci.devnum = static_cast<unsigned>(std::stoul(dev->node.substr(dev->node.size() - 3)));
            std::memcpy(info->data, &ci, sizeof ci);
            return ok();
        }
        case USBDEVFS_CONTROL: {  // synchronous: only the configuration is asked for this way
            if (dev->gone) return fail(ENODEV);
            UMockdevIoctlData* t = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), nullptr);
            auto* ct = reinterpret_cast<usbdevfs_ctrltransfer*>(t->data);
            if (ct->bRequestType == 0x80 && ct->bRequest == 0x08 && ct->wLength >= 1) {
                UMockdevIoctlData* out =
                    umockdev_ioctl_data_resolve(t, offsetof(usbdevfs_ctrltransfer, data), ct->wLength, nullptr);
                out->data[0] = 1;
                return ok(1);
            }
            return fail(EPIPE);
        }
        case USBDEVFS_CLAIMINTERFACE: {
            if (dev->gone) return fail(ENODEV);
            UMockdevIoctlData* n = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
            unsigned itf;
            std::memcpy(&itf, n->data, 4);
            if (itf != 0) return fail(EINVAL);
            if (c->conn) return ok();
            if (!dev->driver.empty()) return fail(EBUSY);
            c->conn = dev->card->open();  // null while another file holds the card
            if (!c->conn) return fail(EBUSY);
            c->worker = std::thread([this, c] { serve(c); });
            return ok();
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            auto* query = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            if (query->interface != 0) return fail(EINVAL);
            // usbfs is the driver of an interface some file (here or in another
            // program) has claimed.
            const bool claimed = dev->card->options().held ||
                                 std::any_of(clients.begin(), clients.end(), [&](const auto& entry) {
                                     return entry.second->device == dev && entry.second->conn;
                                 });
            const std::string name = !dev->driver.empty() ? dev->driver : claimed ? "usbfs" : "";
            if (name.empty()) return fail(ENODATA);
            std::memset(query->driver, 0, sizeof query->driver);
            std::memcpy(query->driver, name.data(), std::min(name.size(), sizeof query->driver - 1));
            return ok();
        }
        case USBDEVFS_CLEAR_HALT: {
            if (dev->gone) return fail(ENODEV);
            UMockdevIoctlData* n = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
            unsigned endpoint;
            std::memcpy(&endpoint, n->data, 4);
            dev->endpoints[static_cast<std::uint8_t>(endpoint)].halted = false;
            return ok();
        }
        case USBDEVFS_RELEASEINTERFACE: {
            // Transfers end and the card is let go with the interface.
            drop_client(lk, client);
            return ok();
        }
        case USBDEVFS_SUBMITURB: {
            if (dev->gone) return fail(ENODEV);
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
            if (urb->buffer_length < 0) return fail(EINVAL);
            const auto length = static_cast<std::uint32_t>(urb->buffer_length);
            if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
                bulk_lengths.push_back(length);
                unsigned& refuse = refusals[urb->endpoint];
                if (refuse > 0 || in_flight + length + URB_OVERHEAD > memory_limit) {
                    if (refuse > 0) --refuse;
                    memory_refused = true;
                    return fail(ENOMEM);
                }
            }
            UMockdevIoctlData* buf = length > 0 ? umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                                               length, nullptr)
                                                : nullptr;
            auto u = std::make_shared<Urb>();
            u->data = static_cast<UMockdevIoctlData*>(g_object_ref(d));
            u->buffer = buf ? buf->data : nullptr;
            u->address = d->client_addr;
            u->type = urb->type;
            u->endpoint = urb->endpoint;
            u->length = length;
            in_flight += length + URB_OVERHEAD;
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                // Answered at once from the card.
                if (length < 8 || !c->conn) {
                    u->status = -EPIPE;
                } else {
                    usb::SetupPacket setup{};
                    setup.request_type = u->buffer[0];
                    setup.request = u->buffer[1];
                    setup.value = static_cast<std::uint16_t>(u->buffer[2] | (u->buffer[3] << 8));
                    setup.index = static_cast<std::uint16_t>(u->buffer[4] | (u->buffer[5] << 8));
                    setup.length = static_cast<std::uint16_t>(u->buffer[6] | (u->buffer[7] << 8));
                    setup.length = std::min<std::uint16_t>(setup.length, static_cast<std::uint16_t>(length - 8));
                    if (setup.request_type == 0x82 && setup.request == 0x00) {  // an endpoint's status: halted?
                        const std::uint8_t status[2] = {
                            static_cast<std::uint8_t>(dev->endpoints[static_cast<std::uint8_t>(setup.index)].halted), 0};
                        const std::uint16_t n = std::min<std::uint16_t>(setup.length, 2);
                        std::memcpy(u->buffer + 8, status, n);
                        u->status = 0;
                        u->actual = n;
                    } else {
                        const usb::Completion r = c->conn->control_in(setup, u->buffer + 8, 1000);
                        u->status = r.outcome == usb::Outcome::Done ? 0 : -EPIPE;  // a refused request stalls
                        u->actual = r.outcome == usb::Outcome::Done ? r.bytes : 0;
                    }
                }
                c->done.push_back(u);
                return ok();
            }
            c->todo.push_back(std::move(u));
            c->cv.notify_all();
            return ok();
        }
        case USBDEVFS_DISCARDURB: {
            unsigned long address = 0;
            std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
            auto it = std::find_if(c->todo.begin(), c->todo.end(), [&](const auto& u) { return u->address == address; });
            if (it != c->todo.end()) {
                (*it)->status = -ENOENT;
                c->done.push_back(*it);
                c->todo.erase(it);
                return ok();
            }
            if (c->current && c->current->address == address && !c->current->cancelled) {
                c->current->cancelled = true;
                c->current->status = -ENOENT;
                if (c->conn) c->conn->abort_pipe(c->current->endpoint);
                return ok();
            }
            return fail(EINVAL);
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (c->done.empty()) return fail(dev->gone ? ENODEV : EAGAIN);
            std::shared_ptr<Urb> u = c->done.front();
            c->done.pop_front();
            reaped.notify_all();
            in_flight -= std::min<std::uint64_t>(in_flight, u->length + URB_OVERHEAD);
            if ((u->endpoint & 0x80) != 0 && u->type != USBDEVFS_URB_TYPE_CONTROL) bytes_reaped += u->actual;
            usbdevfs_urb* urb = u->urb();
            urb->status = u->status;
            urb->actual_length = static_cast<int>(u->actual);
            UMockdevIoctlData* slot_ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(slot_ptr, 0, u->data);
            return ok();
        }
        default:
            return fail(ENOTTY);
    }
}

std::string UsbMock::describe() const {
    // A stalled thread may hold the lock: tried for a while, never waited for.
    std::unique_lock lk(impl_->m, std::defer_lock);
    for (int i = 0; i < 2000 && !lk.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lk.owns_lock()) return "emulated USB bus: its lock is held (see the stacks)";
    std::string out = fmt::format("emulated USB bus {}: {} bytes of transfers in flight, {} submitted\n",
                                  impl_->root, impl_->in_flight, impl_->bulk_lengths.size());
    for (const auto& d : impl_->devices) {
        out += fmt::format("  card {}{}{}: {} words sent, {}\n", d->node, d->gone ? " (gone)" : "",
                           d->driver.empty() ? "" : " (driver " + d->driver + ")", d->card->words_sent(),
                           d->card->reading() ? "reading" : "not reading");
        for (const auto& [number, ep] : d->endpoints)
            out += fmt::format("    endpoint {:#04x}: {} bytes held, stream at {}{}\n", number, ep.fifo.size(),
                               ep.stream, ep.halted ? ", halted" : "");
    }
    const auto urb = [](const Urb& u) {
        return fmt::format("[endpoint {:#04x}, {} of {} bytes, status {}{}]", u.endpoint, u.actual, u.length,
                           u.status, u.cancelled ? ", cancelled" : "");
    };
    for (const auto& [id, c] : impl_->clients) {
        out += fmt::format("  file on {}: {}, {}{} waiting, {} to reap{}\n", c->device->node,
                           umockdev_ioctl_client_get_connected(id) ? "open" : "closed",
                           c->current ? "serving " + urb(*c->current) + ", " : "", c->todo.size(), c->done.size(),
                           c->stop ? ", stopping" : "");
        for (const auto& u : c->todo) out += "    waiting " + urb(*u) + "\n";
        for (const auto& u : c->done) out += "    to reap " + urb(*u) + "\n";
    }
    return out;
}

}  // namespace vesk::testing
