// Intensity tracing, in one test program: construction and what it refuses,
// the bytes of the files a run writes, a word-by-word model of the experiment
// that its block counting must equal to the byte, and runs over generated
// captures. One piece of some 850 lines because every part drives a run
// through the same fixture (TracingRun) and reads its files with the same
// readers.
#include "experiments/intensity_tracing/intensity_tracing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "experiments/data_file.hpp"
#include "experiments/frequency_bits.hpp"
#include "common/message_queue.hpp"
#include "support/block_edges.hpp"
#include "support/experiment_run.hpp"
#include "support/file_size_limit.hpp"
#include "support/output_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// One macro-counter tick at 25 ns: 25 * 255/256 ns, exact in binary.
constexpr double TICK_NS = 24.90234375;
constexpr const FrequencyBits& BITS = FREQUENCY_BITS_40MHZ;

std::uint32_t ch(std::uint32_t c) { return 1u << BITS.channel_bits[c]; }
constexpr std::uint32_t PIXEL = 1u << 23, LINE = 1u << 22, FRAME = 1u << 13;
// A word at an absolute tick; consecutive words must be less than one counter
// wrap (8192 ticks) apart for the decoder to follow.
std::uint32_t at(std::uint64_t tick, std::uint32_t flags = 0) {
    return static_cast<std::uint32_t>(tick & 0x1FFF) | flags;
}

// The records after a data file's frame, read as the FCS input reads them:
// time, mask, then a count for each position whose mask bit (p mod 8) is set.
struct BinRecord {
    double time;
    std::uint8_t mask;
    std::vector<std::uint32_t> counts;
    friend bool operator==(const BinRecord&, const BinRecord&) = default;
};
void PrintTo(const BinRecord& r, std::ostream* os) {
    *os << "{" << r.time << ", mask " << int(r.mask) << ", " << ::testing::PrintToString(r.counts) << "}";
}

std::vector<BinRecord> bin_records(const std::string& file, std::size_t positions) {
    auto frame = parse_frame(file, magic::intensity_tracing);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    std::string_view rest = frame->records;
    std::vector<BinRecord> out;
    while (rest.size() >= 9) {
        BinRecord r{};
        std::memcpy(&r.time, rest.data(), 8);
        r.mask = static_cast<std::uint8_t>(rest[8]);
        rest.remove_prefix(9);
        for (std::size_t p = 0; p < positions; ++p) {
            if (((r.mask >> (p % 8)) & 1) == 0) continue;
            std::uint32_t v;
            EXPECT_GE(rest.size(), 4u);
            if (rest.size() < 4) return out;
            std::memcpy(&v, rest.data(), 4);
            rest.remove_prefix(4);
            r.counts.push_back(v);
        }
        out.push_back(r);
    }
    EXPECT_TRUE(rest.empty()) << "bytes left after the last whole record";
    return out;
}

struct Tag {
    std::uint8_t tag;
    double time;
    friend bool operator==(const Tag&, const Tag&) = default;
};
void PrintTo(const Tag& t, std::ostream* os) { *os << "{" << int(t.tag) << ", " << t.time << "}"; }

std::vector<Tag> time_tags(const std::string& file) {
    auto frame = parse_frame(file, magic::intensity_time_tagger);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    EXPECT_EQ(frame->records.size() % 9, 0u);
    std::vector<Tag> out;
    for (std::size_t i = 0; i + 9 <= frame->records.size(); i += 9) {
        Tag t{static_cast<std::uint8_t>(frame->records[i]), 0.0};
        std::memcpy(&t.time, frame->records.data() + i + 1, 8);
        out.push_back(t);
    }
    return out;
}

struct Drained {
    std::vector<IntensityUpdate> updates;
    int ends = 0;
    int others = 0;
};
Drained drain(MessageQueue& q) {
    Drained d;
    while (auto m = q.pop()) {
        if (auto* u = std::get_if<IntensityUpdate>(&*m)) {
            EXPECT_EQ(d.ends, 0) << "update after End";
            d.updates.push_back(*u);
        } else if (std::holds_alternative<End>(*m)) {
            ++d.ends;
        } else {
            ++d.others;
        }
    }
    return d;
}

// A whole run: create, init, words in chunks of a given size, stop.
struct TracingRun : testing::ExperimentRun<IntensityTracingExperiment, IntensityTracingParameters> {
    TempDir dir;

    explicit TracingRun(std::vector<std::uint32_t> channels, std::uint32_t bin_width_micros,
                 std::optional<std::uint32_t> acquisition_time_millis = std::nullopt,
                 bool data = true, bool time_tagger = true) {
        params.enabled_channels = std::move(channels);
        params.bin_width_micros = bin_width_micros;
        params.acquisition_time_millis = acquisition_time_millis;
        if (data) params.data_file = dir.file("intensity-tracing.bin");
        if (time_tagger) params.time_tagger_file = dir.file("time_tagger_intensity.bin");
    }
    std::string data() const { return read_file(*params.data_file); }
    std::string tags() const { return read_file(*params.time_tagger_file); }
    std::vector<BinRecord> records() const { return bin_records(data(), params.enabled_channels.size()); }
};

// ---- construction -------------------------------------------------------------

struct RefusalCase {
    std::uint32_t bin_width;
    std::optional<std::uint32_t> acquisition;
    std::vector<std::uint32_t> channels;
    const char* code;
};

