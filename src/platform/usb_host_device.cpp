// An opened card of the host: its interface and pipes, control requests, and
// the transfer engine that moves each piece of a read or write through
// libusb transfers on the shared event thread.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/usb_host.hpp"
#include "platform/usb_host_events.hpp"
#include "platform/usb_host_library.hpp"

namespace vesk::usb::host {

namespace {

using Clock = std::chrono::steady_clock;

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

// Hands a read's bytes to the caller's buffer in order, whole words at a
// time: the bytes of a word not yet whole (a transfer that ended inside it)
// are held until it is, so a thread watching the buffer never sees a word
// with only its low bytes. The buffer's words are counted from its start.
class WordPublisher {
public:
    explicit WordPublisher(std::uint8_t* buffer) : buffer_(buffer) {}

    void add(const std::uint8_t* src, std::size_t n) {
        if (held_count_ > 0) {
            const std::size_t k = std::min<std::size_t>(4 - held_count_, n);
            std::memcpy(held_.data() + held_count_, src, k);
            held_count_ += static_cast<std::uint32_t>(k);
            src += k;
            n -= k;
            if (held_count_ < 4) return;
            publish(buffer_ + published_, held_.data(), 4);
            published_ += 4;
            held_count_ = 0;
        }
        const std::size_t whole = n / 4 * 4;
        if (whole > 0) publish(buffer_ + published_, src, whole);
        published_ += static_cast<std::uint32_t>(whole);
        std::memcpy(held_.data(), src + whole, n - whole);
        held_count_ = static_cast<std::uint32_t>(n - whole);
    }
    // The read is complete: the bytes held are all it gets of their word.
    void flush() {
        if (held_count_ > 0) publish(buffer_ + published_, held_.data(), held_count_);
        published_ += held_count_;
        held_count_ = 0;
    }
    std::uint32_t published() const { return published_; }
    const std::uint8_t* held() const { return held_.data(); }
    std::uint32_t held_count() const { return held_count_; }

private:
    std::uint8_t* buffer_;
    std::uint32_t published_ = 0;
    std::array<std::uint8_t, 4> held_{};
    std::uint32_t held_count_ = 0;
};

// Waits this long for a cancelled transfer's callback; the event thread
// delivers it within one turn, so this bound is only reached when libusb
// has lost it. The transfer is then kept (never freed) rather than risked.
constexpr auto CANCEL_BOUND = std::chrono::seconds(30);
// After a transfer that ended on a zero-length packet the next one waits
// this long: a card that answers every request with one is not asked again
// at the bus's pace.
constexpr auto EMPTY_PACKET_PAUSE = std::chrono::milliseconds(1);
// A transfer refused for memory with nothing of the pipe in flight, even at
// one packet, is asked for again after this long (the memory is another
// program's, or another card's, and may come free).
constexpr auto REFUSED_SUBMIT_PAUSE = std::chrono::milliseconds(10);
// A read whose transfers have all stayed in flight this long (none completed)
// has them cancelled, their bytes published and new ones submitted: a slow
// card that sends only whole packets fills a 4 MiB transfer in minutes (200 s
// at 5,000 words a second), and its words would be seen only then, while a
// run ends once it has seen no new word for 60 s. Well below that limit, and
// long beside a transfer of a card streaming at speed, which completes in a
// fraction of it; a harvest costs one cancel and one submit.
constexpr auto HARVEST_INTERVAL = std::chrono::seconds(1);
// Standard requests to an endpoint: its status (bit 0: halted).
constexpr std::uint8_t REQUEST_TYPE_ENDPOINT_IN = 0x82;
constexpr std::uint8_t GET_STATUS = 0x00;
constexpr unsigned STATUS_WAIT_MS = 1000;

class HostDevice final : public Device {
public:
    HostDevice(const Api* a, Events& events, libusb_device_handle* handle, int fd, std::string path)
        : api_(a), events_(events), handle_(handle), fd_(fd), path_(std::move(path)) {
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
                        // Bits 11-12 count extra transactions per microframe
                        // (periodic pipes only); the packet is the low 11.
                        max_packet_[ep.bEndpointAddress] = static_cast<std::uint16_t>(ep.wMaxPacketSize & 0x7FF);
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
        const int r = api_->claim_interface(handle_, 0);
        if (r != 0) {
            if (r == LIBUSB_ERROR_BUSY) name_kernel_driver();
            return false;
        }
        claimed_ = true;
        clear_halts();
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

    // A stalled request is the card refusing it: refused when started, as
    // the simulated cards refuse one.
    Completion control_in(const SetupPacket& setup, std::uint8_t* reply, std::uint32_t wait_ms) override {
        if (setup.length > 0 && reply == nullptr) return {Outcome::StartFailed, IoError::None, 0};
        const int r = api_->control_transfer(handle_, setup.request_type, setup.request, setup.value, setup.index,
                                             reply, setup.length, std::max<std::uint32_t>(wait_ms, 1));
        if (r >= 0) return {Outcome::Done, IoError::None, static_cast<std::uint32_t>(r)};
        if (r == LIBUSB_ERROR_PIPE) return {Outcome::StartFailed, IoError::None, 0};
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
    // bytes it moved. Reads that start later are not affected, and bytes
    // kept from earlier reads stay until a flush.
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
    // Drops the bytes that arrived beyond what reads asked for, and those a
    // read still pending (ended by an abort) would keep.
    bool flush_pipe(std::uint8_t pipe) override {
        if (!has_pipe(pipe)) return false;
        std::lock_guard lk(m_);
        kept_[pipe].clear();
        ++flush_epoch_[pipe];
        return true;
    }

private:
    bool has_pipe(std::uint8_t pipe) const {
        return std::any_of(pipes_.begin(), pipes_.end(), [&](const PipeInfo& p) { return p.id == pipe; });
    }
    bool interrupt_pipe(std::uint8_t pipe) const {
        return std::any_of(pipes_.begin(), pipes_.end(),
                           [&](const PipeInfo& p) { return p.id == pipe && p.type == PipeType::Interrupt; });
    }

    // A halt left on a bulk endpoint (by an earlier program, or by a packet
    // too large for what was left of a transfer) would fail every read:
    // cleared here. Only halted endpoints are cleared, since clearing also
    // resets the endpoint's data toggle, which some devices mishandle.
    void clear_halts() {
        for (const PipeInfo& p : pipes_) {
            if (p.type != PipeType::Bulk) continue;
            std::array<std::uint8_t, 2> status{};
            const int r = api_->control_transfer(handle_, REQUEST_TYPE_ENDPOINT_IN, GET_STATUS, 0, p.id,
                                                 status.data(), 2, STATUS_WAIT_MS);
            if (r == 2 && (status[0] & 1) == 0) continue;
            api_->clear_halt(handle_, p.id);
        }
    }

    // The interface is held: by another program (through usbfs, as WinUSB
    // would see a card held open, said nothing of), or by a kernel driver,
    // which the user must be told how to take the card from.
    void name_kernel_driver() const {
        usbdevfs_getdriver query{};
        query.interface = 0;
        if (::ioctl(fd_, USBDEVFS_GETDRIVER, &query) != 0) return;
        query.driver[sizeof query.driver - 1] = '\0';
        const std::string_view driver(query.driver);
        if (driver.empty() || driver == "usbfs") return;
        console::err_line(fmt::format(
            "USB device {} cannot be used: its interface 0 is bound to the kernel driver \"{}\" (the card must be "
            "unbound from it; see the README, \"A real card on Linux\")",
            path_, driver));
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
    // refuses it (NO_MEM when the kernel's transfer memory is used up). It
    // carries no time-out of its own: the caller's wait cancels it.
    std::shared_ptr<Flight> start(std::uint8_t pipe, std::uint8_t* data, std::uint32_t length, bool read,
                                  std::uint32_t epoch, int& error) {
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
        t->timeout = 0;
        t->buffer = read ? f->staging.get() : data;
        t->length = static_cast<int>(length);
        t->callback = &Flight::on_done;
        t->user_data = f.get();
        std::lock_guard lk(m_);
        if (abort_epoch_[pipe] != epoch) {  // aborted meanwhile: start nothing more
            error = LIBUSB_ERROR_INTERRUPTED;
            return nullptr;
        }
        if (const int r = api_->submit_transfer(t); r != 0) {
            error = r;
            return nullptr;
        }
        flights_.push_back(f);
        return f;
    }

    // Hands the caller the bytes kept from earlier reads of the pipe, up to
    // `length`; returns how many.
    std::uint32_t take_kept(std::uint8_t pipe, WordPublisher& out, std::uint32_t length) {
        std::lock_guard lk(m_);
        std::vector<std::uint8_t>& kept = kept_[pipe];
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kept.size(), length));
        if (n == 0) return 0;
        out.add(kept.data(), n);
        kept.erase(kept.begin(), kept.begin() + n);
        return n;
    }

    // One piece. A read asks for whole packets of the pipe (a packet larger
    // than what is left of a transfer would be lost, and on most host
    // controllers halts the endpoint); what arrives beyond `length` is kept
    // for the next read. A transfer that ends early (a short or zero-length
    // packet) is followed by one for the rest. A transfer refused for memory
    // waits for one of the pipe's in flight and is asked for again; with none
    // in flight it is asked for smaller, down to one packet, then again after
    // a pause; each transfer accepted lets the next be twice as large again. The piece ends when complete, or when its time-out passes
    // without a transfer bringing bytes (counted from its start, again from
    // each transfer that brings some), or on an abort or a failed transfer;
    // whatever arrived is handed over in order and counted, however it ends,
    // but for the bytes of a last word not yet whole, kept for the pipe's next
    // read. A read whose transfers all stay in flight for HARVEST_INTERVAL is
    // harvested: they are cancelled, their bytes handed over in submission
    // order (as an abort would), and the read goes on with new transfers.
    Completion transfer(std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length, std::uint32_t wait_ms,
                        bool read) {
        if (!has_pipe(pipe)) return {Outcome::StartFailed, IoError::None, 0};
        if (length == 0) return {Outcome::Done, IoError::None, 0};
        if (buffer == nullptr) return {Outcome::StartFailed, IoError::None, 0};
        std::uint32_t epoch, flushes;
        {
            std::lock_guard lk(m_);
            epoch = abort_epoch_[pipe];
            flushes = flush_epoch_[pipe];
        }
        WordPublisher out(buffer);
        std::uint32_t moved = read ? take_kept(pipe, out, length) : 0;
        if (moved == length) {
            out.flush();
            return {Outcome::Done, IoError::None, moved};
        }

        // libusb has no pipe policy: the pipe's time-out bounds each piece
        // here (the clamp to 1 ms stays, 0 would mean none at all).
        const std::uint32_t policy = policy_ms_[pipe].load(std::memory_order_relaxed);
        const auto timeout =
            std::chrono::milliseconds(std::max<std::uint32_t>(policy != 0 ? std::min(policy, wait_ms) : wait_ms, 1));
        auto deadline = Clock::now() + timeout;
        // Transfers are whole packets but for a write's last: a short packet
        // ends a transfer on the wire, so a write refused for memory goes on
        // in smaller transfers of whole packets too.
        const std::uint32_t packet = max_packet_[pipe] != 0 ? max_packet_[pipe] : 1;
        const std::uint32_t largest = SUB_TRANSFER_BYTES - SUB_TRANSFER_BYTES % packet;
        std::uint32_t most = largest;  // halved while refused for memory, doubled back once accepted

        std::deque<std::shared_ptr<Flight>> queue;
        std::uint64_t queued = 0;         // bytes the transfers in flight can still bring
        std::uint32_t submitted = moved;  // writes: bytes handed to transfers
        bool started = false;
        bool lost = false;     // a transfer kept for good: later bytes would come out of order
        bool refused = false;  // refused for memory: start no more until one in flight ends
        int start_error = 0;
        Clock::time_point next_start{};
        std::vector<std::uint8_t> excess;

        auto take = [&](const Flight& f) {
            if (!read) {
                moved += f.actual;
                return;
            }
            const std::uint32_t mine = std::min(f.actual, length - moved);
            if (mine > 0) out.add(f.staging.get(), mine);
            moved += mine;
            excess.insert(excess.end(), f.staging.get() + mine, f.staging.get() + f.actual);
        };
        auto finish = [&](Outcome outcome, IoError error) -> Completion {
            for (const auto& f : queue) {
                if (lost || !settle(f)) {
                    lost = true;
                    continue;
                }
                take(*f);
                done_with(f);
            }
            queue.clear();
            if (!read) return {outcome, error, moved};
            if (moved == length) out.flush();
            if (out.held_count() > 0 || !excess.empty()) {
                std::lock_guard lk(m_);
                if (flush_epoch_[pipe] == flushes) {
                    std::vector<std::uint8_t>& kept = kept_[pipe];
                    kept.insert(kept.begin(), excess.begin(), excess.end());
                    kept.insert(kept.begin(), out.held(), out.held() + out.held_count());
                }
            }
            return {outcome, error, out.published()};
        };

        // Cancels the transfers in flight and takes their bytes, in the
        // order they were submitted: the card's packets fill them in that
        // order, and one that completes meanwhile keeps all it brought. What
        // ended the read, if a transfer failed or was kept for good.
        auto harvest = [&]() -> std::optional<Completion> {
            std::uint32_t brought = 0;
            libusb_transfer_status failed = LIBUSB_TRANSFER_COMPLETED;
            for (const auto& f : queue) {
                if (lost || !settle(f)) {
                    lost = true;
                    continue;
                }
                take(*f);
                brought += f->actual;
                if (failed == LIBUSB_TRANSFER_COMPLETED && f->status != LIBUSB_TRANSFER_COMPLETED &&
                    f->status != LIBUSB_TRANSFER_CANCELLED)
                    failed = f->status;
                done_with(f);
            }
            queue.clear();
            queued = 0;
            refused = false;
            if (brought > 0) deadline = Clock::now() + timeout;
            if (lost) return finish(Outcome::Failed, IoError::Device);
            if (failed != LIBUSB_TRANSFER_COMPLETED)
                return finish(Outcome::Failed, failed == LIBUSB_TRANSFER_TIMED_OUT ? IoError::Timeout : IoError::Device);
            if (moved == length) return finish(Outcome::Done, IoError::None);
            return std::nullopt;
        };
        Clock::time_point harvest_at{};  // set when a transfer starts with none in flight

        while (true) {
            while (start_error == 0 && !refused && queue.size() < IN_FLIGHT && Clock::now() >= next_start &&
                   (read ? moved + queued < length : submitted < length)) {
                std::uint32_t n;
                if (read) {
                    const std::uint64_t need = length - moved - queued;
                    n = static_cast<std::uint32_t>(std::min<std::uint64_t>((need + packet - 1) / packet * packet, most));
                } else {
                    n = std::min(length - submitted, most);
                }
                int error = 0;
                auto f = start(pipe, buffer + submitted, n, read, epoch, error);
                if (!f) {
                    if (error != LIBUSB_ERROR_NO_MEM) {
                        start_error = error;
                        break;
                    }
                    // The kernel's transfer memory is used up, by this pipe's
                    // transfers or by others: wait for one of ours to end, or
                    // ask for less, or ask again after a pause.
                    if (!queue.empty()) {
                        refused = true;
                    } else if (n > packet) {
                        most = std::max(n / 2 / packet * packet, packet);
                    } else {
                        next_start = Clock::now() + REFUSED_SUBMIT_PAUSE;
                    }
                    continue;
                }
                started = true;
                most = std::min(most * 2, largest);
                if (queue.empty()) harvest_at = Clock::now() + HARVEST_INTERVAL;
                queue.push_back(std::move(f));
                queued += n;
                submitted += read ? 0 : n;
            }
            if (queue.empty()) {
                if (start_error != 0) break;
                // Only a pause (after a zero-length packet, or a transfer
                // refused for memory) leaves nothing in flight; it may have
                // ended since the start was put off.
                const auto now = Clock::now();
                if (now >= deadline) {
                    if (!started && moved == 0) return finish(Outcome::StartFailed, IoError::None);
                    return finish(Outcome::Failed, IoError::Timeout);
                }
                if (now < next_start) std::this_thread::sleep_until(std::min(next_start, deadline));
                continue;
            }
            const std::shared_ptr<Flight> f = queue.front();
            if (!f->wait_until(read ? std::min(deadline, harvest_at) : deadline)) {
                if (Clock::now() >= deadline) return finish(Outcome::Failed, IoError::Timeout);
                // An abort meanwhile shows at the next start, which it refuses.
                if (auto ended = harvest(); ended) return *ended;
                continue;
            }
            harvest_at = Clock::now() + HARVEST_INTERVAL;
            queue.pop_front();
            refused = false;
            queued -= f->length;
            take(*f);
            const libusb_transfer_status status = f->status;
            const std::uint32_t actual = f->actual, asked = f->length;
            done_with(f);
            if (actual > 0) deadline = Clock::now() + timeout;
            if (status != LIBUSB_TRANSFER_COMPLETED) {
                IoError e = IoError::Device;
                if (status == LIBUSB_TRANSFER_TIMED_OUT) e = IoError::Timeout;
                if (status == LIBUSB_TRANSFER_CANCELLED) e = IoError::Aborted;
                return finish(Outcome::Failed, e);
            }
            if (read ? moved == length : submitted == length && queue.empty()) break;
            // A write that ends early: the caller asks for the rest.
            if (!read && actual < asked) return finish(Outcome::Done, IoError::None);
            if (read && actual == 0) next_start = Clock::now() + EMPTY_PACKET_PAUSE;
        }
        if (moved == length) return finish(Outcome::Done, IoError::None);
        if (start_error == LIBUSB_ERROR_INTERRUPTED) return finish(Outcome::Failed, IoError::Aborted);
        if (!started && moved == 0) return {Outcome::StartFailed, IoError::None, 0};
        // A transfer refused after others had started (the device gone): the
        // read fails with what it moved.
        return finish(Outcome::Failed, IoError::Device);
    }

    const Api* api_;
    Events& events_;
    libusb_device_handle* handle_;
    int fd_;
    std::string path_;
    bool described_ = false;
    bool claimed_ = false;
    std::vector<PipeInfo> pipes_;
    std::array<std::uint16_t, 256> max_packet_{};
    std::array<std::atomic<std::uint32_t>, 256> policy_ms_{};

    std::mutex m_;  // flights_, abort_epoch_, flush_epoch_, kept_, spare_
    std::vector<std::shared_ptr<Flight>> flights_;
    std::array<std::uint32_t, 256> abort_epoch_{};
    std::array<std::uint32_t, 256> flush_epoch_{};
    std::array<std::vector<std::uint8_t>, 256> kept_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

}  // namespace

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
        return std::make_unique<HostDevice>(a, e, handle, fd, path);
    } catch (...) {
        a->close(handle);
        ::close(fd);
        release_events(a, e);
        return nullptr;
    }
}

}  // namespace vesk::usb::host
