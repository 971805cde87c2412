/*
 * Checks a channel list and gives the first rule it breaks, or nothing.
 */
#include "experiments/channel_list.hpp"

#include <algorithm>

namespace vesk {

std::optional<ProcessError> channel_list_refusal(std::span<const std::uint32_t> channels) {
    // Range is tested before length, so a list that breaks both reports CHANNEL_OUT_OF_RANGE.
    if (std::any_of(channels.begin(), channels.end(), [](std::uint32_t c) { return c > MAX_CHANNEL; })) {
        return ProcessError::init("CHANNEL_OUT_OF_RANGE");
    }
    if (channels.size() > MAX_CHANNEL_ENTRIES) return ProcessError::init("TOO_MANY_CHANNELS");
    return std::nullopt;
}

}  // namespace vesk
