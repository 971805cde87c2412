// The card process as its callers drive it, in one test program: fake-mode
// replays (every line the replay prints, the pieces and words the
// experiment gets, captures cut short, FIFOs, stops between pieces) and the
// run's life (starts refused, stops, the end at the interpreter's exit, an
// experiment that fails). One piece: every test shares the fixture that
// points VESK_FAKE at a capture and runs to the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "process/card_process.hpp"
#include "process/fake_replay.hpp"
#include "recording_experiment.hpp"
#include "support/log_capture.hpp"
#include "support/output_capture.hpp"
#include "support/run_checks.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::drain;
using testing::is_error;
using testing::LogCapture;
using testing::OutputCapture;
using testing::Recording;
using testing::RecordingOptions;
using testing::recording_experiment;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

constexpr const char* TARGET = "vesk_lib::process::card_process";

// The last line the reader thread printed: the start prints its own last
// line after spawning the reader, which may have ended by then.
std::string last_reader_line(std::vector<std::string> out) {
    std::erase(out, "[FAKE] Reader thread spawned");
    return out.empty() ? std::string() : out.back();
}

std::string le_bytes(const std::vector<std::uint32_t>& words) {
    std::string s;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
    return s;
}

std::vector<std::uint32_t> counting_words(std::size_t n, std::uint32_t first = 0x01020304) {
    std::vector<std::uint32_t> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = first + static_cast<std::uint32_t>(i) * 0x01010101u;
    return w;
}

// Sets VESK_FAKE for one test; unset again afterwards.
class FakeEnv {
public:
    explicit FakeEnv(const std::string& value) { env::set("VESK_FAKE", value); }
    ~FakeEnv() { ::unsetenv("VESK_FAKE"); }
};

// A fake configuration naming `capture`.
std::string fake_config(const TempDir& dir, const std::string& capture) {
    auto cfg = dir / "fake.cfg";
    write_file(cfg, capture);
    return cfg.string();
}

bool wait_until_idle(const CardProcess& p, std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (p.is_active()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A FIFO whose writer is a thread of the test, fed on command.
class Fifo {
public:
    explicit Fifo(fs::path p) : path_(std::move(p)) { EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0); }
    ~Fifo() { close_writer(); }
    const fs::path& path() const { return path_; }
    // Opens the write end; blocks until the reader has opened the FIFO.
    void open_writer() { fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC); ASSERT_GE(fd_, 0); }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

// A fake-mode run's surroundings: a folder of its own, VESK_FAKE naming a
// configuration file there (unset again afterwards), and the process.
class FakeRun : public ::testing::Test {
protected:
    // Writes `bytes` as the capture and has VESK_FAKE name it; its path.
    fs::path use_capture(const std::string& bytes) {
        const fs::path capture = dir_ / "capture.bin";
        write_file(capture, bytes);
        use_content(capture.string());
        return capture;
    }
    // Has VESK_FAKE name a configuration that holds `content`.
    void use_content(const std::string& content) { use_config(fake_config(dir_, content)); }
    // Sets VESK_FAKE to `value` itself.
    void use_config(const std::string& value) {
        env_.reset();
        env_.emplace(value);
    }
    // Starts a run of the recording experiment and waits until it has ended
    // by itself; what it printed on standard output.
    std::vector<std::string> run_to_end(const std::shared_ptr<Recording>& rec, RecordingOptions options = {},
                                        std::optional<std::string> raw_capture = std::nullopt) {
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        if (!process_.start("unused.vesk", recording_experiment(rec, std::move(options)), std::move(raw_capture))
                 .ok()) {
            ADD_FAILURE() << "the start failed";
            return cap.out();
        }
        EXPECT_TRUE(rec->wait_for("destroyed"));
        EXPECT_TRUE(process_.stop().ok());
        return cap.out();
    }

    TempDir dir_;
    std::optional<FakeEnv> env_;
    CardProcess process_;  // ended before VESK_FAKE is unset
};

using CardProcessRuns = FakeRun;

// ---------------------------------------------------------------------------

// A 10-byte capture with pieces of 8 bytes: 2 words, then the 2 stray bytes
// give a call with no words, then the end of the file.
TEST_F(FakeRun, TenByteCaptureGivesEveryLineInOrder) {
    const auto capture = use_capture(le_bytes({0x11223344, 0xAABBCCDD}) + std::string("\x7f\x01", 2));
    auto rec = std::make_shared<Recording>();
    auto out = run_to_end(rec, {.chunk_len = 10}, "unused.bin");

    // The start's last line may come anywhere after the content line.
    auto spawned = std::find(out.begin(), out.end(), "[FAKE] Reader thread spawned");
    ASSERT_NE(spawned, out.end());
    EXPECT_GT(spawned - out.begin(), 1);
    out.erase(spawned);
    const std::vector<std::string> expected = {
        "[FAKE] Starting fake process",
        "Fake content: " + capture.string(),
        "[FAKE] Starting reader thread",
        "[FAKE] Experiment locked",
        "[FAKE] File opened",
        "[FAKE] Chunk size: 10",
        "[FAKE] Chunk size rounded down to whole words: 8",
        "[FAKE] Bytes read is 0, breaking",
        "[FAKE] Done reading, setting active to false",
        "[FAKE] Calling experiment stop event",
        "[FAKE] End of reader thread",
    };
    EXPECT_EQ(out, expected);

    EXPECT_EQ(rec->snapshot_calls(), (std::vector<std::string>{"init", "chunk_len", "process", "process", "stop",
                                                               "destroyed"}));
    EXPECT_EQ(rec->snapshot_sizes(), (std::vector<std::size_t>{2, 0}));
    EXPECT_EQ(rec->snapshot_words(), (std::vector<std::uint32_t>{0x11223344, 0xAABBCCDD}));
    auto msgs = drain(*process_.queue());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[0]));
    EXPECT_FALSE(process_.is_active());
}

