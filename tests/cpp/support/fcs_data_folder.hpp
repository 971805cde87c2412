#pragma once
// A home folder of the test's own with an empty per-user data folder, for the
// FCS tests: files put there are dated relative to the test's start, since
// FCS takes the newest by last-write time.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::testing {

// The bytes this process has read so far (rchar of /proc/self/io): how far a
// reading of a large trace got.
inline unsigned long long bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        if (line.starts_with("rchar: ")) return std::stoull(line.substr(7));
    }
    return 0ull;
}

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        env::set("HOME", home_.string());
        std::filesystem::create_directories(data());
    }
    std::filesystem::path data() const { return home_.path() / ".veskara" / "data"; }
    std::filesystem::path processed() const { return data() / "fcs-intensity"; }

    // Last written `age_s` seconds before the test began.
    void set_age(const std::filesystem::path& p, int age_s) const {
        const auto when = start_ - std::chrono::seconds(age_s);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    }
    // Writes a file into the data folder, last written `age_s` seconds before
    // the test began.
    std::filesystem::path put(const std::string& name, std::string_view bytes, int age_s = 0) const {
        const std::filesystem::path p = data() / name;
        write_file(p, bytes);
        set_age(p, age_s);
        return p;
    }
    // The entries of the data folder whose names begin with `prefix`.
    std::vector<std::filesystem::path> named(std::string_view prefix) const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(data())) {
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        }
        return out;
    }

    SavedEnv saved_{"HOME"};
    TempDir home_{"vesk-fcs-home"};
    std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
};

}  // namespace vesk::testing
