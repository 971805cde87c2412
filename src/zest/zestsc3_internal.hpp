#pragma once
// What the device library's two source files share: the record behind a
// handle and the table of open cards.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/usb.hpp"
#include "zest/zestsc3.hpp"

namespace vesk::zest::detail {

struct DeviceRecord {
    std::uint32_t magic = DEVICE_HANDLE_MAGIC;
    std::unique_ptr<usb::Device> device;
    bool interface_initialized = false;
    // 0x82, 0x02, 0x83, 0x03, then the interrupt pipe as the device reports it
    std::array<std::uint8_t, 5> pipes{PIPE_DATA_IN, PIPE_DATA_OUT, PIPE_AUX_IN, PIPE_CONFIG_OUT, 0};
    std::atomic<std::uint32_t> timeout_ms{DEFAULT_TIMEOUT_MS};

    DeviceRecord() = default;
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;
    // Frees the USB interface once, closes the device.
    ~DeviceRecord();
};

// The open card behind a handle; null for a handle that names none. The
// record stays alive while the caller holds it, even if the card is closed
// meanwhile from another thread.
std::shared_ptr<DeviceRecord> find(ZestSC3Handle handle) noexcept;

// Loads the USB transfer service once (retried after a failure).
bool ensure_winusb() noexcept;

CardStatus vendor_request(DeviceRecord& rec, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                          std::uint8_t* reply, std::uint16_t length) noexcept;
TransferResult pipe_transfer(DeviceRecord& rec, std::uint8_t selector, void* buffer, std::uint32_t length) noexcept;
CardStatus reset_pipes(DeviceRecord& rec) noexcept;
// The aborts of reset_pipes alone.
CardStatus abort_pipes(DeviceRecord& rec) noexcept;

// Forgets the loaded services, as in a fresh process (tests only).
void unload_services_for_tests() noexcept;

}  // namespace vesk::zest::detail
