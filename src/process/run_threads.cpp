#include "process/run_threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/console.hpp"
#include "platform/pause.hpp"
#include "util/log.hpp"
#include "util/poison_mutex.hpp"

namespace vesk {

namespace {

constexpr std::string_view LOG_TARGET = "vesk_lib::process::card_process";
// How long the end of a run waits for the card reader before aborting again.
constexpr auto ABORT_RETRY = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

// What ended the walk over the buffers.
enum class Walk : std::uint8_t { Stopped, NoData, NoBuffer, BufferLost, CaptureFailed };

class Walker {
public:
    Walker(ProcessingInputs& in, Experiment& exp) : in_(in), exp_(exp), t_(Clock::now()) {}

    Walk run() {
        for (;;) {
            if (auto end = wait_for_buffer(); end) return *end;
            if (auto end = walk_buffer(); end) return *end;
            // Every chunk was zeroed after use: the buffer goes back for reuse.
            if (!in_.pool->recycle(buffer_.get())) {
                console::out_line("Error finding buffer in pool");
                return Walk::BufferLost;
            }
            buffer_.reset();
        }
    }

    void let_go() noexcept { buffer_.reset(); }

private:
    bool no_data() const { return in_.timings.no_data_expired(Clock::now() - t_); }

    static void report_no_data() { console::err_line("No data for 60 seconds, breaking.."); }

    // Takes the next buffer into buffer_, or tells why none will come.
    std::optional<Walk> wait_for_buffer() {
        for (;;) {
            if ((buffer_ = in_.pool->take())) return std::nullopt;
            // Buffers put before the reader ended were taken first.
            if (in_.reader_exit->no_buffer()) return Walk::NoBuffer;
            if (no_data()) {
                report_no_data();
                return Walk::NoData;
            }
            platform::pause(in_.timings.poll_interval);
        }
    }

    std::optional<Walk> walk_buffer() {
        const std::size_t len = buffer_->size();
        // A chunk of 0 words would never move on.
        const std::size_t n = std::max<std::size_t>(exp_.chunk_len(), 1);
        std::uint32_t* words = buffer_->data();
        for (std::size_t p = 0; p < len; p += std::min(n, len - p)) {
            const std::size_t end = p + std::min(n, len - p);
            // The card publishes each word with a release store; once the
            // chunk's last word shows, the words before it are there too.
            const std::atomic_ref<std::uint32_t> last(words[end - 1]);
            while (last.load(std::memory_order_acquire) == 0) {
                platform::pause(in_.timings.poll_interval);
                if (no_data()) {
                    report_no_data();
                    return Walk::NoData;
                }
            }
            t_ = Clock::now();
            const std::span<const std::uint32_t> chunk(words + p, end - p);
            // Written before the experiment sees it, so a failed write leaves
            // the file holding exactly the chunks processed.
            if (in_.raw_capture) {
                if (auto st = in_.raw_capture->append(chunk); !st.ok()) {
                    console::err_line(fmt::format("Error writing raw capture file: {}", st.error()));
                    log::error(LOG_TARGET, fmt::format("Error writing raw capture file: {}", st.error()));
                    return Walk::CaptureFailed;
                }
            }
            const bool done = exp_.process(chunk, *in_.queue);
            if (done || in_.stop_requested->load()) {
                log::info(LOG_TARGET, "Stop requested, breaking");
                return Walk::Stopped;
            }
            // Cleared while still in cache, so the buffer can be handed to
            // the card again: a recycled buffer must read as zero where the
            // card has not written yet, or chunks would pass as complete.
            std::memset(words + p, 0, (end - p) * sizeof(std::uint32_t));
        }
        return std::nullopt;
    }

    ProcessingInputs& in_;
    Experiment& exp_;
    Clock::time_point t_;  // the last complete chunk, or the start
    BufferPool::Buffer buffer_;
};

}  // namespace

void ReaderExit::mark() {
    {
        std::lock_guard lk(m_);
        left_ = true;
    }
    cv_.notify_all();
}

bool ReaderExit::wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, d, [&] { return left_; });
}

void run_card_reader(CardReaderInputs in) noexcept {
    struct MarkOnExit {
        ReaderExit& exit;
        ~MarkOnExit() { exit.mark(); }
    } mark{*in.exit};
    try {
        while (in.active->load()) {
            auto put = in.pool->put_new(in.buffer_len);
            if (put.outcome == BufferPool::Put::Outcome::Full) {
                console::out_line("No buffer available, stopping..");
                return;
            }
            // No data can come without a buffer: say so, and let the
            // processing thread end the run once it has used what is there.
            if (put.outcome != BufferPool::Put::Outcome::Done) {
                console::err_line(fmt::format("Cannot map a read buffer of {} words, stopping..", in.buffer_len));
                in.exit->mark_no_buffer();
                return;
            }
            if (!in.card.read_data(put.buffer->data(), put.buffer->size()).ok()) return;
        }
    } catch (...) {
        // Nothing here throws but a console line; the reader just ends.
    }
}

void end_card_reader(const Card& card, ReaderExit& exit) noexcept {
    bool reported = false;
    for (;;) {
        if (auto st = card.abort_transfers(); !st.ok() && !reported) {
            reported = true;
            try {
                log::error(LOG_TARGET, fmt::format("Error aborting card transfers: {}", debug_text(st.error())));
            } catch (...) {
            }
        }
        if (exit.wait_for(ABORT_RETRY)) return;
    }
}

void run_processing_thread(ProcessingInputs in) {
    log::info(LOG_TARGET, "Starting reader thread");
    std::exception_ptr failure;
    {
        PoisonGuard guard(in.experiment->lock);
        Experiment& exp = *in.experiment->experiment;
        {
            Walker walker(in, exp);
            try {
                (void)walker.run();
            } catch (...) {
                failure = std::current_exception();
            }
            walker.let_go();
        }

        try {
            in.pool->empty_all();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        in.active->store(false);
        log::info(LOG_TARGET, "Done reading, card closing");
        end_card_reader(in.card, *in.reader_exit);
        (void)in.card.close();
        // The reader may have put one more buffer between the emptying and
        // `active` going false; it has let go of it now.
        try {
            in.pool->empty_all();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }

        try {
            exp.stop(*in.queue);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (failure) guard.poison();
    }
    in.experiment.reset();
    in.raw_capture.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk
