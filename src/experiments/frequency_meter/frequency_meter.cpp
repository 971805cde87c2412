/*
 * Turns the collected words into one laser frequency: stop pushes the result of
 * measure_laser_frequency, then End.
 */
#include "experiments/frequency_meter/frequency_meter.hpp"

#include <limits>

namespace vesk {

namespace {
constexpr std::uint32_t kCountMask = 0x1FFFFFF;  // bits 25 to 31 carry no count
}

void FrequencyMeterExperiment::stop(MessageQueue& queue) {
    queue.push(measure_laser_frequency(words()));
    queue.push(End{});
}

LaserFrequency measure_laser_frequency(std::span<const std::uint32_t> words) {
    constexpr std::size_t skipped = FrequencyMeterExperiment::SKIPPED_WORDS;
    if (words.size() <= skipped) {
        return LaserFrequency{std::numeric_limits<double>::infinity(), 0.0};
    }
    double sum = 0.0;
    // Each word gives its own frequency; the mean is of frequencies, not of counts. Example: n =
    // 163,839 gives 65,536 / 1.6384 ms = 40 MHz.
    for (std::size_t i = skipped; i < words.size(); ++i) {
        const std::uint32_t n = words[i] & kCountMask;
        // 65,536 laser periods in n + 1 steps of 10 ns.
        sum += 65536.0 / (static_cast<double>(n + 1) * 1e-8);
    }
    const auto averaged = static_cast<double>(words.size() - skipped);
    const double frequency_mhz = sum / averaged / 1000000.0;
    // The period in ns is 1000 over MHz: 40 MHz gives 25 ns.
    return LaserFrequency{1000.0 / frequency_mhz, frequency_mhz};
}

}  // namespace vesk
