// Locked files and their moves: one step on one file system and across two
// (two tmpfs mounts), whole or not at all when the target fills up, and a
// lock that a child made by fork shares but never ends.
#include "platform/locked_file.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TmpfsMount;
using testing::write_file;

// 3.5 MiB of pseudo-random bytes: more than one piece of a copy.
std::string trace_bytes() {
    std::mt19937_64 random(30);
    std::string bytes((std::size_t{7} << 19), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::vector<std::string> hidden_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    }
    return out;
}

bool held_by_someone(const fs::path& path) {
    auto other = LockedFile::try_lock(path.string());
    return !other && other.error() == EWOULDBLOCK;
}

// Two folders on one file system, or each on a tmpfs of its own.
struct Folders {
    explicit Folders(bool across) {
        if (across) {
            a.emplace(std::uint64_t{64} << 20);
            b.emplace(std::uint64_t{64} << 20);
            if (!a->mounted() || !b->mounted()) {
                why_not = a->mounted() ? b->why_not() : a->why_not();
                return;
            }
            from = a->path();
            to = b->path();
        } else {
            from = dir.path() / "from";
            to = dir.path() / "to";
            fs::create_directories(from);
            fs::create_directories(to);
        }
    }
    testing::TempDir dir{"vesk-locked-file"};
    std::optional<TmpfsMount> a, b;
    fs::path from, to;
    std::string why_not;
};

enum class AtTarget { Nothing, UnheldFile, HeldFile, Folder };

TEST(LockedFile, MovesInOneStep) {
    const std::string bytes = trace_bytes();
    struct Case {
        const char* name;
        AtTarget there;
        bool replace_unheld;
        int want;
    };
    const Case cases[] = {
        {"to a free name", AtTarget::Nothing, false, 0},
        {"over an unheld file", AtTarget::UnheldFile, true, 0},
        {"not over an unheld file", AtTarget::UnheldFile, false, EEXIST},
        {"never over a held file", AtTarget::HeldFile, true, EBUSY},
        {"never over a folder", AtTarget::Folder, true, EEXIST},
    };
    for (const bool across : {false, true}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.name) + (across ? ", across file systems" : ", one file system");
            SCOPED_TRACE(what);
            Folders folders(across);
            if (!folders.why_not.empty()) GTEST_SKIP() << folders.why_not;
            const fs::path source = folders.from / "intensity-tracing_a.bin";
            const fs::path target = folders.to / "intensity-tracing_a.bin";
            write_file(source, bytes);
            std::optional<LockedFile> holder;
            if (c.there == AtTarget::Folder) fs::create_directories(target / "inner");
            if (c.there == AtTarget::UnheldFile || c.there == AtTarget::HeldFile) write_file(target, "old");
            if (c.there == AtTarget::HeldFile) holder.emplace(std::move(LockedFile::try_lock(target).value()));

            auto file = LockedFile::try_lock(source.string());
            ASSERT_TRUE(file.ok());
            EXPECT_EQ(move_locked(*file, target.string(), c.replace_unheld), c.want);
            if (c.want == 0) {
                EXPECT_EQ(read_file(target), bytes);
                EXPECT_FALSE(fs::exists(source));
                EXPECT_EQ(file->path(), target.string());
                EXPECT_TRUE(file->still_named());
                EXPECT_TRUE(held_by_someone(target));  // the lock came along
            } else {
                EXPECT_EQ(read_file(source), bytes);
                EXPECT_EQ(file->path(), source.string());
                EXPECT_TRUE(held_by_someone(source));
                if (c.there == AtTarget::Folder) {
                    EXPECT_TRUE(fs::is_directory(target / "inner"));
                } else {
                    EXPECT_EQ(read_file(target), "old");
                }
            }
            EXPECT_EQ(hidden_in(folders.from), std::vector<std::string>{});
            EXPECT_EQ(hidden_in(folders.to), std::vector<std::string>{});
        }
    }
}

// A copy that cannot be completed (the target's file system full, or a
// file-size limit that cuts a write short) leaves the source whole under its
// name, locked, and nothing in the target's folder.
TEST(LockedFile, ACopyThatCannotCompleteLeavesTheSourceWhole) {
    const std::string bytes = trace_bytes();
    struct Case {
        const char* name;
        std::uint64_t target_room;
        rlim_t file_size_limit;
        int want;
    };
    const Case cases[] = {
        {"target full", std::uint64_t{1} << 20, RLIM_INFINITY, ENOSPC},
        {"write cut short", std::uint64_t{64} << 20, (rlim_t{3} << 20) + 1234, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmpfsMount from(std::uint64_t{64} << 20), to(c.target_room);
        if (!from.mounted() || !to.mounted()) GTEST_SKIP() << from.why_not() << to.why_not();
        const fs::path source = from.path() / "intensity-tracing_a.bin";
        write_file(source, bytes);
        auto file = LockedFile::try_lock(source.string());
        ASSERT_TRUE(file.ok());
        {
            testing::FileSizeLimit limit(c.file_size_limit);
            EXPECT_EQ(move_locked(*file, (to.path() / "intensity-tracing_a.bin").string(), true), c.want);
        }
        EXPECT_EQ(read_file(source), bytes);
        EXPECT_TRUE(file->still_named());
        EXPECT_TRUE(held_by_someone(source));
        EXPECT_TRUE(fs::is_empty(to.path()));
    }
}

TEST(LockedFile, HeldUntilReleasedAndNeverEndedByAForkedChild) {
    testing::TempDir dir("vesk-locked-file");
    const fs::path path = dir / "intensity-tracing_a.bin";
    write_file(path, "trace");
    auto first = LockedFile::try_lock(path.string());
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(held_by_someone(path));  // also for another open file of this process

    // The child shares the lock: it sees it held, and dropping its copy
    // leaves it held for the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool held_before = held_by_someone(path);
        first->release();
        _exit(held_before && held_by_someone(path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(held_by_someone(path));
    first->release();
    EXPECT_FALSE(held_by_someone(path));

    // Another file given the name meanwhile is not the one locked.
    auto second = LockedFile::try_lock(path.string());
    ASSERT_TRUE(second.ok());
    fs::rename(path, dir / "moved.bin");
    write_file(path, "another");
    EXPECT_FALSE(second->still_named());
    EXPECT_EQ(second->unlink_if_named(), ENOENT);
    EXPECT_EQ(read_file(path), "another");

    // Only regular files are taken.
    ::mkfifo((dir / "fifo").c_str(), 0600);
    EXPECT_EQ(LockedFile::try_lock((dir / "fifo").string()).error(), EINVAL);
    EXPECT_EQ(LockedFile::try_lock(dir.string()).error(), EISDIR);
    EXPECT_EQ(LockedFile::try_lock((dir / "missing").string()).error(), ENOENT);
}

}  // namespace
}  // namespace vesk::files
