// An FCS trace is never lost, half-copied or taken twice: its moves between
// the data folder and "fcs-intensity" on two file systems (tmpfs mounts, one
// of them filling up), a second process that runs or averages meanwhile (this
// program run again), a fork while another thread reads, and a run whose
// trace cannot get its header on a full disk. The known answer throughout:
// the trace's bytes, unchanged, under exactly one name.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/message_queue.hpp"
#include "experiments/data_file.hpp"
#include "experiments/fcs/background_jobs.hpp"
#include "experiments/fcs/fcs_stop.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "platform/env.hpp"
#include "platform/locked_file.hpp"
#include "support/fcs_data_folder.hpp"
#include "support/file_size_limit.hpp"
#include "support/output_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"

namespace vesk::fcs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TmpfsMount;
using testing::write_file;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// An "IT02" trace of channel 0 in bins of 10 us, one record of 13 bytes per
// bin, counting 1 to 7 over and over.
std::string trace_of(std::size_t bins) {
    std::string bytes = encode_frame(magic::intensity_tracing, R"({"channels":[0],"bin_width_micros":10})");
    bytes.reserve(bytes.size() + 13 * bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const double t = (static_cast<double>(k) + 0.5) * 10'000.0;
        const auto count = static_cast<std::uint32_t>(k % 7 + 1);
        bytes.append(reinterpret_cast<const char*>(&t), 8);
        bytes.push_back(1);
        bytes.append(reinterpret_cast<const char*>(&count), 4);
    }
    return bytes;
}

std::vector<std::string> hidden_in(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    }
    return out;
}

bool held_by_someone(const fs::path& path) {
    auto other = files::LockedFile::try_lock(path.string());
    return !other && other.error() == EWOULDBLOCK;
}

// Waits for `pid`, at most `limit` (then kills it): its exit status, or -1.
int wait_for(pid_t pid, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The data folder and "fcs-intensity", each on a tmpfs of its own when asked.
class TraceKeeping : public testing::DataFolder {
protected:
    // False (with the reason in `why_not_`) when a tmpfs cannot be mounted.
    bool mount(std::optional<std::uint64_t> data_bytes, std::optional<std::uint64_t> processed_bytes) {
        if (data_bytes) {
            data_mount_.emplace(data(), *data_bytes);
            if (!data_mount_->mounted()) return why_not_ = data_mount_->why_not(), false;
        }
        if (processed_bytes) {
            fs::create_directories(processed());
            processed_mount_.emplace(processed(), *processed_bytes);
            if (!processed_mount_->mounted()) return why_not_ = processed_mount_->why_not(), false;
        }
        return true;
    }

    // This program run again for TraceKeepingChild.Acts, with this test's
    // home folder, doing `what`.
    pid_t start_child(const std::string& what, const std::string& extra = "") const {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=TraceKeepingChild.Acts";
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        std::vector<std::string> added = {"VESK_TEST_CHILD_HOME=" + home_.string(), "VESK_TEST_CHILD_DOES=" + what,
                                          "VESK_TEST_CHILD_EXTRA=" + extra};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (std::string& a : added) envp.push_back(a.data());
        envp.push_back(nullptr);
        // Its report goes to the outcome file and its failures to standard error.
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        EXPECT_EQ(::posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, envp.data()), 0);
        ::posix_spawn_file_actions_destroy(&quiet);
        return child;
    }
    // What the child wrote down ("outcome" in the home folder).
    std::string outcome() const { return read_file(home_.path() / "outcome"); }

    std::string why_not_;
    std::optional<TmpfsMount> data_mount_;       // unmounted after the one inside it
    std::optional<TmpfsMount> processed_mount_;
};

