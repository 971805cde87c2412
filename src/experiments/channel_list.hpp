#pragma once
// The rules every channel list of a run or a conversion follows: each number
// names one of the eight channel flags of a data word, and the list is short
// enough that what each entry costs per photon or per bin (counters, records)
// stays bounded; no real list comes near it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/errors.hpp"

namespace vesk {

inline constexpr std::uint32_t MAX_CHANNEL = 7;
inline constexpr std::size_t MAX_CHANNEL_ENTRIES = 1024;

// Init("CHANNEL_OUT_OF_RANGE") for a number above MAX_CHANNEL, then
// Init("TOO_MANY_CHANNELS") for more than MAX_CHANNEL_ENTRIES entries.
std::optional<ProcessError> channel_list_refusal(std::span<const std::uint32_t> channels);

}  // namespace vesk