// Every word of the capture reaches the experiment once, in order, in pieces
// of chunk_len bytes rounded down to whole words; 1 to 3 stray bytes at the end
// are dropped.
TEST_F(FakeRun, PiecesCarryEveryWholeWordInOrder) {
    struct Case {
        std::size_t words;
        std::size_t stray;
        std::size_t chunk_len;
    };
    const Case cases[] = {
        {0, 0, 8},    {1, 0, 4},     {5, 0, 4},     {100, 0, 32},   {100, 1, 32},  {100, 2, 7},
        {100, 3, 13}, {101, 3, 400}, {257, 2, 1024}, {1000, 1, 4096}, {3, 3, 1}, {3, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "words " << c.words << " stray " << c.stray << " chunk_len "
                                          << c.chunk_len);
        const auto words = counting_words(c.words);
        use_capture(le_bytes(words) + std::string(c.stray, '\x5a'));
        auto rec = std::make_shared<Recording>();
        const auto out = run_to_end(rec, {.chunk_len = c.chunk_len});

        const std::size_t per_piece = c.chunk_len / 4;
        if (per_piece == 0) {
            // A piece buffer of 0 bytes: the first read gives 0 and nothing is processed.
            EXPECT_TRUE(rec->snapshot_sizes().empty());
        } else {
            EXPECT_EQ(rec->snapshot_words(), words);
            auto sizes = rec->snapshot_sizes();
            std::vector<std::size_t> expected(c.words / per_piece, per_piece);
            if (c.words % per_piece != 0) expected.push_back(c.words % per_piece);
            // Stray bytes in a read of their own give a call with no words.
            if (c.stray != 0 && c.words % per_piece == 0) expected.push_back(0);
            EXPECT_EQ(sizes, expected);
        }
        EXPECT_NE(std::find(out.begin(), out.end(), "[FAKE] Bytes read is 0, breaking"), out.end());
        EXPECT_TRUE(rec->has("stop"));
    }
}

// Like the frequency meter (chunk_len 10, done once more than 29 words are
// held): 15 pieces of 2 words, then the run ends as if a stop was requested.
TEST_F(FakeRun, ExperimentEndsTheRunAfterFifteenPieces) {
    use_capture(le_bytes(counting_words(200)));
    auto rec = std::make_shared<Recording>();
    const auto out = run_to_end(rec, {.chunk_len = 10, .done_after_words = 29});

    EXPECT_EQ(rec->snapshot_sizes(), std::vector<std::size_t>(15, 2));
    EXPECT_NE(std::find(out.begin(), out.end(), "[FAKE] Stop requested, breaking.."), out.end());
    EXPECT_EQ(std::find(out.begin(), out.end(), "[FAKE] Bytes read is 0, breaking"), out.end());
}

