/*
 * Checks how per-user folders and dated file names are placed under HOME, how a missing HOME is
 * replaced, and how nested folders are created from any path. The UserFolders fixture points HOME
 * and the current folder at fresh subfolders of one temporary root, so every result can be
 * compared as an exact string and relative paths land in a known place. Tests that compare a time
 * stamp repeat their work until it finishes within one clock second, because the stamp has
 * one-second resolution. Folder creation is also checked from several threads at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/env.hpp"
#include "common/user_folders.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::SavedEnv;
using testing::TempDir;

// Every test runs with a temporary HOME and a temporary current folder.
class UserFolders : public ::testing::Test {
protected:
    // The old current folder is saved before switching so TearDown can return to it. If setting
    // HOME fails, the assert ends SetUp before the current folder is changed.
    void SetUp() override {
        root_ = root_dir_.string();
        home_ = root_ + "/home";
        cwd_ = root_ + "/cwd";
        fs::create_directories(home_);
        fs::create_directories(cwd_);
        old_cwd_ = fs::current_path();
        ASSERT_TRUE(env::set("HOME", home_));
        fs::current_path(cwd_);
    }
    // Returning to the saved folder keeps later tests from running inside this test's temporary
    // root.
    void TearDown() override { fs::current_path(old_cwd_); }

    // The temporary root that SetUp makes both home and cwd inside.
    TempDir root_dir_{"vesk-folders"};
    // Holds HOME's earlier value, since SetUp and several tests overwrite it.
    SavedEnv saved_home_{"HOME"};
    std::string root_, home_, cwd_;
    fs::path old_cwd_;
};

// The first call yields the base HOME/.veskara. Each subfolder call must both return the path and
// leave a directory there.
TEST_F(UserFolders, SubfoldersLiveUnderHomeAndAreCreated) {
    auto base = user_folder();
    ASSERT_TRUE(base.ok()) << base.error().message;
    EXPECT_EQ(*base, home_ + "/.veskara");

    for (const char* sub : {"firmwares", "bin", "data"}) {
        auto r = user_subfolder(sub);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, home_ + "/.veskara/" + sub);
        EXPECT_TRUE(fs::is_directory(*r));
    }
    // Asking again finds what is there.
    auto again = user_subfolder("data");
    // A second request for a folder that already exists must succeed rather than fail on the
    // existing folder.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, home_ + "/.veskara/data");
}

// With HOME ending in '/', joining must not produce '//' in the result.
TEST_F(UserFolders, HomeEndingInSeparatorGetsNoSecondOne) {
    ASSERT_TRUE(env::set("HOME", home_ + "/"));
    auto r = user_subfolder("bin");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, home_ + "/.veskara/bin");
}

// An empty HOME counts as unset, so home_folder reads the user's password database entry instead.
// That home must differ from the fixture's temporary one.
TEST_F(UserFolders, EmptyHomeFallsBackToThePasswordDatabase) {
    ASSERT_TRUE(env::set("HOME", ""));
    auto home = home_folder();
    // The test user has an entry; its home is what the helpers use.
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
    EXPECT_NE(*home, home_);
}

// A regular file where the subfolder belongs is not an error: the path comes back ok and the file
// is left as it was.
TEST_F(UserFolders, AFileInPlaceOfASubfolderIsReturnedUnchanged) {
    fs::create_directories(home_ + "/.veskara");
    std::ofstream(home_ + "/.veskara/data") << "not a folder";
    auto r = user_subfolder("data");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, home_ + "/.veskara/data");
    EXPECT_TRUE(fs::is_regular_file(*r));
}

TEST_F(UserFolders, FolderThatCannotBeMadeIsAnError) {
    // HOME names a file: nothing can be created below it.
    const std::string file = root_ + "/plain-file";
    std::ofstream(file) << "x";
    ASSERT_TRUE(env::set("HOME", file));
    // All three entry points must fail, and each message must name the HOME path so the user can
    // see where creation went wrong.
    for (auto r : {user_folder(), user_subfolder("data"), user_file_path("fcs", "data", "bin")}) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message.find(file), std::string::npos) << r.error().message;
    }
}

// A 0xFF byte never occurs in valid UTF-8, so HOME cannot be read as text. The call must fail
// before anything is created below it.
TEST_F(UserFolders, HomeThatIsNotTextIsAnError) {
    const std::string bad = root_ + "/h\xff";
    fs::create_directories(bad);
    ASSERT_TRUE(env::set("HOME", bad));
    EXPECT_FALSE(user_folder().ok());
    EXPECT_FALSE(fs::exists(bad + "/.veskara"));
}

// Local time, not UTC: a zone five hours behind UTC shifts the name by five hours.
TEST_F(UserFolders, DatedNameCarriesTheLocalTime) {
    // TZ=EST5 fixes local time at five hours behind UTC with no daylight saving, and tzset makes
    // the C library re-read it. Both are restored and re-read at the end.
    SavedEnv saved_tz{"TZ"};
    ::setenv("TZ", "EST5", 1);
    ::tzset();

    std::string name;
    std::time_t before = 0, after = 0;
    // Retry until the name was made within one second, so the expected text is exact.
    for (int i = 0; i < 10; ++i) {
        before = std::time(nullptr);
        auto r = user_file_path("spectroscopy", "bin", "bin");
        after = std::time(nullptr);
        ASSERT_TRUE(r.ok());
        name = *r;
        // Equal readings before and after the call mean the stamp inside the name came from that
        // same second.
        if (before == after) break;
    }
    ASSERT_EQ(before, after);

    // gmtime on the time shifted back five hours gives the wall clock that EST5 shows. For
    // example, 12:00:00 UTC appears as 07:00:00 in the name.
    std::time_t shifted = before - 5 * 3600;
    std::tm utc{};
    ::gmtime_r(&shifted, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &utc);
    EXPECT_EQ(name, home_ + "/.veskara/bin/spectroscopy_" + stamp + ".bin");

    saved_tz.restore();
    ::tzset();
}

TEST_F(UserFolders, NamesWithinOneSecondAreEqual) {
    for (int i = 0; i < 10; ++i) {
        const std::time_t before = std::time(nullptr);
        const std::string a = timestamped_file_name("fcs", "txt");
        const std::string b = timestamped_file_name("fcs", "txt");
        // If the clock ticked between the two calls, the names may rightly differ, so this attempt
        // is dropped.
        if (std::time(nullptr) != before) continue;
        EXPECT_EQ(a, b);
        // Only the length is compared, since every stamp in this shape makes a name of the same
        // size.
        EXPECT_EQ(a.size(), std::string("fcs_2024-05-01_13-45-10.txt").size());
        return;
    }
    FAIL() << "clock never stayed within one second";
}

TEST_F(UserFolders, DatedFilesNeverReuseAnExistingName) {
    // Names made within one second (the stamp is read once per call; retry
    // when the clock ticks between calls) keep prefix and extension and count up.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::time_t before = std::time(nullptr);
        std::vector<std::string> paths;
        for (int i = 0; i < 3; ++i) {
            auto p = create_user_file("intensity-tracing", "data", "bin");
            ASSERT_TRUE(p.ok()) << p.error().message;
            paths.push_back(*p);
            // Writing into the first file shows that the later calls pick new names instead of
            // reusing or truncating it.
            if (i == 0) std::ofstream(*p) << "first run";
        }
        // Files from an attempt that crossed a second are removed, so the next attempt starts with
        // no clashing names.
        if (std::time(nullptr) != before) {
            for (const auto& p : paths) fs::remove(p);
            continue;
        }
        // Drops the 4-character ".bin" so the counted names can be built from the same stem.
        const std::string stem = paths[0].substr(0, paths[0].size() - 4);
        // The first name has no counter. The second and third add _2 and _3 before the extension.
        EXPECT_EQ(paths[0], home_ + "/.veskara/data/" + timestamped_file_name("intensity-tracing", "bin"));
        EXPECT_EQ(paths[1], stem + "_2.bin");
        EXPECT_EQ(paths[2], stem + "_3.bin");
        std::ifstream first(paths[0]);
        std::string content((std::istreambuf_iterator<char>(first)), {});
        EXPECT_EQ(content, "first run");  // untouched by the later names
        for (const auto& p : paths) EXPECT_TRUE(fs::is_regular_file(p));
        return;
    }
    FAIL() << "clock never stayed within one second";
}

TEST_F(UserFolders, DatedFileInAFolderThatCannotHoldItIsAnError) {
    // The target folder is never made, so creation fails. The message must carry the attempted
    // path up to the prefix and its underscore.
    auto r = create_dated_file(root_ + "/missing", "fcs", "txt");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(root_ + "/missing/fcs_"), std::string::npos) << r.error().message;
}

TEST_F(UserFolders, CreateFoldersWalksFromThePathsBeginning) {
    struct Case {
        const char* what;
        std::vector<std::string> existing;  // folders made first, relative to root_
        std::string path;                   // absolute when starting with "/", else relative to cwd
        std::string made;                   // the deepest folder expected afterwards
    };
    // All cases share one root and cwd, so each uses its own folder names; otherwise an earlier
    // case could already satisfy a later one.
    const std::vector<Case> cases = {
        {"absolute, first exists", {"a"}, root_ + "/a/b/c", root_ + "/a/b/c"},
        {"relative, none exists", {}, "r1/r2", cwd_ + "/r1/r2"},
        {"everything exists", {"e/f"}, root_ + "/e/f", root_ + "/e/f"},
        {"trailing separator and dot parts", {}, "./d1/./d2/", cwd_ + "/d1/d2"},
        {"doubled separators", {}, root_ + "//s1//s2", root_ + "/s1/s2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Existing folders are made first, so the walk must pass over them rather than fail.
        for (const auto& e : c.existing) fs::create_directories(root_ + "/" + e);
        auto r = create_folders(c.path);
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(fs::is_directory(c.made));
    }
    // The relative path was made below the current folder only.
    EXPECT_FALSE(fs::exists("/r1"));
}

TEST_F(UserFolders, CreateFoldersStopsBelowAFile) {
    fs::create_directories(root_ + "/keep");
    std::ofstream(root_ + "/keep/file") << "x";
    // The walk reaches keep/file, a regular file, and cannot create anything below it. The result
    // is ErrorCreatingFolder and the file survives.
    auto r = create_folders(root_ + "/keep/file/below/deeper");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FirmwareError::ErrorCreatingFolder);
    EXPECT_TRUE(fs::is_regular_file(root_ + "/keep/file"));

    // Folders made before the failing step stay.
    auto r2 = create_folders(root_ + "/fresh/../keep/file/x");
    // fresh is made before '..' leads back to keep/file, so the failure comes after fresh exists
    // and nothing removes it.
    EXPECT_FALSE(r2.ok());
    EXPECT_TRUE(fs::is_directory(root_ + "/fresh"));
}

TEST_F(UserFolders, ConcurrentCreatorsAllSucceed) {
    constexpr int N = 8;
    std::vector<std::thread> threads;
    // These are int rather than bool because vector<bool> packs elements into shared bits, so
    // threads each writing their own element would race. Ints are separate objects.
    std::vector<int> ok(N, 0);
    for (int i = 0; i < N; ++i) {
        // Every thread asks for the same folders at once. A creator that treated "already made by
        // another thread" as failure would leave a false entry here.
        threads.emplace_back([&, i] {
            auto a = user_subfolder("data");
            auto b = create_folders(root_ + "/race/x/y/z");
            ok[i] = a.ok() && b.ok();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < N; ++i) EXPECT_TRUE(ok[i]) << i;
    EXPECT_TRUE(fs::is_directory(home_ + "/.veskara/data"));
    EXPECT_TRUE(fs::is_directory(root_ + "/race/x/y/z"));
}

}  // namespace
}  // namespace vesk
