#include "support/usb_mock.hpp"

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

struct MockDevice {
    std::shared_ptr<sim::SimCard> card;
    std::string sys;
    std::string node;
    std::vector<std::uint8_t> descriptors;
    bool gone = false;
    UMockdevIoctlBase* handler = nullptr;
    UsbMock::Impl* impl = nullptr;
};

}  // namespace

struct UsbMock::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    mutable std::mutex m;  // everything below, and every Client
    std::condition_variable reaped;
    std::vector<std::unique_ptr<MockDevice>> devices;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
    unsigned next_devnum = 2;
    std::uint64_t memory_limit = 16u << 20;
    std::uint64_t in_flight = 0;
    std::vector<std::uint32_t> bulk_lengths;
    bool memory_refused = false;

    void serve(Client* c);
    gboolean on_ioctl(MockDevice* dev, UMockdevIoctlClient* client);
    void drop_client(std::unique_lock<std::mutex>& lk, UMockdevIoctlClient* client);
    void end_transfers(std::unique_lock<std::mutex>& lk, Client* c, int status);
};

namespace {

std::vector<std::uint8_t> descriptors_for(const sim::CardOptions& options) {
    std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0xf0, 0xff, 0x03, 0x5c, 0, 1, 0, 0, 0, 1};
    const std::size_t config_at = d.size();
    const auto endpoints = static_cast<std::uint8_t>(options.pipes.size());
    d.insert(d.end(), {9, 2, 0, 0, 1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, endpoints, 0xff, 0, 0, 0});
    for (const usb::PipeInfo& p : options.pipes) {
        const bool interrupt = p.type == usb::PipeType::Interrupt;
        d.insert(d.end(), {7, 5, p.id, static_cast<std::uint8_t>(interrupt ? 3 : 2),
                           static_cast<std::uint8_t>(interrupt ? 64 : 0), static_cast<std::uint8_t>(interrupt ? 0 : 2),
                           static_cast<std::uint8_t>(interrupt ? 1 : 0)});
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
        the_mock = new UsbMock;  // never destroyed: the handler thread may still run at exit
    });
    return the_mock;
}

UsbMock::UsbMock() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    g_mkdir_with_parents((impl_->root + "/dev/bus/usb/001").c_str(), 0755);
}

void UsbMock::attach(const std::shared_ptr<sim::SimCard>& card) {
    auto dev = std::make_unique<MockDevice>();
    dev->card = card;
    dev->impl = impl_.get();
    dev->descriptors = descriptors_for(card->options());
    unsigned devnum;
    {
        std::lock_guard lk(impl_->m);
        devnum = impl_->next_devnum++;
    }
    const std::string name = fmt::format("1-{}", devnum);
    const std::string busnum = "1", dev_s = std::to_string(devnum);
    dev->node = fmt::format("/dev/bus/usb/001/{:03}", devnum);
    gchar* sys = umockdev_testbed_add_device(impl_->testbed, "usb", name.c_str(), nullptr, "busnum", busnum.c_str(),
                                             "devnum", dev_s.c_str(), "speed", "480", "bConfigurationValue", "1",
                                             "idVendor", "fff0", "idProduct", "5c03", nullptr, "DEVNAME",
                                             dev->node.c_str(), "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM",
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
            impl_->reaped.wait_for(lk, std::chrono::seconds(20), [&] {
                return std::all_of(impl_->clients.begin(), impl_->clients.end(), [&](const auto& entry) {
                    const Client& c = *entry.second;
                    return c.device != d.get() || (c.todo.empty() && !c.current && c.done.empty());
                });
            });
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

void UsbMock::clear_records() {
    std::lock_guard lk(impl_->m);
    impl_->bulk_lengths.clear();
    impl_->memory_refused = false;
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
        usb::Device* conn = c->conn.get();
        const bool in = (u->endpoint & 0x80) != 0;
        std::uint32_t moved = 0;
        int status = 0;
        while (true) {
            if (u->cancelled || conn == nullptr) {
                status = u->cancelled ? u->status : -EPIPE;
                break;
            }
            lk.unlock();
            usb::Completion r;
            if (in)
                r = conn->read_pipe(u->endpoint, u->buffer + moved, u->length - moved, SLICE_MS);
            else
                r = conn->write_pipe(u->endpoint, u->buffer, u->length, 10000);
            lk.lock();
            moved += std::min(r.bytes, u->length - moved);
            if (r.outcome == usb::Outcome::Done || (r.outcome == usb::Outcome::WaitTimedOut && moved == u->length)) {
                status = 0;
                break;
            }
            if (u->cancelled) {
                status = u->status;
                break;
            }
            if (r.outcome == usb::Outcome::WaitTimedOut) continue;  // next slice
            status = r.outcome == usb::Outcome::StartFailed ? -EPIPE : -EPROTO;
            break;
        }
        u->actual = moved;
        u->status = status;
        c->current.reset();
        c->done.push_back(u);
        reaped.notify_all();
    }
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
            c->conn = dev->card->open();  // null while another file holds the card
            if (!c->conn) return fail(EBUSY);
            c->worker = std::thread([this, c] { serve(c); });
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
                if (in_flight + length + URB_OVERHEAD > memory_limit) {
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
                    const usb::Completion r = c->conn->control_in(setup, u->buffer + 8, 1000);
                    u->status = r.outcome == usb::Outcome::Done ? 0 : -EPIPE;  // a refused request stalls
                    u->actual = r.outcome == usb::Outcome::Done ? r.bytes : 0;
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

}  // namespace vesk::testing
