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
// moved, and a device that vanishes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulation/sim_card.hpp"

namespace vesk::testing {

class UsbMock final : public sim::CardBus {
public:
    // True when the tests are asked to use the emulated bus (VESK_TEST_USB=libusb).
    static bool wanted();
    // The process's emulated bus, made on first use; null when umockdev is
    // not preloaded.
    static UsbMock* instance();

    void attach(const std::shared_ptr<sim::SimCard>& card) override;
    void detach(const sim::SimCard* card) override;
    void detach_all();

    // The card is pulled out: transfers in flight end as the kernel ends them
    // then, later ones fail, and it is no longer listed.
    void unplug(const sim::SimCard* card);

    // The node path of an attached card ("/dev/bus/usb/001/NNN").
    std::string node(const sim::SimCard* card) const;

    // Bytes of bulk transfers the kernel lets be in flight at once.
    void set_memory_limit(std::uint64_t bytes);
    // Lengths of the bulk transfers submitted so far (oldest first), and
    // whether one was refused for memory.
    std::vector<std::uint32_t> bulk_lengths() const;
    bool memory_refused() const;
    void clear_records();

    struct Impl;

private:
    UsbMock();
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
