/*
 * Estimates how many more bytes this process can use, as the smallest of several limits, each a
 * Headroom: the machine's available memory, the address-space and data-segment rlimits less what
 * /proc/self/status says is in use, and the memory limit of each control group the process is in
 * (and of each group above it that the mount shows) less its usage. headroom() reads the /proc
 * files and hands their text to parsers that take text, so those parsers can be given text
 * directly. A source that cannot be read or parsed is skipped rather than failing the whole
 * estimate. populate_for_writing stands apart: it asks the kernel to fault in pages ahead of
 * writes.
 */
#include "platform/memory.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace vesk::memory {

// Only whole pages inside [p, p + bytes) are touched: the start is rounded up and the end down.
// With 4096-byte pages, p = 0x1010 and bytes = 0x3000 give 0x2000 to 0x4000, one page. The madvise
// result is ignored, so on failure the pages simply fault in later.
void populate_for_writing(void* p, std::size_t bytes) noexcept {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // A failed sysconf returns -1, which as an unsigned value is not a power of two, so this check
    // also covers that case.
    if (page == 0 || (page & (page - 1)) != 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last <= first) return;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// Only the first line starting with the key counts, and it must read as a number followed by
// exactly " kB". A malformed line gives nothing rather than a search for a later one.
// "MemAvailable:    8000 kB" gives 8192000, and a count too large to scale saturates at
// UINT64_MAX.
std::optional<std::uint64_t> mem_available_of(std::string_view meminfo) {
    constexpr std::string_view key = "MemAvailable:";
    std::size_t at = 0;
    while (at < meminfo.size()) {
        const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
        std::string_view line = meminfo.substr(at, end - at);
        // On a last line without a newline, end is the text's size, so at moves past it and the
        // loop ends.
        at = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc() || std::string_view(rest, line.data() + line.size() - rest) != " kB") return std::nullopt;
        if (kib > UINT64_MAX / 1024) return UINT64_MAX;
        return kib * 1024;
    }
    return std::nullopt;
}

// Falls back to sysconf's count of available pages times the page size when /proc/meminfo is
// missing or has no usable MemAvailable line.
std::optional<std::uint64_t> available_bytes() {
    std::ifstream in("/proc/meminfo");
    if (in) {
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (auto bytes = mem_available_of(text)) return bytes;
    }
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

namespace {

// The text of a small file (a /proc or /sys entry); nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reading to the end sets eof and fail, which are expected here; only bad() marks a real read
    // error.
    if (in.bad()) return std::nullopt;
    return text;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The whole trimmed text must be digits, so the cgroup v2 "max" (no limit), an empty string or a
// trailing word all give nothing.
std::optional<std::uint64_t> number_of(std::string_view s) {
    s = trimmed(s);
    std::uint64_t v = 0;
    const auto [rest, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || rest != s.data() + s.size()) return std::nullopt;
    return v;
}

// The value after `key` on the line that begins with it ("key value ...").
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) {
    // Matches the key as a prefix, so a key carries its own separator, and the first matching line
    // wins. The value is returned untrimmed.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(key)) return line.substr(key.size());
    }
    return std::nullopt;
}

// "VmSize:" and the like of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_bytes(std::string_view key) {
    const auto status = read_small_file("/proc/self/status");
    if (!status) return std::nullopt;
    const auto value = line_value(*status, key);
    if (!value) return std::nullopt;
    std::string_view v = trimmed(*value);
    if (!v.ends_with(" kB")) return std::nullopt;
    const auto kib = number_of(v.substr(0, v.size() - 3));
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
}

// An unlimited rlimit gives no headroom entry at all. Usage at or above the limit gives 0. For
// example, a 1 GiB limit with 300 MiB of VmSize leaves 724 MiB.
std::optional<Headroom> rlimit_headroom(int resource, std::string_view used_key, Headroom::Limit limit) {
    rlimit r{};
    if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto used = status_bytes(used_key);
    if (!used) return std::nullopt;
    Headroom h;
    h.limit = limit;
    h.ceiling = r.rlim_cur;
    h.bytes = r.rlim_cur > *used ? r.rlim_cur - *used : 0;
    return h;
}