// The second process: with the parent's home folder, averages, or runs the
// reading until it has taken a trace, and writes down what it found.
TEST(TraceKeepingChild, Acts) {
    const auto home = env::get("VESK_TEST_CHILD_HOME");
    if (!home) GTEST_SKIP() << "run by the TraceKeeping tests";
    ASSERT_TRUE(env::set("HOME", home->c_str()));
    const std::string does = env::get("VESK_TEST_CHILD_DOES").value_or("");
    std::ofstream outcome(fs::path(*home) / "outcome");
    if (does == "average") {
        auto removed = remove_fcs_intensity_folder();
        outcome << (removed ? "removed" : removed.error().text);
        return;
    }
    if (does == "take once") {
        auto r = retrieve_intensities(10, 1);
        outcome << (!r ? r.error().text : r->file);
        return;
    }
    ASSERT_EQ(does, "take when there");
    // Says it is ready, then takes the trace as soon as a run can: it must
    // be whole, every bin of it.
    write_file(fs::path(*home) / "ready", "");
    const std::size_t bins = std::stoull(env::get("VESK_TEST_CHILD_EXTRA").value_or("0"));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = retrieve_intensities(10, 1);
        if (!r) {
            outcome << r.error().text;
            return;
        }
        if (r->file.empty()) continue;
        const auto& series = r->intensities.at(0).at(0);
        outcome << fmt::format("{} bins, {}", series.size(), r->trace ? "moved" : "not moved");
        EXPECT_EQ(series.size(), bins);
        return;
    }
    outcome << "nothing taken";
}

