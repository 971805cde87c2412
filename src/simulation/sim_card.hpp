#pragma once
// A simulated ZestSC3 card on the USB registry (platform/usb.hpp).
//
// It answers the three vendor requests (begin configuration 0xD0,
// configuration status 0xD1, read byte 0xD5) with its identity bytes, takes
// the padded configuration image on pipe 0x03 (checking its length against
// the begin request and its zero tail), and then streams data words on pipe
// 0x82 into the reader's buffer, word by word, following the design that the
// image names (a synthetic `.vesk` image, see tools/firmware). It can be told
// to stall, fail a read, refuse a request, lack a pipe, be held by another
// program, and several can be attached at once.
//
// Tests attach cards directly with SimCard::attach; everything else attaches
// them through the environment variable VESK_SIM_CARDS
// (cards_from_environment.hpp).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb.hpp"
#include "simulation/sim_design.hpp"
#include "simulation/sim_words.hpp"

namespace vesk::sim {

inline constexpr std::string_view ZEST_INTERFACE_CLASS = "{E2A894A2-F58E-44CD-A30D-488F6E80821F}";

struct CardOptions {
    std::uint32_t card_id = 1;
    std::uint32_t serial_number = 1001;
    std::uint8_t fpga_type = 1;
    bool held = false;  // held open by another program: cannot be opened
    usb::DetailFault detail_fault = usb::DetailFault::None;
    // The interface's endpoints, in the order the device reports them.
    std::vector<usb::PipeInfo> pipes = default_pipes();
    // Vendor request codes refused when they are started.
    std::vector<std::uint8_t> refused_requests{};
    std::uint8_t begin_reply = 0;  // byte 1 of the begin-configuration reply
    // Byte 1 of the configuration-status reply; by default 0 after a whole,
    // zero-tailed image of a known design, else 1 (not configured).
    std::optional<std::uint8_t> status_reply{};
    // Pipe 0x82 sends this many words after each configuration, then nothing.
    std::optional<std::uint64_t> stall_after_words{};
    // The read during which byte N since configuration would be sent fails
    // after the bytes before it (once per configuration); when N falls inside
    // a word, after the whole words before it, the rest coming first in the
    // next read, as a host holds the bytes of a word not yet whole.
    std::optional<std::uint64_t> fail_after_bytes{};
    // Delivery pace of pipe 0x82; 0 is as fast as the host takes them.
    double words_per_second = 0;
    // Reads complete without writing the host's buffer (transfer-size checks).
    bool blank_reads = false;

    static std::vector<usb::PipeInfo> default_pipes();
};

struct TransferRecord {
    std::uint8_t pipe;
    std::uint32_t length;
};

struct RequestRecord {
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
};

class SimCard : public usb::Backend, public std::enable_shared_from_this<SimCard> {
public:
    // Makes a card and attaches it to the bus, behind the cards already there.
    static std::shared_ptr<SimCard> attach(CardOptions options = {});
    void detach();

    explicit SimCard(CardOptions options);
    ~SimCard() override;

    CardOptions options() const;
    void set_options(CardOptions options);

    // ---- inspection (tests) ----
    bool is_open() const;
    std::optional<Design> design() const;     // the design running, if any
    std::uint32_t configurations() const;     // successful configurations
    std::uint32_t announced_image_length() const;  // from the last begin request
    std::uint64_t image_bytes_received() const;     // since that request
    std::uint32_t pipe_timeout(std::uint8_t pipe) const;  // 0 until set
    std::vector<TransferRecord> transfers() const;  // bulk pieces, oldest first
    std::vector<RequestRecord> requests() const;
    void clear_records();
    // True while a read on pipe 0x82 is in progress.
    bool reading() const { return reading_.load(std::memory_order_acquire); }
    // Words of pipe 0x82 sent since the last configuration.
    std::uint64_t words_sent() const { return stream_bytes_atomic_.load(std::memory_order_acquire) / 4; }

    // ---- usb::Backend ----
    std::string_view interface_class() const override { return ZEST_INTERFACE_CLASS; }
    usb::DetailFault detail_fault() const override;
    std::unique_ptr<usb::Device> open() override;

private:
    friend class SimCardConnection;

    bool has_pipe(std::uint8_t pipe) const;
    std::optional<usb::PipeInfo> pipe_at(std::uint8_t index) const;
    usb::Completion control_in(const usb::SetupPacket& setup, std::uint8_t* reply, std::uint32_t wait_ms);
    usb::Completion read(std::uint8_t pipe, std::uint8_t* buffer, std::uint32_t length, std::uint32_t wait_ms);
    usb::Completion write(std::uint8_t pipe, const std::uint8_t* buffer, std::uint32_t length);
    bool abort(std::uint8_t pipe);
    bool set_timeout(std::uint8_t pipe, std::uint32_t ms);
    void closed();

    usb::Completion read_stream(std::uint8_t* buffer, std::uint32_t length, std::uint32_t wait_ms,
                                std::uint32_t policy_ms);
    // Waits until `until`, an abort of `pipe` after `epoch`, whichever first.
    void pause(std::uint8_t pipe, std::uint32_t epoch, std::chrono::steady_clock::time_point until);
    void emit(std::uint8_t* dst, std::uint32_t bytes, bool blank);
    void record_transfer(std::uint8_t pipe, std::uint32_t length);
    std::uint8_t identity_byte(std::uint32_t address) const;

    mutable std::mutex m_;  // options, configuration state, records
    CardOptions options_;
    bool open_ = false;
    std::array<std::uint32_t, 256> pipe_timeouts_{};
    std::vector<TransferRecord> transfers_;
    std::vector<RequestRecord> requests_;
    // configuration in progress
    bool configuring_ = false;
    std::uint32_t image_expected_ = 0;
    std::uint64_t image_received_ = 0;
    std::uint64_t image_trailing_zeros_ = 0;
    std::vector<std::uint8_t> image_head_;
    // the design running; replaced at each configuration
    std::optional<Design> design_;
    std::shared_ptr<WordSource> installed_;
    std::uint32_t configurations_ = 0;
    std::atomic<std::uint64_t> generation_{0};

    // pipe aborts; a transfer started at epoch e ends when the epoch moves on
    std::array<std::atomic<std::uint32_t>, 256> abort_epoch_{};
    std::mutex wait_m_;
    std::condition_variable wait_cv_;

    // stream of pipe 0x82, used by one read at a time
    std::mutex stream_m_;
    std::shared_ptr<WordSource> source_;
    std::uint64_t source_generation_ = 0;
    std::uint64_t stream_bytes_ = 0;  // bytes sent since the configuration
    bool fail_done_ = false;
    std::array<std::uint8_t, 4> carry_{};
    std::uint32_t carry_pos_ = 4;  // carry_[carry_pos_..4) still to send
    std::atomic<std::uint64_t> stream_bytes_atomic_{0};
    std::atomic<bool> reading_{false};
};

// Where SimCard::attach puts a card: the USB registry, unless cards are routed
// elsewhere (tests expose them as emulated host devices, reached through libusb).
class CardBus {
public:
    virtual ~CardBus() = default;
    virtual void attach(const std::shared_ptr<SimCard>& card) = 0;
    virtual void detach(const SimCard* card) = 0;
};
// Null routes cards to the registry again.
void set_card_bus(CardBus* bus);

}  // namespace vesk::sim
