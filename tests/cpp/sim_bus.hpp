#pragma once
// Test fixture: an empty simulated USB bus for each test, a recorder for the
// device library's error callback, and a folder for firmware files.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.hpp"
#include "simulation/sim_card.hpp"
#include "platform/usb.hpp"
#include "support/temp_dir.hpp"
#include "zest/zestsc3.hpp"
#include "zest/zestsc3_internal.hpp"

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
    }
    void TearDown() override {
        zest::ZestSC3SetErrorCallback(nullptr);
        usb::detach_all();
        usb::set_platform_faults({});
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

    TempDir dir_{"vesk-usb"};
};

}  // namespace vesk::testing
