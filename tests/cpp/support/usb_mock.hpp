#pragma once
// Simulated cards as USB devices of an emulated usbfs (umockdev), so that the
// device library reaches them through libusb and the kernel's ioctls, as it
// reaches a real card. A program using it runs under `umockdev-wrapper`.
//
// Each attached card gets a sysfs entry and a device node with the card's
// descriptors; an ioctl handler answers claims, control requests and bulk
// transfers (usbdevfs URBs) from the card, and mimics what the kernel adds:
// one claim per interface, a cap on the memory of transfers in flight
// (usbfs_memory_mb), transfers that end on a discard with the bytes they
// moved, a device that vanishes, and a kernel driver holding the interface.
//
// The testbed's folder goes when the program ends, however it ends (a helper
// process waits for that), though the bus itself is never torn down.
//
// The card sends on the wire as a device does: in packets of the endpoint's
// max packet size (512 at high speed, 1024 at super speed). A transfer from
// the card completes when full, on a short packet or on a zero-length one; a
// packet larger than the room left in the transfer overflows it (-EOVERFLOW,
// the packet lost, the endpoint halted, as on xHCI) and a halted endpoint
// fails every transfer (-EPIPE) until its halt is cleared.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulation/sim_card.hpp"

namespace vesk::testing {

class UsbMock final : public sim::CardBus {
public:
    enum class Speed : std::uint8_t { High, Super };

    // When the card ends a packet before it is full. By default a card that
    // has bytes but nothing more to add for a while sends them as a short
    // packet (a card that stops keeps nothing back); one streaming at full
    // speed sends only whole packets.
    struct Wire {
        // A partial packet goes out once the card has added nothing to it for
        // this long; 0 keeps it until it is full.
        std::uint32_t idle_flush_ms = 5;
        // What the card holds goes out every this many ms, whole packets and
        // a short one for the rest; 0 never.
        std::uint32_t flush_every_ms = 0;
        // Offsets of the card's stream (bytes since its configuration) at
        // which a packet ends, short, whatever comes next.
        std::vector<std::uint64_t> short_at{};
        // A card with nothing to send (for 2 ms) answers with a zero-length
        // packet instead of waiting.
        bool zlp_when_idle = false;
        // A zero-length packet every this many ms, whatever the card holds
        // (a partial packet stays for the next); 0 never.
        std::uint32_t empty_every_ms = 0;
    };

    // True when the tests are asked to use the emulated bus (VESK_TEST_USB=libusb).
    static bool wanted();
    // The process's emulated bus, made on first use; null when umockdev is
    // not preloaded.
    static UsbMock* instance();

    void attach(const std::shared_ptr<sim::SimCard>& card) override;
    void detach(const sim::SimCard* card) override;
    void detach_all();

    // The speed of the cards attached from now on (their bulk max packet
    // size: 512 high, 1024 super); high speed at first.
    void set_speed(Speed speed);
    // How an attached card's packets end from now on.
    void set_wire(const sim::SimCard* card, Wire wire);
    // The card sends `count` zero-length packets before its next data.
    void send_empty_packets(const sim::SimCard* card, unsigned count);
    // Halts an endpoint, as an overflow or an earlier program leaves it.
    void halt(const sim::SimCard* card, std::uint8_t endpoint);
    bool halted(const sim::SimCard* card, std::uint8_t endpoint) const;
    // A kernel driver takes (non-empty name) or lets go of interface 0.
    void bind_driver(const sim::SimCard* card, std::string driver);

    // The card is pulled out: transfers in flight end as the kernel ends them
    // then, later ones fail, and it is no longer listed.
    void unplug(const sim::SimCard* card);

    // The node path of an attached card ("/dev/bus/usb/BBB/NNN").
    std::string node(const sim::SimCard* card) const;

    // Bytes of bulk transfers the kernel lets be in flight at once.
    void set_memory_limit(std::uint64_t bytes);
    // The next `count` transfers submitted for `endpoint` are refused for
    // memory (ENOMEM), whatever is in flight: another program's use of the cap.
    void refuse_submits(std::uint8_t endpoint, unsigned count);
    // Lengths of the bulk transfers submitted so far (oldest first), and
    // whether one was refused for memory.
    std::vector<std::uint32_t> bulk_lengths() const;
    bool memory_refused() const;
    // Bytes the card sent in transfers the host has reaped, so far.
    std::uint64_t bytes_reaped() const;
    // Transfers that overflowed, and zero-length packets sent, so far.
    unsigned overflows() const;
    unsigned empty_packets() const;
    void clear_records();

    // The cards, the open files and their transfers, for a stall's report.
    std::string describe() const;

    struct Impl;

private:
    UsbMock();
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
