#pragma once
// The two threads of a run with a card: the card reader fills pool buffers
// from the card; the processing thread hands them chunk by chunk to the
// experiment, copies them into the raw capture file and ends the run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "process/buffer_pool.hpp"
#include "common/experiment.hpp"
#include "common/message_queue.hpp"
#include "process/raw_capture.hpp"
#include "zest/card.hpp"

namespace vesk {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Pauses and limits of the processing thread; tests shorten them.
struct RunTimings {
    std::chrono::nanoseconds poll_interval = std::chrono::microseconds(50);  // POLL_INTERVAL_US
    // The run ends once the time without a new word from the card, in whole
    // units, is more than this many units: with the defaults, once 61 s have
    // passed.
    std::chrono::nanoseconds no_data_unit = std::chrono::seconds(1);
    long long no_data_limit_units = 60;  // NO_DATA_LIMIT_SECS

    bool no_data_expired(std::chrono::nanoseconds elapsed) const noexcept {
        return elapsed / no_data_unit > no_data_limit_units;
    }
};

// Set by the card reader once it has left its last read for good.
class ReaderExit {
public:
    // The buffer the card reader reads, or read last, and the words its read
    // delivered (0 while the read goes on). Every buffer the reader put
    // before it was filled whole.
    struct LastRead {
        const WordBuffer* buffer = nullptr;
        std::size_t delivered = 0;
    };
    void set_last_read(LastRead read);
    LastRead last_read();

    void mark();
    // True once marked; waits at most `d`.
    bool wait_for(std::chrono::nanoseconds d);

    // Set before the mark when the reader ended because a read buffer could
    // not be mapped: no data can come any more, so the run ends at once
    // rather than at the no-data limit.
    void mark_no_buffer() noexcept { no_buffer_.store(true, std::memory_order_release); }
    bool no_buffer() const noexcept { return no_buffer_.load(std::memory_order_acquire); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool left_ = false;
    LastRead last_read_;
    std::atomic<bool> no_buffer_{false};
};

struct CardReaderInputs {
    SharedFlag active;
    std::size_t buffer_len;
    Card card;
    std::shared_ptr<BufferPool> pool;
    std::shared_ptr<ReaderExit> exit;
};

// Body of the card-reader thread. Marks `exit` however it ends.
void run_card_reader(CardReaderInputs in) noexcept;

// Ends the card reader's reads and waits until it has left its last one: a
// read begun just after an abort is aborted again, rather than waited out to
// the card's time-out. Needs `active` already cleared.
void end_card_reader(const Card& card, ReaderExit& exit) noexcept;

struct ProcessingInputs {
    std::optional<RawCapture> raw_capture;
    SharedExperiment experiment;  // the only handle; let go when the run ends
    SharedQueue queue;
    SharedFlag stop_requested;
    SharedFlag active;
    Card card;
    std::shared_ptr<BufferPool> pool;
    std::shared_ptr<ReaderExit> reader_exit;
    RunTimings timings;
};

// Body of the processing thread. The run ends when the experiment says it is
// done, a stop is requested, no word has come for the no-data limit, the
// reader cannot map a buffer, or a raw capture write fails. The end of the run
// (`active` cleared, card reader ended, card closed, the words the card
// delivered after the last complete chunk handed over, pool emptied,
// experiment's stop) runs whatever the experiment throws; the exception is
// rethrown afterwards for the thread's owner to report, and the experiment's
// lock is left broken.
void run_processing_thread(ProcessingInputs in);

}  // namespace vesk