TEST(IntensityTracingCreate, RefusesBadParametersInOrderAndCreatesNothing) {
    const RefusalCase cases[] = {
        {0, std::nullopt, {0}, "BIN_WIDTH_OUT_OF_RANGE"},
        {10'000'001, 1000, {0}, "BIN_WIDTH_OUT_OF_RANGE"},
        {0, 0, {9}, "BIN_WIDTH_OUT_OF_RANGE"},  // bin width first
        {1, 0, {0}, "ACQUISITION_TIME_OUT_OF_RANGE"},
        {1, 1'800'001, {8}, "ACQUISITION_TIME_OUT_OF_RANGE"},
        {1000, 1000, {0, 8}, "CHANNEL_OUT_OF_RANGE"},
        {1000, std::nullopt, {4'294'967'295u}, "CHANNEL_OUT_OF_RANGE"},
        {1000, std::nullopt, std::vector<std::uint32_t>(MAX_CHANNEL_ENTRIES + 1, 7), "TOO_MANY_CHANNELS"},
    };
    for (const auto& c : cases) {
        TracingRun run(c.channels, c.bin_width, c.acquisition);
        auto r = IntensityTracingExperiment::create(run.params);
        ASSERT_FALSE(r.ok()) << c.code;
        EXPECT_EQ(r.error(), ProcessError::init(c.code));
        EXPECT_FALSE(fs::exists(*run.params.data_file)) << c.code;
        EXPECT_FALSE(fs::exists(*run.params.time_tagger_file)) << c.code;
    }
    auto r = IntensityTracingExperiment::create(TracingRun({8}, 10).params);
    EXPECT_EQ(r.error().debug_text(), "Init(\"CHANNEL_OUT_OF_RANGE\")");
    EXPECT_EQ(r.error().code_text(), "ERR_INIT_CHANNEL_OUT_OF_RANGE");
}

TEST(IntensityTracingCreate, AcceptsTheLimitsAndCreatesEmptyFiles) {
    struct Case {
        std::uint32_t bin_width;
        std::optional<std::uint32_t> acquisition;
        std::vector<std::uint32_t> channels;
    };
    const Case cases[] = {
        {1, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {10'000'000, 1'800'000, {}},
        {1000, std::nullopt, {7, 7}},
        {1000, std::nullopt, std::vector<std::uint32_t>(MAX_CHANNEL_ENTRIES, 7)},
    };
    for (const auto& c : cases) {
        TracingRun run(c.channels, c.bin_width, c.acquisition);
        std::ofstream(*run.params.data_file) << "old contents";
        auto r = IntensityTracingExperiment::create(run.params);
        ASSERT_TRUE(r.ok()) << c.bin_width;
        EXPECT_EQ(fs::file_size(*run.params.data_file), 0u);  // truncated
        EXPECT_EQ(fs::file_size(*run.params.time_tagger_file), 0u);
        EXPECT_EQ(r.value()->buffer_len(), 524'288'000u);
        EXPECT_EQ(r.value()->chunk_len(), 1'048'576u);
    }
}

TEST(IntensityTracingCreate, UncreatableFilesAreRefusedWithTheirOwnCodes) {
    TempDir dir;
    IntensityTracingParameters p;
    p.enabled_channels = {0};
    p.bin_width_micros = 10;
    p.data_file = dir.file("missing-folder/data.bin");
    auto r = IntensityTracingExperiment::create(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProcessError::init("DATA_FILE_CREATION_ERROR"));

    // The data file made just before is not left behind, empty and headerless.
    p.data_file = dir.file("data.bin");
    p.time_tagger_file = dir.file("missing-folder/tags.bin");
    r = IntensityTracingExperiment::create(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProcessError::init("TIME_TAGGER_FILE_CREATION_ERROR"));
    EXPECT_FALSE(fs::exists(*p.data_file));
}

TEST(IntensityTracingCreate, UpdatePeriodIsFiftyMillisecondsPerChannelUpToFour) {
    const std::pair<std::vector<std::uint32_t>, double> cases[] = {
        {{}, 50e6},  // never 0: at most one update per 50 ms
        {{0}, 50e6},
        {{0, 1}, 100e6},
        {{0, 1, 2}, 150e6},
        {{0, 1, 2, 3}, 200e6},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 200e6},
    };
    for (const auto& [channels, period] : cases) {
        TracingRun run(channels, 10, std::nullopt, false, false);
        run.start();
        EXPECT_EQ(run.exp->update_period_ns(), period) << channels.size();
    }
}

// ---- file contents ------------------------------------------------------------

TEST(IntensityTracingRun, InitWritesBothHeadersExactly) {
    TracingRun run({3, 0}, 10, 500);
    run.params.channel_names = {{3, "donor \"A\""}};
    run.start();
    const std::string it = R"({"channels":[3,0],"channel_names":{"3":"donor \"A\""},)"
                           R"("bin_width_micros":10,"acquisition_time_millis":500,"laser_period_ns":25.0})";
    const std::string tt = R"({"file_type":"time_tagger_intensity","channels":[3,0],"laser_period_ns":25.0})";
    EXPECT_EQ(run.data(), encode_frame(magic::intensity_tracing, it));
    EXPECT_EQ(run.tags(), encode_frame(magic::intensity_time_tagger, tt));

    TracingRun bare({}, 1);
    bare.start();
    EXPECT_EQ(bare.data(), encode_frame(magic::intensity_tracing,
                                        R"({"channels":[],"channel_names":{},"bin_width_micros":1,)"
                                        R"("acquisition_time_millis":null,"laser_period_ns":25.0})"));
    bare.stop();
    EXPECT_EQ(drain(bare.queue).ends, 1);
}

