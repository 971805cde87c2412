#include "binding/process_state.hpp"

#include <atomic>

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

SharedQueue take_queue() {
    ProcessLock lock;
    lock.fail_if_poisoned();
    return lock.process().queue();
}

}  // namespace vesk::py
