#pragma once
// Fire-and-forget jobs of FCS (saving a calculation, exporting a result), run
// in order on a worker thread of their own. A job never lets a failure out: what it
// throws is printed as one line on standard output and goes no further.
//
// The jobs still running when the process exits are waited for (a bounded
// time), so a script that ends right after an FCS call keeps its files.
#include <chrono>
#include <functional>
#include <string>

namespace vesk::fcs {

// Starts `job` and returns at once. `failure_line` starts the line printed
// when the job throws (the exception's text follows). The job sees the home
// folder that the calling thread sees now.
void start_background_job(std::function<void()> job, std::string failure_line);

// Waits until no job is running, at most `limit`; true when none is.
bool wait_for_background_jobs(std::chrono::milliseconds limit);

// For the child of a fork, which has only the forking thread: a fresh set of
// jobs (the parent's worker and its jobs are not there; theirs stay the
// parent's). Not for anything but a fork handler.
void renew_background_jobs_in_child() noexcept;

}  // namespace vesk::fcs
