#pragma once
// Test fixture: an empty simulated USB bus for each test, a recorder for the
// device library's error callback, and a folder for firmware files. With
// VESK_TEST_USB=libusb (under umockdev-wrapper) the cards a test attaches are
// emulated host devices, reached through libusb instead of the registry.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.hpp"
#include "simulation/cards_from_environment.hpp"
#include "simulation/sim_card.hpp"
#include "platform/usb.hpp"
#include "support/stall_report.hpp"
#include "support/temp_dir.hpp"
#include "zest/zestsc3.hpp"
#include "zest/zestsc3_internal.hpp"
#ifdef VESK_USB_MOCK
#include "support/usb_mock.hpp"
#endif

namespace vesk::testing {

struct CallbackRecord {
    std::string function;
    const void* handle;
    std::uint32_t status;
    std::string message;
};

inline std::mutex callback_mutex;
inline std::vector<CallbackRecord> callback_records;

inline void record_callback(const char* function, const void* handle, std::uint32_t status, const char* message) {
    std::lock_guard lk(callback_mutex);
    callback_records.push_back({function, handle, status, message});
}

class SimBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::attach_from_environment();  // spent now, so it cannot add cards later
        usb::detach_all();
        usb::set_platform_faults({});
        zest::detail::unload_services_for_tests();
        zest::ZestSC3SetErrorCallback(record_callback);
        clear_callbacks();
#ifdef VESK_USB_MOCK
        if (UsbMock::wanted()) {
            mock_ = UsbMock::instance();
            ASSERT_NE(mock_, nullptr) << "VESK_TEST_USB=libusb needs umockdev-wrapper";
            sim::set_card_bus(mock_);
            mock_->detach_all();
            mock_->clear_records();
            mock_->set_speed(UsbMock::Speed::High);
        }
#endif
    }
    void TearDown() override {
        zest::ZestSC3SetErrorCallback(nullptr);
        detach_all_cards();
        usb::set_platform_faults({});
    }

    // Takes every card off the bus, wherever they were attached.
    void detach_all_cards() {
        usb::detach_all();
#ifdef VESK_USB_MOCK
        if (mock_) mock_->detach_all();
#endif
    }

    // True when attached cards are reached through libusb.
    bool through_libusb() const {
#ifdef VESK_USB_MOCK
        return mock_ != nullptr;
#else
        return false;
#endif
    }

    std::vector<CallbackRecord> callbacks() {
        std::lock_guard lk(callback_mutex);
        return callback_records;
    }
    void clear_callbacks() {
        std::lock_guard lk(callback_mutex);
        callback_records.clear();
    }

    std::string firmware(const sim::Design& design, const firmware::ImageOptions& options = {},
                         const std::string& name = "design.vesk") {
        const auto path = dir_ / name;
        auto st = firmware::write_image(path, design, options);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
        return path.string();
    }
    std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const auto path = dir_ / name;
        testing::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return path.string();
    }

    static sim::Design frequency_meter(double mhz = 80.0) {
        sim::Design d;
        d.kind = sim::Design::Kind::FrequencyMeter;
        d.laser_mhz = mhz;
        return d;
    }

    // A test still running after two minutes is stuck: its threads' stacks
    // and the emulated bus's state are printed, before the program's time-out.
    StallWatchdog watchdog_{std::chrono::seconds(120)};
    TempDir dir_{"vesk-usb"};
#ifdef VESK_USB_MOCK
    UsbMock* mock_ = nullptr;
#endif
};

}  // namespace vesk::testing
