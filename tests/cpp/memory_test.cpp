// What the process may still take: the control-group limits read from a
// mount table and group folders made for the test, and the process's own
// limits set in a child.
#include "platform/memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vesk::memory {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t MIB = 1024 * 1024;

// Writes the named files of one group folder below `root`.
void group(const fs::path& root, const std::string& path, const std::string& limit_file, const std::string& limit,
           const std::string& usage_file, std::uint64_t usage, const std::string& stat = "") {
    const fs::path folder = root / path.substr(path.starts_with("/") ? 1 : 0);
    fs::create_directories(folder);
    write_file(folder / limit_file, limit + "\n");
    write_file(folder / usage_file, std::to_string(usage) + "\n");
    if (!stat.empty()) write_file(folder / "memory.stat", stat);
}

// cgroup v2: the group and each one above it count, the tightest names
// itself; file pages not yet reclaimed count as free.
TEST(ControlGroupHeadroom, UnifiedHierarchyTakesTheTightestGroupOnTheWay) {
    TempDir mount;
    const std::string mountinfo = "22 1 8:1 / / rw - ext4 /dev/vda rw\n"
                                  "30 22 0:26 / " + mount.string() + " rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string cgroup = "0::/user.slice/app.scope\n";
    group(mount.path(), "/user.slice/app.scope", "memory.max", "max", "memory.current", 300 * MIB,
          "anon 1\ninactive_anon 2\ninactive_file 5\n");
    group(mount.path(), "/user.slice", "memory.max", std::to_string(1024 * MIB), "memory.current", 600 * MIB,
          "active_file 7\ninactive_file " + std::to_string(100 * MIB) + "\n");
    auto h = control_group_headroom(cgroup, mountinfo);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (Headroom{524 * MIB, Headroom::Limit::ControlGroup, 1024 * MIB, "/user.slice"}));
    EXPECT_EQ(describe(*h), "under the memory limit of the control group /user.slice (1073741824 bytes)");

    // The process's own group, tighter, and full beyond its limit.
    group(mount.path(), "/user.slice/app.scope", "memory.max", std::to_string(256 * MIB), "memory.current",
          300 * MIB);
    h = control_group_headroom(cgroup, mountinfo);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (Headroom{0, Headroom::Limit::ControlGroup, 256 * MIB, "/user.slice/app.scope"}));

    // No limit anywhere, or no memory files: nothing to say.
    group(mount.path(), "/user.slice/app.scope", "memory.max", "max", "memory.current", 300 * MIB);
    group(mount.path(), "/user.slice", "memory.max", "max", "memory.current", 600 * MIB);
    EXPECT_FALSE(control_group_headroom(cgroup, mountinfo).has_value());
    EXPECT_FALSE(control_group_headroom("0::/elsewhere\n", mountinfo).has_value());
    EXPECT_FALSE(control_group_headroom(cgroup, "22 1 8:1 / / rw - ext4 /dev/vda rw\n").has_value());
}

// cgroup v1: the memory controller's hierarchy (mounted with another one, at
// a folder whose name has a space, showing only a part of the tree); its
// "no limit" is a number near 2^63.
TEST(ControlGroupHeadroom, MemoryControllerHierarchy) {
    TempDir mount;
    const fs::path at = mount.path() / "cg memory";
    const std::string mountinfo = "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                                  "36 32 0:33 /docker/x " + mount.string() +
                                  "/cg\\040memory rw,relatime shared:9 - cgroup cgroup rw,cpuacct,memory\n";
    const std::string cgroup = "9:cpu:/docker/x/job\n4:cpuacct,memory:/docker/x/job\n0::/\n";
    group(at, "/job", "memory.limit_in_bytes", std::to_string(2048 * MIB), "memory.usage_in_bytes", 1536 * MIB,
          "cache 1\ninactive_file 9\ntotal_inactive_file " + std::to_string(512 * MIB) + "\n");
    group(at, "/", "memory.limit_in_bytes", "9223372036854771712", "memory.usage_in_bytes", 4096 * MIB);
    auto h = control_group_headroom(cgroup, mountinfo);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (Headroom{1024 * MIB, Headroom::Limit::ControlGroup, 2048 * MIB, "/docker/x/job"}));
    // The group that the mount shows as its root is named by its whole path.
    group(at, "/", "memory.limit_in_bytes", std::to_string(4608 * MIB), "memory.usage_in_bytes", 4096 * MIB);
    h = control_group_headroom(cgroup, mountinfo);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, (Headroom{512 * MIB, Headroom::Limit::ControlGroup, 4608 * MIB, "/docker/x"}));
}

// "VmSize:" or "VmData:" of this process, in bytes.
std::uint64_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
    }
    return 0;
}

// The process's address-space and data-segment limits, less what it uses,
// set in a child: the tighter one is the headroom, and it is real (an
// allocation beyond it fails, one within it does not).
TEST(ProcessHeadroom, AddressSpaceAndDataSegmentLimits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory is not bounded by these limits";
#endif
    const pid_t child = ::fork();
    if (child == 0) {
        // Each failed check ends the child with its own code.
        const auto check = [](bool ok, int code) {
            if (!ok) ::_exit(code);
        };
        // Soft limits: the hard ones stay, so that the data limit can be raised again.
        const auto soft = [](int resource, std::uint64_t bytes) {
            rlimit r{};
            ::getrlimit(resource, &r);
            r.rlim_cur = bytes;
            return ::setrlimit(resource, &r) == 0 ? r : rlimit{};
        };
        const std::uint64_t size = status_bytes("VmSize:");
        const std::uint64_t data = status_bytes("VmData:");
        const rlimit as = soft(RLIMIT_AS, size + 512 * MIB);
        const rlimit ds = soft(RLIMIT_DATA, data + 256 * MIB);
        check(as.rlim_cur != 0 && ds.rlim_cur != 0, 10);
        auto h = headroom();
        check(h && h->limit == Headroom::Limit::DataSegment && h->ceiling == ds.rlim_cur, 11);
        check(h->bytes <= 256 * MIB && h->bytes > 250 * MIB, 12);
        check(describe(*h) == "under the data-segment limit of the process (ulimit -d: " +
                                  std::to_string(ds.rlim_cur) + " bytes)", 13);
        check(soft(RLIMIT_DATA, data + 1024 * MIB).rlim_cur != 0, 14);
        h = headroom();
        check(h && h->limit == Headroom::Limit::AddressSpace && h->ceiling == as.rlim_cur, 15);
        check(h->bytes <= 512 * MIB && h->bytes > 500 * MIB, 16);
        void* too_much = std::malloc(600 * MIB);
        check(too_much == nullptr, 17);
        void* within = std::malloc(400 * MIB);
        check(within != nullptr, 18);
        std::free(within);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessHeadroom, TheMachineWithoutLimits) {
    const auto h = headroom();
    ASSERT_TRUE(h.has_value());
    EXPECT_GT(h->bytes, 0u);
    EXPECT_EQ(describe(Headroom{1, Headroom::Limit::Machine, 0, {}}), "on the machine");
}

}  // namespace
}  // namespace vesk::memory
