#pragma once
// The locked part of a start function, and the rules every start follows.
//
// A start function has three steps (start_functions.cpp):
//   1. convert and parse every argument into a plain request (this may run
//      Python code: conversions, dict items, the cyclic collector);
//   2. run the start on that request with run_start: the process lock is
//      held, and nothing runs Python code or makes a Python object;
//   3. after the lock is released, raise the failure or build the result.
//
// Step 2 stays free of Python because a Python call under the process lock
// can run a finalizer or hand the interpreter to another thread, and either
// may call the module (request_stop, pull_from_queue) and wait for ever for
// the lock this start holds. This header and start_runs.hpp include nothing
// of Python (a test checks it).
//
// Inside step 2, in this order:
//   session.begin()     refuses a poisoned lock, then a run already going
//                       (ProcessAlreadyRunning), before any file is named;
//   session.reserve()   each output file: new, empty, uniquely named;
//   build the experiment, resolve the firmware, start the CardProcess;
//   session.hand_over() each reserved file once the run has it;
//   session.started() once the run is going.
// A failure is returned as a value made by session.fail_step() (which prints
// the step's line) or session.failure(). When the session ends, reserved
// files not handed over are removed again while still empty; after a failed
// start one line names them ("Empty files of the failed start removed: ...").
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/process_state.hpp"
#include "util/result.hpp"

namespace vesk::py {

// Why a start failed; raised once the process lock is free.
struct StartFailure {
    enum class Kind : std::uint8_t { Runtime, NoMemory, Value };
    Kind kind = Kind::Runtime;
    std::string text;  // the RuntimeError's (or ValueError's) text
};

template <class T>
using StartOutcome = Result<T, StartFailure>;

class StartSession {
public:
    // Takes the process lock (waits without a time limit).
    StartSession() = default;
    ~StartSession();
    StartSession(const StartSession&) = delete;
    StartSession& operator=(const StartSession&) = delete;

    // The poisoned lock ("Error locking process: ...") and a run already
    // going ("Error starting experiment: ProcessAlreadyRunning") are refused
    // here, before anything is named or created.
    Status<StartFailure> begin();

    // A new, empty file "{prefix}_{local time}[_N].{extension}" in the per-user
    // sub-folder `sub`. A folder or file that cannot be made fails with its
    // path and reason.
    Result<std::string, StartFailure> reserve(std::string_view prefix, std::string_view sub,
                                              std::string_view extension);
    // The file is the run's from now on: it stays whatever happens next.
    void hand_over(const std::optional<std::string>& path);
    // The run is going: files not handed over are unused names, removed silently.
    void started() noexcept { started_ = true; }

    // Prints "{step}: {text}" and returns the failure carrying `text`.
    static StartFailure fail_step(std::string_view step, std::string text);

    CardProcess& process() noexcept { return lock_.process(); }

private:
    ProcessLock lock_;
    std::vector<std::string> reserved_;
    bool started_ = false;
};

// Runs `locked` (StartSession& -> StartOutcome<T>) under the process lock.
// Memory that cannot be had inside it is a NoMemory failure and leaves the
// lock whole; any other exception poisons the lock as an internal failure.
template <class Locked>
auto run_start(Locked&& locked) -> decltype(locked(std::declval<StartSession&>())) {
    StartSession session;
    try {
        return locked(session);
    } catch (const std::bad_alloc&) {
        return Err(StartFailure{StartFailure::Kind::NoMemory, "out of memory"});
    }
}

}  // namespace vesk::py
