#pragma once
// The state of the one acquisition, and where a run starts and stops.
// Every call is made with the process lock held.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "process/buffer_pool.hpp"
#include "common/errors.hpp"
#include "common/experiment.hpp"
#include "common/message_queue.hpp"
#include "process/run_thread.hpp"
#include "process/run_threads.hpp"
#include "util/result.hpp"
#include "zest/card.hpp"

namespace vesk {

class CardProcess {
public:
    static constexpr unsigned CARD_TIMEOUT_MS = 120000;
    static constexpr unsigned THREAD_START_PAUSE_MS = 10;

    CardProcess();
    // Stops a run still going and waits for its threads.
    ~CardProcess();
    CardProcess(const CardProcess&) = delete;
    CardProcess& operator=(const CardProcess&) = delete;

    // The fake configuration path when VESK_FAKE holds valid text: a start
    // then replays a capture (the firmware and raw capture paths unused).
    static std::optional<std::string> fake_config();

    // Fake mode when VESK_FAKE holds valid text (the firmware and raw capture
    // paths are then unused), else the card. The raw capture path names a
    // file the caller has made for this run (see RawCapture::create).
    Status<ProcessError> start(const std::string& firmware_path, SharedExperiment experiment,
                               std::optional<std::string> raw_capture_path);
    // Requests the end of the run and waits for its threads. Always succeeds.
    Status<ProcessError> stop();

    // For the end of the process: ends a run still going as stop() does and
    // waits for the threads of the last run, so its words are processed and
    // its files completed. Waits at most `bound` for the run to leave its
    // reading (a card that sends nothing and cannot be stopped): past that
    // its threads are left as they are.
    struct EndAtExit {
        bool was_going = false;  // a run was going: the exit ended it
        bool ended = true;       // false when the bound passed
    };
    EndAtExit end_at_exit(std::chrono::nanoseconds bound);

    bool is_active() const { return active_->load(); }
    void set_active(bool v) { active_->store(v); }
    void set_stop_requested(bool v) { stop_requested_->store(v); }

    const SharedQueue& queue() const { return queue_; }

    // Pauses and the no-data limit of later runs with a card (tests shorten them).
    void set_run_timings(const RunTimings& timings) { timings_ = timings; }

private:
    Status<ProcessError> start_fake(const std::string& config_path, SharedExperiment experiment);
    Status<ProcessError> start_card(const std::string& firmware_path, SharedExperiment experiment,
                                    std::optional<std::string> raw_capture_path);
    // Calls the experiment's init under its lock.
    Status<ProcessError> init_experiment(GuardedExperiment* experiment);
    // Joins the threads of a run that has already ended (active cleared) and
    // may still be finishing its end sequence.
    void join_ended_run();
    // Undoes a card start that failed after the card was opened: no run left
    // marked active, the card reader (if started) ended, the card closed.
    Status<ProcessError> fail_card_start(const Card& card, const std::shared_ptr<ReaderExit>& reader_exit);

    SharedFlag stop_requested_;
    SharedFlag active_;
    SharedQueue queue_;
    RunThread card_reader_thread_;
    RunThread processing_thread_;  // the fake reader in fake mode
    // The one pool of card buffers; the run threads hold shares of it.
    std::shared_ptr<BufferPool> pool_;
    RunTimings timings_;
};

}  // namespace vesk
