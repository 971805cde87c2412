#include "process/card_process.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "process/fake_replay.hpp"
#include "util/log.hpp"
#include "util/poison_mutex.hpp"
#include "util/utf8.hpp"

namespace vesk {

namespace {

constexpr std::string_view LOG_TARGET = "vesk_lib::process::card_process";

// Opens the first card. No card driver is built in yet, so this answers as a
// machine without a card does.
Status<CardError> open_card() { return Err(CardError{CardNotFound{}}); }

void join_and_report(RunThread& t) {
    if (auto failure = t.join()) log::error(LOG_TARGET, fmt::format("Error joining writer thread: {}", *failure));
    t = RunThread{};
}

}  // namespace

CardProcess::CardProcess()
    : stop_requested_(std::make_shared<std::atomic<bool>>(false)),
      active_(std::make_shared<std::atomic<bool>>(false)),
      queue_(std::make_shared<MessageQueue>()) {}

CardProcess::~CardProcess() { (void)stop(); }

Status<ProcessError> CardProcess::start(const std::string& firmware_path, SharedExperiment experiment,
                                        std::optional<std::string> raw_capture_path) {
    if (auto fake = env::get("VESK_FAKE"); fake && is_valid_utf8(*fake))
        return start_fake(*fake, std::move(experiment));
    return start_card(firmware_path, std::move(experiment), std::move(raw_capture_path));
}

Status<ProcessError> CardProcess::start_fake(const std::string& config_path, SharedExperiment experiment) {
    console::out_line("[FAKE] Starting fake process");
    auto content = read_fake_config(config_path);
    if (!content.ok()) {
        console::out_line(fmt::format("[FAKE] Error reading fake file: {}", content.error()));
        return Err(ProcessError(ProcessErrorKind::InternalError));
    }
    console::out_line(fmt::format("Fake content: {}", content.value()));
    if (is_active()) {
        console::out_line("[FAKE] Already running");
        return Err(ProcessError(ProcessErrorKind::ProcessAlreadyRunning));
    }
    join_ended_run();

    stop_requested_->store(false);
    active_->store(true);
    if (auto st = init_experiment(experiment.get()); !st.ok()) {
        active_->store(false);
        return st;
    }
    try {
        processing_thread_ = RunThread::spawn(
            [in = FakeReaderInputs{std::move(content).value(), std::move(experiment), queue_, stop_requested_,
                                   active_}]() mutable { run_fake_reader(std::move(in)); });
    } catch (const std::exception& e) {
        log::error(LOG_TARGET, fmt::format("Error starting reader thread: {}", e.what()));
        active_->store(false);
        return Err(ProcessError(ProcessErrorKind::InternalError));
    }
    console::out_line("[FAKE] Reader thread spawned");
    return ok_unit;
}

Status<ProcessError> CardProcess::start_card(const std::string& firmware_path, SharedExperiment experiment,
                                             std::optional<std::string> raw_capture_path) {
    (void)firmware_path;
    (void)experiment;
    (void)raw_capture_path;
    if (is_active()) return Err(ProcessError(ProcessErrorKind::ProcessAlreadyRunning));
    // The card of the previous run is closed by its processing thread: wait for
    // that before opening the card again.
    join_ended_run();

    if (auto card = open_card(); !card.ok()) return Err(ProcessError::zest(card.error()));

    // Still to come with the card driver, in this order: configure the card
    // with the firmware; buffer_len under the experiment's lock; clear the stop
    // request and mark the run active; init_experiment (clearing `active` again
    // on failure); empty the buffer pool; the card reader; the raw capture
    // file; the processing thread.
    return Err(ProcessError::zest(CardNotFound{}));
}

Status<ProcessError> CardProcess::init_experiment(GuardedExperiment* experiment) {
    if (experiment == nullptr || !experiment->experiment) return Err(ProcessError(ProcessErrorKind::InternalError));
    try {
        PoisonGuard guard(experiment->lock);
        if (guard.poisoned()) {
            log::error(LOG_TARGET, fmt::format("Error locking experiment: {}", broken_lock_text));
            return Err(ProcessError(ProcessErrorKind::InternalError));
        }
        experiment->experiment->init(*queue_);
    } catch (const std::exception& e) {
        log::error(LOG_TARGET, fmt::format("Error in experiment init: {}", e.what()));
        return Err(ProcessError(ProcessErrorKind::InternalError));
    } catch (...) {
        log::error(LOG_TARGET, "Error in experiment init: unknown exception");
        return Err(ProcessError(ProcessErrorKind::InternalError));
    }
    return ok_unit;
}

void CardProcess::join_ended_run() {
    join_and_report(card_reader_thread_);
    join_and_report(processing_thread_);
}

Status<ProcessError> CardProcess::stop() {
    stop_requested_->store(true);
    join_and_report(card_reader_thread_);
    join_and_report(processing_thread_);
    return ok_unit;
}

}  // namespace vesk
