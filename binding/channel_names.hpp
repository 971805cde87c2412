#pragma once
// Channel names given to Python functions as a dict of str keys ("0", "+1",
// "01") and str names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "binding/py.hpp"

namespace vesk::py {

using ChannelNames = std::unordered_map<std::uint32_t, std::string>;

// The channel number of a key text: ASCII digits, optionally after one "+",
// at most 4294967295.
std::optional<std::uint32_t> channel_number(std::string_view key);

// The usable entries of `dict` in its order; a later entry of the same number
// replaces an earlier one. Entries whose key is not a str holding a channel
// number, or whose value is not a str, are skipped without a word: the
// entries are never a reason to fail.
ChannelNames parse_channel_names(PyObject* dict);

}  // namespace vesk::py
