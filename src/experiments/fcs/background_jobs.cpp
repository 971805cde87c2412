#include "experiments/fcs/background_jobs.hpp"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include <tbb/task_arena.h>

#include "platform/console.hpp"
#include "platform/env.hpp"

namespace vesk::fcs {

namespace {

// How long the exit of the process waits for jobs still running.
constexpr std::chrono::seconds EXIT_WAIT{60};

struct Jobs {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    tbb::task_arena arena;
};

// Lives until the process ends: jobs may still run while statics are destroyed.
Jobs& jobs() {
    static Jobs* const instance = [] {
        auto* j = new Jobs;
        std::atexit([] { wait_for_background_jobs(EXIT_WAIT); });
        return j;
    }();
    return *instance;
}

void finished() noexcept {
    Jobs& j = jobs();
    std::lock_guard lock(j.mutex);
    if (--j.running == 0) j.idle.notify_all();
}

void report(const std::string& line, const char* what) noexcept {
    try {
        console::out_line(line + what);
    } catch (...) {
        // Not even the line could be made (no memory): nothing more to do.
    }
}

}  // namespace

void start_background_job(std::function<void()> job, std::string failure_line) {
    Jobs& j = jobs();
    {
        std::lock_guard lock(j.mutex);
        ++j.running;
    }
    // The environment may change under a thread that does not hold the
    // interpreter lock: the job reads the values this thread reads now.
    env::Values environment = env::capture({"HOME"});
    j.arena.enqueue([job = std::move(job), failure_line = std::move(failure_line),
                     environment = std::move(environment)]() noexcept {
        try {
            env::ScopedSnapshot snapshot(environment);
            job();
        } catch (const std::exception& e) {
            report(failure_line, e.what());
        } catch (...) {
            report(failure_line, "unknown failure");
        }
        finished();
    });
}

bool wait_for_background_jobs(std::chrono::milliseconds limit) {
    Jobs& j = jobs();
    std::unique_lock lock(j.mutex);
    return j.idle.wait_for(lock, limit, [&] { return j.running == 0; });
}

}  // namespace vesk::fcs