// The whitespace-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
    // Splits on spaces only, and runs of spaces produce no empty fields.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// A path of the mount table, whose spaces and the like are written as \ooo.
std::string unescaped(std::string_view s) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Decodes a backslash only when three octal digits follow, so "\040" becomes a space (4 *
        // 8 = 32). Any other backslash is kept as it is.
        if (s[i] == '\\' && s.size() - i > 3 && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool has_item(std::string_view list, std::string_view item) {
    std::size_t at = 0;
    // The <= bound also tests the empty item after a trailing comma, and an empty list matches
    // only an empty item.
    while (at <= list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        if (list.substr(at, end - at) == item) return true;
        at = end + 1;
    }
    return false;
}

// One cgroup hierarchy's memory files.
struct Hierarchy {
    bool v2;
    const char* limit_file;
    const char* usage_file;
    // Ends with a space so that line_value matches this exact key and not a longer one that starts
    // with it.
    std::string_view inactive_key;  // file pages the kernel reclaims first, in memory.stat
};
constexpr Hierarchy V2{true, "memory.max", "memory.current", "inactive_file "};
constexpr Hierarchy V1{false, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file "};

// Where the mount table shows the group `path` of this hierarchy: its folder,
// and the part of the path that the mount hides (its root; empty for "/").
std::optional<std::pair<std::string, std::string>> group_folder(const Hierarchy& h, std::string_view path,
                                                                std::string_view mountinfo) {
    std::size_t at = 0;
    while (at < mountinfo.size()) {
        const std::size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
        const std::vector<std::string_view> f = fields_of(mountinfo.substr(at, end - at));
        at = end + 1;
        const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        // A mountinfo line has a "-" field followed by the type, the source and the super options.
        // f[3] is the mount's root within the hierarchy and f[4] is the mount point. For v1, the
        // memory controller is listed among the super options.
        if (f.size() < 6 || dash == f.end() || f.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        if (h.v2 ? type != "cgroup2" : (type != "cgroup" || !has_item(dash[3], "memory"))) continue;
        const std::string root = unescaped(f[3]);
        std::string_view rest = path;
        if (root != "/") {
            // Root and path must part at a '/' boundary: with root "/a", the path "/ab" is
            // rejected, while "/a/b" leaves "/b". The first matching mount is used.
            if (!(rest == root || (rest.starts_with(root) && rest[root.size()] == '/'))) continue;
            rest.remove_prefix(root.size());
        }
        return std::pair{unescaped(f[4]) + std::string(rest), std::string(root == "/" ? "" : root)};
    }
    return std::nullopt;
}

// The tightest limit of the group `path` and of each group above it that the
// mount shows.
std::optional<Headroom> hierarchy_headroom(const Hierarchy& h, std::string_view path, std::string_view mountinfo) {
    const auto found = group_folder(h, path, mountinfo);
    if (!found) return std::nullopt;
    std::string folder = found->first;
    // The group's path below the mount, taken apart one level at a time.
    std::string below(path.substr(found->second.size()));
    std::optional<Headroom> best;
    for (;;) {
        const auto limit_text = read_small_file(folder + "/" + h.limit_file);
        const auto limit = limit_text ? number_of(*limit_text) : std::nullopt;
        // v1 writes "no limit" as a number near 2^63.
        if (limit && (h.v2 || *limit < (std::uint64_t{1} << 62))) {
            const auto usage_text = read_small_file(folder + "/" + h.usage_file);
            const auto usage = usage_text ? number_of(*usage_text) : std::nullopt;
            if (usage) {
                std::uint64_t inactive = 0;
                if (const auto stat = read_small_file(folder + "/memory.stat")) {
                    if (const auto v = line_value(*stat, h.inactive_key)) inactive = number_of(*v).value_or(0);
                }
                // Inactive file pages can be reclaimed, so they are not counted as used. A missing
                // memory.stat or key leaves usage as it is.
                const std::uint64_t used = *usage > inactive ? *usage - inactive : 0;
                Headroom here;
                here.limit = Headroom::Limit::ControlGroup;
                here.ceiling = *limit;
                here.bytes = *limit > used ? *limit - used : 0;
                here.group = found->second.empty() ? (below.empty() ? "/" : below) : found->second + below;
                if (!best || here.bytes < best->bytes) best = here;
            }
        }
        if (below.empty() || below == "/") break;
        const std::size_t slash = below.rfind('/');
        // below and folder end in the same component, so both drop it together: "/b/c" with
        // ".../memory/b/c" loses "/c" (cut 2), then "/b" leaves "" at the mount folder, and the
        // loop stops after reading there.
        const std::size_t cut = below.size() - slash;
        below.resize(slash);
        folder.resize(folder.size() - cut);
    }
    return best;
}

}  // namespace

// Text for the limit that sets the headroom, with the ceiling in bytes. Machine has no ceiling to
// show.
std::string describe(const Headroom& h) {
    switch (h.limit) {
        case Headroom::Limit::Machine:
            return "on the machine";
        case Headroom::Limit::AddressSpace:
            return fmt::format("under the address-space limit of the process (ulimit -v: {} bytes)", h.ceiling);
        case Headroom::Limit::DataSegment:
            return fmt::format("under the data-segment limit of the process (ulimit -d: {} bytes)", h.ceiling);
        case Headroom::Limit::ControlGroup:
            return fmt::format("under the memory limit of the control group {} ({} bytes)", h.group, h.ceiling);
    }
    return {};
}

std::optional<Headroom> address_space_headroom() {
    return rlimit_headroom(RLIMIT_AS, "VmSize:", Headroom::Limit::AddressSpace);
}

std::optional<Headroom> data_segment_headroom() {
    return rlimit_headroom(RLIMIT_DATA, "VmData:", Headroom::Limit::DataSegment);
}

std::optional<Headroom> control_group_headroom(std::string_view cgroup, std::string_view mountinfo) {
    std::optional<Headroom> best;
    std::size_t at = 0;
    // "0::/user.slice" is taken as v2, and "4:memory:/x" as v1. Lines such as "1:name=systemd:/"
    // have no memory controller and are skipped. When both kinds appear, the smaller headroom
    // wins.
    while (at < cgroup.size()) {
        const std::size_t end = std::min(cgroup.find('\n', at), cgroup.size());
        const std::string_view line = cgroup.substr(at, end - at);
        at = end + 1;
        // "hierarchy:controllers:path"; v2 has hierarchy 0 and no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        std::optional<Headroom> here;
        if (line.substr(0, first) == "0" && controllers.empty()) {
            here = hierarchy_headroom(V2, path, mountinfo);
        } else if (has_item(controllers, "memory")) {
            here = hierarchy_headroom(V1, path, mountinfo);
        }
        if (here && (!best || here->bytes < best->bytes)) best = here;
    }
    return best;
}

std::optional<Headroom> headroom() {
    std::optional<Headroom> best;
    // The comparison is strict, so on a tie the earlier source is kept, and Machine comes first.
    // The result is empty only when every source failed.
    const auto take = [&](std::optional<Headroom> h) {
        if (h && (!best || h->bytes < best->bytes)) best = std::move(h);
    };
    if (const auto machine = available_bytes()) take(Headroom{*machine, Headroom::Limit::Machine, 0, {}});
    take(address_space_headroom());
    take(data_segment_headroom());
    const auto cgroup = read_small_file("/proc/self/cgroup");
    const auto mountinfo = read_small_file("/proc/self/mountinfo");
    if (cgroup && mountinfo) take(control_group_headroom(*cgroup, *mountinfo));
    return best;
}

}  // namespace vesk::memory
