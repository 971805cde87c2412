// Background jobs of FCS: they run beside the caller, report what they
// throw as one line, and read the home folder the starting thread saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "experiments/fcs/background_jobs.hpp"
#include "platform/env.hpp"
#include "support/output_capture.hpp"

namespace vesk::fcs {
namespace {

using namespace std::chrono_literals;

TEST(FcsJobs, RunBesideTheCallerAndReportFailures) {
    // Only stdout is captured, so the failure lines the jobs print can be read back one per line.
    testing::OutputCapture capture(testing::OutputCapture::Streams::StdoutOnly);
    std::atomic<int> ran{0};
    for (int k = 0; k < 64; ++k) {
        start_background_job(
            [&ran, k] {
                ran.fetch_add(1);
                // Jobs 0, 16, 32 and 48 throw, four of 64. Each one counts itself before throwing,
                // so ran still reaches 64.
                if (k % 16 == 0) throw std::runtime_error("disk full " + std::to_string(k));
            },
            "Error saving fcs json calculation ");
    }
    // A thrown value that is not a std::exception is reported as the prefix followed by "unknown
    // failure".
    start_background_job([] { throw 42; }, "Error exporting data ");
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_EQ(ran.load(), 64);
    auto lines = capture.out();
    // Jobs finish in any order, so the lines are sorted. "Error exporting" sorts before "Error
    // saving".
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Error exporting data unknown failure", "Error saving fcs json calculation disk full 0",
                         "Error saving fcs json calculation disk full 16", "Error saving fcs json calculation disk full 32",
                         "Error saving fcs json calculation disk full 48"}));
}

TEST(FcsJobs, SeeTheHomeFolderOfTheStartingThread) {
    std::optional<std::string> seen;
    {
        // HOME holds the caller's value only inside this block. The job may run after the block
        // ends, yet must still read that value.
        env::ScopedSnapshot home(env::Values{{"HOME", std::string("/home/of/the/caller")}});
        start_background_job([&seen] { seen = env::get("HOME"); }, "");
    }
    // The wait comes before the read, since seen is written on the job's thread.
    ASSERT_TRUE(wait_for_background_jobs(120s));
    EXPECT_EQ(seen, "/home/of/the/caller");
}

}  // namespace
}  // namespace vesk::fcs
