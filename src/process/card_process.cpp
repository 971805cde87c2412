/*
 * Starts and ends acquisition runs: a start either replays a fake capture on one thread, or opens
 * and configures the card and spawns a card reader thread that fills pool buffers plus a
 * processing thread that walks them into the experiment. The stop and active flags, the message
 * queue and the buffer pool are handed to the threads as shared pointers, so every thread holds
 * its own share. Each new start first joins the threads of the previous run, and stop and
 * end_at_exit set the stop flag before joining. Card start failures after the experiment's init go
 * through fail_card_start, which clears active, ends a started reader and closes the card.
 */
#include "process/card_process.hpp"

#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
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
// How often the end at exit looks whether the run has left its reading.
constexpr auto EXIT_POLL_INTERVAL = std::chrono::milliseconds(5);

// buffer_len under the experiment's lock.
Result<std::size_t, ProcessError> experiment_buffer_len(GuardedExperiment& experiment) {
    // Exceptions from locking or from buffer_len are caught here and logged; both catch paths fall
    // through to the error return at the end.
    try {
        PoisonGuard guard(experiment.lock);
        if (guard.poisoned()) {
            log::error(LOG_TARGET, fmt::format("Error locking experiment: {}", broken_lock_text));
            return Err(ProcessError(ProcessErrorKind::InternalError));
        }
        const std::size_t n = experiment.experiment->buffer_len();
        // A buffer of no words would have the card reader spin without end.
        if (n == 0) {
            log::error(LOG_TARGET, "Error in experiment buffer_len: 0 words");
            return Err(ProcessError(ProcessErrorKind::InternalError));
        }
        return n;
    } catch (const std::exception& e) {
        log::error(LOG_TARGET, fmt::format("Error in experiment buffer_len: {}", e.what()));
    } catch (...) {
        log::error(LOG_TARGET, "Error in experiment buffer_len: unknown exception");
    }
    // Reached only after an exception was caught and logged.
    return Err(ProcessError(ProcessErrorKind::InternalError));
}

void join_and_report(RunThread& t) {
    if (auto failure = t.join()) log::error(LOG_TARGET, fmt::format("Error joining writer thread: {}", *failure));
    // Puts an empty RunThread in place of the joined one, so a later join finds nothing left of
    // this run.
    t = RunThread{};
}

}  // namespace

// Allocated once per CardProcess and reused by every run.
CardProcess::CardProcess()
    : stop_requested_(std::make_shared<std::atomic<bool>>(false)),
      active_(std::make_shared<std::atomic<bool>>(false)),
      queue_(std::make_shared<MessageQueue>()),
      pool_(std::make_shared<BufferPool>()) {}

// The status is ignored because stop always returns success.
CardProcess::~CardProcess() { (void)stop(); }

std::optional<std::string> CardProcess::fake_config() {
    auto fake = env::get("VESK_FAKE");
    // A value that is not valid UTF-8 counts as unset, and the card is used.
    if (fake && is_valid_utf8(*fake)) return fake;
    return std::nullopt;
}

Status<ProcessError> CardProcess::start(const std::string& firmware_path, SharedExperiment experiment,
                                        std::optional<std::string> raw_capture_path) {
    // The variable is read again at every start, so the mode can change between runs.
    if (auto fake = fake_config()) return start_fake(*fake, std::move(experiment));
    return start_card(firmware_path, std::move(experiment), std::move(raw_capture_path));
}

