/*
 * Simulates a USB card behind the device library. SimCardConnection is the open handle the library
 * calls; it forwards each call to a shared SimCard and turns any exception into a failure result.
 * SimCard answers vendor control requests (begin a configuration, report its status, read identity
 * bytes) and collects a configuration image written on the config pipe. It also streams words from
 * the installed design on the data pipe, at a chosen rate and with the stalls and failures its
 * options ask for. Shared state sits under m_, waiting reads sleep on wait_cv_ until an abort or
 * their deadline, and a generation counter tells the stream when a new configuration has replaced
 * its source.
 */
#include "simulation/sim_card.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <utility>

namespace vesk::sim {

// emit copies each word's bytes in native order, so the byte stream a reader sees is little-endian
// only on such a machine.
static_assert(std::endian::native == std::endian::little, "the card's words are little-endian on the wire");

namespace {

constexpr std::uint8_t PIPE_DATA_IN = 0x82;
constexpr std::uint8_t PIPE_CONFIG_OUT = 0x03;
constexpr std::uint8_t REQUEST_TYPE_VENDOR_IN = 0xC0;
constexpr std::uint8_t REQ_BEGIN_CONFIG = 0xD0;
constexpr std::uint8_t REQ_CONFIG_STATUS = 0xD1;
constexpr std::uint8_t REQ_READ_BYTE = 0xD5;
// Only this many leading image bytes are stored for decode_design; bytes past them are counted but
// not kept.
constexpr std::size_t IMAGE_HEAD_BYTES = 64 * 1024;  // where the design must be named
// A status request accepts the image only when at least this many zero bytes end it.
constexpr std::uint64_t MIN_ZERO_TAIL = 1024;
constexpr std::uint32_t BLOCK_BYTES = 64 * 1024;  // between two looks at aborts and the clock
// Caps both the transfer and the request records; entries past the cap are dropped, so a long run
// cannot grow them without bound.
constexpr std::size_t RECORD_LIMIT = 4096;

using Clock = std::chrono::steady_clock;

// A wait ended by the pipe's own timeout is a failed transfer with a timeout error; one ended by
// the caller's wait is only a wait that ran out. Either way the bytes moved so far are reported.
usb::Completion timed_out(bool by_policy, std::uint32_t bytes) {
    if (by_policy) return {usb::Outcome::Failed, usb::IoError::Timeout, bytes};
    return {usb::Outcome::WaitTimedOut, usb::IoError::None, bytes};
}

}  // namespace

namespace {

// The device library calls in from functions that must not throw.
template <class R, class F>
R guarded(F&& f, R failure) noexcept {
    // Any exception becomes the given failure value, so none crosses into the device library.
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

}  // namespace

// The opened card, as the device library sees it.
class SimCardConnection final : public usb::Device {
public:
    explicit SimCardConnection(std::shared_ptr<SimCard> card) : card_(std::move(card)) {}
    // Closing the connection lets the card be opened again; an exception from closed() is
    // swallowed because a destructor must not throw.
    ~SimCardConnection() override {
        try {
            card_->closed();
        } catch (...) {
        }
    }

