#include "experiments/fcs/background_jobs.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include <thread>

#include "platform/console.hpp"
#include "platform/env.hpp"

namespace vesk::fcs {

namespace {

// How long the exit of the process waits for jobs still running.
constexpr std::chrono::seconds EXIT_WAIT{60};

struct Job {
    std::function<void()> work;
    std::string failure_line;
    env::Values environment;
};

// One worker thread of its own takes the jobs in order: the jobs are short
// file writes, and a plain thread keeps them out of the correlation pool.
struct Jobs {
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable work;
    std::size_t running = 0;
    std::deque<Job> pending;
    bool worker_started = false;
};

// Lives until the process ends: jobs may still run while statics are destroyed.
// A child made by fork gets a new one (the old one's mutex may be held).
std::atomic<Jobs*> current_jobs{nullptr};

Jobs& jobs() {
    static const bool made = [] {
        current_jobs.store(new Jobs, std::memory_order_release);
        std::atexit([] { wait_for_background_jobs(EXIT_WAIT); });
        return true;
    }();
    (void)made;
    return *current_jobs.load(std::memory_order_acquire);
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

void run_next() noexcept {
    Jobs& j = jobs();
    std::optional<Job> job;
    {
        std::unique_lock lock(j.mutex);
        j.work.wait(lock, [&] { return !j.pending.empty(); });
        job.emplace(std::move(j.pending.front()));
        j.pending.pop_front();
    }
    try {
        env::ScopedSnapshot snapshot(std::move(job->environment));
        job->work();
    } catch (const std::exception& e) {
        report(job->failure_line, e.what());
    } catch (...) {
        report(job->failure_line, "unknown failure");
    }
    job.reset();
    finished();
}

}  // namespace

void start_background_job(std::function<void()> job, std::string failure_line) {
    Jobs& j = jobs();
    // The environment may change under a thread that does not hold the
    // interpreter lock: the job reads the values this thread reads now.
    Job entry{std::move(job), std::move(failure_line), env::capture({"HOME"})};
    std::lock_guard lock(j.mutex);
    if (!j.worker_started) {
        // Never joined: it waits for jobs for the life of the process.
        std::thread([] {
            for (;;) run_next();
        }).detach();
        j.worker_started = true;
    }
    j.pending.push_back(std::move(entry));
    ++j.running;
    j.work.notify_one();
}

bool wait_for_background_jobs(std::chrono::milliseconds limit) {
    Jobs& j = jobs();
    std::unique_lock lock(j.mutex);
    return j.idle.wait_for(lock, limit, [&] { return j.running == 0; });
}

void renew_background_jobs_in_child() noexcept {
    // The parent's jobs are left as they are: destroying them would touch a
    // mutex another thread may have held at the fork.
    if (current_jobs.load(std::memory_order_relaxed) == nullptr) return;
    if (Jobs* fresh = new (std::nothrow) Jobs) current_jobs.store(fresh, std::memory_order_release);
}

}  // namespace vesk::fcs
