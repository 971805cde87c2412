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
enum class Walk : std::uint8_t { Done, Stopped, NoData, NoBuffer, BufferLost, CaptureFailed };

// Words looked at past a 0 word while watching the card's progress: a data
// word may be 0, the words after it still show the card going on.
constexpr std::size_t ZERO_WORD_LOOKAHEAD = 16;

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

    // Once the card reader has left its last read: hands over, in order, the
    // words it delivered that no complete chunk carried (the rest of the
    // buffer being walked, then the buffers after it), in chunks, the last
    // one short.
    void hand_over_the_rest() {
        const ReaderExit::LastRead last = in_.reader_exit->last_read();
        for (;;) {
            if (!buffer_) {
                if (!(buffer_ = in_.pool->take())) return;
                pos_ = 0;
                chunk_ = chunk_len();
            }
            const bool last_read = buffer_.get() == last.buffer;
            const std::size_t delivered = last_read ? std::min(last.delivered, buffer_->size()) : buffer_->size();
            while (pos_ < delivered) {
                const std::size_t end = std::min(pos_ + chunk_, delivered);
                const auto ended = hand_over(end);
                if (ended == Walk::Done || ended == Walk::CaptureFailed) return;
            }
            (void)in_.pool->release(buffer_.get());
            buffer_.reset();
            if (last_read) return;  // no read came after it
        }
    }

    void let_go() noexcept { buffer_.reset(); }

private:
    // Asked with each buffer taken, before its chunks; a chunk of 0 words
    // would never move on.
    std::size_t chunk_len() const { return std::max<std::size_t>(exp_.chunk_len(), 1); }

    bool no_data() const { return in_.timings.no_data_expired(Clock::now() - t_); }

    static void report_no_data() { console::err_line("No data for 60 seconds, breaking.."); }
    // A stop seen while waiting for a buffer or a chunk.
    static Walk stopped() {
        log::info(LOG_TARGET, "Stop requested, breaking");
        return Walk::Stopped;
    }

    // Takes the next buffer into buffer_, or tells why none will come.
    std::optional<Walk> wait_for_buffer() {
        for (;;) {
            if ((buffer_ = in_.pool->take())) {
                pos_ = seen_ = 0;
                chunk_ = chunk_len();
                return std::nullopt;
            }
            // Buffers put before the reader ended were taken first.
            if (in_.reader_exit->no_buffer()) return Walk::NoBuffer;
            if (in_.stop_requested->load()) return stopped();
            if (no_data()) {
                report_no_data();
                return Walk::NoData;
            }
            platform::pause(in_.timings.poll_interval);
        }
    }

    // Moves seen_ past the words the card has delivered before `end`; true
    // when it moved.
    bool card_went_on(std::size_t end) {
        const std::uint32_t* words = buffer_->data();
        auto shown = [&](std::size_t i) {
            return std::atomic_ref<const std::uint32_t>(words[i]).load(std::memory_order_acquire) != 0;
        };
        std::size_t s = std::max(seen_, pos_);
        for (;;) {
            while (s < end && shown(s)) ++s;
            std::size_t k = s + 1;
            const std::size_t look_end = std::min(end, s + 1 + ZERO_WORD_LOOKAHEAD);
            while (k < look_end && !shown(k)) ++k;
            if (k >= look_end) break;
            s = k;
        }
        const bool moved = s > seen_;
        seen_ = s;
        return moved;
    }

    // Hands the chunk [pos_, end) to the raw capture and the experiment;
    // what ended the run, if it ended.
    std::optional<Walk> hand_over(std::size_t end) {
        const std::span<const std::uint32_t> chunk(buffer_->data() + pos_, end - pos_);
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
        pos_ = end;
        if (done) return Walk::Done;
        if (in_.stop_requested->load()) return Walk::Stopped;
        return std::nullopt;
    }

    std::optional<Walk> walk_buffer() {
        const std::size_t len = buffer_->size();
        std::uint32_t* words = buffer_->data();
        while (pos_ < len) {
            const std::size_t begin = pos_;
            const std::size_t end = begin + std::min(chunk_, len - begin);
            // The card publishes each word with a release store; once the
            // chunk's last word shows, the words before it are there too.
            const std::atomic_ref<std::uint32_t> last(words[end - 1]);
            while (last.load(std::memory_order_acquire) == 0) {
                if (in_.stop_requested->load()) return stopped();
                if (card_went_on(end)) t_ = Clock::now();
                if (no_data()) {
                    report_no_data();
                    return Walk::NoData;
                }
                platform::pause(in_.timings.poll_interval);
            }
            t_ = Clock::now();
            if (auto ended = hand_over(end); ended) {
                if (*ended != Walk::CaptureFailed) log::info(LOG_TARGET, "Stop requested, breaking");
                return ended;
            }
            // Cleared while still in cache, so the buffer can be handed to
            // the card again: a recycled buffer must read as zero where the
            // card has not written yet, or chunks would pass as complete.
            std::memset(words + begin, 0, (end - begin) * sizeof(std::uint32_t));
        }
        return std::nullopt;
    }

    ProcessingInputs& in_;
    Experiment& exp_;
    Clock::time_point t_;  // the last word seen arriving, or the start
    std::size_t chunk_ = 1;  // words of a chunk of buffer_
    BufferPool::Buffer buffer_;
    std::size_t pos_ = 0;   // buffer_'s first word not handed over
    std::size_t seen_ = 0;  // buffer_'s first word not seen delivered
};

}  // namespace

void ReaderExit::set_last_read(LastRead read) {
    std::lock_guard lk(m_);
    last_read_ = read;
}

ReaderExit::LastRead ReaderExit::last_read() {
    std::lock_guard lk(m_);
    return last_read_;
}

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
            in.exit->set_last_read({put.buffer.get(), 0});
            std::size_t delivered = 0;
            const bool ok = in.card.read_data(put.buffer->data(), put.buffer->size(), delivered).ok();
            in.exit->set_last_read({put.buffer.get(), delivered});
            if (!ok) return;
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
            Walk how = Walk::BufferLost;
            try {
                how = walker.run();
            } catch (...) {
                failure = std::current_exception();
            }
            in.active->store(false);
            log::info(LOG_TARGET, "Done reading, card closing");
            end_card_reader(in.card, *in.reader_exit);
            (void)in.card.close();
            // However the card's data stopped, the words it delivered are
            // measured data: they reach the experiment and the raw capture
            // before its stop. Not after the experiment said it was done, nor
            // when the capture can no longer be written.
            if (!failure && (how == Walk::Stopped || how == Walk::NoData || how == Walk::NoBuffer)) {
                try {
                    walker.hand_over_the_rest();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            walker.let_go();
        }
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