// The capture is read ahead while the experiment works, yet a stop requested
// during a piece still ends the run right after it: no piece read ahead
// reaches the experiment, whether the request comes early or late.
TEST_F(FakeRun, StopTakesEffectBetweenPiecesDespiteReadingAhead) {
    for (const std::size_t chunk_len : {std::size_t{1024}, std::size_t{65536}}) {
        const std::size_t per_piece = chunk_len / 4;
        const auto words = counting_words(64 * per_piece);
        use_capture(le_bytes(words));

        for (const std::size_t stop_in : {std::size_t{0}, std::size_t{2}, std::size_t{40}}) {
            SCOPED_TRACE(::testing::Message() << "chunk_len " << chunk_len << " stop during piece " << stop_in);
            auto rec = std::make_shared<Recording>();
            auto on_process = [this, stop_in](std::size_t call) {
                if (call != stop_in) return;
                // Time for the reader to fill every piece it may read ahead.
                std::this_thread::sleep_for(50ms);
                process_.set_stop_requested(true);
            };
            const auto out = run_to_end(rec, {.chunk_len = chunk_len, .on_process = on_process});

            EXPECT_EQ(rec->snapshot_sizes(), std::vector<std::size_t>(stop_in + 1, per_piece));
            EXPECT_EQ(rec->snapshot_words(),
                      std::vector<std::uint32_t>(words.begin(), words.begin() + (stop_in + 1) * per_piece));
            EXPECT_NE(std::find(out.begin(), out.end(), "[FAKE] Stop requested, breaking.."), out.end());
            EXPECT_EQ(last_reader_line(out), "[FAKE] End of reader thread");
            EXPECT_TRUE(rec->has("stop"));
        }
    }
}

// A capture cut short by another program during its replay: every word the
// experiment gets is the file's own, once and in order (never a word read
// again, nor zeros for bytes gone), and the replay ends where the reads find
// the file's new end, as at its end. The pieces read ahead before the cut
// still arrive whole.
TEST_F(FakeRun, ACaptureCutShortDuringTheReplayEndsItAsItsEnd) {
    const std::size_t piece = 4096;
    const std::size_t per_piece = piece / 4;
    for (const std::size_t keep : {std::size_t{0}, 5 * piece + piece / 2}) {
        SCOPED_TRACE(::testing::Message() << "cut to " << keep << " bytes during the fourth piece");
        const auto words = counting_words(64 * per_piece);
        const auto capture = use_capture(le_bytes(words));
        auto rec = std::make_shared<Recording>();
        auto on_process = [&capture, keep](std::size_t call) {
            if (call == 3) {
                ASSERT_EQ(::truncate(capture.c_str(), static_cast<off_t>(keep)), 0);
            }
        };
        const auto out = run_to_end(rec, {.chunk_len = piece, .on_process = on_process});

        const auto got = rec->snapshot_words();
        EXPECT_TRUE(rec->has("stop"));
        EXPECT_NE(std::find(out.begin(), out.end(), "[FAKE] Bytes read is 0, breaking"), out.end());
        EXPECT_EQ(last_reader_line(out), "[FAKE] End of reader thread");
        // At least what the file still holds, and the fourth piece; at most
        // the 8 pieces the reader may have held ahead of it.
        EXPECT_GE(got.size(), std::max(keep / 4, 4 * per_piece));
        EXPECT_LE(got.size(), (3 + 8) * per_piece);
        ASSERT_LE(got.size(), words.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), words.begin()));
    }
}

// The configuration file's content is the path exactly as stored: a trailing
// line end is part of it, so the capture cannot be opened and the run ends at
// once, saying which path failed (its line end shown as \n) and why.
TEST_F(FakeRun, ConfigurationContentIsNotTrimmed) {
    const auto capture = use_capture(le_bytes(counting_words(8)));
    use_content(capture.string() + "\n");
    auto rec = std::make_shared<Recording>();
    auto out = run_to_end(rec);
    std::erase(out, "[FAKE] Reader thread spawned");
    const std::vector<std::string> expected = {
        "[FAKE] Starting fake process",
        "Fake content: " + capture.string(),
        "",  // the line end of the content
        "[FAKE] Starting reader thread",
        "[FAKE] Experiment locked",
        "[FAKE] Cannot open capture file \"" + capture.string() + "\\n\": No such file or directory",
        "[FAKE] Done reading, setting active to false",
        "[FAKE] Calling experiment stop event",
        "[FAKE] End of reader thread",
    };
    EXPECT_EQ(out, expected);
    EXPECT_EQ(rec->snapshot_calls(), (std::vector<std::string>{"init", "stop", "destroyed"}));
    EXPECT_TRUE(std::holds_alternative<End>(*process_.queue()->pop()));
}

