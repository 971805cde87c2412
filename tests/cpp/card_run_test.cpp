// Runs with a (simulated) card: the card reader, the buffer pool, the
// processing thread, the raw capture file and every way a run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "process/card_process.hpp"
#include "recording_experiment.hpp"
#include "sim_bus.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/output_capture.hpp"
#include "support/run_checks.hpp"
#include "support/stall_report.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::SimCard;
using testing::drain;
using testing::FileSizeLimit;
using testing::is_error;
using testing::LogCapture;
using testing::OutputCapture;
using testing::read_file;
using testing::Recording;
using testing::RecordingOptions;
using testing::recording_experiment;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* TARGET = "vesk_lib::process::card_process";
constexpr const char* NO_DATA = "No data for 60 seconds, breaking..";
constexpr const char* POOL_FULL = "No buffer available, stopping..";

// Holds process calls until opened.
class Gate {
public:
    void wait() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lk(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::vector<std::uint32_t> file_words(const fs::path& p) {
    const std::string bytes = read_file(p);
    EXPECT_EQ(bytes.size() % 4, 0u);
    std::vector<std::uint32_t> w(bytes.size() / 4);
    for (std::size_t i = 0; i < w.size(); ++i)
        for (int b = 0; b < 4; ++b) w[i] |= std::uint32_t{static_cast<unsigned char>(bytes[4 * i + b])} << (8 * b);
    return w;
}

// 1, 2, ..., n.
std::vector<std::uint32_t> prefix_of_counting(std::size_t n) {
    std::vector<std::uint32_t> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<std::uint32_t>(i + 1);
    return w;
}

// On timing out, every thread's stack and the emulated bus's state are printed.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s,
                std::source_location where = std::source_location::current()) {
    return testing::wait_for_state(pred, timeout, where);
}

class CardRun : public testing::SimBus {
protected:
    void SetUp() override {
        SimBus::SetUp();
        // Runs whose data must all arrive get a limit no loaded machine
        // reaches by delay alone; tests that wait for the limit shorten it.
        timings_.no_data_unit = 1s;
        timings_.no_data_limit_units = 20;
        process_.set_run_timings(timings_);
    }
    // No data for more than 4 units of 1 s ends a run: 5 s, ten times the
    // half second a stalling card's words took to arrive from the start of
    // the run through the emulated bus on a loaded machine (some 0.2 s as a
    // rule; 1.7 s at most under a load of 26 on 8 cores, which ended runs at
    // a limit of 1 s before all the words were in).
    void short_no_data_limit() {
        timings_.no_data_unit = 1s;
        timings_.no_data_limit_units = 4;
        process_.set_run_timings(timings_);
    }
    void TearDown() override {
        (void)process_.stop();
        SimBus::TearDown();
    }

    static sim::Design photons() {
        sim::Design d;
        d.kind = sim::Design::Kind::IntensityTracing;
        d.rates_cps = {2e6, 1e6};
        d.seed = 7;
        return d;
    }
    // The first `n` words a card running `design` sends after its configuration.
    static std::vector<std::uint32_t> stream(const sim::Design& design, std::size_t n) {
        std::vector<std::uint32_t> w(n);
        sim::make_word_source(design)->fill(w.data(), n);
        return w;
    }
    static std::vector<std::uint32_t> prefix(const std::vector<std::uint32_t>& w, std::size_t n) {
        return {w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(n, w.size()))};
    }

    Status<ProcessError> start(const sim::Design& design, SharedExperiment exp,
                               std::optional<std::string> raw = std::nullopt) {
        return process_.start(firmware(design), std::move(exp), std::move(raw));
    }

    RunTimings timings_;
    CardProcess process_;
};

