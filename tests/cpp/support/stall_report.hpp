#pragma once
// What a test prints when a wait for a state runs out: every thread's stack in
// this process (gdb, run from a child and attached to it) and the state of
// whatever registered a report (the emulated USB bus), so that one occurrence
// of a rare stall names its cause. Then the caller fails.
//
//   ASSERT_TRUE(wait_for_state([&] { return card->words_sent() == all; }, 20s));
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

inline std::mutex stall_reporters_mutex;
inline std::vector<std::function<std::string()>> stall_reporters;

// `report` is called on every stall; it must not wait for long (a lock a
// stalled thread may hold is tried, not waited for).
inline void add_stall_reporter(std::function<std::string()> report) {
    std::lock_guard lk(stall_reporters_mutex);
    stall_reporters.push_back(std::move(report));
}

// Every thread's stack of this process on standard error, from gdb. The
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
        ::dup2(2, 1);
        ::execve("/usr/bin/gdb", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    if (child < 0) {
        std::fprintf(stderr, "(no stacks: fork failed)\n");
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
        std::fprintf(stderr, "(gdb did not finish within two minutes)\n");
    }
}

// Prints what the stall of the wait at `where` shows: the registered states,
// then every stack.
inline void report_stall(std::source_location where = std::source_location::current()) {
    std::fprintf(stderr, "\n==== stalled: the wait at %s:%u ====\n", where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::vector<std::function<std::string()>> reporters;
    {
        std::lock_guard lk(stall_reporters_mutex);
        reporters = stall_reporters;
    }
    for (const auto& report : reporters) std::fprintf(stderr, "%s\n", report().c_str());
    std::fprintf(stderr, "==== every thread's stack ====\n");
    print_every_stack();
    std::fprintf(stderr, "==== end of the stall report ====\n");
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

}  // namespace vesk::testing