// Captures that cannot be opened end the run at once, without a
// "[FAKE] File opened" line: a NUL in the content cannot be part of a path
// (the file named by the text before it is not opened), and a folder holds no
// capture.
TEST_F(FakeRun, CaptureThatCannotBeOpenedEndsTheRunAtOnce) {
    const auto capture = use_capture(le_bytes(counting_words(8)));
    const TempDir& dir = dir_;
    fs::create_directory(dir / "folder.bin");
    const std::tuple<std::string, std::string> cases[] = {
        {capture.string() + std::string("\0.other", 7),
         "[FAKE] Cannot open capture file \"" + capture.string() + "\\0.other\": Invalid argument"},
        {(dir / "folder.bin").string(),
         "[FAKE] Cannot open capture file \"" + (dir / "folder.bin").string() + "\": Is a directory"},
        {(dir / "tab\t\"quoted\"\\.bin").string(),
         "[FAKE] Cannot open capture file \"" + dir.string() + "/tab\\t\\\"quoted\\\"\\\\.bin\": No such file or directory"},
    };
    for (const auto& [content, reason] : cases) {
        SCOPED_TRACE(content);
        use_content(content);
        auto rec = std::make_shared<Recording>();
        const auto out = run_to_end(rec);
        EXPECT_EQ(rec->snapshot_calls(), (std::vector<std::string>{"init", "stop", "destroyed"}));
        EXPECT_EQ(std::count(out.begin(), out.end(), "[FAKE] File opened"), 0);
        EXPECT_EQ(std::count(out.begin(), out.end(), reason), 1);
        EXPECT_EQ(std::count(out.begin(), out.end(), "[FAKE] End of reader thread"), 1);
    }
}

// A configuration that cannot be read as text fails the start before anything
// changes: InternalError, the experiment untouched, no run active. One larger
// than a path can be (the capture named instead of the file naming it: here
// a sparse 8 GiB file) is refused by its size, unread.
TEST_F(FakeRun, UnreadableConfigurationFailsWithInternalError) {
    const TempDir& dir = dir_;
    write_file(dir / "bad-utf8.cfg", std::string("/tmp/\xff\xfe.bin"));
    ASSERT_EQ(::mkfifo((dir / "pipe.cfg").c_str(), 0600), 0);  // must not block the caller
    fs::create_directory(dir / "folder.cfg");
    write_file(dir / "capture.bin", "");
    fs::resize_file(dir / "capture.bin", std::uintmax_t{8} << 30);
    write_file(dir / "long.cfg", std::string(FAKE_CONFIG_MAX_BYTES + 1, 'a'));
    const std::string too_large = " bytes, more than the 4095 a path can have: it must hold the path of the capture "
                                  "file, not the capture";
    const std::tuple<std::string, std::string> cases[] = {
        {"", "No such file or directory"},  // VESK_FAKE set to an empty text
        {(dir / "missing.cfg").string(), "No such file or directory"},
        {(dir / "folder.cfg").string(), "Is a directory"},
        {(dir / "bad-utf8.cfg").string(), "stream did not contain valid UTF-8"},
        {(dir / "pipe.cfg").string(), "not a regular file"},
        {(dir / "capture.bin").string(), "the file holds 8589934592" + too_large},
        {(dir / "long.cfg").string(), "the file holds 4096" + too_large},
    };
    for (const auto& [cfg, error] : cases) {
        SCOPED_TRACE(cfg);
        use_config(cfg);
        auto rec = std::make_shared<Recording>();
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        auto st = process_.start("", recording_experiment(rec), std::nullopt);
        EXPECT_TRUE(is_error(st, ProcessErrorKind::InternalError));
        EXPECT_EQ(cap.out(), (std::vector<std::string>{"[FAKE] Starting fake process",
                                                         "[FAKE] Error reading fake file: " + error}));
        EXPECT_FALSE(process_.is_active());
        EXPECT_EQ(rec->snapshot_calls(), std::vector<std::string>{"destroyed"});
    }
}