// Like the frequency meter: one buffer of 30 words in chunks of 10, the third
// process call ends the run. The card sends nothing after those 30 words, so
// the card reader's second read is pending until the end of the run aborts it.
TEST_F(CardRun, ExperimentEndsTheRunAfterItsThirdChunk) {
    auto card = SimCard::attach({.stall_after_words = 30});
    const auto design = frequency_meter();
    const auto raw = dir_ / "raw.bin";
    std::ofstream(raw, std::ios::binary);  // made empty for this run by the caller, as the start functions do
    auto rec = std::make_shared<Recording>();
    LogCapture logs;
    OutputCapture output;
    const auto t0 = Clock::now();
    ASSERT_TRUE(start(design, recording_experiment(rec, {.chunk_len = 10, .buffer_len = 30, .done_after_words = 29}),
                      raw.string())
                    .ok());
    ASSERT_TRUE(rec->wait_for("destroyed"));
    EXPECT_LT(Clock::now() - t0, 5s);  // not the card's time-out of 120 s
    EXPECT_FALSE(process_.is_active());
    EXPECT_FALSE(card->is_open());
    ASSERT_TRUE(process_.stop().ok());

    EXPECT_EQ(rec->snapshot_calls(), (std::vector<std::string>{"buffer_len", "init", "chunk_len", "process", "process",
                                                               "process", "stop", "destroyed"}));
    EXPECT_EQ(rec->snapshot_sizes(), (std::vector<std::size_t>{10, 10, 10}));
    EXPECT_EQ(rec->snapshot_words(), stream(design, 30));
    EXPECT_EQ(file_words(raw), stream(design, 30));
    EXPECT_EQ(logs.texts(TARGET), (std::vector<std::string>{"Locking experiment", "Starting reader thread",
                                                      "Stop requested, breaking", "Done reading, card closing"}));
    EXPECT_TRUE(output.out().empty());
    EXPECT_TRUE(output.err().empty());
    auto msgs = drain(*process_.queue());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[0]));
    EXPECT_EQ(card->configurations(), 1u);
    if (!through_libusb()) {  // libusb has no pipe policy: the time-out goes with each transfer
        EXPECT_EQ(card->pipe_timeout(zest::PIPE_DATA_IN), CardProcess::CARD_TIMEOUT_MS);
    }
}

// A card that stops delivering, fails a read, or a read too large to make:
// the run ends by the no-data limit with its line on standard error, and
// every word the card delivered reaches the experiment and the raw capture
// file, in order, a last part-chunk included, before the experiment's stop.
TEST_F(CardRun, RunWithoutFurtherDataEndsByTheNoDataLimit) {
    struct Case {
        const char* name;
        sim::CardOptions card;
        std::size_t buffer_len;
        std::size_t delivered;  // words the card sends
    };
    const Case cases[] = {
        {"nothing sent", {.stall_after_words = 0}, 100, 0},
        {"part of a chunk", {.stall_after_words = 9}, 100, 9},
        {"stall inside the first buffer", {.stall_after_words = 35}, 100, 35},
        {"stall in the second buffer", {.stall_after_words = 137}, 100, 137},
        {"a failed read", {.fail_after_bytes = 4 * 150}, 100, 150},
        // The read fails 2 bytes into word 159, the last of a chunk: the
        // word is not whole, so neither it nor its chunk passes as complete.
        {"a read that fails inside a word", {.fail_after_bytes = 4 * 159 + 2}, 100, 159},
        // Paced so the first buffer is used up, cleared and recycled before
        // the third read: its old words must not pass for new chunks.
        {"stall in a recycled buffer", {.stall_after_words = 237, .words_per_second = 10'000}, 100, 237},
        {"more words than one read can take", {}, std::size_t{1} << 31, 0},
    };
    short_no_data_limit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detach_all_cards();
        auto card = SimCard::attach(c.card);
        const auto design = photons();
        const auto raw = dir_ / (std::string(c.name) + ".bin");  // a new file per run
        auto rec = std::make_shared<Recording>();
        OutputCapture output;
        const auto t0 = Clock::now();
        ASSERT_TRUE(start(design, recording_experiment(rec, {.chunk_len = 10, .buffer_len = c.buffer_len}),
                          raw.string())
                        .ok());
        ASSERT_TRUE(rec->wait_for("destroyed"));
        // More than 4 whole units of 1 s without a complete chunk.
        EXPECT_GE(Clock::now() - t0, 5s);
        ASSERT_TRUE(process_.stop().ok());

        EXPECT_EQ(rec->snapshot_words(), stream(design, c.delivered));
        EXPECT_EQ(file_words(raw), stream(design, c.delivered));
        std::vector<std::size_t> sizes(c.delivered / 10, 10);
        if (c.delivered % 10 != 0) sizes.push_back(c.delivered % 10);
        EXPECT_EQ(rec->snapshot_sizes(), sizes);
        const auto calls = rec->snapshot_calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "stop");
        EXPECT_EQ(output.err(), std::vector<std::string>{NO_DATA});
        EXPECT_TRUE(output.out().empty()) << ::testing::PrintToString(output.out());
        EXPECT_FALSE(card->is_open());
        EXPECT_FALSE(process_.is_active());
        EXPECT_TRUE(rec->has("stop"));
        auto msgs = drain(*process_.queue());
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<End>(msgs[0]));
    }
}

