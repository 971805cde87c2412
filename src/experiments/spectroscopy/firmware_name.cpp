/*
 * Builds a spectroscopy firmware file name from the laser frequency, snapped to the nearest
 * supported value, plus channel, sync and sync connection, adding "_100ps" in pico mode.
 */
#include "experiments/spectroscopy/firmware_name.hpp"

#include <fmt/format.h>

#include "experiments/frequency_bits.hpp"

namespace vesk {

std::string spectroscopy_firmware_name(double frequency_mhz, std::string_view channel, std::string_view sync,
                                       std::string_view sync_connection, bool pico_mode) {
    const double snapped = nearest_laser_frequency(frequency_mhz);
    // Any snapped value other than 80, 40 or 20 is written as "10".
    const std::string_view mhz = snapped == 80.0 ? "80" : snapped == 40.0 ? "40" : snapped == 20.0 ? "20" : "10";
    return fmt::format("spectroscopy_{}_ch{}_{}_sy{}{}.vesk", mhz, channel, sync, sync_connection,
                       pico_mode ? "_100ps" : "");
}

}  // namespace vesk
