#pragma once
// The file name of the spectroscopy firmware image a set-up needs; the card's
// images are named this way on the firmware server and in the local folder.
#include <string>
#include <string_view>

namespace vesk {

// "spectroscopy_{80|40|20|10}_ch{channel}_{sync}_sy{sync_connection}[_100ps].vesk":
// images exist for 80, 40, 20 and 10 MHz lasers, so the nearest is taken.
std::string spectroscopy_firmware_name(double frequency_mhz, std::string_view channel, std::string_view sync,
                                       std::string_view sync_connection, bool pico_mode);

}  // namespace vesk
