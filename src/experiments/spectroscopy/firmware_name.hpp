#pragma once
// The file name of the firmware image a spectroscopy set-up needs, as the
// images are named on the download server and in the firmware folder.
#include <string>
#include <string_view>

namespace vesk {

// "spectroscopy_{80|40|20|10}_ch{channel}_{sync}_sy{sync_connection}[_100ps].vesk":
// there are images for 80, 40, 20 and 10 MHz lasers only, so the nearest
// of those stands for the laser's frequency.
std::string spectroscopy_firmware_name(double frequency_mhz, std::string_view channel, std::string_view sync,
                                       std::string_view sync_connection, bool pico_mode);

}  // namespace vesk
