#pragma once
// The state of the one acquisition, and where a run starts and stops.
// Every call is made with the process lock held.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "process/errors.hpp"
#include "process/experiment.hpp"
#include "process/message_queue.hpp"
#include "util/result.hpp"

namespace vesk {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

class CardProcess {
public:
    static constexpr unsigned CARD_TIMEOUT_MS = 120000;
    static constexpr unsigned THREAD_START_PAUSE_MS = 10;

    CardProcess();
    ~CardProcess();
    CardProcess(const CardProcess&) = delete;
    CardProcess& operator=(const CardProcess&) = delete;

    Status<ProcessError> start(const std::string& firmware_path, SharedExperiment experiment,
                               std::optional<std::string> raw_capture_path);
    Status<ProcessError> stop();

    bool is_active() const { return active_->load(); }
    void set_active(bool v) { active_->store(v); }
    void set_stop_requested(bool v) { stop_requested_->store(v); }

    const SharedQueue& queue() const { return queue_; }

private:
    SharedFlag stop_requested_;
    SharedFlag active_;
    SharedQueue queue_;
    std::optional<std::thread> card_reader_thread_;
    std::optional<std::thread> processing_thread_;
};

}  // namespace vesk
