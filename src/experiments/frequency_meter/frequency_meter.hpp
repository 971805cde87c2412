#pragma once
// Laser-frequency measurement: each data word of the frequency-meter firmware
// carries one period count; the first words after the firmware starts are
// discarded and the rest are averaged into one frequency.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "process/experiment.hpp"
#include "process/experiment_message.hpp"

namespace vesk {

class FrequencyMeterExperiment final : public Experiment {
public:
    static constexpr std::size_t BUFFER_LEN = 30;
    static constexpr std::size_t CHUNK_LEN = 10;
    // Words 0 to 9 are not averaged.
    static constexpr std::size_t SKIPPED_WORDS = 10;

    FrequencyMeterExperiment();

    std::size_t buffer_len() const override { return BUFFER_LEN; }
    std::size_t chunk_len() const override { return CHUNK_LEN; }
    void init(MessageQueue& queue) override;
    bool process(std::span<const std::uint32_t> words, MessageQueue& queue) override;
    void stop(MessageQueue& queue) override;

private:
    std::vector<std::uint32_t> words_;
};

// The mean frequency of words 10 onward. With 10 words or fewer nothing was
// measured: 0.0 MHz and an infinite period, never a plausible laser.
LaserFrequency measure_laser_frequency(std::span<const std::uint32_t> words);

}  // namespace vesk