// The longest path the system opens is read whole, as it is.
TEST_F(FakeRun, ConfigurationAsLongAsTheLongestPathIsRead) {
    const std::string longest = "/" + std::string(FAKE_CONFIG_MAX_BYTES - 1, 'a');
    write_file(dir_ / "longest.cfg", longest);
    const auto content = read_fake_config(dir_.file("longest.cfg"));
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(*content, longest);
}

// With no card attached a start with a card fails with CardNotFound before
// anything changes; VESK_FAKE holding a value that is not valid text also
// selects the card.
TEST_F(CardProcessRuns, CardStartWithoutCardFailsWithCardNotFound) {
    for (const char* fake : {static_cast<const char*>(nullptr), "\xff\xfe"}) {
        if (fake != nullptr) use_config(fake);
        auto rec = std::make_shared<Recording>();
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        auto st = process_.start("firmware.vesk", recording_experiment(rec), "raw.bin");
        ASSERT_TRUE(is_error(st, ProcessErrorKind::ZestError));
        EXPECT_EQ(st.error(), ProcessError::zest(CardNotFound{}));
        EXPECT_FALSE(process_.is_active());
        EXPECT_TRUE(cap.out().empty());
        EXPECT_EQ(rec->snapshot_calls(), std::vector<std::string>{"destroyed"});
    }
}

TEST_F(CardProcessRuns, StopWithoutRunReturnsAtOnce) {
    EXPECT_TRUE(process_.stop().ok());
    EXPECT_TRUE(process_.stop().ok());
    EXPECT_FALSE(process_.is_active());
    EXPECT_FALSE(process_.queue()->pop().has_value());
}

