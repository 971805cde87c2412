#pragma once
// Synthetic firmware images (`.vesk`) for the simulated card: a bitstream in
// the tagged format (sections 'a' design text, 'b' part name, 'c' date, 'd'
// time, 'e' data) whose data section names the design the card then runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulation/sim_design.hpp"
#include "util/result.hpp"

namespace vesk::firmware {

inline constexpr std::string_view DEFAULT_PART_NAME = "7a35tcpg236";

struct ImageOptions {
    // Written with a final 0 byte; at most 15 characters.
    std::string part_name = std::string(DEFAULT_PART_NAME);
    // Exact length of the data section (at least the design text); 0 pads
    // the design text to 2048 bytes.
    std::uint32_t data_length = 0;
};

// The bytes of an image.
Result<std::vector<std::uint8_t>, std::string> make_image(const sim::Design& design, const ImageOptions& options = {});

// Writes an image through a temporary name renamed into place.
Status<std::string> write_image(const std::filesystem::path& path, const sim::Design& design,
                                const ImageOptions& options = {});

// The design behind one of the firmware names the system asks for:
// "frequency_meter.vesk" (an 80 MHz laser), "channels_detection.vesk" (SMA
// channel 0 and sync-in high, a square wave on USB channel 1), names starting
// "intensity_tracing" (100,000 and 50,000 photons/s on channels 0 and 1, 4 ns)
// and "spectroscopy_{mhz}_ch{c}_..." with an optional "_100ps" (1,000,000
// photons/s on channel c, 4 ns lifetime; channel 0 for a 100 ps name whose c
// has no photon flag in that layout). nullopt for other names.
std::optional<sim::Design> design_for_name(std::string_view file_name);

}  // namespace vesk::firmware
