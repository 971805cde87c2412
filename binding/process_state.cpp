#include "binding/process_state.hpp"

#include <fmt/format.h>

#include "binding/py.hpp"
#include "platform/console.hpp"

namespace vesk::py {

namespace {

struct ProcessState {
    PoisonMutex lock;
    CardProcess process;
};

ProcessState& process_state() {
    // Never destroyed: run threads may outlive the interpreter's shutdown.
    static ProcessState* const state = new ProcessState();
    return *state;
}

}  // namespace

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
