#pragma once
// The machine's memory: how much a program may still take, and hints to the
// kernel about memory it is about to use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// What this process may still take under one limit, and which limit it is.
struct Headroom {
    enum class Limit { Machine, AddressSpace, DataSegment, ControlGroup };
    std::uint64_t bytes = 0;
    Limit limit = Limit::Machine;
    std::uint64_t ceiling = 0;  // the limit itself (not for Machine)
    std::string group;          // the control group's path (ControlGroup)
    friend bool operator==(const Headroom&, const Headroom&) = default;
};

// Where the bytes are available, to follow "N bytes are available":
// "on the machine", "under the address-space limit of the process (ulimit
// -v: N bytes)", "under the data-segment limit of the process (ulimit -d: N
// bytes)", "under the memory limit of the control group /a/b (N bytes)".
std::string describe(const Headroom& headroom);

// The tightest of every limit that applies to this process: the machine's
// available memory, its address-space and data-segment limits (less what it
// already uses), and the memory limit of its control group and of each group
// above it, cgroup v2 or v1 (less their use, file pages not yet reclaimed
// counting as free, as the kernel reclaims them first). Nothing when none can
// be read.
std::optional<Headroom> headroom();

// The limits one at a time.
std::optional<Headroom> address_space_headroom();
std::optional<Headroom> data_segment_headroom();
// The control-group limits of a process whose /proc/self/cgroup and
// /proc/self/mountinfo hold these texts; the groups' files are read where
// the mount table says they are.
std::optional<Headroom> control_group_headroom(std::string_view cgroup, std::string_view mountinfo);

}  // namespace vesk::memory