// Channels [3, 0]: masks and counts go by position, updates by number; a word
// that jumps over empty bins writes one record, stamped with its own bin.
TEST(IntensityTracingRun, BinRecordsByPositionStampedWithTheClosingWordsBin) {
    TracingRun run({3, 0}, 10);  // 10 us bins: 401.57 ticks
    run.start();
    const std::vector<std::uint32_t> words = {
        at(10, ch(3) | ch(0)),
        at(20, ch(0)),
        at(402, ch(3)),   // 10010.7 ns: closes [0, 10 us) and counts in it
        at(500, ch(0)),
        at(1300, ch(1)),  // 32373 ns, past two empty bins; channel 1 is not enabled
    };
    run.feed(words, 1);
    EXPECT_EQ(fs::file_size(*run.params.data_file), run.data().size());
    run.stop();
    EXPECT_THAT(run.records(), ::testing::ElementsAre(BinRecord{10000.0, 0b11, {2, 2}},
                                                      BinRecord{30000.0, 0b10, {1}}));
    const Drained d = drain(run.queue);
    EXPECT_TRUE(d.updates.empty());  // 100 ms period for two channels
    EXPECT_EQ(d.ends, 1);
}

TEST(IntensityTracingRun, WordExactlyOneBinWidthLaterStaysInTheBin) {
    // 255 us is exactly 10240 ticks, which needs one counter wrap.
    TracingRun run({1}, 255);
    run.start();
    const std::vector<std::uint32_t> words = {at(100, ch(1)), at(8000), at(10240, ch(1)),
                                              at(10241, ch(1)), at(10300, ch(1))};
    run.feed(words, 5);
    run.stop();
    // 10240 ticks is 255000 ns exactly: no close; the next tick closes with 3.
    EXPECT_THAT(run.records(), ::testing::ElementsAre(BinRecord{255000.0, 0b1, {3}}));
}

TEST(IntensityTracingRun, MoreThanEightPositionsShareMaskBits) {
    // Position 8 shares bit 0 with position 0: its count is written whenever
    // position 0 has one, even when it is 0 itself.
    TracingRun run({0, 1, 2, 3, 4, 5, 6, 7, 5}, 10);
    run.start();
    const std::vector<std::uint32_t> words = {at(10, ch(0)), at(402, ch(2))};
    run.feed(words, 2);
    run.stop();
    EXPECT_THAT(run.records(), ::testing::ElementsAre(BinRecord{10000.0, 0b101, {1, 1, 0}}));
}

// Acquisition time 1 ms: the first word at or past 1,000,000 ns (tick 40157)
// writes the last bin record and the end record, sends the last update, and
// ends the run with words left in its chunk. Without a data file the run ends
// and updates the same way.
TEST(IntensityTracingRun, WordThatReachesTheAcquisitionTimeEndsTheRun) {
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 5000; t <= 40000; t += 5000) words.push_back(at(t, ch(2)));
    words.push_back(at(40157, ch(2)));  // 1000003.4 ns
    words.push_back(at(40200, ch(2)));
    words.push_back(at(40300, ch(2)));
    for (bool data : {true, false}) {
        TracingRun run({2}, 1000, 1, data, false);
        run.start();
        run.feed(words, words.size());
        EXPECT_TRUE(run.ended);
        run.stop();
        if (data) {
            EXPECT_THAT(run.records(), ::testing::ElementsAre(BinRecord{1e6, 0b1, {9}},
                                                              BinRecord{2e6, 0, {}}));
        }
        const Drained d = drain(run.queue);
        IntensityUpdate last;
        last.counts[2] = 9;
        last.time_ns = 1000003.0;  // floor of 40157 * 24.90234375
        EXPECT_THAT(d.updates, ::testing::ElementsAre(last));
        EXPECT_EQ(d.ends, 1);
    }
}

// Without channels no bin record is ever written but the end record is; the
// updates come at most once per 50 ms of macro time, not once per word.
TEST(IntensityTracingRun, NoChannelsGivesEndRecordAndSparseUpdates) {
    TracingRun run({}, 1000, 200, true, false);
    run.start();
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 4000; t <= 4000 * 2010; t += 4000) words.push_back(at(t, ch(0) | ch(5)));
    run.feed(words, 300);
    ASSERT_TRUE(run.ended);
    run.stop();
    // The word at tick 4000 * 2008 = 200015625 ns ends the run.
    EXPECT_THAT(run.records(), ::testing::ElementsAre(BinRecord{201e6, 0, {}}));
    const Drained d = drain(run.queue);
    ASSERT_EQ(d.updates.size(), 4u);  // past 50, 100 and 150 ms, and the end
    EXPECT_EQ(d.updates.back().time_ns, 200015625.0);
    for (const auto& u : d.updates) EXPECT_EQ(u.counts, (std::array<std::uint32_t, 8>{}));
}

