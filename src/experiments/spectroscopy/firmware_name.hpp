#pragma once
// The file name of a spectroscopy firmware image for a set-up.
#include <string>
#include <string_view>

namespace vesk {

// "spectroscopy_{80|40|20|10}_ch{channel}_{sync}_sy{sync_connection}[_100ps].vesk",
// the frequency snapped to the nearest of 80, 40, 20 and 10 MHz.
std::string spectroscopy_firmware_name(double frequency_mhz, std::string_view channel, std::string_view sync,
                                       std::string_view sync_connection, bool pico_mode);

}  // namespace vesk
