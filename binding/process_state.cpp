#include "binding/process_state.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "binding/py.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "platform/console.hpp"

namespace vesk::py {

namespace {

struct ProcessState {
    PoisonMutex lock;
    CardProcess process;
};

std::atomic<ProcessState*> current_state{nullptr};

ProcessState& process_state() {
    // Never destroyed: run threads may outlive the interpreter's shutdown.
    static const bool made = [] {
        current_state.store(new ProcessState(), std::memory_order_release);
        return true;
    }();
    (void)made;
    return *current_state.load(std::memory_order_acquire);
}

// In the child of a fork only the forking thread exists: the parent's run
// threads are not there to be joined, and a lock held by another thread at
// the fork stays held for ever. The child gets a state of its own; the copy
// of the parent's is left alone (destroying it would join threads that do
// not exist). The parent's run is not touched.
void renew_in_child() {
    if (current_state.load(std::memory_order_relaxed) != nullptr) {
        current_state.store(new ProcessState(), std::memory_order_release);
    }
}

}  // namespace

void reset_process_state_in_forked_children() {
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, &renew_in_child) == 0; }();
    (void)registered;
    // The FCS reading's lock and background jobs likewise.
    fcs::renew_fcs_state_in_forked_children();
}

ProcessLock::ProcessLock() : process_(&process_state().process), guard_(process_state().lock) {}

std::optional<std::string> ProcessLock::refuse_if_poisoned() {
    if (!poisoned()) return std::nullopt;
    console::out_line(fmt::format("Error locking process: {}", broken_lock_text));
    unlock();
    return std::string(broken_lock_text);
}

void ProcessLock::fail_if_poisoned() {
    if (poisoned()) throw InternalFailure(broken_lock_text);
}

void end_run_at_exit(std::chrono::nanoseconds bound) {
    using Clock = std::chrono::steady_clock;
    ProcessState* state = current_state.load(std::memory_order_acquire);
    if (state == nullptr) return;  // no function ever took the lock: no run
    const auto deadline = Clock::now() + bound;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    // Another thread may hold the lock for up to a minute (a detection).
    while (!state->lock.try_lock()) {
        if (Clock::now() >= deadline) {
            console::err_line(fmt::format("At the interpreter's exit another call held the module for {} s: a run "
                                          "going was not ended",
                                          seconds));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard guard(state->lock, std::adopt_lock);
    // A start or stop that failed midway left the run's state unknown.
    if (state->lock.poisoned()) return;
    CardProcess& process = state->process;
    if (process.is_active()) {
        console::err_line("Run ended by the interpreter's exit: what it received is processed and its files are "
                          "completed");
    }
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    if (!process.end_at_exit(left).ended) {
        console::err_line(fmt::format("The run did not end within {} s of the interpreter's exit (its card sends "
                                      "nothing): its last records may be missing from its files",
                                      seconds));
    }
}

SharedQueue take_queue() {
    ProcessLock lock;
    lock.fail_if_poisoned();
    return lock.process().queue();
}

}  // namespace vesk::py