// Counters 8000 then 100 are one wrap: t = (100 + 8192) ticks; an equal
// counter is no wrap. Records: enabled entries in list order (a channel
// listed twice gives two), then pixel, line, frame, at micro time + macro time.
TEST(IntensityTracingRun, TimeTaggerRecordsPerPhotonAndMarker) {
    TracingRun run({5, 1, 5}, 10, std::nullopt, false, true);
    run.start();
    // Fine 16 with coarse 1 in the 40 MHz layout is bin 255 - (16 + 14 * 16) = 15.
    const std::uint32_t coarse1 = 1u << 14;
    const std::vector<std::uint32_t> words = {
        at(8000, ch(0)),                                      // channel 0 not enabled: nothing
        100u | coarse1 | ch(5) | ch(1) | PIXEL | LINE | FRAME,  // counter 100 after 8000
        at(100 + 8192, ch(1)),                                // equal counter: no wrap
        at(8292 + 50, FRAME),                                 // markers whatever the channels
    };
    run.feed(words, 4);
    run.stop();
    const auto micro = [](double bin) { return bin * 25.0 * 0.00390625 * 0.99609375; };
    const double t1 = 8292 * TICK_NS;
    const double m1 = micro(255 - ((100 + (15 - 1) * 16) % 256));
    const double m2 = micro(255 - ((100 + 15 * 16) % 256));
    const double m3 = micro(255 - ((150 + 15 * 16) % 256));
    EXPECT_THAT(time_tags(run.tags()),
                ::testing::ElementsAre(Tag{5, m1 + t1}, Tag{1, m1 + t1}, Tag{5, m1 + t1},
                                       Tag{0x50, m1 + t1}, Tag{0x4C, m1 + t1}, Tag{0x46, m1 + t1},
                                       Tag{1, m2 + t1}, Tag{0x46, m3 + 8342 * TICK_NS}));
}

// A long list (one channel 40 times) gives one record per entry as well.
TEST(IntensityTracingRun, TimeTagsOfALongChannelList) {
    std::vector<std::uint32_t> channels(40, 2);
    channels.push_back(6);
    TracingRun run(channels, 10, std::nullopt, true, true);
    run.start();
    const std::vector<std::uint32_t> words = {at(1, ch(2) | ch(6) | LINE), at(2, ch(6)), at(3, ch(3)),
                                              at(402)};
    run.feed(words, 4);
    run.stop();
    const auto tags = time_tags(run.tags());
    ASSERT_EQ(tags.size(), 40u + 1 + 1 + 1);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(tags[i].tag, 2) << i;
    EXPECT_EQ(tags[40].tag, 6);
    EXPECT_EQ(tags[41].tag, 0x4C);
    EXPECT_EQ(tags[42].tag, 6);
    EXPECT_EQ(tags[41].time, tags[0].time);
    // Every entry counts: each of the 40 positions of channel 2 holds 40.
    std::vector<std::uint32_t> counts(40, 40);
    counts.push_back(2);
    EXPECT_THAT(run.records(), ::testing::ElementsAre(BinRecord{10000.0, 0xFF, counts}));
}

TEST(IntensityTracingRun, MicroBinOfAKnownWord) {
    // Fine 16, coarse 1: bin 255 - ((16 + 14 * 16) mod 256) = 15.
    TracingRun run({0}, 10, std::nullopt, false, true);
    run.start();
    const std::vector<std::uint32_t> words = {16u | (1u << 14) | ch(0)};
    run.feed(words, 1);
    run.stop();
    EXPECT_THAT(time_tags(run.tags()),
                ::testing::ElementsAre(Tag{0, 15 * 25.0 * 0.00390625 * 0.99609375 + 16 * TICK_NS}));
}

TEST(IntensityTracingRun, UnwritableDataFileEndsTheRunWithoutCrashing) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TracingRun run({0}, 10);
    run.params.data_file = "/dev/full";
    ::testing::internal::CaptureStderr();
    run.start();
    const std::vector<std::uint32_t> words = {at(10, ch(0)), at(20, ch(0))};
    run.feed(words, 2);
    run.stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(run.ended);
    EXPECT_THAT(err, ::testing::HasSubstr("Error writing intensity tracing file /dev/full: "));
    EXPECT_EQ(drain(run.queue).ends, 1);
}

// What a run of `words` leaves when its files can all be written.
struct WholeRun {
    std::vector<BinRecord> bins;
    std::vector<Tag> tags;
    std::vector<IntensityUpdate> updates;
    std::size_t words_taken;
};
WholeRun whole_run(TracingRun& run, std::span<const std::uint32_t> words, std::size_t chunk) {
    run.start();
    run.feed(words, chunk);
    EXPECT_TRUE(run.ended);
    run.stop();
    return {run.params.data_file ? run.records() : std::vector<BinRecord>{}, time_tags(run.tags()),
            drain(run.queue).updates, run.words_taken};
}

// Photons of channels 0 and 1 every 100 ticks for 498 ms (18 bytes of time
// tags each), with an acquisition time of 450 ms.
std::vector<std::uint32_t> busy_words() {
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 100; t <= 20'000'000; t += 100) words.push_back(at(t, ch(0) | ch(1)));
    return words;
}