// A read buffer that cannot be mapped ends the run as soon as the buffers
// already filled are used, with a line that says so, not at the no-data limit.
TEST_F(CardRun, BufferThatCannotBeMappedEndsTheRunAtOnce) {
    constexpr std::size_t too_large = std::numeric_limits<std::size_t>::max() / 2;
    auto card = SimCard::attach();
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    ASSERT_TRUE(start(photons(), recording_experiment(rec, {.chunk_len = 10, .buffer_len = too_large})).ok());
    ASSERT_TRUE(rec->wait_for("destroyed"));
    ASSERT_TRUE(process_.stop().ok());
    EXPECT_EQ(output.err(),
              std::vector<std::string>{fmt::format("Cannot map a read buffer of {} words, stopping..", too_large)});
    EXPECT_TRUE(rec->snapshot_words().empty());
    EXPECT_FALSE(card->is_open());
    EXPECT_FALSE(process_.is_active());
    auto msgs = drain(*process_.queue());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[0]));
}

// A stop while data flows ends the run at once: the words the card delivered
// up to then reach the experiment, the last chunk short, and the raw capture
// file holds exactly what was processed.
TEST_F(CardRun, StopWhileDataFlowsEndsAfterTheCurrentChunk) {
    auto card = SimCard::attach({.words_per_second = 200'000});
    const auto design = photons();
    const auto raw = dir_ / "raw.bin";
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    ASSERT_TRUE(start(design, recording_experiment(rec, {.chunk_len = 256, .buffer_len = 4096}), raw.string()).ok());
    ASSERT_TRUE(wait_until([&] { return rec->snapshot_sizes().size() >= 5; }));
    EXPECT_TRUE(process_.is_active());
    const auto t0 = Clock::now();
    ASSERT_TRUE(process_.stop().ok());
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_TRUE(rec->has("destroyed"));
    EXPECT_FALSE(process_.is_active());
    EXPECT_FALSE(card->is_open());

    const auto words = rec->snapshot_words();
    EXPECT_EQ(words, stream(design, words.size()));
    EXPECT_EQ(file_words(raw), words);
    const auto sizes = rec->snapshot_sizes();
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end() - 1, [](std::size_t n) { return n == 256; }));
    EXPECT_TRUE(output.out().empty());
    EXPECT_TRUE(output.err().empty());
    auto msgs = drain(*process_.queue());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[0]));
}

