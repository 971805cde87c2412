#pragma once
// PROCESS: the one CardProcess of the process, behind the process lock.
//
// Made by the first function that takes the lock (once, even when threads
// race to it), never replaced, never destroyed. The lock is a PoisonMutex: an
// internal failure (InternalFailure or any non-Python exception) unwinding
// while it is held poisons it for the life of the process; raising a Python
// exception (PyErrorSet) does not.
//
// Nothing here touches Python, and the lock is always waited for with the
// interpreter lock released: a detection holds it for up to a minute, and a
// wait that kept the interpreter lock would stop every Python thread. Whoever
// holds it never waits for the interpreter lock, so the two cannot deadlock.
//
//   Starts and detections:             Queue functions and request_stop:
//     ProcessLock lock;                   ProcessLock lock;
//     if (auto text = lock.refuse_if_poisoned())   lock.fail_if_poisoned();
//         ... raise RuntimeError(*text) with the interpreter lock
#include <chrono>
#include <optional>
#include <string>

#include "process/card_process.hpp"
#include "common/message_queue.hpp"
#include "util/poison_mutex.hpp"

namespace vesk::py {

class ProcessLock {
public:
    // Waits for the lock without a time limit.
    ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    bool poisoned() const noexcept { return guard_.poisoned(); }
    CardProcess& process() noexcept { return *process_; }
    void unlock() { guard_.unlock(); }

    // For the starts and detections: when poisoned, prints
    // "Error locking process: {broken-lock text}", releases the lock and
    // returns the broken-lock text for a RuntimeError.
    std::optional<std::string> refuse_if_poisoned();
    // For the queue functions and request_stop: poisoned is an internal failure.
    void fail_if_poisoned();

private:
    CardProcess* process_;
    PoisonGuard guard_;
};

// Registers (once) a fork handler that gives the child of a fork a new,
// idle PROCESS: no run, an empty queue, a free lock.
void reset_process_state_in_forked_children();

// At the interpreter's exit: a run still going is ended as a stop ends it
// (every word received processed, its files completed), with one line on
// standard error saying so, and the threads of a run that ended by itself
// are waited for. Waits at most `bound` for the lock and for the run to leave
// its reading, saying so when it passes. Call it without the interpreter lock.
void end_run_at_exit(std::chrono::nanoseconds bound);

// A shared reference to PROCESS's queue, taken under the lock (poisoned: an
// internal failure), which is released at once. Call it without the
// interpreter lock.
SharedQueue take_queue();

}  // namespace vesk::py