// The time-tagger file reaches the file-size limit (as on a full disk) in
// the middle of the run: it keeps its whole records and is given up, and
// the run goes on to its acquisition time; the data file and the updates
// are those of a run whose files could all be written.
TEST(IntensityTracingRun, AFailedTimeTaggerFileIsGivenUpAndTheRunGoesOn) {
    const std::vector<std::uint32_t> words = busy_words();
    TracingRun whole({0, 1}, 100, 450);
    const WholeRun expected = whole_run(whole, words, 50'000);
    ASSERT_EQ(expected.bins.size(), 4501u);  // 4500 bins and the end record
    ASSERT_EQ(expected.updates.size(), 5u);
    ASSERT_GT(expected.tags.size() * 9, std::size_t{3} << 20);

    TracingRun run({0, 1}, 100, 450);
    run.start();
    const std::size_t header = run.tags().size();
    // The first mebibyte of tags fits, the second does not; the data file
    // (some 77 KB, written at the end) does.
    const std::size_t limit = header + 1'500'000;
    testing::OutputCapture capture;
    {
        testing::FileSizeLimit size_limit(limit);
        run.feed(words, 50'000);
        run.stop();
    }
    const auto err = capture.err();
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.words_taken, expected.words_taken);
    EXPECT_EQ(run.records(), expected.bins);
    const Drained d = drain(run.queue);
    EXPECT_EQ(d.updates, expected.updates);
    EXPECT_EQ(d.ends, 1);
    EXPECT_EQ(fs::file_size(*run.params.time_tagger_file), header + (limit - header) / 9 * 9);
    const auto tags = time_tags(run.tags());
    ASSERT_GT(tags.size(), 1'048'576u / 9);
    EXPECT_TRUE(std::equal(tags.begin(), tags.end(), expected.tags.begin()));
    EXPECT_THAT(err, ::testing::ElementsAre("Error writing time tagger file " + *run.params.time_tagger_file +
                                            ": File too large"));
}

// A time-tagger file that takes no byte at all (its header already fails)
// says so once, and the run still writes every bin and sends every update;
// without a data file the updates still come, up to the acquisition time.
TEST(IntensityTracingRun, ATimeTaggerFileThatCannotBeWrittenLeavesTheRunGoing) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::vector<std::uint32_t> words = busy_words();
    for (bool data : {true, false}) {
        SCOPED_TRACE(data ? "with a data file" : "without a data file");
        TracingRun whole({0, 1}, 100, 450, data, true);
        const WholeRun expected = whole_run(whole, words, 50'000);

        TracingRun run({0, 1}, 100, 450, data, false);
        run.params.time_tagger_file = "/dev/full";
        testing::OutputCapture capture;
        run.start();
        run.feed(words, 50'000);
        run.stop();
        const auto err = capture.err();
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.words_taken, expected.words_taken);
        if (data) {
            EXPECT_EQ(run.records(), expected.bins);
        }
        const Drained d = drain(run.queue);
        EXPECT_EQ(d.updates, expected.updates);
        EXPECT_EQ(d.ends, 1);
        EXPECT_THAT(err, ::testing::ElementsAre(::testing::StartsWith("Error writing time tagger file /dev/full: ")));
    }
}

// ---- word-by-word model -------------------------------------------------------

// The per-word rule written out plainly, one word at a time, with two count
// arrays: what the experiment's block counting and tag tables must reproduce
// to the byte.
struct ModelRun {
    std::string data, tags;
    std::vector<IntensityUpdate> updates;
    std::size_t words_taken = 0;
    bool ended = false;
};

ModelRun model_run(const std::vector<std::uint32_t>& channels, std::uint32_t bin_width_micros,
                   std::optional<std::uint32_t> acquisition_millis, std::span<const std::uint32_t> words) {
    ModelRun out;
    std::array<std::uint32_t, 8> per_bin{}, per_update{};
    const double period = channels.empty() ? 50e6 : 50e6 * static_cast<double>(std::min<std::size_t>(channels.size(), 4));
    const double bin_width = bin_width_micros * 1000.0;
    double bin_start = 0.0, last_update = 0.0;
    std::uint32_t overflow = 0, last_counter = 0;
    auto put = [](std::string& s, const void* p, std::size_t n) { s.append(static_cast<const char*>(p), n); };
    for (std::uint32_t w : words) {
        ++out.words_taken;
        for (std::uint32_t c : channels) {
            if ((w >> BITS.channel_bits[c]) & 1) {
                per_update[c] += 1;
                per_bin[c] += 1;
            }
        }
        const std::uint32_t k = w & 0x1FFF;
        if (k < last_counter) overflow += 1;
        last_counter = k;
        const double t = ((k + overflow * 8192.0) * 25.0) * 0.99609375;
        const bool end = acquisition_millis && t >= *acquisition_millis * 1'000'000.0;
        if (t - bin_start > bin_width || end) {
            const double s = std::floor(t / bin_width) * bin_width;
            std::uint8_t mask = 0;
            for (std::size_t p = 0; p < channels.size(); ++p)
                if (per_bin[channels[p]] != 0) mask |= static_cast<std::uint8_t>(1u << (p % 8));
            if (mask != 0) {
                put(out.data, &s, 8);
                put(out.data, &mask, 1);
                for (std::size_t p = 0; p < channels.size(); ++p)
                    if ((mask >> (p % 8)) & 1) put(out.data, &per_bin[channels[p]], 4);
            }
            if (end) {
                const double e = s + bin_width;
                const std::uint8_t zero = 0;
                put(out.data, &e, 8);
                put(out.data, &zero, 1);
            }
            per_bin = {};
            bin_start = s;
        }
        const std::uint32_t bin = 255 - ((w & 255) + (15 - ((w >> 14) & 15)) * 16) % 256;
        const double at = bin * 25.0 * 0.00390625 * 0.99609375 + t;
        auto tag = [&](std::uint8_t v) {
            put(out.tags, &v, 1);
            put(out.tags, &at, 8);
        };
        for (std::uint32_t c : channels)
            if ((w >> BITS.channel_bits[c]) & 1) tag(static_cast<std::uint8_t>(c));
        if (w & PIXEL) tag(0x50);
        if (w & LINE) tag(0x4C);
        if (w & FRAME) tag(0x46);
        if (t - last_update >= period || end) {
            IntensityUpdate u;
            u.counts = per_update;
            u.time_ns = std::floor(t);
            out.updates.push_back(u);
            per_update = {};
            last_update = t;
        }
        if (end) {
            out.ended = true;
            break;
        }
    }
    return out;
}

// A run of `words` in chunks: its files, updates and end are the model's.
void expect_what_the_model_gives(const std::vector<std::uint32_t>& channels, std::uint32_t bin_width,
                                 std::optional<std::uint32_t> acquisition, std::span<const std::uint32_t> words,
                                 std::size_t chunk) {
    const ModelRun want = model_run(channels, bin_width, acquisition, words);
    TracingRun run(channels, bin_width, acquisition);
    run.start();
    run.feed(words, chunk);
    run.stop();
    const Drained d = drain(run.queue);
    const std::string data_file = run.data(), tag_file = run.tags();
    const auto data = parse_frame(data_file, magic::intensity_tracing);
    const auto tags = parse_frame(tag_file, magic::intensity_time_tagger);
    ASSERT_TRUE(data && tags);
    EXPECT_EQ(run.ended, want.ended);
    // The run ends in the chunk that holds the model's last word.
    EXPECT_EQ(run.words_taken, std::min(words.size(), (want.words_taken + chunk - 1) / chunk * chunk));
    EXPECT_TRUE(data->records == want.data) << data->records.size() << " vs " << want.data.size();
    EXPECT_TRUE(tags->records == want.tags) << tags->records.size() << " vs " << want.tags.size();
    EXPECT_EQ(d.updates, want.updates);
    EXPECT_EQ(d.ends, 1);
}

// Random streams with every bit of the word in use, gaps from none to almost a
// whole counter wrap, and channel lists of every shape (empty, repeated, more
// than eight entries, longer than any tag table): the experiment's files,
// updates and end agree with the word-by-word model exactly.
TEST(IntensityTracingModel, AgreesWithTheWordByWordRuleOnRandomStreams) {
    std::mt19937_64 rng(20240611);
    const std::vector<std::vector<std::uint32_t>> lists = {
        {}, {0}, {7}, {3, 0}, {0, 1, 2, 3, 4, 5, 6, 7}, {5, 5, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 1, 6},
        std::vector<std::uint32_t>(33, 4), {6, 2, 6, 2, 6, 2, 6, 2, 6},
    };
    for (std::size_t round = 0; round < 36; ++round) {
        const auto& channels = lists[round % lists.size()];
        const std::uint32_t bin_width = 1 + static_cast<std::uint32_t>(rng() % 400);
        const std::optional<std::uint32_t> acquisition =
            round % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(1 + static_cast<std::uint32_t>(rng() % 300));
        std::vector<std::uint32_t> words(20'000 + rng() % 20'000);
        std::uint64_t tick = rng() % 8192;
        for (auto& w : words) {
            // Mostly short steps, sometimes long ones and repeats of a tick.
            const std::uint64_t r = rng() % 100;
            tick += r < 10 ? 0 : r < 90 ? rng() % 64 : rng() % 8192;
            const std::uint32_t flags = static_cast<std::uint32_t>(rng()) & static_cast<std::uint32_t>(rng()) & ~0x1FFFu;
            w = static_cast<std::uint32_t>(tick & 0x1FFF) | flags;
        }
        SCOPED_TRACE(::testing::Message() << "round " << round << " channels " << channels.size() << " bin "
                                          << bin_width);
        expect_what_the_model_gives(channels, bin_width, acquisition, words, 1 + rng() % 3000);
    }
}

// A word a tick, one photon each, placed so that a counter wrap or a bin's
// end (50 us bins) falls exactly on a block's first or last word (blocks of
// 1024 words from each chunk's start) or on the edge of the read-ahead
// distance (1024 words, within the chunk), in one chunk and in chunks of
// 3000: the experiment agrees with the word-by-word model.
TEST(IntensityTracingModel, EventsAndWrapsAtTheEdgesOfBlocks) {
    constexpr std::size_t WORDS = 20'000, BLOCK = 1024, AHEAD = 1024;
    constexpr double BIN_NS = 50'000, TICK_NS = 25.0 * 0.99609375;
    const std::vector<std::uint32_t> channels = {0, 1, 2, 3, 4, 5, 6, 7};
    for (const std::size_t chunk : {WORDS, std::size_t{3000}}) {
        for (const testing::EdgeWord& edge : testing::block_edge_words(WORDS, chunk, BLOCK, AHEAD)) {
            for (const bool wrap : {false, true}) {
                if (wrap && edge.index == 0) continue;  // the counter starts from 0: no wrap on the first word
                SCOPED_TRACE(::testing::Message() << (wrap ? "wrap" : "bin end") << " at word " << edge.index << ", "
                                                  << edge.what << ", chunks of " << chunk);
                const std::uint64_t first_tick = wrap ? testing::first_tick_for_wrap_at(edge.index)
                                                      : testing::first_tick_for_bin_end_at(edge.index, BIN_NS, TICK_NS);
                const auto counters = testing::counters_a_tick_apart(first_tick, WORDS);
                if (wrap) {
                    ASSERT_TRUE(testing::wraps_at(counters, edge.index));
                } else {
                    ASSERT_TRUE(testing::ends_a_bin_at(counters, edge.index, BIN_NS, TICK_NS));
                }
                std::vector<std::uint32_t> words(WORDS);
                for (std::size_t j = 0; j < WORDS; ++j) words[j] = counters[j] | (1u << BITS.channel_bits[j % 8]);
                expect_what_the_model_gives(channels, 50, std::nullopt, words, chunk);
            }
        }
    }
}

// ---- generated captures ---------------------------------------------------------

capture::Capture make_capture(double rate_cps, double duration_ns, std::uint64_t seed, bool markers) {
    capture::CaptureModel m;
    m.layout = Layout::Mhz40;
    for (std::size_t c = 0; c < 8; ++c) {
        m.channels[c].rate_cps = rate_cps * static_cast<double>(c + 1) / 4.0;
        m.channels[c].micro = capture::MicroTimeModel::decay(2.0 + static_cast<double>(c));
    }
    if (markers) {
        m.pixel_period_ns = 5000.0;
        m.line_period_ns = 50000.0;
        m.frame_period_ns = 500000.0;
    }
    m.duration_ns = duration_ns;
    m.seed = seed;
    m.record_words = true;
    auto r = capture::generate(m);
    if (!r.ok()) {
        ADD_FAILURE() << r.error();
        return {};
    }
    return std::move(r).value();
}

struct Outcome {
    std::string data, tags;
    std::vector<IntensityUpdate> updates;
    std::size_t words_taken = 0;
};

Outcome run_capture(const std::vector<std::uint32_t>& channels, std::uint32_t bin_width,
                    std::uint32_t acquisition, std::span<const std::uint32_t> words, std::size_t chunk) {
    TracingRun run(channels, bin_width, acquisition);
    run.start();
    run.feed(words, chunk);
    EXPECT_TRUE(run.ended);
    run.stop();
    Drained d = drain(run.queue);
    EXPECT_EQ(d.ends, 1);
    return {run.data(), run.tags(), std::move(d.updates), run.words_taken};
}

// The same capture cut into chunks of 1, 7 and 1,048,576 words gives the same
// files and updates; totals, times and markers agree with what the capture
// encodes; the bins agree with the encoded photon times.
TEST(IntensityTracingCapture, ResultsDoNotDependOnChunkSplitsAndMatchTheModel) {
    struct Case {
        double rate_cps;
        std::uint32_t bin_width;
        std::uint32_t acquisition_ms;
    };
    // Sparse events (1 ms bins), a bin closed by nearly every word (1 us),
    // and a run long enough for periodic updates.
    const Case cases[] = {{4e6, 1000, 30}, {2e5, 1, 8}, {2e4, 100, 1000}};
    const std::vector<std::uint32_t> channels = {6, 1, 4, 0, 7, 2};  // positions differ from numbers
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bin_width);
        const capture::Capture cap = make_capture(c.rate_cps, c.acquisition_ms * 1e6, 11, true);
        const Outcome whole = run_capture(channels, c.bin_width, c.acquisition_ms, cap.words, 1'048'576);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}}) {
            const Outcome o = run_capture(channels, c.bin_width, c.acquisition_ms, cap.words, chunk);
            EXPECT_TRUE(o.data == whole.data) << "data file differs, chunk " << chunk;
            EXPECT_TRUE(o.tags == whole.tags) << "time-tagger file differs, chunk " << chunk;
            EXPECT_EQ(o.updates, whole.updates) << chunk;
        }
        // The capture ends at the acquisition time: every word is taken.
        EXPECT_EQ(whole.words_taken, cap.words.size());
        const auto& truth = cap.truth;

        // Bin records: per position, the total equals the photons encoded.
        // A record holds the photons encoded after the previous record's
        // stamp up to its own (a word exactly on a bin boundary belongs to
        // the bin before), give or take the word that closes a bin (counted
        // in the bin it closes although it lies past it).
        const double bw = c.bin_width * 1000.0;
        const auto records = bin_records(whole.data, channels.size());
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().mask, 0);
        EXPECT_EQ(records.back().time, std::floor(truth.time_ns(truth.last_tick) / bw) * bw + bw);
        // Where every bin holds a photon of an enabled channel, each bin gets
        // its record, stamped with the start of the next one.
        // (The word that ends the run lies in the bin before the end record's.)
        std::vector<bool> bin_has_photon(static_cast<std::size_t>(records.back().time / bw) - 1, false);
        for (const auto& w : truth.word_truth) {
            const auto bin = static_cast<std::size_t>(truth.time_ns(w.tick) / bw);
            if (w.kind == capture::WordKind::Photon && w.channel != 3 && w.channel != 5 &&
                bin < bin_has_photon.size()) {
                bin_has_photon[bin] = true;
            }
        }
        if (std::find(bin_has_photon.begin(), bin_has_photon.end(), false) == bin_has_photon.end()) {
            ASSERT_EQ(records.size(), bin_has_photon.size() + 1);
            for (std::size_t r = 0; r + 1 < records.size(); ++r) EXPECT_EQ(records[r].time, (r + 1) * bw);
        } else {
            EXPECT_NE(c.bin_width, 1000u) << "expected a photon in every bin";
        }
        std::array<std::uint64_t, 8> sums{};
        std::size_t next_word = 0;
        for (std::size_t r = 0; r + 1 < records.size(); ++r) {
            const auto& rec = records[r];
            std::array<std::int64_t, 8> encoded{};
            for (; next_word < truth.word_truth.size() &&
                   truth.time_ns(truth.word_truth[next_word].tick) <= rec.time;
                 ++next_word) {
                const auto& w = truth.word_truth[next_word];
                if (w.kind == capture::WordKind::Photon) encoded[w.channel] += 1;
            }
            std::size_t k = 0;
            for (std::size_t p = 0; p < channels.size(); ++p) {
                const std::int64_t n = ((rec.mask >> (p % 8)) & 1) ? rec.counts[k++] : 0;
                sums[channels[p]] += static_cast<std::uint64_t>(n);
                EXPECT_LE(std::abs(n - encoded[channels[p]]), 1) << "record at " << rec.time << " channel " << channels[p];
            }
        }
        // Updates: they add up to the same totals and come one period apart.
        std::array<std::uint64_t, 8> update_sums{};
        for (const auto& u : whole.updates) {
            for (std::size_t ch = 0; ch < 8; ++ch) update_sums[ch] += u.counts[ch];
        }
        if (c.acquisition_ms > 200) {
            EXPECT_GE(whole.updates.size(), 5u);
        }
        // (the last one comes at the end, whatever the period)
        for (std::size_t n = 1; n + 1 < whole.updates.size(); ++n) {
            EXPECT_GE(whole.updates[n].time_ns - whole.updates[n - 1].time_ns, 200e6 - 1.0);
        }
        EXPECT_EQ(whole.updates.back().time_ns, std::floor(truth.time_ns(truth.last_tick)));
        for (std::size_t ch : {0, 1, 2, 4, 6, 7}) {
            EXPECT_EQ(sums[ch], truth.photons[ch]) << ch;
            EXPECT_EQ(update_sums[ch], truth.photons[ch]) << ch;
        }
        EXPECT_EQ(update_sums[3], 0u);
        EXPECT_EQ(update_sums[5], 0u);

        // Time tags: one per encoded photon of an enabled channel and per
        // marker, in word order, at the encoded tick plus the encoded bin.
        std::vector<Tag> expected;
        const std::map<capture::WordKind, std::uint8_t> marker_tags = {
            {capture::WordKind::Pixel, 0x50}, {capture::WordKind::Line, 0x4C}, {capture::WordKind::Frame, 0x46}};
        for (const auto& w : truth.word_truth) {
            const double time = w.bin * 25.0 * 0.00390625 * 0.99609375 + truth.time_ns(w.tick);
            if (w.kind == capture::WordKind::Photon) {
                if (w.channel != 3 && w.channel != 5) expected.push_back({w.channel, time});
            } else if (auto m = marker_tags.find(w.kind); m != marker_tags.end()) {
                expected.push_back({m->second, time});
            }
        }
        const auto tags = time_tags(whole.tags);
        ASSERT_EQ(tags.size(), expected.size());
        EXPECT_TRUE(tags == expected);
        EXPECT_GT(truth.pixels, 0u);
    }
}