    bool initialize() override { return true; }
    void free_interface() override {}
    std::optional<std::uint8_t> endpoint_count() override {
        return guarded(
            [&]() -> std::optional<std::uint8_t> {
                // More than 255 pipes are reported as 255, the largest count a byte holds.
                return static_cast<std::uint8_t>(std::min<std::size_t>(card_->options().pipes.size(), 255));
            },
            std::optional<std::uint8_t>{});
    }
    std::optional<usb::PipeInfo> query_pipe(std::uint8_t index) override {
        return guarded([&] { return card_->pipe_at(index); }, std::optional<usb::PipeInfo>{});
    }
    bool set_pipe_timeout(std::uint8_t pipe, std::uint32_t ms) override {
        return guarded([&] { return card_->set_timeout(pipe, ms); }, false);
    }
    usb::Completion control_in(const usb::SetupPacket& setup, std::uint8_t* reply, std::uint32_t wait_ms) override {
        return guarded([&] { return card_->control_in(setup, reply, wait_ms); },
                       usb::Completion{usb::Outcome::StartFailed, usb::IoError::None, 0});
    }
    usb::Completion read_pipe(std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length,
                              std::uint32_t wait_ms) override {
        return guarded([&] { return card_->read(pipe, buffer, length, wait_ms); },
                       usb::Completion{usb::Outcome::Failed, usb::IoError::Device, 0});
    }
    usb::Completion write_pipe(std::uint8_t pipe, const std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t) override {
        return guarded([&] { return card_->write(pipe, buffer, length); },
                       usb::Completion{usb::Outcome::Failed, usb::IoError::Device, 0});
    }
    bool abort_pipe(std::uint8_t pipe) override { return guarded([&] { return card_->abort(pipe); }, false); }
    // Flushing only checks that the pipe exists; the card buffers nothing that could be dropped.
    bool flush_pipe(std::uint8_t pipe) override { return guarded([&] { return card_->has_pipe(pipe); }, false); }

private:
    std::shared_ptr<SimCard> card_;
};

// Includes the data pipe 0x82 and the config pipe 0x03, which read and write treat specially.
std::vector<usb::PipeInfo> CardOptions::default_pipes() {
    return {{usb::PipeType::Bulk, 0x82},
            {usb::PipeType::Bulk, 0x02},
            {usb::PipeType::Bulk, 0x83},
            {usb::PipeType::Bulk, 0x03},
            {usb::PipeType::Interrupt, 0x81}};
}

namespace {

// When a bus is set, attach and detach go to it instead of the device library's own list; the
// release store and acquire loads make a bus set on one thread fully visible to a card attached on
// another.
std::atomic<CardBus*> card_bus{nullptr};

}  // namespace

void set_card_bus(CardBus* bus) { card_bus.store(bus, std::memory_order_release); }

std::shared_ptr<SimCard> SimCard::attach(CardOptions options) {
    auto card = std::make_shared<SimCard>(std::move(options));
    if (CardBus* bus = card_bus.load(std::memory_order_acquire))
        bus->attach(card);
    else
        usb::attach(card);
    return card;
}

void SimCard::detach() {
    if (CardBus* bus = card_bus.load(std::memory_order_acquire))
        bus->detach(this);
    else
        usb::detach(this);
}

SimCard::SimCard(CardOptions options) : options_(std::move(options)) {}

SimCard::~SimCard() = default;

CardOptions SimCard::options() const {
    std::lock_guard lk(m_);
    return options_;
}

void SimCard::set_options(CardOptions options) {
    {
        std::lock_guard lk(m_);
        options_ = std::move(options);
    }
    // A waiting read re-reads its limits.
    std::lock_guard lk(wait_m_);
    wait_cv_.notify_all();
}

bool SimCard::is_open() const {
    std::lock_guard lk(m_);
    return open_;
}

std::optional<Design> SimCard::design() const {
    std::lock_guard lk(m_);
    return design_;
}

std::uint32_t SimCard::configurations() const {
    std::lock_guard lk(m_);
    return configurations_;
}

std::uint32_t SimCard::announced_image_length() const {
    std::lock_guard lk(m_);
    return image_expected_;
}

std::uint64_t SimCard::image_bytes_received() const {
    std::lock_guard lk(m_);
    return image_received_;
}

std::uint32_t SimCard::pipe_timeout(std::uint8_t pipe) const {
    std::lock_guard lk(m_);
    return pipe_timeouts_[pipe];
}

std::vector<TransferRecord> SimCard::transfers() const {
    std::lock_guard lk(m_);
    return transfers_;
}

std::vector<RequestRecord> SimCard::requests() const {
    std::lock_guard lk(m_);
    return requests_;
}

void SimCard::clear_records() {
    std::lock_guard lk(m_);
    transfers_.clear();
    requests_.clear();
}

usb::DetailFault SimCard::detail_fault() const {
    std::lock_guard lk(m_);
    return options_.detail_fault;
}

// Returns null while the card is held or already open, so at most one connection exists at a time.
// The connection shares ownership of the card through shared_from_this, which needs the card to be
// owned by a shared_ptr already, as attach does.
std::unique_ptr<usb::Device> SimCard::open() {
    std::lock_guard lk(m_);
    if (options_.held || open_) return nullptr;
    auto c = std::make_unique<SimCardConnection>(shared_from_this());
    open_ = true;
    return c;
}

void SimCard::closed() {
    std::lock_guard lk(m_);
    open_ = false;
}

bool SimCard::has_pipe(std::uint8_t pipe) const {
    std::lock_guard lk(m_);
    return std::any_of(options_.pipes.begin(), options_.pipes.end(),
                       [&](const usb::PipeInfo& p) { return p.id == pipe; });
}

std::optional<usb::PipeInfo> SimCard::pipe_at(std::uint8_t index) const {
    std::lock_guard lk(m_);
    if (index >= options_.pipes.size()) return std::nullopt;
    return options_.pipes[index];
}

// has_pipe takes m_ itself, so the check runs before the lock here is taken.
bool SimCard::set_timeout(std::uint8_t pipe, std::uint32_t ms) {
    if (!has_pipe(pipe)) return false;
    std::lock_guard lk(m_);
    pipe_timeouts_[pipe] = ms;
    return true;
}

void SimCard::record_transfer(std::uint8_t pipe, std::uint32_t length) {
    std::lock_guard lk(m_);
    if (transfers_.size() < RECORD_LIMIT) transfers_.push_back({pipe, length});
}

// Reads options_ without locking, so the caller must hold m_, as control_in does. One address
// gives the FPGA type, and two four-byte ranges give card_id and serial_number most significant
// byte first; any other address reads 0. Worked: with serial 1002 (0x3EA), the four bytes of its
// range are 0, 0, 3, 0xEA.
std::uint8_t SimCard::identity_byte(std::uint32_t address) const {
    // be(v, 0) is the top byte of v and be(v, 3) the lowest.
    auto be = [](std::uint32_t v, std::uint32_t i) { return static_cast<std::uint8_t>(v >> (8 * (3 - i))); };
    if (address == 0x3FFF4) return options_.fpga_type;
    if (address >= 0x3FFF8 && address <= 0x3FFFB) return be(options_.card_id, address - 0x3FFF8);
    if (address >= 0x3FFFC && address <= 0x3FFFF) return be(options_.serial_number, address - 0x3FFFC);
    return 0;
}

usb::Completion SimCard::control_in(const usb::SetupPacket& setup, std::uint8_t* reply, std::uint32_t) {
    std::array<std::uint8_t, 3> answer{};
    std::uint32_t answer_len = 0;
    {
        std::lock_guard lk(m_);
        // Every request is recorded before it is checked, including those refused below.
        if (requests_.size() < RECORD_LIMIT) requests_.push_back({setup.request, setup.value, setup.index});
        // Only vendor device-to-host requests are answered; any other kind, and any code listed in
        // refused_requests, fails to start as if the card had not taken it.
        if (setup.request_type != REQUEST_TYPE_VENDOR_IN) return {usb::Outcome::StartFailed, usb::IoError::None, 0};
        if (std::find(options_.refused_requests.begin(), options_.refused_requests.end(), setup.request) !=
            options_.refused_requests.end())
            return {usb::Outcome::StartFailed, usb::IoError::None, 0};

        switch (setup.request) {
            case REQ_BEGIN_CONFIG:
                // The reply's second byte is begin_reply, and only a begin_reply of 0 starts a
                // configuration.
                answer = {0, options_.begin_reply, 0};
                answer_len = 2;
                if (options_.begin_reply == 0) {
                    // The FPGA is being reprogrammed: whatever ran stops now.
                    configuring_ = true;
                    // The announced image length comes in two 16-bit halves, value the low one and
                    // index the high one. Worked: value 0 and index 2 announce 0x20000 bytes.
                    image_expected_ = static_cast<std::uint32_t>(setup.value) |
                                      (static_cast<std::uint32_t>(setup.index) << 16);
                    image_received_ = 0;
                    image_trailing_zeros_ = 0;
                    image_head_.clear();
                    design_.reset();
                    installed_.reset();
                    // The generation bump makes a running stream pick up installed_, which is now
                    // empty, at its next pass, so it delivers nothing until a new design is
                    // installed.
                    generation_.fetch_add(1, std::memory_order_acq_rel);
                }
                break;
            case REQ_CONFIG_STATUS: {
                std::optional<Design> decoded;
                // A design is decoded only when exactly the announced number of bytes arrived and
                // the image ends in enough zeros; otherwise the status is 1.
                if (configuring_ && image_received_ == image_expected_ &&
                    image_trailing_zeros_ >= MIN_ZERO_TAIL)
                    decoded = decode_design(image_head_);
                std::uint8_t status = decoded ? 0 : 1;
                // A status_reply option overrides the reported status, but a design is installed
                // only when the status is 0 and the image decoded: a forced 0 on a bad image
                // installs nothing, and a forced nonzero on a good image leaves the card
                // configuring.
                if (options_.status_reply) status = *options_.status_reply;
                if (status == 0 && decoded) {
                    installed_ = make_word_source(*decoded);
                    design_ = decoded;
                    configuring_ = false;
                    ++configurations_;
                    generation_.fetch_add(1, std::memory_order_acq_rel);
                }
                answer = {0, status, 0};
                answer_len = 2;
                break;
            }
            case REQ_READ_BYTE: {
                // The address has 18 bits: value gives the low 16 and bits 8 and 9 of index the
                // top two. Worked: value 0xFFF8 with index 0x0300 gives 0x3FFF8.
                const std::uint32_t address = setup.value | (((setup.index >> 8) & 3u) << 16);
                answer = {0, 0, identity_byte(address)};
                answer_len = 3;
                break;
            }
            default:
                return {usb::Outcome::StartFailed, usb::IoError::None, 0};
        }
    }
    // The answer is cut to the length the setup asked for, and a reply buffer is needed only when
    // at least one byte is copied.
    const std::uint32_t n = std::min<std::uint32_t>(answer_len, setup.length);
    if (n > 0 && reply == nullptr) return {usb::Outcome::StartFailed, usb::IoError::None, 0};
    std::copy_n(answer.begin(), n, reply);
    return {usb::Outcome::Done, usb::IoError::None, n};
}

usb::Completion SimCard::write(std::uint8_t pipe, const std::uint8_t* buffer, std::uint32_t length) {
    // An unknown pipe fails before anything is recorded; a null buffer is recorded and then fails.
    if (!has_pipe(pipe)) return {usb::Outcome::StartFailed, usb::IoError::None, 0};
    record_transfer(pipe, length);
    if (length > 0 && buffer == nullptr) return {usb::Outcome::StartFailed, usb::IoError::None, 0};
    // Writes to any pipe but the config pipe, and empty writes, succeed and change nothing.
    if (pipe != PIPE_CONFIG_OUT || length == 0) return {usb::Outcome::Done, usb::IoError::None, length};

    std::lock_guard lk(m_);
    if (!configuring_) return {usb::Outcome::Done, usb::IoError::None, length};  // not listening: dropped
    // Only the head is stored, but every byte still counts towards the received length and the
    // zero tail.
    if (image_head_.size() < IMAGE_HEAD_BYTES) {
        const std::size_t take = std::min<std::size_t>(IMAGE_HEAD_BYTES - image_head_.size(), length);
        image_head_.insert(image_head_.end(), buffer, buffer + take);
    }
    // Tracks the run of zero bytes that ends the image across writes: an all-zero write extends
    // the run, and any other write restarts it at its own trailing zeros. Worked: a 10-byte write
    // whose last nonzero byte sits at index 6 leaves a run of 3, and a following all-zero write of
    // 1024 bytes makes it 1027.
    std::uint32_t last_nonzero = length;
    for (std::uint32_t i = length; i-- > 0;) {
        if (buffer[i] != 0) {
            last_nonzero = i;
            break;
        }
    }
    if (last_nonzero == length)
        image_trailing_zeros_ += length;
    else
        image_trailing_zeros_ = length - 1 - last_nonzero;
    image_received_ += length;
    return {usb::Outcome::Done, usb::IoError::None, length};
}

// Each abort bumps the pipe's epoch under wait_m_ and wakes all waiters. A read compares the epoch
// it saw when it started, so only reads begun before the abort end with Aborted, and a read begun
// after it runs normally.
bool SimCard::abort(std::uint8_t pipe) {
    if (!has_pipe(pipe)) return false;
    {
        std::lock_guard lk(wait_m_);
        abort_epoch_[pipe].fetch_add(1, std::memory_order_acq_rel);
    }
    wait_cv_.notify_all();
    return true;
}

// Returns once the pipe's epoch differs from `epoch` or at `until`, whichever comes first.
void SimCard::pause(std::uint8_t pipe, std::uint32_t epoch, Clock::time_point until) {
    std::unique_lock lk(wait_m_);
    wait_cv_.wait_until(lk, until, [&] { return abort_epoch_[pipe].load(std::memory_order_acquire) != epoch; });
}

usb::Completion SimCard::read(std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length, std::uint32_t wait_ms) {
    if (!has_pipe(pipe)) return {usb::Outcome::StartFailed, usb::IoError::None, 0};
    record_transfer(pipe, length);
    if (length > 0 && buffer == nullptr) return {usb::Outcome::StartFailed, usb::IoError::None, 0};
    const std::uint32_t policy_ms = pipe_timeout(pipe);
    if (pipe == PIPE_DATA_IN) return read_stream(buffer, length, wait_ms, policy_ms);

    // The other card-to-host pipes carry nothing the system asks for.
    if (length == 0) return {usb::Outcome::Done, usb::IoError::None, 0};
    // A non-empty read on these pipes only waits out its time, ending early only on an abort.
    const std::uint32_t epoch = abort_epoch_[pipe].load(std::memory_order_acquire);
    // The pipe's own timeout counts only when it is set and no longer than the caller's wait; the
    // shorter one ends the read and picks the result kind. Worked: policy 100 ms with a wait of
    // 500 ms fails with a timeout after 100 ms, and policy 0 gives a wait time-out after 500 ms.
    const bool by_policy = policy_ms != 0 && policy_ms <= wait_ms;
    pause(pipe, epoch, Clock::now() + std::chrono::milliseconds(by_policy ? policy_ms : wait_ms));
    if (abort_epoch_[pipe].load(std::memory_order_acquire) != epoch)
        return {usb::Outcome::Failed, usb::IoError::Aborted, 0};
    return timed_out(by_policy, 0);
}

usb::Completion SimCard::read_stream(std::uint8_t* buffer, std::uint32_t length, std::uint32_t wait_ms,
                                     std::uint32_t policy_ms) {
    // stream_m_ lets one data read run at a time, because the stream's position and carried bytes
    // are shared; reading_ is true while a read is inside, and the guard clears it on every
    // return.
    std::unique_lock stream(stream_m_);
    reading_.store(true, std::memory_order_release);
    struct ReadingFlag {
        std::atomic<bool>& f;
        ~ReadingFlag() { f.store(false, std::memory_order_release); }
    } reading_flag{reading_};

    const std::uint32_t epoch = abort_epoch_[PIPE_DATA_IN].load(std::memory_order_acquire);
    const auto start = Clock::now();
    const bool by_policy = policy_ms != 0 && policy_ms <= wait_ms;
    const auto deadline = start + std::chrono::milliseconds(by_policy ? policy_ms : wait_ms);

    std::uint32_t done = 0;
    while (true) {
        // Checked on each pass, so an abort ends the read between blocks and still reports the
        // bytes already delivered.
        if (abort_epoch_[PIPE_DATA_IN].load(std::memory_order_acquire) != epoch)
            return {usb::Outcome::Failed, usb::IoError::Aborted, done};

        // A new configuration restarts the stream.
        CardOptions opts;
        {
            std::lock_guard lk(m_);
            const std::uint64_t gen = generation_.load(std::memory_order_acquire);
            // A new generation restarts the stream: the installed source, the byte count, the
            // carried part-word (4 means none) and the one-time failure all start over.
            if (gen != source_generation_) {
                source_ = installed_;
                source_generation_ = gen;
                stream_bytes_ = 0;
                stream_bytes_atomic_.store(0, std::memory_order_release);
                carry_pos_ = 4;
                fail_done_ = false;
            }
            // The options are copied under m_ on each pass, so a change from set_options applies
            // from the next block on.
            opts.stall_after_words = options_.stall_after_words;
            opts.fail_after_bytes = options_.fail_after_bytes;
            opts.words_per_second = options_.words_per_second;
            opts.blank_reads = options_.blank_reads;
        }
        // A full read returns only here, after the abort and generation checks of this pass.
        if (done == length) return {usb::Outcome::Done, usb::IoError::None, done};

        // Without a source nothing is available, so the read waits until its deadline.
        std::uint64_t avail = source_ ? length - done : 0;
        if (opts.stall_after_words) {
            // stall_after counts words of the whole stream since the configuration, and past it
            // nothing more is delivered. Worked: stall_after 100 allows 400 bytes, and with 360
            // already streamed at most 40 more go out.
            const std::uint64_t limit = *opts.stall_after_words * 4;
            avail = std::min(avail, limit > stream_bytes_ ? limit - stream_bytes_ : 0);
        }
        // The failure happens once per configuration; fail_done_ keeps later reads from failing
        // again.
        if (opts.fail_after_bytes && !fail_done_ && source_) {
            if (stream_bytes_ >= *opts.fail_after_bytes) {
                fail_done_ = true;
                return {usb::Outcome::Failed, usb::IoError::Device, done};
            }
            // A failure inside a word leaves that word's bytes for the next
            // read, as a host holds the bytes of a word not yet whole: the
            // read that fails shows no word with only its low bytes.
            const std::uint64_t cut = done + (*opts.fail_after_bytes - stream_bytes_);
            if (cut < length) {
                // whole rounds the cut down to a 4-byte boundary of the destination address.
                // Worked: with an aligned buffer, done 0 and 10 bytes left before the failure, cut
                // is 10 and whole 8, so 8 bytes go out, and the next pass finds whole equal to
                // done and fails.
                const std::uint64_t whole = cut - (reinterpret_cast<std::uintptr_t>(buffer) + cut) % 4;
                if (whole <= done) {
                    fail_done_ = true;
                    return {usb::Outcome::Failed, usb::IoError::Device, done};
                }
                avail = std::min(avail, whole - done);
            }
        }
        const auto now = Clock::now();
        auto wake = deadline;
        std::uint64_t block = BLOCK_BYTES;
        if (opts.words_per_second > 0) {
            const double bytes_per_s = opts.words_per_second * 4;
            // A block is one millisecond's worth of bytes, rounded down to whole words and kept
            // between 4 and BLOCK_BYTES. Worked: 250000 words per second is 1000000 bytes per
            // second, giving blocks of 1000 bytes.
            block = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(bytes_per_s / 1000) & ~std::uint64_t{3}, 4,
                                              BLOCK_BYTES);
            const double elapsed = std::chrono::duration<double>(now - start).count();
            // No more bytes than the rate times the time since this read began, rounded down to
            // whole words; the clock restarts with each read, not with the stream.
            const auto allowed = static_cast<std::uint64_t>(bytes_per_s * elapsed) & ~std::uint64_t{3};
            avail = std::min(avail, allowed > done ? allowed - done : 0);
            if (avail == 0) {
                // With nothing allowed yet, the read sleeps until its next block is due, but never
                // past the deadline.
                const double at = static_cast<double>(done + std::min<std::uint64_t>(block, length - done)) / bytes_per_s;
                wake = std::min(deadline, start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(at)));
            }
        }
        // What the card has made by now goes out even when the read is
        // looked at only after its deadline (a late thread on a loaded
        // machine): a card's bytes do not vanish because the host was slow.
        if (avail == 0) {
            // Only a read with nothing to give ends at the deadline; one that still has bytes to
            // deliver keeps going until it is full.
            if (now >= deadline) return timed_out(by_policy, done);
            pause(PIPE_DATA_IN, epoch, wake);
            continue;
        }
        // At most one block per pass, so aborts, new configurations and option changes are looked
        // at between blocks.
        const auto n = static_cast<std::uint32_t>(std::min(avail, block));
        emit(buffer + done, n, opts.blank_reads);
        done += n;
        stream_bytes_ += n;
        stream_bytes_atomic_.store(stream_bytes_, std::memory_order_release);
    }
}