// Stops that land at any moment of a run (while a chunk arrives, right as one
// completes, between buffers, with buffers waiting behind the one walked, at
// full speed or paced) never lose, repeat or
// reorder a word: the experiment gets a prefix of the card's stream in the
// buffers' chunks (the last one perhaps short), and the raw capture file holds
// the same words.
TEST_F(CardRun, StopsAtAnyMomentKeepTheWordsInOrder) {
    const auto design = photons();
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        detach_all_cards();
        auto card = SimCard::attach({.words_per_second = 150'000.0 * (i % 3)});  // 0: as fast as taken
        const std::size_t buffer_len = 3000 + 77 * i;
        const auto raw = dir_ / fmt::format("raw{}.bin", i);
        auto rec = std::make_shared<Recording>();
        {
            OutputCapture output;
            // Every other run's experiment falls behind, so buffers wait after the one it walks.
            auto slow = [i](std::size_t) {
                if (i % 2 == 1) std::this_thread::sleep_for(300us);
            };
            ASSERT_TRUE(start(design,
                              recording_experiment(rec, {.chunk_len = 1000, .buffer_len = buffer_len, .on_process = slow}),
                              raw.string())
                            .ok());
            std::this_thread::sleep_for(std::chrono::microseconds(900 * (i % 5) + 173 * i));
            ASSERT_TRUE(process_.stop().ok());
        }
        const auto words = rec->snapshot_words();
        // Every word the card sent (through the emulated bus, a card may
        // still hold the words of a packet it has not sent).
        if (!through_libusb()) {
            EXPECT_EQ(words.size(), card->words_sent());
        }
        EXPECT_TRUE(words == stream(design, words.size()));
        EXPECT_TRUE(file_words(raw) == words);
        std::vector<std::size_t> sizes;
        for (std::size_t left = words.size(), pos = 0; left > 0; pos = (pos + sizes.back()) % buffer_len) {
            sizes.push_back(std::min({left, std::size_t{1000}, buffer_len - pos}));
            left -= sizes.back();
        }
        EXPECT_EQ(rec->snapshot_sizes(), sizes);
    }
}

// A stop on a card that stalled inside a chunk ends the pending read at once
// (not at the no-data limit, here the real 61 s) and keeps every word it
// delivered: the part-chunk reaches the experiment and the raw capture file.
TEST_F(CardRun, StopOnAStalledCardReturnsPromptlyWithEveryWordKept) {
    constexpr std::size_t SENT = 300'000;
    process_.set_run_timings({});
    auto card = SimCard::attach({.stall_after_words = SENT});
    const auto design = photons();
    const auto raw = dir_ / "raw.bin";
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    LogCapture logs;
    ASSERT_TRUE(start(design, recording_experiment(rec, {.chunk_len = 1 << 20, .buffer_len = 1 << 22}), raw.string())
                    .ok());
    ASSERT_TRUE(wait_until([&] { return card->words_sent() == SENT; }));
#ifdef VESK_USB_MOCK
    // Through the emulated bus: until the card's last short packet is in.
    if (through_libusb()) {
        ASSERT_TRUE(wait_until([&] { return mock_->bytes_reaped() == 4 * SENT; }));
    }
#endif
    const auto t0 = Clock::now();
    ASSERT_TRUE(process_.stop().ok());
    EXPECT_LT(Clock::now() - t0, 6s);
    EXPECT_TRUE(rec->has("destroyed"));
    EXPECT_FALSE(card->is_open());
    EXPECT_EQ(rec->snapshot_sizes(), std::vector<std::size_t>{SENT});
    EXPECT_EQ(rec->snapshot_words(), stream(design, SENT));
    EXPECT_EQ(file_words(raw), stream(design, SENT));
    EXPECT_TRUE(output.err().empty());
    EXPECT_EQ(logs.texts(TARGET), (std::vector<std::string>{"Locking experiment", "Starting reader thread",
                                                      "Stop requested, breaking", "Done reading, card closing"}));
}

// A real experiment over a card that stalls inside a chunk, stopped: the
// intensity tracing data file holds the records of all 300,000 words the
// card delivered, byte for byte those of the same words processed directly,
// and the raw capture holds the words.
TEST_F(CardRun, AStopAfterAStallInsideAChunkLeavesEveryDeliveredWordInTheDataFile) {
    constexpr std::size_t SENT = 300'000;
    auto card = SimCard::attach({.stall_after_words = SENT});
    const auto design = photons();
    auto tracing = [&](const std::string& data_file) {
        IntensityTracingParameters p;
        p.enabled_channels = {0, 1};
        p.bin_width_micros = 1000;
        p.data_file = (dir_ / data_file).string();
        return IntensityTracingExperiment::create(p);
    };
    auto live = tracing("live.bin");
    ASSERT_TRUE(live.ok());
    const auto raw = dir_ / "raw.bin";
    ASSERT_TRUE(start(design, share_experiment(std::move(live).value()), raw.string()).ok());
    ASSERT_TRUE(wait_until([&] { return card->words_sent() == SENT; }));
#ifdef VESK_USB_MOCK
    if (through_libusb()) {
        ASSERT_TRUE(wait_until([&] { return mock_->bytes_reaped() == 4 * SENT; }));
    }
#endif
    ASSERT_TRUE(process_.stop().ok());
    EXPECT_EQ(file_words(raw), stream(design, SENT));

    auto direct = tracing("direct.bin");
    ASSERT_TRUE(direct.ok());
    MessageQueue queue;
    direct.value()->init(queue);
    const auto words = stream(design, SENT);
    EXPECT_FALSE(direct.value()->process(words, queue));
    direct.value()->stop(queue);
    const std::string data = read_file(dir_ / "live.bin");
    EXPECT_GT(data.size(), 1000u);
    EXPECT_TRUE(data == read_file(dir_ / "direct.bin"));
}

// The no-data limit counts words as they come, not complete chunks: a card
// whose chunk takes longer than the limit runs until the experiment ends it
// (like an acquisition time), without the no-data line.
TEST_F(CardRun, ASlowCardRunsWhileItsWordsComeThoughAChunkTakesLongerThanTheLimit) {
    // 4 s without a word ends a run (more than 3 whole units of 1 s: long
    // beside a loaded machine's pauses, in which the card, a thread of this
    // process, sends nothing); a chunk takes 5 s. The second chunk shows the
    // words still counted after a chunk was handed over.
    timings_.no_data_unit = 1s;
    timings_.no_data_limit_units = 3;
    process_.set_run_timings(timings_);
    auto card = SimCard::attach({.words_per_second = 5'000});
    const auto design = photons();
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    ASSERT_TRUE(start(design, recording_experiment(rec, {.chunk_len = 25'000, .buffer_len = 100'000,
                                                         .done_after_words = 49'999}))
                    .ok());
    ASSERT_TRUE(rec->wait_for("destroyed"));
    ASSERT_TRUE(process_.stop().ok());
    EXPECT_TRUE(output.err().empty());
    EXPECT_EQ(rec->snapshot_sizes(), (std::vector<std::size_t>{25'000, 25'000}));
    EXPECT_EQ(rec->snapshot_words(), stream(design, 50'000));
}

// The experiment runs at half the card's pace, so buffers pile up and freed
// low-numbered slots take newer buffers while older ones wait in higher
// slots: the words must still reach the experiment in the card's order.
TEST_F(CardRun, BuffersReachTheExperimentInTheOrderTheCardFilledThem) {
    auto card = SimCard::attach({.words_per_second = 50'000});
    const auto design = photons();
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    ASSERT_TRUE(start(design, recording_experiment(rec, {.chunk_len = 50,
                                                         .buffer_len = 100,
                                                         .on_process = [](std::size_t) {
                                                             std::this_thread::sleep_for(2ms);
                                                         }}))
                    .ok());
    ASSERT_TRUE(wait_until([&] { return rec->snapshot_words().size() >= 2000; }));
    // The card runs ahead by several buffers (on a loaded machine, or through
    // an emulated bus, it may take a while to get there).
    EXPECT_TRUE(wait_until([&] { return card->words_sent() > rec->snapshot_words().size() + 300; }));
    ASSERT_TRUE(process_.stop().ok());
    const auto words = rec->snapshot_words();
    const auto expected = stream(design, words.size());
    // Where they first differ, not megabytes of words.
    const auto differ = std::mismatch(words.begin(), words.end(), expected.begin()).first - words.begin();
    EXPECT_EQ(differ, static_cast<std::ptrdiff_t>(words.size())) << "of " << words.size() << " words";
    // On a loaded machine the card may fill all 30 slots before the stop
    // comes; its reader then ends with its line, and the order still holds.
    const auto out = output.out();
    EXPECT_TRUE(out.empty() || out == std::vector<std::string>{POOL_FULL}) << ::testing::PrintToString(out);
}

// With 30 buffers waiting, the card reader prints its line and ends without
// making a 31st; the experiment still gets all 30, in order, and the run then
// ends by the no-data limit.
TEST_F(CardRun, FullPoolEndsTheCardReader) {
    short_no_data_limit();
    auto card = SimCard::attach();
    const auto design = photons();
    auto rec = std::make_shared<Recording>();
    auto gate = std::make_shared<Gate>();
    OutputCapture output;
    ASSERT_TRUE(start(design, recording_experiment(rec, {.chunk_len = 64,
                                                         .buffer_len = 64,
                                                         .on_process = [gate](std::size_t) { gate->wait(); }}))
                    .ok());
    const std::uint64_t all = BufferPool::BUFFER_POOL_SLOTS * 64;
    ASSERT_TRUE(wait_until([&] { return card->words_sent() == all && !card->reading(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(card->words_sent(), all);
    EXPECT_FALSE(card->reading());
    gate->open();
    ASSERT_TRUE(rec->wait_for("destroyed"));
    ASSERT_TRUE(process_.stop().ok());

    EXPECT_EQ(rec->snapshot_words(), stream(design, all));
    EXPECT_EQ(output.out(), std::vector<std::string>{POOL_FULL});
    EXPECT_EQ(output.err(), std::vector<std::string>{NO_DATA});
    EXPECT_FALSE(card->is_open());
}

// A run that ended on its own may still be closing the card when the next
// start comes: the start waits for it instead of failing with CardNotFound,
// and the old run's End comes before anything of the new run.
TEST_F(CardRun, StartRightAfterARunEndedByItself) {
    auto card = SimCard::attach({.stall_after_words = 30});
    for (std::uint32_t run = 1; run <= 5; ++run) {
        SCOPED_TRACE(run);
        auto rec = std::make_shared<Recording>();
        ASSERT_TRUE(start(frequency_meter(), recording_experiment(rec, {.chunk_len = 10,
                                                                        .buffer_len = 30,
                                                                        .done_after_words = 29,
                                                                        .init_marker = run,
                                                                        .stop_delay = 20ms}))
                        .ok());
        ASSERT_TRUE(wait_until([&] { return !process_.is_active(); }));
    }
    ASSERT_TRUE(process_.stop().ok());
    auto msgs = drain(*process_.queue());
    ASSERT_EQ(msgs.size(), 10u);
    for (std::uint32_t run = 1; run <= 5; ++run) {
        EXPECT_EQ(std::get<IntensityUpdate>(msgs[2 * run - 2]).counts[0], run);
        EXPECT_TRUE(std::holds_alternative<End>(msgs[2 * run - 1]));
    }
    EXPECT_EQ(card->configurations(), 5u);
    EXPECT_FALSE(card->is_open());
}

TEST_F(CardRun, SecondStartWhileRunningIsRefused) {
    auto card = SimCard::attach({.words_per_second = 100'000});
    const auto design = photons();
    auto rec1 = std::make_shared<Recording>();
    auto rec2 = std::make_shared<Recording>();
    ASSERT_TRUE(start(design, recording_experiment(rec1, {.chunk_len = 100, .buffer_len = 1000})).ok());
    ASSERT_TRUE(rec1->wait_for("process"));
    EXPECT_TRUE(is_error(start(design, recording_experiment(rec2)), ProcessErrorKind::ProcessAlreadyRunning));
    EXPECT_EQ(rec2->snapshot_calls(), std::vector<std::string>{"destroyed"});
    EXPECT_TRUE(process_.is_active());
    EXPECT_EQ(card->configurations(), 1u);
    ASSERT_TRUE(wait_until([&] { return rec1->snapshot_words().size() >= 1000; }));
    ASSERT_TRUE(process_.stop().ok());
    const auto words = rec1->snapshot_words();
    EXPECT_EQ(words, stream(design, words.size()));
}

// Starts that fail before any run thread: the card is never left open, no run
// is marked active, and the experiment is only released.
TEST_F(CardRun, StartFailuresLeaveNothingOpen) {
    {
        SCOPED_TRACE("no card");
        auto rec = std::make_shared<Recording>();
        auto st = start(photons(), recording_experiment(rec));
        EXPECT_EQ(st.error(), ProcessError::zest(CardNotFound{}));
        EXPECT_EQ(rec->snapshot_calls(), std::vector<std::string>{"destroyed"});
    }
    auto card = SimCard::attach();
    {
        SCOPED_TRACE("missing firmware file");
        auto rec = std::make_shared<Recording>();
        auto st = process_.start((dir_ / "missing.vesk").string(), recording_experiment(rec), std::nullopt);
        EXPECT_EQ(st.error(), ProcessError::zest(CardFailed{CardStatus::FileNotFound}));
        EXPECT_EQ(rec->snapshot_calls(), std::vector<std::string>{"destroyed"});
    }
    struct Case {
        const char* name;
        RecordingOptions options;
        bool poison;
        std::vector<std::string> calls;
        std::string log;
    };
    const Case cases[] = {
        {"broken experiment lock", {}, true, {"destroyed"}, "Error locking experiment: PoisonError { .. }"},
        {"buffer of no words", {.buffer_len = 0}, false, {"buffer_len", "destroyed"},
         "Error in experiment buffer_len: 0 words"},
        {"init throws", {.throw_in_init = true}, false, {"buffer_len", "init", "destroyed"},
         "Error in experiment init: init failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = std::make_shared<Recording>();
        auto exp = recording_experiment(rec, c.options);
        if (c.poison) exp->lock.poison();
        LogCapture logs;
        EXPECT_TRUE(is_error(start(photons(), std::move(exp)), ProcessErrorKind::InternalError));
        EXPECT_EQ(rec->snapshot_calls(), c.calls);
        EXPECT_EQ(logs.texts(TARGET), (std::vector<std::string>{"Locking experiment", c.log}));
        EXPECT_FALSE(process_.is_active());
        EXPECT_FALSE(card->is_open());
    }
    EXPECT_EQ(card->words_sent(), 0u);
}

// A raw capture file that runs out of room (the file-size limit standing in
// for a full disk) ends the run: the chunk that could not be written is not
// processed either, so the file still holds exactly the chunks processed.
TEST_F(CardRun, FailedRawCaptureWriteEndsTheRun) {
    auto card = SimCard::attach();
    const auto design = photons();
    const auto fw = firmware(design);
    const auto raw = dir_ / "raw.bin";
    auto rec = std::make_shared<Recording>();
    std::vector<std::string> err;
    LogCapture logs;
    {
        OutputCapture output;
        auto limit = std::make_unique<FileSizeLimit>(4 * 25);  // two chunks of 10 words and half of the third
        auto st = process_.start(fw, recording_experiment(rec, {.chunk_len = 10, .buffer_len = 100}), raw.string());
        const bool ended = rec->wait_for("destroyed");
        limit.reset();
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(ended);
        err = output.err();
    }
    ASSERT_TRUE(process_.stop().ok());
    EXPECT_EQ(err, std::vector<std::string>{"Error writing raw capture file: File too large"});
    EXPECT_EQ(rec->snapshot_words(), stream(design, 20));
    EXPECT_EQ(file_words(raw), stream(design, 20));
    EXPECT_TRUE(rec->has("stop"));
    EXPECT_FALSE(card->is_open());
    // Not a stop: no "Stop requested, breaking".
    EXPECT_EQ(logs.texts(TARGET), (std::vector<std::string>{"Locking experiment", "Starting reader thread",
                                                      "Error writing raw capture file: File too large",
                                                      "Done reading, card closing"}));
}

// A raw capture file that cannot be created, or one that already holds
// another run's words, fails the start after the card reader began: it is
// ended, the card closed, no run left active; the experiment got its init but
// no chunk, and the other run's file is left as it was.
TEST_F(CardRun, RawCaptureThatCannotBeCreatedFailsTheStart) {
    auto card = SimCard::attach();
    const auto earlier = dir_ / "earlier.bin";
    std::ofstream(earlier, std::ios::binary) << "an earlier run's words";
    const std::pair<fs::path, std::string> cases[] = {
        {dir_ / "missing" / "raw.bin", "No such file or directory"},
        {earlier, "File exists"},
    };
    for (const auto& [raw, reason] : cases) {
        SCOPED_TRACE(raw.string());
        auto rec = std::make_shared<Recording>();
        LogCapture logs;
        const auto t0 = Clock::now();
        auto st = start(photons(), recording_experiment(rec, {.buffer_len = 1 << 20}), raw.string());
        EXPECT_LT(Clock::now() - t0, 5s);
        EXPECT_TRUE(is_error(st, ProcessErrorKind::InternalError));
        EXPECT_FALSE(process_.is_active());
        EXPECT_FALSE(card->is_open());
        EXPECT_FALSE(card->reading());
        EXPECT_EQ(rec->snapshot_calls(), (std::vector<std::string>{"buffer_len", "init", "destroyed"}));
        const auto texts = logs.texts(TARGET);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], "Error creating raw capture file " + raw.string() + ": " + reason);
    }
    EXPECT_EQ(read_file(earlier), "an earlier run's words");

    // The card is free for the next start.
    OutputCapture output;
    auto rec2 = std::make_shared<Recording>();
    ASSERT_TRUE(start(frequency_meter(), recording_experiment(rec2, {.chunk_len = 10, .buffer_len = 30,
                                                                     .done_after_words = 29}))
                    .ok());
    ASSERT_TRUE(rec2->wait_for("destroyed"));
    EXPECT_TRUE(output.err().empty());
}

// An experiment that throws ends its run like any other end: the card is
// closed, the experiment's stop still runs, and stop reports the failure.
TEST_F(CardRun, ExperimentFailureEndsTheRunCleanly) {
    auto card = SimCard::attach({.words_per_second = 100'000});
    auto rec = std::make_shared<Recording>();
    LogCapture logs;
    ASSERT_TRUE(
        start(photons(), recording_experiment(rec, {.chunk_len = 10, .buffer_len = 100, .throw_in_process = true}))
            .ok());
    ASSERT_TRUE(rec->wait_for("destroyed"));
    EXPECT_FALSE(process_.is_active());
    EXPECT_FALSE(card->is_open());
    EXPECT_EQ(rec->snapshot_sizes(), std::vector<std::size_t>{10});
    EXPECT_TRUE(rec->has("stop"));
    ASSERT_TRUE(process_.stop().ok());
    const auto texts = logs.texts(TARGET);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Error joining writer thread: process failed");
    EXPECT_TRUE(std::holds_alternative<End>(*process_.queue()->pop()));
}

// The processing thread alone, over a pool filled by hand: the card is a null
// one whose reader has already left (its abort and close fail harmlessly).
class ProcessingThread : public ::testing::Test {
protected:
    // A buffer of `words` in the pool, filled with 1, 2, 3, ...
    std::uint32_t* put_counting(std::size_t words) {
        auto put = pool_->put_new(words);
        EXPECT_EQ(put.outcome, BufferPool::Put::Outcome::Done);
        for (std::size_t i = 0; i < words; ++i) put.buffer->data()[i] = static_cast<std::uint32_t>(i + 1);
        return put.buffer->data();
    }
    // Runs the thread's body to the end of the run on this thread.
    void run(const std::shared_ptr<Recording>& rec, RecordingOptions options, std::optional<RawCapture> raw) {
        auto exit = std::make_shared<ReaderExit>();
        exit->mark();
        active_->store(true);
        run_processing_thread({std::move(raw), recording_experiment(rec, std::move(options)), queue_,
                               std::make_shared<std::atomic<bool>>(false), active_, Card{}, pool_, exit, timings_});
    }

    // A short no-data limit, for the runs that end by it.
    RunTimings timings_ = [] {
        RunTimings t;
        t.no_data_unit = 50ms;
        t.no_data_limit_units = 2;
        return t;
    }();

    std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
    SharedQueue queue_ = std::make_shared<MessageQueue>();
    SharedFlag active_ = std::make_shared<std::atomic<bool>>(false);
};

// A chunk is complete only once its last word is non-zero: a chunk that
// arrived whole but ends in a 0 word waits, and the run ends by the no-data
// limit; the card delivered it, so it is then processed and captured too.
TEST_F(ProcessingThread, AChunkEndingInAZeroWordWaitsForTheEndOfTheRun) {
    TempDir dir("vesk-proc");
    const fs::path raw_path = dir / "raw.bin";
    auto raw = RawCapture::create(raw_path.string());
    ASSERT_TRUE(raw.ok());
    std::uint32_t* words = put_counting(20);
    words[19] = 0;
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    run(rec, {.chunk_len = 10}, std::move(raw).value());

    auto all = prefix_of_counting(20);
    all[19] = 0;
    EXPECT_EQ(rec->snapshot_sizes(), (std::vector<std::size_t>{10, 10}));
    EXPECT_EQ(rec->snapshot_words(), all);
    EXPECT_EQ(file_words(raw_path), all);
    EXPECT_EQ(output.err(), std::vector<std::string>{NO_DATA});
    EXPECT_TRUE(output.out().empty());
    EXPECT_TRUE(rec->has("stop"));
    EXPECT_FALSE(active_->load());
    EXPECT_EQ(pool_->filled(), 0u);
}

// The experiment is asked for its chunk length with each buffer it is given,
// before that buffer's chunks.
TEST_F(ProcessingThread, EachBufferAsksTheExperimentForItsChunkLength) {
    put_counting(20);
    put_counting(15);
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    run(rec, {.chunk_len = 10}, std::nullopt);
    EXPECT_EQ(rec->snapshot_calls(), (std::vector<std::string>{"chunk_len", "process", "process", "chunk_len",
                                                               "process", "process", "stop", "destroyed"}));
    EXPECT_EQ(rec->snapshot_sizes(), (std::vector<std::size_t>{10, 10, 10, 5}));
}

// A used-up buffer that is no longer in the pool ends the run at once with
// its line on standard output, without waiting for the no-data limit.
TEST_F(ProcessingThread, AUsedUpBufferMissingFromThePoolEndsTheRun) {
    put_counting(20);
    put_counting(20);  // never reached
    auto rec = std::make_shared<Recording>();
    OutputCapture output;
    // A no-data limit of 20 s, which the run must not wait for: it ends within a tenth of it.
    timings_.no_data_unit = 1s;
    timings_.no_data_limit_units = 20;
    const auto t0 = Clock::now();
    run(rec, {.chunk_len = 10, .on_process = [pool = pool_](std::size_t call) {
                  if (call == 0) pool->empty_all();
              }},
        std::nullopt);

    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(rec->snapshot_words(), prefix_of_counting(20));
    EXPECT_EQ(output.out(), std::vector<std::string>{"Error finding buffer in pool"});
    EXPECT_TRUE(output.err().empty());
    EXPECT_TRUE(rec->has("stop"));
    EXPECT_FALSE(active_->load());
    auto msgs = drain(*queue_);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[0]));
}

}  // namespace
}  // namespace vesk
