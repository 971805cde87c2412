#pragma once
// A file system of its own for a test: a tmpfs of a given size mounted on a
// folder (a fresh temporary one, or one the test names), unmounted when the
// object goes, also when the test fails (and with the program, in a mount
// namespace of its own, should it die first). Mounting needs the right to mount
// (root): where it is missing, `mounted()` is false and the test skips.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace vesk::testing {

// Before main (one thread only): the test program gets mounts of its own, so
// that its tmpfs mounts go with it even when it dies before unmounting them
// (a crash, a sanitizer's abort), and no mount of it is seen outside.
inline const bool private_mounts = [] {
    if (::unshare(CLONE_NEWNS) == 0) (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return true;
}();

class TmpfsMount {
public:
    // On a new folder of its own.
    explicit TmpfsMount(std::uint64_t bytes) : folder_(std::in_place, "vesk-tmpfs") { mount(folder_->path(), bytes); }
    // On `where`, an existing empty folder.
    TmpfsMount(const std::filesystem::path& where, std::uint64_t bytes) { mount(where, bytes); }
    ~TmpfsMount() {
        if (mounted_) (void)::umount2(path_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted.
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return path_; }

private:
    void mount(const std::filesystem::path& where, std::uint64_t bytes) {
        path_ = where;
        const std::string options = fmt::format("size={},mode=0755", bytes);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_not_ = fmt::format("cannot mount a tmpfs here: {}", std::generic_category().message(errno));
    }

    std::optional<TempDir> folder_;  // unmounted before it is removed (members go in reverse order)
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace vesk::testing
