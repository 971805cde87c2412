#pragma once
// The machine's memory: how much a program may still take, and hints to the
// kernel about memory it is about to use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::memory {

// Makes the pages that lie wholly within [p, p + bytes) present and writable
// now, as a first write would, without changing what they hold. A hint only:
// where the kernel cannot do it, nothing happens. Safe beside other threads
// that write into the same pages.
void populate_for_writing(void* p, std::size_t bytes) noexcept;

// Bytes that can still be taken without pushing other memory out: the
// kernel's estimate ("MemAvailable" of /proc/meminfo), else the free pages.
// Nothing when neither can be read.
std::optional<std::uint64_t> available_bytes();

// The "MemAvailable" line of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> mem_available_of(std::string_view meminfo);

}  // namespace vesk::memory
