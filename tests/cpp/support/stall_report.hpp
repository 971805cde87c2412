#pragma once
// What a test prints when a wait for a state runs out: every thread's stack in
// this process (gdb, run from a child and attached to it) and the state of
// whatever registered a report (the emulated USB bus), so that one occurrence
// of a rare stall names its cause. Then the caller fails.
//
//   ASSERT_TRUE(wait_for_state([&] { return card->words_sent() == all; }, 20s));
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

// The program's standard error as it was at its start: a test may be
// capturing fd 2 when its wait runs out.
inline const int stall_report_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);

inline std::mutex stall_reporters_mutex;
inline std::vector<std::function<std::string()>> stall_reporters;

// `report` is called on every stall; it must not wait for long (a lock a
// stalled thread may hold is tried, not waited for).
inline void add_stall_reporter(std::function<std::string()> report) {
    std::lock_guard lk(stall_reporters_mutex);
    stall_reporters.push_back(std::move(report));
}

// Every thread's stack of this process on that standard error, from gdb. The
// child gets a plain environment (no preloaded library) and no other work
// between fork and exec; it is waited for two minutes at most.
inline void print_every_stack() {
    const std::string pid = std::to_string(::getpid());
    const char* argv[] = {"gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", "LANG=C", nullptr};
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // where Yama limits ptrace
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(stall_report_fd, 1);
        ::dup2(stall_report_fd, 2);
        ::execve("/usr/bin/gdb", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    if (child < 0) {
        ::dprintf(stall_report_fd, "(no stacks: fork failed)\n");
        return;
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::dprintf(stall_report_fd, "(gdb did not finish within two minutes)\n");
    }
}

// Prints what the stall of the wait at `where` shows: the registered states,
// then every stack.
inline void report_stall(std::source_location where = std::source_location::current()) {
    ::dprintf(stall_report_fd, "\n==== stalled: the wait at %s:%u ====\n", where.file_name(),
              static_cast<unsigned>(where.line()));
    std::vector<std::function<std::string()>> reporters;
    {
        std::lock_guard lk(stall_reporters_mutex);
        reporters = stall_reporters;
    }
    for (const auto& report : reporters) ::dprintf(stall_report_fd, "%s\n", report().c_str());
    ::dprintf(stall_report_fd, "==== every thread's stack ====\n");
    print_every_stack();
    ::dprintf(stall_report_fd, "==== end of the stall report ====\n");
}

// Waits until `pred` holds, looking every millisecond; false after `limit`,
// once the stall is reported.
inline bool wait_for_state(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                           std::source_location where = std::source_location::current()) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            if (pred()) return true;
            report_stall(where);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reports a stall when it is still there after `limit`: held by a test
// fixture, it names a hang that no bounded wait catches (a join, a call that
// never returns) before the test program's own time-out ends it unseen.
class StallWatchdog {
public:
    explicit StallWatchdog(std::chrono::seconds limit, std::source_location where = std::source_location::current())
        : thread_([this, limit, where] {
              std::unique_lock lk(m_);
              if (!cv_.wait_for(lk, limit, [&] { return done_; })) report_stall(where);
          }) {}
    ~StallWatchdog() {
        {
            std::lock_guard lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    StallWatchdog(const StallWatchdog&) = delete;
    StallWatchdog& operator=(const StallWatchdog&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: started once the rest is made
};

}  // namespace vesk::testing
