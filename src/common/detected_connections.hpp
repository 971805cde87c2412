#pragma once
#include <cstdint>
#include <vector>

namespace vesk {

// Which card inputs carry a signal: connected channel numbers, then the flags.
struct DetectedConnectionsOutput {
    std::vector<std::uint32_t> sma_channels;
    std::vector<std::uint32_t> usb_channels;
    bool sma_frame = false;
    bool usb_frame = false;
    bool sma_line = false;
    bool usb_line = false;
    bool sma_pixel = false;
    bool usb_pixel = false;
    bool sma_laser_sync_in = false;
    bool usb_laser_sync_in = false;
    bool usb_laser_sync_out = false;

    friend bool operator==(const DetectedConnectionsOutput&, const DetectedConnectionsOutput&) = default;
};

}  // namespace vesk