// A run fed by a FIFO whose writer sends nothing is still going: a second
// start is refused without touching it, and the first run then goes on to the end.
TEST_F(CardProcessRuns, SecondStartWhileRunningIsRefused) {
    Fifo fifo(dir_ / "capture.fifo");
    use_content(fifo.path().string());

    auto rec1 = std::make_shared<Recording>();
    auto rec2 = std::make_shared<Recording>();
    CardProcess& p = process_;
    ASSERT_TRUE(p.start("", recording_experiment(rec1, {.chunk_len = 16}), std::nullopt).ok());
    // The reader has the FIFO open before any writer: that is no end of file.
    ASSERT_TRUE(rec1->wait_for("chunk_len"));
    std::this_thread::sleep_for(50ms);
    fifo.open_writer();
    fifo.write(le_bytes({1, 2, 3}));
    {
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        auto st = p.start("", recording_experiment(rec2), std::nullopt);
        EXPECT_TRUE(is_error(st, ProcessErrorKind::ProcessAlreadyRunning));
        EXPECT_EQ(cap.out(), (std::vector<std::string>{"[FAKE] Starting fake process",
                                                         "Fake content: " + fifo.path().string(),
                                                         "[FAKE] Already running"}));
    }
    EXPECT_EQ(rec2->snapshot_calls(), std::vector<std::string>{"destroyed"});
    EXPECT_TRUE(p.is_active());

    fifo.write(le_bytes({4, 5}));
    fifo.close_writer();
    ASSERT_TRUE(rec1->wait_for("destroyed"));
    EXPECT_EQ(rec1->snapshot_words(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(p.stop().ok());
    EXPECT_FALSE(p.is_active());
}

// A stop while the reader waits on a FIFO that never delivers ends the run:
// stop returns after the experiment's stop ran and End is queued.
TEST_F(CardProcessRuns, StopWhileRunningWaitsForTheEndOfTheRun) {
    Fifo fifo(dir_ / "capture.fifo");
    use_content(fifo.path().string());

    auto rec = std::make_shared<Recording>();
    CardProcess& p = process_;
    std::vector<std::string> out;
    {
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        ASSERT_TRUE(p.start("", recording_experiment(rec, {.chunk_len = 64}), std::nullopt).ok());
        fifo.open_writer();
        fifo.write(le_bytes({7, 8}));
        ASSERT_TRUE(rec->wait_for("process"));
        EXPECT_TRUE(p.is_active());
        ASSERT_TRUE(p.stop().ok());  // the writer still holds the FIFO open
        EXPECT_TRUE(rec->has("destroyed"));
        out = cap.out();
    }
    EXPECT_FALSE(p.is_active());
    EXPECT_EQ(rec->snapshot_words(), (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(last_reader_line(out), "[FAKE] End of reader thread");
    EXPECT_NE(std::find(out.begin(), out.end(), "[FAKE] Stop requested, breaking.."), out.end());
    auto msgs = drain(*p.queue());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[0]));
}

// A FIFO fed in small uneven writes gives short reads that split words; every
// word must still arrive whole and in order.
TEST_F(FakeRun, ShortReadsDoNotShiftTheWords) {
    Fifo fifo(dir_ / "capture.fifo");
    use_content(fifo.path().string());

    auto rec = std::make_shared<Recording>();
    CardProcess& p = process_;
    OutputCapture cap(OutputCapture::Streams::StdoutOnly);
    ASSERT_TRUE(p.start("", recording_experiment(rec, {.chunk_len = 64}), std::nullopt).ok());
    auto words = counting_words(40);
    std::string bytes = le_bytes(words);
    fifo.open_writer();
    const std::size_t steps[] = {3, 5, 1, 2, 7, 6, 4, 9, 11, 1, 1, 1};
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        std::size_t n = std::min(steps[i % std::size(steps)], bytes.size() - at);
        fifo.write(bytes.substr(at, n));
        at += n;
        // The reader takes each piece alone: its whole words are in before the next.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (rec->word_count() < at / 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(rec->word_count(), at / 4);
    }
    fifo.close_writer();
    ASSERT_TRUE(rec->wait_for("destroyed"));
    ASSERT_TRUE(p.stop().ok());
    EXPECT_EQ(rec->snapshot_words(), words);
    EXPECT_GT(rec->snapshot_sizes().size(), 5u);  // it did see short reads
}

// The end at the process's exit: a run still going (a pipe whose writer has
// gone quiet) is ended as a stop ends it, its words processed and its
// experiment stopped (one that takes its time included); a run that had
// already ended is waited for through its stop; with no run nothing happens.
TEST_F(CardProcessRuns, EndAtExitEndsTheRunGoingAndWaitsForItsEnd) {
    Fifo fifo(dir_ / "capture.fifo");
    use_content(fifo.path().string());

    auto rec = std::make_shared<Recording>();
    CardProcess& p = process_;
    OutputCapture cap(OutputCapture::Streams::StdoutOnly);
    ASSERT_TRUE(p.start("", recording_experiment(rec, {.chunk_len = 64, .stop_delay = 300ms}), std::nullopt).ok());
    const auto words = counting_words(10);
    fifo.open_writer();
    fifo.write(le_bytes(words));
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; rec->word_count() < words.size();) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    const auto outcome = p.end_at_exit(60s);
    EXPECT_TRUE(outcome.was_going);
    EXPECT_TRUE(outcome.ended);
    // Returned after the experiment's stop, not just after the request.
    EXPECT_TRUE(rec->has("stop"));
    EXPECT_EQ(rec->snapshot_words(), words);
    EXPECT_FALSE(p.is_active());

    const auto again = p.end_at_exit(60s);
    EXPECT_FALSE(again.was_going);
    EXPECT_TRUE(again.ended);

    // A replay that ended by itself and is still in its experiment's stop.
    use_capture(le_bytes(words));
    auto rec2 = std::make_shared<Recording>();
    ASSERT_TRUE(p.start("", recording_experiment(rec2, {.chunk_len = 64, .stop_delay = 300ms}), std::nullopt).ok());
    ASSERT_TRUE(wait_until_idle(p));
    const auto ended = p.end_at_exit(60s);
    EXPECT_FALSE(ended.was_going);
    EXPECT_TRUE(ended.ended);
    EXPECT_TRUE(rec2->has("destroyed"));
}