// Records are held until a buffer passes 1 MiB and then written whole; a run
// with less than that writes everything at stop.
TEST(IntensityTracingCapture, RecordsAreWrittenInBlocksOverOneMebibyte) {
    const capture::Capture cap = make_capture(4e6, 30e6, 5, false);  // ~270,000 photons
    TracingRun run({0, 1, 2, 3, 4, 5, 6, 7}, 1000, 30);
    run.start();
    const std::size_t header = run.tags().size();
    const std::size_t data_header = run.data().size();

    const std::size_t first = 100'000;  // under 1 MiB of time tags
    run.feed(std::span(cap.words).first(first), first);
    EXPECT_EQ(run.tags().size(), header);
    run.feed(std::span(cap.words).subspan(first), 1'048'576);
    ASSERT_TRUE(run.ended);
    const std::size_t during = run.tags().size() - header;
    EXPECT_GT(during, 1'048'576u);
    EXPECT_EQ(run.data().size(), data_header);  // 30 short bin records
    run.stop();
    const std::size_t total = run.tags().size() - header;
    EXPECT_EQ(total, 9 * (cap.truth.words - cap.truth.fillers));
    EXPECT_GT(total, during);
    EXPECT_GT(run.data().size(), data_header);
}

}  // namespace
}  // namespace vesk