// A trace put back across file systems is whole under its name or not there
// at all: room enough, the data folder full, a write cut short by a file-size
// limit (where a copy could once report success after a short copy).
TEST_F(TraceKeeping, APutBackAcrossFileSystemsIsWholeOrNotMadeAtAll) {
    const std::string bytes = trace_of(270'000);  // 3.4 MiB: several pieces of a copy
    struct Case {
        const char* name;
        std::uint64_t data_room;
        std::uint64_t filler;
        rlim_t file_size_limit;
        const char* failure;  // empty: put back
    };
    const Case cases[] = {
        {"room enough", 64 * MiB, 0, RLIM_INFINITY, ""},
        {"data folder full", 8 * MiB, 7 * MiB, RLIM_INFINITY, "No space left on device"},
        {"write cut short", 64 * MiB, 0, 2 * MiB + 1234, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        processed_mount_.reset();
        data_mount_.reset();
        if (!mount(c.data_room, 64 * MiB)) GTEST_SKIP() << why_not_;
        const fs::path trace = put("intensity-tracing_a.bin", bytes);
        const fs::path moved = processed() / "intensity-tracing_a.bin";
        auto in = retrieve_intensities(10, 1);
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(in->trace);
        EXPECT_EQ(read_file(moved), bytes);
        EXPECT_FALSE(fs::exists(trace));
        EXPECT_TRUE(held_by_someone(moved));
        if (c.filler > 0) write_file(data() / "filler", std::string(c.filler, 'f'));

        std::string line;
        {
            testing::FileSizeLimit limit(c.file_size_limit);
            line = in->trace->put_back();
        }
        if (*c.failure == '\0') {
            EXPECT_EQ(line, "Intensity-tracing file put back for a later run: " + trace.string());
            EXPECT_EQ(read_file(trace), bytes);
            EXPECT_FALSE(fs::exists(moved));
            EXPECT_FALSE(held_by_someone(trace));  // free for the next run
        } else {
            EXPECT_EQ(line, fmt::format("Intensity-tracing file kept in {}: it cannot be put back as {}: {}",
                                        moved.string(), trace.string(), c.failure));
            EXPECT_EQ(read_file(moved), bytes);
            EXPECT_FALSE(fs::exists(trace));
            // Kept for good: held against averagings of any process.
            EXPECT_TRUE(held_by_someone(moved));
            EXPECT_TRUE(remove_fcs_intensity_folder().ok());
            EXPECT_EQ(read_file(moved), bytes);
        }
        EXPECT_EQ(hidden_in(data()), std::vector<std::string>{});
        EXPECT_EQ(hidden_in(processed()), std::vector<std::string>{});
        in->trace.reset();
        fs::remove(trace);
        fs::remove(data() / "filler");
    }
}

// A move into a full "fcs-intensity" on another file system fails whole: the
// trace stays where it was, nothing is left there, the reading still counts.
TEST_F(TraceKeeping, AMoveIntoAFullFolderLeavesTheTraceWhereItWas) {
    if (!mount(std::nullopt, 1 * MiB)) GTEST_SKIP() << why_not_;
    const std::string bytes = trace_of(270'000);
    const fs::path trace = put("intensity-tracing_a.bin", bytes);
    testing::OutputCapture capture;
    auto in = retrieve_intensities(10, 1);
    const auto err = capture.err();
    ASSERT_TRUE(in.ok());
    EXPECT_FALSE(in->trace);
    EXPECT_EQ(in->intensities.at(0).at(0).size(), 270'000u);
    EXPECT_EQ(err, std::vector<std::string>{fmt::format(
                       "Error during intensity tracing bin file removal: Cannot move {} into {}: No space left on device",
                       trace.string(), processed().string())});
    EXPECT_EQ(read_file(trace), bytes);
    EXPECT_FALSE(held_by_someone(trace));
    EXPECT_TRUE(fs::is_empty(processed()));
}

// Another process waits for the trace while this one puts it back across file
// systems: it never reads a part of it, takes it once it is whole, and after
// both the trace is whole under exactly one name.
TEST_F(TraceKeeping, ASecondProcessNeverReadsAHalfCopiedTrace) {
    if (!mount(std::nullopt, 256 * MiB)) GTEST_SKIP() << why_not_;
    constexpr std::size_t BINS = 2'000'000;  // 26 MB
    const std::string bytes = trace_of(BINS);
    const fs::path trace = put("intensity-tracing_a.bin", bytes);
    auto in = retrieve_intensities(10, 1);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(in->trace);

    const pid_t child = start_child("take when there", std::to_string(BINS));
    ASSERT_TRUE(wait_until([&] { return fs::exists(home_.path() / "ready"); }));
    EXPECT_EQ(in->trace->put_back(), "Intensity-tracing file put back for a later run: " + trace.string());
    EXPECT_EQ(wait_for(child), 0);
    EXPECT_EQ(outcome(), fmt::format("{} bins, moved", BINS));
    EXPECT_FALSE(fs::exists(trace));
    EXPECT_EQ(read_file(processed() / "intensity-tracing_a.bin"), bytes);
    EXPECT_EQ(hidden_in(data()), std::vector<std::string>{});
    EXPECT_EQ(hidden_in(processed()), std::vector<std::string>{});
}

// What one process holds, another leaves alone: its averaging keeps the
// trace this process's calculation holds (and deletes the rest), and its run
// passes over a trace this process is reading for the next newest.
TEST_F(TraceKeeping, AnotherProcessLeavesHeldTracesAlone) {
    const std::string bytes = trace_of(1000);
    const fs::path newest = put("intensity-tracing_a.bin", bytes, 0);
    const fs::path older = put("intensity-tracing_b.bin", bytes, 10);
    fs::create_directories(processed());
    write_file(processed() / "intensity-tracing_old.bin", "IT02");

    auto in = retrieve_intensities(10, 1);
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(in->file, newest.string());
    EXPECT_EQ(wait_for(start_child("average")), 0);
    EXPECT_EQ(outcome(), "removed");
    EXPECT_EQ(read_file(processed() / "intensity-tracing_a.bin"), bytes);
    EXPECT_FALSE(fs::exists(processed() / "intensity-tracing_old.bin"));

    {
        auto reading = files::LockedFile::try_lock(older.string());  // as a run of this process reads it
        ASSERT_TRUE(reading.ok());
        EXPECT_EQ(wait_for(start_child("take once")), 0);
        EXPECT_EQ(outcome(), "");  // nothing it may take
        EXPECT_EQ(read_file(older), bytes);
    }
    EXPECT_EQ(wait_for(start_child("take once")), 0);
    EXPECT_EQ(outcome(), older.string());

    // Let go (saved), the trace is the averaging's to delete, as is the
    // other process's, whose lock ended with it.
    in->trace->let_go();
    EXPECT_EQ(wait_for(start_child("average")), 0);
    EXPECT_FALSE(fs::exists(processed()));
}

// A fork while another thread reads a large trace (holding the intensity
// files' lock): the child's own reading goes ahead at once, as do its
// background jobs, and the parent's reading is not disturbed.
TEST_F(TraceKeeping, AForkWhileAnotherThreadReadsLeavesTheChildFree) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the reading's TBB work runs on a thread of its own, which a "
                    "child made by fork lacks (and may not start)";
#endif
    renew_fcs_state_in_forked_children();
    const fs::path large = put("intensity-tracing_large.bin",
                               encode_frame(magic::intensity_tracing, R"({"channels":[0],"bin_width_micros":10})"));
    fs::resize_file(large, std::uintmax_t{8} << 30);  // sparse: empty records, seconds to read
    testing::TempDir other("vesk-fcs-child-home");
    fs::create_directories(other.path() / ".veskara" / "data");
    write_file(other.path() / ".veskara" / "data" / "intensity-tracing_small.bin", trace_of(100));

    const auto before = testing::bytes_read_so_far();
    std::atomic<bool> reading_done{false};
    std::thread reader([&] {
        (void)retrieve_intensities(10, 1);
        reading_done.store(true);
    });
    ASSERT_TRUE(wait_until([&] { return reading_done.load() || testing::bytes_read_so_far() - before > 64 * MiB; }));
    ASSERT_FALSE(reading_done.load()) << "read to its end before the fork";

    const pid_t child = ::fork();
    if (child == 0) {
        int failed = env::set("HOME", other.string().c_str()) ? 0 : 1;
        auto r = retrieve_intensities(10, 1);
        if (!r || r->intensities.at(0).at(0).size() != 100) failed |= 2;
        std::atomic<bool> ran{false};
        start_background_job([&] { ran.store(true); }, "job: ");
        if (!wait_for_background_jobs(60s) || !ran.load()) failed |= 4;
        _exit(failed);
    }
    ASSERT_GT(child, 0);
    const int status = wait_for(child);
    fcs_stop_flag().store(true);
    reader.join();
    fcs_stop_flag().store(false);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(large));  // the stopped reading left it where it was
}

// A run whose trace cannot get its header (the disk full) leaves no empty
// file: the newest trace is the last whole one, which the next reading takes.
TEST_F(TraceKeeping, ATraceWithoutItsHeaderIsNotLeftAsTheNewest) {
    if (!mount(256 * 1024, std::nullopt)) GTEST_SKIP() << why_not_;
    const std::string bytes = trace_of(100);
    const fs::path older = put("intensity-tracing_a.bin", bytes, 10);
    {
        std::ofstream filler(data() / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    const fs::path path = data() / "intensity-tracing_b.bin";
    IntensityTracingParameters p;
    p.enabled_channels = {0};
    p.bin_width_micros = 10;
    p.data_file = path.string();
    auto experiment = IntensityTracingExperiment::create(p);
    ASSERT_TRUE(experiment.ok());
    MessageQueue queue;
    testing::OutputCapture capture;
    (*experiment)->init(queue);
    const auto err = capture.err();
    EXPECT_EQ(err, (std::vector<std::string>{
                       fmt::format("Error writing intensity tracing file {}: No space left on device", path.string()),
                       fmt::format("Removed the empty intensity tracing file {}: its header could not be written",
                                   path.string())}));
    EXPECT_FALSE(fs::exists(path));
    const std::uint32_t word = 0;
    EXPECT_TRUE((*experiment)->process({&word, 1}, queue));  // the run ends

    fs::remove(data() / "filler");
    auto in = retrieve_intensities(10, 1);
    ASSERT_TRUE(in.ok()) << in.error().text;
    EXPECT_EQ(in->file, older.string());
    EXPECT_EQ(read_file(processed() / "intensity-tracing_a.bin"), bytes);
}

}  // namespace
}  // namespace vesk::fcs