// A start after a run that ended on its own succeeds without a stop, even
// while the old run is still in its experiment's stop; the old run's End then
// comes before anything of the new run.
TEST_F(CardProcessRuns, StartAfterRunThatEndedByItself) {
    use_capture(le_bytes(counting_words(4)));

    auto rec1 = std::make_shared<Recording>();
    auto rec2 = std::make_shared<Recording>();
    CardProcess& p = process_;
    OutputCapture cap(OutputCapture::Streams::StdoutOnly);
    ASSERT_TRUE(p.start("", recording_experiment(rec1, {.chunk_len = 8, .init_marker = 1, .stop_delay = 500ms}),
                        std::nullopt)
                    .ok());
    ASSERT_TRUE(wait_until_idle(p));
    EXPECT_FALSE(rec1->has("stop"));  // still in its stop
    ASSERT_TRUE(p.start("", recording_experiment(rec2, {.chunk_len = 8, .init_marker = 2}), std::nullopt).ok());
    ASSERT_TRUE(rec2->wait_for("destroyed"));
    EXPECT_TRUE(rec1->has("destroyed"));
    ASSERT_TRUE(p.stop().ok());

    EXPECT_EQ(rec2->snapshot_words(), counting_words(4));
    auto msgs = drain(*p.queue());
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(std::get<IntensityUpdate>(msgs[0]).counts[0], 1u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[1]));
    EXPECT_EQ(std::get<IntensityUpdate>(msgs[2]).counts[0], 2u);
    EXPECT_TRUE(std::holds_alternative<End>(msgs[3]));
}

// An experiment that throws ends its run like any other end: no run is left
// marked active, the experiment's stop still runs, and stop reports the failure.
TEST_F(CardProcessRuns, ExperimentFailureInRunEndsTheRunCleanly) {
    use_capture(le_bytes(counting_words(16)));

    auto rec = std::make_shared<Recording>();
    CardProcess& p = process_;
    LogCapture logs;
    OutputCapture cap(OutputCapture::Streams::StdoutOnly);
    ASSERT_TRUE(p.start("", recording_experiment(rec, {.chunk_len = 8, .throw_in_process = true}), std::nullopt).ok());
    ASSERT_TRUE(rec->wait_for("destroyed"));
    EXPECT_FALSE(p.is_active());
    EXPECT_EQ(rec->snapshot_sizes(), std::vector<std::size_t>{2});
    EXPECT_TRUE(rec->has("stop"));
    ASSERT_TRUE(p.stop().ok());
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, TARGET);
    EXPECT_EQ(records[0].level, log::Level::err);
    EXPECT_EQ(records[0].text, "Error joining writer thread: process failed");

    // The process is usable again.
    auto rec2 = std::make_shared<Recording>();
    ASSERT_TRUE(p.start("", recording_experiment(rec2, {.chunk_len = 8}), std::nullopt).ok());
    ASSERT_TRUE(rec2->wait_for("destroyed"));
    EXPECT_EQ(rec2->snapshot_words(), counting_words(16));
}

// A start whose experiment cannot be initialised (init throws, or its lock was
// left broken) fails with InternalError and leaves no run marked active.
TEST_F(CardProcessRuns, FailedInitLeavesNoRunActive) {
    use_capture(le_bytes(counting_words(4)));
    CardProcess& p = process_;

    {
        auto rec = std::make_shared<Recording>();
        LogCapture logs;
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        auto st = p.start("", recording_experiment(rec, {.throw_in_init = true}), std::nullopt);
        EXPECT_TRUE(is_error(st, ProcessErrorKind::InternalError));
        EXPECT_FALSE(p.is_active());
        EXPECT_EQ(rec->snapshot_calls(), (std::vector<std::string>{"init", "destroyed"}));
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, "Error in experiment init: init failed");
    }
    {
        auto rec = std::make_shared<Recording>();
        auto exp = recording_experiment(rec);
        exp->lock.poison();
        LogCapture logs;
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        auto st = p.start("", std::move(exp), std::nullopt);
        EXPECT_TRUE(is_error(st, ProcessErrorKind::InternalError));
        EXPECT_FALSE(p.is_active());
        EXPECT_EQ(rec->snapshot_calls(), std::vector<std::string>{"destroyed"});
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].target, TARGET);
        EXPECT_EQ(records[0].text, "Error locking experiment: PoisonError { .. }");
    }
    {
        OutputCapture cap(OutputCapture::Streams::StdoutOnly);
        EXPECT_TRUE(is_error(p.start("", nullptr, std::nullopt), ProcessErrorKind::InternalError));
        EXPECT_FALSE(p.is_active());
    }
}

}  // namespace
}  // namespace vesk