Status<ProcessError> CardProcess::start_fake(const std::string& config_path, SharedExperiment experiment) {
    console::out_line("[FAKE] Starting fake process");
    // The file is read and printed before the active check, so a bad file is reported even while a
    // run is going.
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
    // Joined before the flags are reset: the old threads share these same flags and must be gone
    // before a new run sets them.
    join_ended_run();

    stop_requested_->store(false);
    active_->store(true);
    if (auto st = init_experiment(experiment.get()); !st.ok()) {
        // A failed init leaves no run marked active.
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
    if (is_active()) return Err(ProcessError(ProcessErrorKind::ProcessAlreadyRunning));
    if (!experiment || !experiment->experiment) return Err(ProcessError(ProcessErrorKind::InternalError));
    // The card of the previous run is closed by its processing thread: wait for
    // that before opening the card again.
    join_ended_run();

    auto opened = Card::open();
    if (!opened.ok()) return Err(ProcessError::zest(opened.error()));
    // The same Card value goes to both threads and to fail_card_start.
    const Card card = opened.value();
    if (auto st = card.configure(firmware_path, CARD_TIMEOUT_MS); !st.ok()) return Err(ProcessError::zest(st.error()));

    log::info(LOG_TARGET, "Locking experiment");
    // Read before active is set: on failure no thread or run state exists yet, so only the card is
    // closed.
    auto buffer_len = experiment_buffer_len(*experiment);
    if (!buffer_len.ok()) {
        (void)card.close();
        return Err(std::move(buffer_len).error());
    }

    stop_requested_->store(false);
    active_->store(true);
    if (auto st = init_experiment(experiment.get()); !st.ok()) {
        (void)fail_card_start(card, nullptr);
        return st;
    }
    // Drops buffers an earlier run left in the slots, which take would otherwise hand the new
    // processing thread first, and the spare.
    pool_->empty_all();

    // Pauses THREAD_START_PAUSE_MS (10 ms) before the reader starts and again before the
    // processing thread starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(THREAD_START_PAUSE_MS));
    std::shared_ptr<ReaderExit> reader_exit;
    try {
        // Made inside the try, so an allocation failure is handled like a failed spawn.
        reader_exit = std::make_shared<ReaderExit>();
        card_reader_thread_ = RunThread::spawn(
            [in = CardReaderInputs{active_, buffer_len.value(), card, pool_, reader_exit}]() mutable {
                run_card_reader(std::move(in));
            });
    } catch (const std::exception& e) {
        log::error(LOG_TARGET, fmt::format("Error starting card reader thread: {}", e.what()));
        // Null because no reader runs yet, so fail_card_start neither ends nor joins one.
        return fail_card_start(card, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(THREAD_START_PAUSE_MS));

    try {
        // The capture file is opened only after the reader runs, so its failure must end the
        // reader through reader_exit.
        std::optional<RawCapture> raw_capture;
        if (raw_capture_path) {
            auto created = RawCapture::create(*raw_capture_path);
            if (!created.ok()) {
                log::error(LOG_TARGET,
                           fmt::format("Error creating raw capture file {}: {}", *raw_capture_path, created.error()));
                return fail_card_start(card, reader_exit);
            }
            raw_capture.emplace(std::move(created).value());
        }
        processing_thread_ = RunThread::spawn(
            [in = ProcessingInputs{std::move(raw_capture), std::move(experiment), queue_, stop_requested_, active_,
                                   card, pool_, reader_exit, timings_}]() mutable {
                run_processing_thread(std::move(in));
            });
    } catch (const std::exception& e) {
        log::error(LOG_TARGET, fmt::format("Error starting processing thread: {}", e.what()));
        return fail_card_start(card, reader_exit);
    }
    return ok_unit;
}

Status<ProcessError> CardProcess::fail_card_start(const Card& card, const std::shared_ptr<ReaderExit>& reader_exit) {
    // Order: active cleared, the reader ended and joined, then the pool emptied so nothing the
    // reader put stays, and the card closed last, once no thread uses it.
    active_->store(false);
    if (reader_exit) {
        end_card_reader(card, *reader_exit);
        join_and_report(card_reader_thread_);
    }
    pool_->empty_all();
    (void)card.close();
    return Err(ProcessError(ProcessErrorKind::InternalError));
}

Status<ProcessError> CardProcess::init_experiment(GuardedExperiment* experiment) {
    if (experiment == nullptr || !experiment->experiment) return Err(ProcessError(ProcessErrorKind::InternalError));
    try {
        PoisonGuard guard(experiment->lock);
        if (guard.poisoned()) {
            log::error(LOG_TARGET, fmt::format("Error locking experiment: {}", broken_lock_text));
            return Err(ProcessError(ProcessErrorKind::InternalError));
        }
        // The experiment gets the queue its messages go to.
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
    // Reader first, then the processing thread.
    join_and_report(card_reader_thread_);
    join_and_report(processing_thread_);
}

CardProcess::EndAtExit CardProcess::end_at_exit(std::chrono::nanoseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    EndAtExit outcome;
    // Read before the stop flag is set, so it tells whether this call ended a run.
    outcome.was_going = is_active();
    stop_requested_->store(true);
    // Each run thread clears `active` once it has left its reading; what
    // follows (the last words processed, the card closed, the files
    // completed) is the run's own work and is waited for whole.
    while (is_active()) {
        // With a bound of 1 s, about 200 polls of 5 ms are made; past the deadline the threads are
        // neither joined nor reset.
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.ended = false;
            return outcome;
        }
        std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
    }
    join_ended_run();
    return outcome;
}

Status<ProcessError> CardProcess::stop() {
    // No wait on active here: each join blocks until its thread has finished.
    stop_requested_->store(true);
    join_and_report(card_reader_thread_);
    join_and_report(processing_thread_);
    return ok_unit;
}

}  // namespace vesk
