#pragma once
// Laser-frequency measurement: each data word of the frequency-meter firmware
// carries one period count; the first words after the firmware starts are
// discarded and the rest are averaged into one frequency.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "experiments/word_collecting.hpp"
#include "common/experiment_message.hpp"

namespace vesk {

class FrequencyMeterExperiment final : public WordCollectingExperiment {
public:
    static constexpr std::size_t BUFFER_LEN = 30;
    static constexpr std::size_t CHUNK_LEN = 10;
    // Words 0 to 9 are not averaged.
    static constexpr std::size_t SKIPPED_WORDS = 10;

    FrequencyMeterExperiment() : WordCollectingExperiment(BUFFER_LEN, CHUNK_LEN) {}

    void stop(MessageQueue& queue) override;
};

// The mean frequency of words 10 onward. With 10 words or fewer nothing was
// measured: 0.0 MHz and an infinite period, never a plausible laser.
LaserFrequency measure_laser_frequency(std::span<const std::uint32_t> words);

}  // namespace vesk