// Only called when bytes are available, which needs a source. It writes the bytes left over from a
// word the last call split, then whole words, then the start of a new word whose other bytes stay
// in carry_ for the next call. Worked: with no carry and 10 bytes, two words go out and then two
// bytes of a third, whose last two open the next emit.
void SimCard::emit(std::uint8_t* dst, std::uint32_t bytes, bool blank) {
    // Blank reads still count their bytes but write nothing and draw no words from the source, so
    // the buffer keeps what it held.
    if (blank) return;
    while (bytes > 0 && carry_pos_ < 4) {
        *dst++ = carry_[carry_pos_++];
        --bytes;
    }
    std::size_t words = bytes / 4;
    // Word stores need a 4-byte-aligned destination; an unaligned one gets its words through a
    // stack buffer of 1024 words at a time.
    if ((reinterpret_cast<std::uintptr_t>(dst) & 3u) == 0) {
        // Straight into the reader's buffer, word by word as they are made.
        source_->fill(reinterpret_cast<std::uint32_t*>(dst), words);
        dst += words * 4;
    } else {
        std::array<std::uint32_t, 1024> staging;
        while (words > 0) {
            const std::size_t n = std::min(words, staging.size());
            source_->fill(staging.data(), n);
            std::memcpy(dst, staging.data(), n * 4);
            dst += n * 4;
            words -= n;
        }
    }
    if (const std::uint32_t rest = bytes % 4; rest > 0) {
        std::uint32_t w = 0;
        source_->fill(&w, 1);
        std::memcpy(carry_.data(), &w, 4);
        carry_pos_ = 0;
        while (carry_pos_ < rest) *dst++ = carry_[carry_pos_++];
    }
}

}  // namespace vesk::sim
