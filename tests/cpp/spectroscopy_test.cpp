// Spectroscopy, in one test program: construction and what it refuses, the
// headers and records a run writes, the end of a run and its reference files,
// a word-by-word model of the experiment that its bulk counting, lookup
// tables and harmonic bank must equal to the byte, and runs over generated
// captures. One piece of some 1300 lines because every part drives a run
// through the same fixture (SpectroRun) and reads its files with the same
// readers.
#include "experiments/spectroscopy/spectroscopy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "common/message_queue.hpp"
#include "experiments/data_file.hpp"
#include "experiments/frequency_bits.hpp"
#include "support/output_capture.hpp"
#include "support/block_edges.hpp"
#include "support/experiment_run.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using phasors::Calibration;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t BINS = 256;
// One macro-counter tick at 80 MHz: 12.5 ns * 255/256, exact in binary.
constexpr double TICK_80 = 12.451171875;
constexpr const FrequencyBits& B80 = FREQUENCY_BITS_80MHZ;

std::uint32_t ch80(std::uint32_t c) { return 1u << B80.channel_bits[c]; }
// A word at an absolute tick; consecutive words must be less than one
// counter wrap apart.
std::uint32_t at(std::uint64_t tick, std::uint32_t flags = 0) {
    return static_cast<std::uint32_t>(tick & 0x1FFF) | flags;
}
// The first tick from `base` on whose counter can carry micro-time bin b in
// the 80 MHz layout (the fine field is the counter's low 8 bits, so only one
// residue modulo 32 fits a bin); less than 32 ticks on.
std::uint64_t tick_for(std::uint64_t base, std::uint32_t bin) {
    const std::uint64_t residue = capture::bin_residue(B80, bin);
    return base + ((residue - base) & 31u);
}
// The word of a photon in bin b at that tick, with the given flags.
std::uint32_t at_bin80(std::uint64_t base, std::uint32_t bin, std::uint32_t flags) {
    const std::uint64_t tick = tick_for(base, bin);
    auto w = capture::encode_photon(B80, 0, bin, static_cast<std::uint32_t>(tick & 0x1FFF));
    EXPECT_TRUE(w.has_value()) << "tick " << tick << " cannot carry bin " << bin;
    return (w.value_or(0) & ~ch80(0)) | flags;
}

// ---- reading the files ----------------------------------------------------------

struct BinRecord {
    double time;
    std::vector<std::vector<std::uint32_t>> counts;  // per position, 256
    friend bool operator==(const BinRecord&, const BinRecord&) = default;
};

std::vector<BinRecord> bin_records(std::string_view records, std::size_t positions) {
    const std::size_t size = 8 + 1024 * positions;
    EXPECT_EQ(records.size() % size, 0u);
    std::vector<BinRecord> out;
    for (std::size_t i = 0; i + size <= records.size(); i += size) {
        BinRecord r{};
        std::memcpy(&r.time, records.data() + i, 8);
        for (std::size_t p = 0; p < positions; ++p) {
            std::vector<std::uint32_t> c(BINS);
            std::memcpy(c.data(), records.data() + i + 8 + 1024 * p, 1024);
            r.counts.push_back(std::move(c));
        }
        out.push_back(std::move(r));
    }
    return out;
}

struct PhasorRecord {
    double time;
    std::uint32_t channel, harmonic;
    double g, s;
    friend bool operator==(const PhasorRecord&, const PhasorRecord&) = default;
};

std::vector<PhasorRecord> phasor_records(std::string_view records) {
    EXPECT_EQ(records.size() % 32, 0u);
    std::vector<PhasorRecord> out;
    for (std::size_t i = 0; i + 32 <= records.size(); i += 32) {
        PhasorRecord r{};
        std::memcpy(&r.time, records.data() + i, 8);
        std::memcpy(&r.channel, records.data() + i + 8, 4);
        std::memcpy(&r.harmonic, records.data() + i + 12, 4);
        std::memcpy(&r.g, records.data() + i + 16, 8);
        std::memcpy(&r.s, records.data() + i + 24, 8);
        out.push_back(r);
    }
    return out;
}

struct Tag {
    std::uint8_t tag;
    double micro, macro;
    friend bool operator==(const Tag&, const Tag&) = default;
};
void PrintTo(const Tag& t, std::ostream* os) { *os << "{" << int(t.tag) << ", " << t.micro << ", " << t.macro << "}"; }

std::vector<Tag> time_tags(std::string_view records) {
    EXPECT_EQ(records.size() % 17, 0u);
    std::vector<Tag> out;
    for (std::size_t i = 0; i + 17 <= records.size(); i += 17) {
        Tag t{static_cast<std::uint8_t>(records[i]), 0, 0};
        std::memcpy(&t.micro, records.data() + i + 1, 8);
        std::memcpy(&t.macro, records.data() + i + 9, 8);
        out.push_back(t);
    }
    return out;
}

std::vector<ExperimentMessage> drain(MessageQueue& q) {
    std::vector<ExperimentMessage> out;
    while (auto m = q.pop()) out.push_back(std::move(*m));
    return out;
}

// A short description of a message list: "U3" update of channel 3, "P3/1"
// points of channel 3 harmonic 1, "E" end.
std::string shape(const std::vector<ExperimentMessage>& ms) {
    std::string out;
    for (const auto& m : ms) {
        if (!out.empty()) out += " ";
        if (auto* u = std::get_if<SpectroscopyUpdate>(&m)) out += fmt::format("U{}", u->channel);
        else if (auto* p = std::get_if<PhasorPoints>(&m)) out += fmt::format("P{}/{}", p->channel, p->harmonic);
        else if (std::holds_alternative<End>(m)) out += "E";
        else out += "?";
    }
    return out;
}

// A reference file of the given pairs (per position, per harmonic).
std::string write_reference(const TempDir& dir, const std::vector<std::vector<Calibration>>& pairs,
                            std::uint32_t harmonics, const std::string& name = "reference.json") {
    std::string text = "{\"harmonics\": " + std::to_string(harmonics) + ", \"calibrations\": [";
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        text += p ? ", [" : "[";
        for (std::size_t h = 0; h < pairs[p].size(); ++h) {
            text += fmt::format("{}[{}, {}]", h ? ", " : "", pairs[p][h].phase, pairs[p][h].modulation);
        }
        text += "]";
    }
    text += "]}";
    write_file(dir / name, text);
    return dir.file(name);
}

// A whole run: create, init, words in chunks, stop.
struct SpectroRun : testing::ExperimentRun<SpectroscopyExperiment, SpectroscopyParameters> {
    TempDir dir{"vesk-spectroscopy"};

    SpectroRun(std::vector<std::uint32_t> channels, std::uint32_t bin_width_micros,
        std::optional<std::uint32_t> acquisition_time_millis = std::nullopt, double mhz = 80.0) {
        params.enabled_channels = std::move(channels);
        params.bin_width_micros = bin_width_micros;
        params.acquisition_time_millis = acquisition_time_millis;
        params.frequency_mhz = mhz;
        params.data_file = dir.file("spectroscopy.bin");
        params.phasors_file = dir.file("spectroscopy-phasors.bin");
    }
    void with_time_tagger() { params.time_tagger_file = dir.file("time_tagger_spectroscopy.bin"); }
    void with_reference(const std::vector<std::vector<Calibration>>& pairs, std::uint32_t harmonics) {
        params.harmonics = harmonics;
        params.reference_file = write_reference(dir, pairs, harmonics);
    }
    std::string records(const std::string& path, const Magic& magic) const {
        const std::string bytes = read_file(path);
        auto frame = parse_frame(bytes, magic);
        EXPECT_TRUE(frame.has_value()) << path;
        return frame ? std::string(frame->records) : std::string();
    }
    std::vector<BinRecord> bins() const {
        return bin_records(records(params.data_file, magic::spectroscopy), params.enabled_channels.size());
    }
    std::vector<PhasorRecord> phasor_file() const { return phasor_records(records(params.phasors_file, magic::phasors)); }
    std::vector<Tag> tags() const { return time_tags(records(*params.time_tagger_file, magic::spectroscopy_time_tagger)); }
};

// ---- construction -------------------------------------------------------------

TEST(SpectroscopyCreate, RefusesBadParametersInOrderBeforeAnyFile) {
    struct Case {
        std::uint32_t bin_width;
        std::optional<std::uint32_t> acquisition;
        double mhz;
        std::vector<std::uint32_t> channels;
        std::uint32_t harmonics;
        const char* code;
    };
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0, std::nullopt, 80, {0}, 1, "BIN_WIDTH_OUT_OF_RANGE"},
        {10'000'001, 100, 80, {0}, 1, "BIN_WIDTH_OUT_OF_RANGE"},
        {0, 0, nan, {9}, 999, "BIN_WIDTH_OUT_OF_RANGE"},  // the bin width first
        {1, 0, 80, {0}, 1, "ACQUISITION_TIME_OUT_OF_RANGE"},
        {1, 1'800'001, 0, {9}, 999, "ACQUISITION_TIME_OUT_OF_RANGE"},
        {10, 100, 0.0, {0}, 1, "FREQUENCY_OUT_OF_RANGE"},
        {10, 100, -80.0, {0}, 1, "FREQUENCY_OUT_OF_RANGE"},
        {10, 100, nan, {0}, 1, "FREQUENCY_OUT_OF_RANGE"},
        {10, 100, inf, {0}, 1, "FREQUENCY_OUT_OF_RANGE"},
        {10, 100, 1e-310, {0}, 1, "FREQUENCY_OUT_OF_RANGE"},  // its period is not finite
        // One counter tick of a period this long spans many bins: a single
        // word could close billions of them.
        {10, 100, 0.999, {0}, 1, "FREQUENCY_OUT_OF_RANGE"},
        {1, 100, 1e-300, {0}, 1, "FREQUENCY_OUT_OF_RANGE"},
        {10, 100, 80, {0, 8}, 1, "CHANNEL_OUT_OF_RANGE"},
        {10, 100, 80, {4'294'967'295u}, 300, "CHANNEL_OUT_OF_RANGE"},
        {10, 100, 80, std::vector<std::uint32_t>(MAX_CHANNEL_ENTRIES + 1, 3), 300,
         "TOO_MANY_CHANNELS"},
        {10, 100, 80, {0}, SpectroscopyExperiment::MAX_HARMONICS + 1, "HARMONICS_OUT_OF_RANGE"},
        {10, 100, 80, {0}, 4'294'967'295u, "HARMONICS_OUT_OF_RANGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SpectroRun run(c.channels, c.bin_width, c.acquisition, c.mhz);
        run.with_time_tagger();
        run.params.harmonics = c.harmonics;
        SpectroscopyFilesOpened opened{true, true, true};
        auto r = SpectroscopyExperiment::create(run.params, &opened);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), ProcessError::init(c.code));
        EXPECT_FALSE(opened.data || opened.phasors || opened.time_tagger);
        EXPECT_TRUE(fs::is_empty(run.dir.path()));
    }
}

TEST(SpectroscopyCreate, AcceptsTheLimits) {
    for (auto [bin_width, acquisition] : {std::pair<std::uint32_t, std::optional<std::uint32_t>>{1, 1},
                                          {10'000'000, 1'800'000},
                                          {1000, std::nullopt}}) {
        SpectroRun run({0, 1, 2, 3, 4, 5, 6, 7}, bin_width, acquisition);
        run.params.harmonics = SpectroscopyExperiment::MAX_HARMONICS;
        SpectroscopyFilesOpened opened;
        auto r = SpectroscopyExperiment::create(run.params, &opened);
        ASSERT_TRUE(r.ok()) << bin_width;
        EXPECT_TRUE(opened.data && opened.phasors && !opened.time_tagger);
        EXPECT_EQ(r.value()->buffer_len(), 524'288'000u);
        EXPECT_EQ(r.value()->chunk_len(), 1'048'576u);
        EXPECT_EQ(fs::file_size(run.params.data_file), 0u);
        EXPECT_EQ(fs::file_size(run.params.phasors_file), 0u);
    }
    for (double mhz : {SpectroscopyExperiment::MIN_FREQUENCY_MHZ, 1e300}) {
        SpectroRun run({0}, 1, std::nullopt, mhz);
        EXPECT_TRUE(SpectroscopyExperiment::create(run.params).ok()) << mhz;
    }
}

// A file that cannot be made ends the construction; the files made before it
// stay on disk, empty, and `opened` names them.
TEST(SpectroscopyCreate, FilesThatCannotBeMadeOrReadLeaveTheEarlierOnes) {
    struct Case {
        const char* broken;  // which path points into a missing folder, or the reference
        const char* code;
        SpectroscopyFilesOpened opened;
    };
    const Case cases[] = {
        {"data", "DATA_FILE_CREATION_ERROR", {false, false, false}},
        {"phasors", "PHASORS_FILE_CREATION_ERROR", {true, false, false}},
        {"time tagger", "TIME_TAGGER_FILE_CREATION_ERROR", {true, true, false}},
        {"reference", "REFERENCE_FILE_NOT_FOUND", {true, true, true}},
        {"harmonics", "REFERENCE_FILE_HARMONIC_MISMATCH", {true, true, true}},
        {"channels", "REFERENCE_FILE_CHANNEL_MISMATCH", {true, true, true}},
        {"short", "REFERENCE_FILE_TOO_FEW_HARMONICS", {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broken);
        SpectroRun run({0, 1}, 10);
        run.with_time_tagger();
        run.with_reference({{{0, 1}, {0, 1}}, {{0, 1}, {0, 1}}}, 2);
        const std::string missing = run.dir.file("missing/file.bin");
        const std::string_view b = c.broken;
        if (b == "data") run.params.data_file = missing;
        if (b == "phasors") run.params.phasors_file = missing;
        if (b == "time tagger") run.params.time_tagger_file = missing;
        if (b == "reference") run.params.reference_file = missing;
        if (b == "harmonics") run.params.harmonics = 1;
        if (b == "channels") run.params.enabled_channels = {0};
        if (b == "short") run.params.reference_file = write_reference(run.dir, {{{0, 1}}, {{0, 1}, {0, 1}}}, 2);
        SpectroscopyFilesOpened opened;
        auto r = SpectroscopyExperiment::create(run.params, &opened);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), ProcessError::init(c.code));
        EXPECT_EQ(opened.data, c.opened.data);
        EXPECT_EQ(opened.phasors, c.opened.phasors);
        EXPECT_EQ(opened.time_tagger, c.opened.time_tagger);
        for (auto [was_opened, path] : {std::pair{c.opened.data, run.params.data_file},
                                        std::pair{c.opened.phasors, run.params.phasors_file},
                                        std::pair{c.opened.time_tagger, *run.params.time_tagger_file}}) {
            EXPECT_EQ(fs::exists(path), was_opened) << path;
            if (was_opened) {
                EXPECT_EQ(fs::file_size(path), 0u) << path;
            }
        }
    }
}

TEST(SpectroscopyCreate, UpdatePeriodsLayoutsAndLaserPeriods) {
    const std::pair<std::size_t, std::pair<double, double>> periods[] = {
        {0, {0, 0}}, {1, {50e6, 600e6}}, {2, {100e6, 800e6}}, {3, {150e6, 900e6}}, {4, {200e6, 1000e6}},
        {9, {200e6, 1000e6}},
    };
    for (const auto& [n, want] : periods) {
        for (bool reference : {false, true}) {
            SpectroRun run(std::vector<std::uint32_t>(n, 1), 10);
            if (reference) run.with_reference(std::vector<std::vector<Calibration>>(n, {{0, 1}}), 1);
            run.start();
            EXPECT_EQ(run.exp->update_period_ns(), reference ? want.second : want.first) << n;
        }
    }
    struct Layouts {
        double mhz;
        bool pico;
        Layout layout;
        double period;
    };
    for (const auto& c : {Layouts{80, false, Layout::Mhz80, 12.5}, Layouts{80, true, Layout::Pico80, 12.5},
                          Layouts{40, true, Layout::Pico40, 25.0}, Layouts{40, false, Layout::Mhz40, 25.0},
                          Layouts{20, true, Layout::Mhz20, 50.0}, Layouts{10, true, Layout::Mhz10, 100.0},
                          Layouts{78, false, Layout::Mhz80, 12.82051282051282},
                          Layouts{1e6, false, Layout::Mhz80, 0.001}, Layouts{2.0, true, Layout::Mhz10, 500.0}}) {
        SpectroRun run({0}, 10, std::nullopt, c.mhz);
        run.params.pico_mode = c.pico;
        run.start();
        EXPECT_EQ(run.exp->bits(), frequency_bits(c.layout)) << c.mhz;
        EXPECT_EQ(run.exp->laser_period_ns(), c.period) << c.mhz;
    }
}

// ---- headers --------------------------------------------------------------------

TEST(SpectroscopyRun, InitWritesTheHeadersInOrder) {
    SpectroRun run({3, 0}, 10, 500);
    run.with_time_tagger();
    run.with_reference({{{0, 1}, {0, 1}}, {{0, 1}, {0, 1}}}, 2);
    run.params.channels_name = std::map<std::uint32_t, std::string>{{10, "ten"}, {2, "two \"b\""}};
    run.params.tau_ns = 4.0;
    run.start();
    const auto header = [&](std::string_view file_type) {
        return fmt::format(
            R"({{"file_type":"{}","phasors_file":"{}","data_file":"{}","channels":[3,0],)"
            R"("channels_name":{{"2":"two \"b\"","10":"ten"}},"bin_width_micros":10,"acquisition_time_millis":500,)"
            R"("laser_period_ns":12.5,"tau_ns":4.0,"harmonics":2}})",
            file_type, run.params.phasors_file, run.params.data_file);
    };
    EXPECT_EQ(read_file(run.params.data_file), encode_frame(magic::spectroscopy, header("spectroscopy")));
    EXPECT_EQ(read_file(run.params.phasors_file), encode_frame(magic::phasors, header("phasors")));
    EXPECT_EQ(read_file(*run.params.time_tagger_file),
              encode_frame(magic::spectroscopy_time_tagger,
                           R"({"file_type":"time_tagger_spectroscopy","channels":[3,0],"laser_period_ns":12.5})"));

    // Without a reference file: no phasors path in the header, the phasors
    // file stays empty and is gone after the run.
    SpectroRun bare({}, 1, std::nullopt, 78.0);
    bare.params.channels_name = std::map<std::uint32_t, std::string>{};
    bare.params.tau_ns = std::nan("");
    bare.start();
    EXPECT_EQ(read_file(bare.params.data_file),
              encode_frame(magic::spectroscopy,
                           fmt::format(R"({{"file_type":"spectroscopy","phasors_file":null,"data_file":"{}",)"
                                       R"("channels":[],"channels_name":{{}},"bin_width_micros":1,)"
                                       R"("acquisition_time_millis":null,"laser_period_ns":12.82051282051282,)"
                                       R"("tau_ns":null,"harmonics":1}})",
                                       bare.params.data_file)));
    EXPECT_EQ(fs::file_size(bare.params.phasors_file), 0u);
    bare.stop();
    EXPECT_FALSE(fs::exists(bare.params.phasors_file));
    EXPECT_EQ(shape(drain(bare.queue)), "E");
}

// ---- processing -----------------------------------------------------------------

// 1000 ns bins; words near 500, 1500 and 3700 ns (ticks 40, 121, 297): the
// second closes the first bin (time 1000, both words counted); the third is
// two bins on, so an empty-bin record (2000) comes before its own (3000).
TEST(SpectroscopyRun, BinRecordsOfTheWorkedExample) {
    SpectroRun run({2, 5}, 1);
    run.start();
    const std::vector<std::uint32_t> words = {
        at_bin80(40, 7, ch80(2) | ch80(5)),  // both enabled channels count
        at_bin80(121, 9, ch80(2) | ch80(1)),  // channel 1 is not enabled
        at_bin80(297, 200, ch80(5)),
    };
    run.feed(words, 1);
    EXPECT_TRUE(run.bins().empty());  // held until the buffer is full or the run stops
    run.stop();
    std::vector<std::uint32_t> none(BINS), a(BINS), b(BINS), c(BINS);
    a[7] = 1, a[9] = 1;  // channel 2
    b[7] = 1;            // channel 5
    c[200] = 1;
    EXPECT_THAT(run.bins(), ::testing::ElementsAre(BinRecord{1000.0, {a, b}}, BinRecord{2000.0, {none, none}},
                                                   BinRecord{3000.0, {none, c}}));
    EXPECT_EQ(shape(drain(run.queue)), "E");
}

// The word at or after the acquisition time closes the bin it falls in (no
// empty records when it is the current one), sends the update at once,
// counts, and ends the run: the words after it are not counted.
TEST(SpectroscopyRun, TheAcquisitionTimeEndsTheRunInsideItsChunk) {
    SpectroRun run({0}, 1000, 1);  // 1 ms bins, 1 ms run: tick 80314 is 1000003.4 ns
    run.start();
    // Counter words every 4000 ticks, photons in bin 3 near 8000 and 16000,
    // then the word that ends the run and one after it.
    std::vector<std::uint32_t> stream;
    for (std::uint64_t t = 4000; t < 80000; t += 4000) {
        stream.push_back(t == 8000 || t == 16000 ? at_bin80(t, 3, ch80(0)) : at(t));
    }
    ASSERT_EQ(tick_for(80314, 5), 80314u);
    stream.push_back(at_bin80(80314, 5, ch80(0)));
    stream.push_back(at_bin80(80400, 5, ch80(0)));
    run.feed(stream, stream.size());
    EXPECT_TRUE(run.ended);
    run.stop();
    std::vector<std::uint32_t> counts(BINS);
    counts[3] = 2, counts[5] = 1;
    EXPECT_THAT(run.bins(), ::testing::ElementsAre(BinRecord{1e6, {counts}}));
    const auto ms = drain(run.queue);
    ASSERT_EQ(shape(ms), "U0 E");  // the update of the end, before 50 ms
    const auto& u = std::get<SpectroscopyUpdate>(ms[0]);
    EXPECT_EQ(u.histogram, counts);
    EXPECT_EQ(u.time_ns, 80314 * TICK_80);  // not rounded
}

TEST(SpectroscopyRun, ChunksOfNoWordsChangeNothing) {
    SpectroRun run({0}, 10);
    run.start();
    EXPECT_FALSE(run.exp->process({}, run.queue));
    run.stop();
    EXPECT_TRUE(run.bins().empty());
    EXPECT_EQ(shape(drain(run.queue)), "E");
}

// Channels 3 and 1 with a reference of two harmonics: an update sends the
// histogram of 3, then the points harmonic by harmonic, then the histogram of
// 1; the end of a stopped run sends the points left channel by channel. A
// bin without photons in a channel gives its point (0, 0), sent like any.
TEST(SpectroscopyRun, UpdatesCarryThePointsHarmonicMajorAndStopChannelMajor) {
    SpectroRun run({3, 1}, 1000);  // 1 ms bins; with a reference the period is 800 ms
    // Channel 3: no calibration; channel 1: phase 0.5, modulation 0.5 at harmonic 2.
    run.with_reference({{{0, 1}, {0, 1}}, {{0, 1}, {0.5, 0.5}}}, 2);
    run.start();
    // One photon of channel 3 in bin 64 in each 1 ms bin, one of channel 1 in
    // bin 0 in every other bin; ticks 80314 per ms.
    std::vector<std::uint32_t> words;
    for (std::uint64_t ms = 0; ms < 805; ++ms) {
        const std::uint64_t t0 = ms * 80314 + 100;  // 80314 ticks per ms
        words.push_back(at_bin80(t0, 64, ch80(3)));
        if (ms % 2 == 0) words.push_back(at_bin80(t0 + 4000, 0, ch80(1)));
        for (std::uint64_t k = 1; k <= 11; ++k) words.push_back(at(t0 + k * 7000));
    }
    run.feed(words, 777);
    run.stop();
    const auto ms = drain(run.queue);
    std::string want = "U3 P3/1 P1/1 P3/2 P1/2 U1 P3/1 P3/2 P1/1 P1/2 E";
    EXPECT_EQ(shape(ms), want);
    // The points of the first update: one per closed bin (800 of them), in
    // order; channel 3's bin 64 is a quarter turn at harmonic 1 and a half
    // turn at harmonic 2; channel 1 alternates (0.5 turned, 0.5 scaled)...
    const auto& p31 = std::get<PhasorPoints>(ms[1]).points;
    const auto& p11 = std::get<PhasorPoints>(ms[2]).points;
    const auto& p12 = std::get<PhasorPoints>(ms[4]).points;
    ASSERT_GT(p31.size(), 790u);
    EXPECT_EQ(p11.size(), p31.size());
    EXPECT_NEAR(p31[0].first, 1.0, 1e-12);
    EXPECT_NEAR(p31[0].second, 0.0, 1e-12);
    // ... and (0, 0) in the bins without its photon.
    std::size_t empty = 0, full = 0;
    for (const auto& [s, g] : p12) {
        if (s == 0.0 && g == 0.0) {
            ++empty;
        } else {
            ++full;
            EXPECT_NEAR(s, 2 * std::sin(-0.5), 1e-12);
            EXPECT_NEAR(g, 2 * std::cos(-0.5), 1e-12);
        }
    }
    EXPECT_GT(empty, 300u);
    EXPECT_GT(full, 300u);
    // The file holds every point, harmonic-major within a bin, (M cos, M sin).
    const auto records = run.phasor_file();
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0].channel, 3u);
    EXPECT_EQ(records[0].harmonic, 1u);
    EXPECT_EQ(records[1].channel, 1u);
    EXPECT_EQ(records[2].harmonic, 2u);
    EXPECT_EQ(records[0].time, 1e6);
    EXPECT_NEAR(records[0].g, 0.0, 1e-12);
    EXPECT_NEAR(records[0].s, 1.0, 1e-12);
    EXPECT_EQ(records.size(), run.bins().size() * 4);
}

// Photon records by position (a channel listed twice gives two), then P, L,
// F; the micro time of a 100 ps word's channel 1 and markers come from the
// second coarse field.
TEST(SpectroscopyRun, TimeTaggerRecordsOfPhotonsAndMarkers) {
    const auto micro = [](double bin, double period) { return bin * period * 0.00390625 * 0.99609375; };
    {
        SpectroRun run({5, 1, 5}, 10);
        run.with_time_tagger();
        run.start();
        const std::uint32_t all_markers = (1u << B80.pixel_bit) | (1u << B80.line_bit) | (1u << B80.frame_bit);
        // Fine 16, coarse 1: bin 255 - (16 + 6 * 32) = 47.
        const std::vector<std::uint32_t> words = {
            at(8000, ch80(0)),                                       // not enabled: nothing
            16u | (1u << 14) | ch80(5) | ch80(1) | all_markers,      // counter 16 after 8000: a wrap
            at(16 + 8192, ch80(1)),                                  // the same counter: no wrap
        };
        run.feed(words, 3);
        run.stop();
        const double t = (8192 + 16) * TICK_80;
        const double m = micro(47, 12.5);
        const double m2 = micro(255 - (16 + 7 * 32) % 256, 12.5);
        EXPECT_THAT(run.tags(), ::testing::ElementsAre(Tag{5, m, t}, Tag{1, m, t}, Tag{5, m, t}, Tag{0x50, m, t},
                                                       Tag{0x4C, m, t}, Tag{0x46, m, t}, Tag{1, m2, t}));
    }
    {
        // 100 ps at 80 MHz: fine 16, 1 in the bits from 14, 0 in the bits from 20:
        // bin 255 for channel 0 and 247 for channel 1 and the markers.
        const FrequencyBits& P = FREQUENCY_BITS_100PS_80MHZ;
        SpectroRun run({1, 0}, 10);
        run.params.pico_mode = true;
        run.with_time_tagger();
        run.start();
        const std::uint32_t w = 16u | (1u << 14) | (1u << P.channel_bits[0]) | (1u << P.channel_bits[1]) |
                                (1u << P.line_bit);
        run.feed(std::vector<std::uint32_t>{w}, 1);
        run.stop();
        const double t = 16 * TICK_80;
        EXPECT_THAT(run.tags(), ::testing::ElementsAre(Tag{1, micro(247, 12.5), t}, Tag{0, micro(255, 12.5), t},
                                                       Tag{0x4C, micro(247, 12.5), t}));
        auto bins = run.bins();
        ASSERT_TRUE(bins.empty());  // no bin closed
    }
}

// Time-tagger records are held until their buffer passes 1 MiB.
TEST(SpectroscopyRun, TimeTaggerRecordsAreWrittenInBlocksOverOneMebibyte) {
    SpectroRun run({0}, 10'000'000);
    run.with_time_tagger();
    run.start();
    const std::size_t header = read_file(*run.params.time_tagger_file).size();
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 1; t <= 80'000; ++t) words.push_back(at(t, ch80(0)));  // 17 bytes each
    run.feed(std::span(words).first(60'000), 60'000);  // 1,020,000 bytes
    EXPECT_EQ(read_file(*run.params.time_tagger_file).size(), header);
    run.feed(std::span(words).subspan(60'000), 20'000);
    const std::size_t during = read_file(*run.params.time_tagger_file).size() - header;
    EXPECT_GT(during, 1'048'576u);
    EXPECT_EQ(during % 17, 0u);
    run.stop();
    EXPECT_EQ(read_file(*run.params.time_tagger_file).size() - header, 17u * 80'000);
}

// What a run of `words` leaves when its files can all be written: the bins,
// the time tags and the shape of the messages.
struct WholeRun {
    std::vector<BinRecord> bins;
    std::vector<Tag> tags;
    std::string messages;
};
WholeRun whole_run(SpectroRun& run, std::span<const std::uint32_t> words, std::size_t chunk) {
    run.start();
    run.feed(words, chunk);
    run.stop();
    return {run.bins(), run.params.time_tagger_file ? run.tags() : std::vector<Tag>{}, shape(drain(run.queue))};
}

// The time-tagger file reaches the file-size limit (as on a full disk) in
// the middle of the run: it keeps its whole records and is given up, and
// the run goes on; the data file and the messages are those of a run whose
// files could all be written.
TEST(SpectroscopyRun, AFailedTimeTaggerFileIsGivenUpAndTheRunGoesOn) {
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 1; t <= 200'000; ++t) words.push_back(at(t, ch80(0)));  // 17 bytes of tags each
    SpectroRun whole({0}, 10);
    whole.with_time_tagger();
    const WholeRun expected = whole_run(whole, words, 50'000);
    ASSERT_EQ(expected.bins.size(), 249u);

    SpectroRun run({0}, 10);
    run.with_time_tagger();
    run.start();
    const std::size_t header = read_file(*run.params.time_tagger_file).size();
    // The first mebibyte of tags fits, the second does not; the data file
    // (some 256 KB, written at the end) does.
    const std::size_t limit = header + 1'500'000;
    testing::OutputCapture capture;
    {
        testing::FileSizeLimit size_limit(limit);
        run.feed(words, 50'000);
        run.stop();
    }
    const auto err = capture.err();
    EXPECT_FALSE(run.ended);
    EXPECT_EQ(run.bins(), expected.bins);
    EXPECT_EQ(shape(drain(run.queue)), expected.messages);
    EXPECT_EQ(fs::file_size(*run.params.time_tagger_file), header + (limit - header) / 17 * 17);
    const auto tags = run.tags();
    ASSERT_GT(tags.size(), 1'048'576u / 17);
    EXPECT_TRUE(std::equal(tags.begin(), tags.end(), expected.tags.begin()));
    EXPECT_THAT(err, ::testing::ElementsAre("Error writing time tagger file " + *run.params.time_tagger_file +
                                            ": File too large"));
}

// A phasors file and a time-tagger file that take no byte at all (the
// headers already fail): each says so once, and the run still writes every
// bin and sends every update and phasor point.
TEST(SpectroscopyRun, PhasorsAndTimeTaggerFilesThatCannotBeWrittenLeaveTheRunGoing) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 1; t <= 30'000; ++t) words.push_back(at(t, t % 3 ? ch80(0) : ch80(2)));
    const std::vector<std::vector<Calibration>> reference = {{{0.1, 0.9}, {0.2, 0.8}}, {{0.3, 0.7}, {0.4, 0.6}}};
    SpectroRun whole({0, 2}, 10);
    whole.with_reference(reference, 2);
    whole.with_time_tagger();
    const WholeRun expected = whole_run(whole, words, 4096);
    ASSERT_EQ(expected.bins.size(), 37u);
    // No update period passes; stop sends the points, channel by channel.
    ASSERT_EQ(expected.messages, "P0/1 P0/2 P2/1 P2/2 E");

    SpectroRun run({0, 2}, 10);
    run.with_reference(reference, 2);
    run.params.phasors_file = "/dev/full";
    run.params.time_tagger_file = "/dev/full";
    testing::OutputCapture capture;
    run.start();
    run.feed(words, 4096);
    run.stop();
    const auto err = capture.err();
    EXPECT_FALSE(run.ended);
    EXPECT_EQ(run.bins(), expected.bins);
    EXPECT_EQ(shape(drain(run.queue)), expected.messages);
    EXPECT_THAT(err, ::testing::ElementsAre(::testing::StartsWith("Error writing phasors file /dev/full: "),
                                            ::testing::StartsWith("Error writing time tagger file /dev/full: ")));
}

// Bin and phasor records too go out in blocks once their buffer passes
// 1 MiB, whole records each; at the end the files hold every record.
TEST(SpectroscopyRun, BinAndPhasorRecordsAreWrittenInBlocksOverOneMebibyte) {
    SpectroRun run({0}, 10);
    run.with_reference({{{0.1, 0.9}}}, 1);
    run.start();
    const std::size_t data_header = read_file(run.params.data_file).size();
    const std::size_t phasors_header = read_file(run.params.phasors_file).size();
    constexpr std::size_t record = 8 + 1024;
    std::vector<std::uint32_t> words;
    // A word every 804 ticks (10,010.7 ns): each closes the 10 us bin before it.
    for (std::uint64_t k = 1; k <= 40'000; ++k) words.push_back(at(k * 804, ch80(0)));
    run.feed(std::span(words).first(900), 900);  // under 1 MiB of bin records
    EXPECT_EQ(read_file(run.params.data_file).size(), data_header);
    run.feed(std::span(words).subspan(900), words.size() - 900);
    const std::size_t data_during = read_file(run.params.data_file).size() - data_header;
    const std::size_t phasors_during = read_file(run.params.phasors_file).size() - phasors_header;
    EXPECT_GT(data_during, 1'048'576u);
    EXPECT_EQ(data_during % record, 0u);
    EXPECT_GT(phasors_during, 1'048'576u);  // 32 bytes a closed bin
    EXPECT_EQ(phasors_during % 32, 0u);
    run.stop();
    EXPECT_EQ(read_file(run.params.data_file).size() - data_header, run.bins().size() * record);
    EXPECT_EQ(run.phasor_file().size(), 40'000u);  // every word closes a bin
}

// ---- end of run -----------------------------------------------------------------

TEST(SpectroscopyStop, ReferenceFilesOfEachKindAndThePidFile) {
    struct Case {
        CalibrationType type;
        const char* suffix;
        const char* members;
    };
    const Case cases[] = {
        {CalibrationType::Phasors, ".calibration.json",
         "bin_width_micros calibrations channels curves harmonics laser_period_ns ref_type tau_ns"},
        {CalibrationType::IRF, ".irf.json", "bin_width_micros channels irfs laser_period_ns ref_type tau_ns"},
        {CalibrationType::BIRFI, ".birfi.json", "bin_width_micros channels curves laser_period_ns ref_type tau_ns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        SpectroRun run({4, 0}, 1);
        run.params.calibration_type = c.type;
        run.params.tau_ns = 4.0;
        run.params.harmonics = 2;
        run.start();
        // Channel 4 only.
        // 1 us bins: the third word closes the first bin and counts in it;
        // the fourth stays in a bin that never closes.
        const std::vector<std::uint32_t> words = {at_bin80(50, 10, ch80(4)), at_bin80(60, 20, ch80(4)),
                                                  at_bin80(200, 30, ch80(4)), at_bin80(226, 249, ch80(4))};
        ASSERT_EQ(tick_for(226, 249), 230u);
        const fs::path old = fs::current_path();
        fs::current_path(run.dir.path());
        run.feed(words, 4);
        run.stop();
        fs::current_path(old);
        const std::string path = run.params.data_file + c.suffix;
        const auto j = nlohmann::json::parse(read_file(path));
        std::string members;
        for (const auto& [k, v] : j.items()) members += (members.empty() ? "" : " ") + k;
        EXPECT_EQ(members, c.members);
        EXPECT_EQ(j["channels"], nlohmann::json({4, 0}));
        EXPECT_EQ(j["laser_period_ns"], 12.5);
        const auto& curves = j.contains("irfs") ? j["irfs"] : j["curves"];
        std::vector<std::uint32_t> four(BINS), zero(BINS);
        four[10] = four[20] = four[30] = four[249] = 1;
        EXPECT_EQ(curves, nlohmann::json({four, zero}));
        if (c.type == CalibrationType::Phasors) {
            // The calibration of the last closed bin against 4 ns; none for
            // the channel without photons.
            const auto life = phasors::lifetime_phasors(80e6, 4e-9, 2);
            std::vector<std::uint32_t> closed(BINS);
            closed[10] = closed[20] = closed[30] = 1;
            for (std::uint32_t h = 1; h <= 2; ++h) {
                const auto cal =
                    phasors::calibration_from(phasors::raw_phasor(closed.data(), phasors::harmonic_tables(h)), life[h - 1]);
                EXPECT_EQ(j["calibrations"][0][h - 1], nlohmann::json({cal.phase, cal.modulation}));
                EXPECT_EQ(j["calibrations"][1][h - 1], nlohmann::json({nullptr, nullptr}));
            }
            EXPECT_EQ(j["harmonics"], 2);
        }
        EXPECT_EQ(read_file(run.dir / ".pid"), "\nreference=" + path);
    }
}

// A run that ended by its acquisition time sends only End from stop.
TEST(SpectroscopyStop, AfterTheAcquisitionTimeOnlyEnd) {
    SpectroRun run({0}, 1000, 1);
    run.with_reference({{{0, 1}}}, 1);
    run.params.calibration_type = CalibrationType::Phasors;
    run.params.tau_ns = 4.0;
    run.start();
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 100; t <= 80400; t += 100) words.push_back(at(t, ch80(0)));
    const fs::path old = fs::current_path();
    fs::current_path(run.dir.path());
    run.feed(words, 1000);
    run.stop();
    fs::current_path(old);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(shape(drain(run.queue)), "U0 P0/1 E");
    const auto j = nlohmann::json::parse(read_file(run.params.data_file + ".calibration.json"));
    EXPECT_EQ(j["tau_ns"], 4.0);
    EXPECT_TRUE(fs::exists(run.params.phasors_file));
}

// A Phasors reference without its sample's lifetime would hold no calibration
// (every point measured against it (inf, inf)): refused before any file is made.
TEST(SpectroscopyCreate, PhasorsWithoutALifetimeIsRefusedBeforeAnyFile) {
    SpectroRun run({0}, 1000, 1);
    run.params.calibration_type = CalibrationType::Phasors;
    SpectroscopyFilesOpened opened;
    auto made = SpectroscopyExperiment::create(run.params, &opened);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), ProcessError(ProcessErrorKind::ImagingNoTau));
    EXPECT_FALSE(opened.data || opened.phasors || opened.time_tagger);
    EXPECT_FALSE(fs::exists(run.params.data_file));
    // The other reference kinds need no lifetime.
    for (CalibrationType type : {CalibrationType::IRF, CalibrationType::BIRFI}) {
        SpectroRun other({0}, 1000, 1);
        other.params.calibration_type = type;
        EXPECT_TRUE(SpectroscopyExperiment::create(other.params).ok());
    }
}

// Stops a run in its own folder (where ".pid" goes); its standard error lines.
std::vector<std::string> stop_in_its_folder(SpectroRun& run) {
    const fs::path old = fs::current_path();
    fs::current_path(run.dir.path());
    testing::OutputCapture capture;
    run.stop();
    auto err = capture.err();
    fs::current_path(old);
    return err;
}

// Failed writes: the data file's ends the run, the reference file's is
// reported and leaves ".pid" alone; End follows either way.
TEST(SpectroscopyStop, FailedWritesAreReportedAndEndStillFollows) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        SpectroRun run({0}, 10);
        run.params.data_file = "/dev/full";
        testing::OutputCapture capture;
        run.start();
        run.feed(std::vector<std::uint32_t>{at(10, ch80(0)), at(2000, ch80(0))}, 2);
        run.stop();
        const auto err = capture.err();
        EXPECT_TRUE(run.ended);
        ASSERT_EQ(err.size(), 1u);
        EXPECT_THAT(err[0], ::testing::StartsWith("Error writing spectroscopy file /dev/full: "));
        EXPECT_EQ(shape(drain(run.queue)), "E");
    }
    {
        SpectroRun run({0}, 10);
        run.params.calibration_type = CalibrationType::IRF;
        run.start();
        const std::string path = run.params.data_file + ".irf.json";
        fs::create_directory(path);  // the reference cannot be renamed into place
        write_file(run.dir / ".pid", "before");
        const auto err = stop_in_its_folder(run);
        ASSERT_EQ(err.size(), 1u);
        EXPECT_THAT(err[0], ::testing::StartsWith("Error writing reference file " + path + ": "));
        EXPECT_EQ(read_file(run.dir / ".pid"), "before");
        EXPECT_EQ(shape(drain(run.queue)), "E");
        // No temporary file is left beside it.
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(run.dir.path())) files += e.path().string().ends_with(".tmp");
        EXPECT_EQ(files, 0u);
    }
    {
        // Only the marker fails: the line says so, and the reference is there.
        SpectroRun run({0}, 10);
        run.params.calibration_type = CalibrationType::BIRFI;
        run.start();
        fs::create_directory(run.dir / ".pid");
        const auto err = stop_in_its_folder(run);
        const std::string path = run.params.data_file + ".birfi.json";
        ASSERT_EQ(err.size(), 1u);
        EXPECT_THAT(err[0], ::testing::StartsWith("Error writing .pid file for reference file " + path + ": "));
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(shape(drain(run.queue)), "E");
    }
}

// A file-size limit (as a full disk) reached while the run's records are
// written at its end: the data file keeps the bins that fitted whole.
TEST(SpectroscopyStop, AFailedWriteKeepsTheWholeRecordsThatFitted) {
    SpectroRun run({0}, 10);
    run.start();
    const std::uintmax_t header = fs::file_size(run.params.data_file);
    const std::size_t record = 8 + 1024;
    std::vector<std::uint32_t> words;
    for (std::uint64_t k = 1; k <= 6; ++k) words.push_back(at(k * 1000, ch80(0)));  // a bin each
    testing::OutputCapture capture;
    {
        testing::FileSizeLimit limit(header + 2 * record + record / 2);
        run.feed(words, words.size());
        run.stop();
    }
    EXPECT_EQ(fs::file_size(run.params.data_file), header + 2 * record);
    ASSERT_EQ(capture.err().size(), 1u);
    EXPECT_THAT(capture.err()[0], ::testing::StartsWith("Error writing spectroscopy file " + run.params.data_file + ": "));
    const auto bins = run.bins();
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_EQ(bins[1].time, 20'000.0);
    EXPECT_EQ(shape(drain(run.queue)), "E");
}

// ---- word-by-word model ---------------------------------------------------------

// The rule written out plainly, one word at a time, with three sets of
// histograms and the one-harmonic phasor functions: what the experiment's
// bulk counting, lookup tables and harmonic bank must reproduce to the byte.
struct ModelRun {
    std::string data, phasors, tags;
    std::vector<ExperimentMessage> messages;
    std::vector<Calibration> calibrations;  // per position, per harmonic
    std::string reference;                   // the reference file's text, if any
    bool ended = false;
    std::size_t words_taken = 0;
};

ModelRun model_run(const SpectroscopyParameters& p, const std::vector<std::vector<Calibration>>& reference,
                   std::span<const std::uint32_t> words) {
    ModelRun out;
    const FrequencyBits bits = frequency_bits(layout_for(nearest_laser_frequency(p.frequency_mhz), p.pico_mode));
    const bool pico = bits.pico;
    const double period = (1.0 / p.frequency_mhz) * 1000.0;
    const double bw = p.bin_width_micros * 1000.0;
    const std::size_t n_pos = p.enabled_channels.size();
    const std::uint32_t H = p.harmonics;
    const double update_period = n_pos == 0 ? 0.0
                                 : p.reference_file ? std::array{600e6, 800e6, 900e6, 1000e6}[std::min<std::size_t>(n_pos, 4) - 1]
                                                    : 50e6 * static_cast<double>(std::min<std::size_t>(n_pos, 4));
    using H256 = std::array<std::uint32_t, 256>;
    std::vector<H256> bin(n_pos), run(n_pos), upd(n_pos);
    out.calibrations.assign(n_pos * H, Calibration{0.0, 0.0});
    std::vector<std::vector<std::pair<double, double>>> lists(n_pos * H);
    std::optional<std::vector<phasors::LifetimePhasor>> life;
    if (p.tau_ns) life = phasors::lifetime_phasors(1e9 / period, *p.tau_ns * 1e-9, H);
    double bin_start = 0, last_update = 0;
    MacroTimeState state;
    auto put = [](std::string& s, const void* v, std::size_t n) { s.append(static_cast<const char*>(v), n); };
    auto points_message = [&](std::size_t q, std::uint32_t h) {
        auto& l = lists[q * H + h];
        if (l.empty()) return;
        out.messages.push_back(PhasorPoints{l, p.enabled_channels[q], h + 1});
        l.clear();
    };
    for (std::uint32_t w : words) {
        ++out.words_taken;
        const std::uint32_t b0 = pico ? micro_bin_pico(w, bits, bits.coarse_shift) : micro_bin_normal(w, bits);
        const std::uint32_t b1 = pico ? micro_bin_pico(w, bits, bits.coarse_shift_2) : b0;
        auto bin_of = [&](std::uint32_t c) { return pico && c != 0 ? b1 : b0; };
        for (std::size_t q = 0; q < n_pos; ++q) {
            const std::uint32_t c = p.enabled_channels[q];
            if (!has_photon(w, bits, c)) continue;
            bin[q][bin_of(c)] += 1;
            run[q][bin_of(c)] += 1;
            upd[q][bin_of(c)] += 1;
        }
        const double t = macro_time_ns(w, state, period);
        const bool end = p.acquisition_time_millis && t >= *p.acquisition_time_millis * 1e6;
        if (t - bin_start > bw || end) {
            const double e = std::floor(t / bw) * bw;
            const double q = (e - bin_start) / bw;
            const std::uint32_t n = !(q > 0) ? 0 : q >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(q);
            double time = bin_start;
            const std::string zeros(1024 * n_pos, '\0');
            for (std::uint32_t k = 1; n >= 2 && k <= n - 1; ++k) {
                time += bw;
                put(out.data, &time, 8);
                out.data += zeros;
            }
            put(out.data, &e, 8);
            for (const auto& h : bin) put(out.data, h.data(), 1024);
            if (life) {
                for (std::uint32_t h = 0; h < H; ++h)
                    for (std::size_t q2 = 0; q2 < n_pos; ++q2)
                        out.calibrations[q2 * H + h] = phasors::calibration_from(
                            phasors::raw_phasor(bin[q2].data(), phasors::harmonic_tables(h + 1)), (*life)[h]);
            }
            if (p.reference_file) {
                for (std::uint32_t h = 0; h < H; ++h) {
                    for (std::size_t q2 = 0; q2 < n_pos; ++q2) {
                        const auto pt = phasors::phasor_point(
                            phasors::raw_phasor(bin[q2].data(), phasors::harmonic_tables(h + 1)), reference[q2][h]);
                        const std::uint32_t c = p.enabled_channels[q2], hh = h + 1;
                        put(out.phasors, &e, 8);
                        put(out.phasors, &c, 4);
                        put(out.phasors, &hh, 4);
                        put(out.phasors, &pt.second, 8);
                        put(out.phasors, &pt.first, 8);
                        lists[q2 * H + h].push_back(pt);
                    }
                }
            }
            for (auto& h : bin) h = {};
            bin_start = e;
        }
        if (p.time_tagger_file) {
            auto tag = [&](std::uint8_t v, std::uint32_t b) {
                const double micro = micro_time_ns(b, period);
                put(out.tags, &v, 1);
                put(out.tags, &micro, 8);
                put(out.tags, &t, 8);
            };
            for (std::uint32_t c : p.enabled_channels)
                if (has_photon(w, bits, c)) tag(static_cast<std::uint8_t>(c), bin_of(c));
            if (has_pixel(w, bits)) tag(0x50, b1);
            if (has_line(w, bits)) tag(0x4C, b1);
            if (has_frame(w, bits)) tag(0x46, b1);
        }
        if (t - last_update >= update_period || end) {
            for (std::size_t q = 0; q < n_pos; ++q) {
                out.messages.push_back(
                    SpectroscopyUpdate{std::vector<std::uint32_t>(upd[q].begin(), upd[q].end()), t, p.enabled_channels[q]});
                if (p.reference_file)
                    for (std::uint32_t h = 0; h < H; ++h)
                        for (std::size_t q2 = 0; q2 < n_pos; ++q2) points_message(q2, h);
            }
            for (auto& h : upd) h = {};
            last_update = t;
        }
        if (end) {
            out.ended = true;
            break;
        }
    }
    if (p.reference_file)
        for (std::size_t q = 0; q < n_pos; ++q)
            for (std::uint32_t h = 0; h < H; ++h) points_message(q, h);
    out.messages.push_back(End{});
    if (p.calibration_type != CalibrationType::None) {
        ReferenceContent c;
        c.type = p.calibration_type;
        c.bin_width_micros = p.bin_width_micros;
        c.channels = p.enabled_channels;
        c.laser_period_ns = period;
        c.tau_ns = p.tau_ns;
        c.harmonics = H;
        for (std::size_t q = 0; q < n_pos; ++q) {
            c.curves.push_back(run[q].data());
            c.calibrations.emplace_back(out.calibrations.begin() + static_cast<std::ptrdiff_t>(q * H),
                                        out.calibrations.begin() + static_cast<std::ptrdiff_t>((q + 1) * H));
        }
        out.reference = reference_json(c);
    }
    return out;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// How the bits above the macro counter are drawn: each bit set one time in
// four (photon flags of several channels in most words), or one photon flag
// per word with the other fields random (the captures' kind of word).
enum class Flags { Random, OnePhoton };

// One run of a random stream against the model: files, messages,
// calibrations and the reference file agree exactly.
void check_random_round(std::mt19937_64& rng, std::size_t round, Flags kind) {
    const std::pair<double, bool> layouts[] = {{80, false}, {40, false}, {20, false}, {10, false}, {80, true},
                                               {40, true},  {78.3, false}, {12, true}};
    const std::vector<std::vector<std::uint32_t>> lists = {
        {}, {0}, {7, 1}, {3, 0}, {0, 1, 2, 3, 4, 5, 6, 7}, {5, 5, 2}, {1, 0, 1}, {2, 0},
    };
    const auto [mhz, pico] = layouts[round % std::size(layouts)];
    const FrequencyBits& bits = frequency_bits(layout_for(nearest_laser_frequency(mhz), pico));
    std::uint32_t all_flags = 0;
    for (std::uint32_t c = 0; c < 8; ++c) all_flags |= photon_mask(bits, c);
    std::vector<std::uint32_t> words(8'000 + rng() % 4'000);
    std::uint64_t tick = rng() % 8192;
    for (auto& w : words) {
        const std::uint64_t r = rng() % 100;
        tick += r < 10 ? 0 : r < 90 ? rng() % 64 : rng() % 8192;
        std::uint32_t flags = 0;
        if (kind == Flags::Random) {
            flags = static_cast<std::uint32_t>(rng()) & static_cast<std::uint32_t>(rng()) & ~0x1FFFu;
        } else {
            flags = static_cast<std::uint32_t>(rng()) & ~0x1FFFu & ~all_flags;
            // One word in some two thousand carries two channels' flags.
            flags |= photon_mask(bits, static_cast<std::uint32_t>(rng() % 8));
            if (rng() % 2048 == 0) flags |= photon_mask(bits, static_cast<std::uint32_t>(rng() % 8));
        }
        w = static_cast<std::uint32_t>(tick & 0x1FFF) | flags;
    }
    // Some 300 to 1500 bins over the stream (each up to 8 KiB of record),
    // so that the longest gaps skip several.
    const double span_us = static_cast<double>(tick) * (1000.0 / mhz) / 1000.0;
    const auto min_bin = static_cast<std::uint32_t>(span_us / 1500) + 1;
    const std::uint32_t acquisition_ms = 1 + static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(span_us / 1000 + 1));
    SpectroRun run(lists[(round / 2) % lists.size()], min_bin + static_cast<std::uint32_t>(rng() % (4 * min_bin)),
                   round % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(acquisition_ms), mhz);
    auto& p = run.params;
    p.pico_mode = pico;
    p.harmonics = static_cast<std::uint32_t>(rng() % 4);
    if (round % 4 != 1) run.with_time_tagger();
    if (round % 5 != 0) p.tau_ns = 0.5 + static_cast<double>(rng() % 50) / 10;
    std::vector<std::vector<Calibration>> reference;
    if (round % 2 == 0) {
        for (std::size_t q = 0; q < p.enabled_channels.size(); ++q) {
            reference.emplace_back();
            for (std::uint32_t h = 0; h < p.harmonics; ++h) {
                const double m = rng() % 7 == 0 ? 0.0 : 0.2 + static_cast<double>(rng() % 100) / 100;
                reference.back().push_back({static_cast<double>(rng() % 600) / 100 - 3, m});
            }
        }
        run.with_reference(reference, p.harmonics);
    }
    p.calibration_type = std::array{CalibrationType::None, CalibrationType::Phasors, CalibrationType::IRF,
                                    CalibrationType::BIRFI}[round % 4];
    // A Phasors reference needs its sample's lifetime (a start without one is refused).
    if (p.calibration_type == CalibrationType::Phasors && !p.tau_ns) p.tau_ns = 2.5;
    SCOPED_TRACE(::testing::Message() << "round " << round << " " << mhz << (pico ? " MHz 100 ps" : " MHz")
                                      << " channels " << p.enabled_channels.size() << " bin " << p.bin_width_micros
                                      << " harmonics " << p.harmonics);
    const ModelRun want = model_run(p, reference, words);
    run.start();
    const std::size_t chunk = 1 + rng() % 3000;
    const fs::path old = fs::current_path();
    fs::current_path(run.dir.path());
    run.feed(words, chunk);
    run.stop();
    fs::current_path(old);
    EXPECT_EQ(run.ended, want.ended);
    EXPECT_EQ(run.words_taken, std::min(words.size(), (want.words_taken + chunk - 1) / chunk * chunk));
    const std::string data = run.records(p.data_file, magic::spectroscopy);
    EXPECT_TRUE(data == want.data) << data.size() << " vs " << want.data.size();
    if (p.reference_file) {
        const std::string ph = run.records(p.phasors_file, magic::phasors);
        EXPECT_TRUE(ph == want.phasors) << ph.size() << " vs " << want.phasors.size();
    } else {
        EXPECT_FALSE(fs::exists(p.phasors_file));
    }
    if (p.time_tagger_file) {
        const std::string tags = run.records(*p.time_tagger_file, magic::spectroscopy_time_tagger);
        EXPECT_TRUE(tags == want.tags) << tags.size() << " vs " << want.tags.size();
    }
    EXPECT_TRUE(drain(run.queue) == want.messages);
    for (std::size_t q = 0; q < p.enabled_channels.size(); ++q) {
        for (std::uint32_t h = 1; h <= p.harmonics; ++h) {
            const auto got = run.exp->calibration(q, h), wanted = want.calibrations[q * p.harmonics + h - 1];
            EXPECT_TRUE(same_bits(got.phase, wanted.phase) && same_bits(got.modulation, wanted.modulation));
        }
    }
    if (p.calibration_type != CalibrationType::None) {
        EXPECT_EQ(read_file(p.data_file + std::string(reference_suffix(p.calibration_type))), want.reference);
    }
}

// Random streams with every bit of the word in use and gaps from none to
// almost a whole counter wrap, over every layout, channel lists of every
// shape (empty, repeated, channels without a flag in 100 ps words), with and
// without reference file, lifetime and time tagger, in random chunks.
TEST(SpectroscopyModel, AgreesWithTheWordByWordRuleOnRandomStreams) {
    std::mt19937_64 rng(20240612);
    for (std::size_t round = 0; round < 32; ++round) check_random_round(rng, round, Flags::Random);
}

// The same with one photon per word, as a card sends them, where blocks of
// words are counted together, and now and then a word of two photons among
// them.
TEST(SpectroscopyModel, AgreesWithTheWordByWordRuleOnOnePhotonPerWord) {
    std::mt19937_64 rng(20250101);
    for (std::size_t round = 0; round < 16; ++round) check_random_round(rng, round, Flags::OnePhoton);
}

// A word a tick, one photon each, placed so that a counter wrap or a bin's
// end (50 us bins) falls exactly on a block's first or last word (blocks of
// 512 words from each chunk's start) or on the edge of the read-ahead
// distance (1024 words, within the chunk), in one chunk and in chunks of
// 1000: the experiment agrees with the word-by-word model.
TEST(SpectroscopyModel, EventsAndWrapsAtTheEdgesOfBlocks) {
    constexpr std::size_t WORDS = 20'000, BLOCK = 512, AHEAD = 1024;
    constexpr double BIN_NS = 50'000;
    for (const std::size_t chunk : {WORDS, std::size_t{1000}}) {
        for (const testing::EdgeWord& edge : testing::block_edge_words(WORDS, chunk, BLOCK, AHEAD)) {
            for (const bool wrap : {false, true}) {
                if (wrap && edge.index == 0) continue;  // the counter starts from 0: no wrap on the first word
                SCOPED_TRACE(::testing::Message() << (wrap ? "wrap" : "bin end") << " at word " << edge.index << ", "
                                                  << edge.what << ", chunks of " << chunk);
                const std::uint64_t first_tick = wrap ? testing::first_tick_for_wrap_at(edge.index)
                                                      : testing::first_tick_for_bin_end_at(edge.index, BIN_NS, TICK_80);
                const auto counters = testing::counters_a_tick_apart(first_tick, WORDS);
                if (wrap) {
                    ASSERT_TRUE(testing::wraps_at(counters, edge.index));
                } else {
                    ASSERT_TRUE(testing::ends_a_bin_at(counters, edge.index, BIN_NS, TICK_80));
                }
                std::vector<std::uint32_t> words(WORDS);
                for (std::size_t j = 0; j < WORDS; ++j) words[j] = counters[j] | ch80(static_cast<std::uint32_t>(j % 3));
                SpectroRun run({0, 1, 2}, 50);
                if (wrap) run.with_time_tagger();
                const ModelRun want = model_run(run.params, {}, words);
                run.start();
                run.feed(words, chunk);
                run.stop();
                EXPECT_TRUE(run.records(run.params.data_file, magic::spectroscopy) == want.data);
                if (wrap) {
                    EXPECT_TRUE(run.records(*run.params.time_tagger_file, magic::spectroscopy_time_tagger) == want.tags);
                }
                EXPECT_TRUE(drain(run.queue) == want.messages);
            }
        }
    }
}

// ---- generated captures ---------------------------------------------------------

struct Outcome {
    std::string data, phasors, tags;
    std::vector<ExperimentMessage> messages;
};

Outcome run_words(SpectroRun& run, std::span<const std::uint32_t> words, std::size_t chunk) {
    run.start();
    run.feed(words, chunk);
    run.stop();
    Outcome o;
    o.data = run.records(run.params.data_file, magic::spectroscopy);
    if (run.params.reference_file) o.phasors = run.records(run.params.phasors_file, magic::phasors);
    if (run.params.time_tagger_file) o.tags = run.records(*run.params.time_tagger_file, magic::spectroscopy_time_tagger);
    o.messages = drain(run.queue);
    return o;
}

capture::Capture generated(const capture::CaptureModel& m) {
    auto r = capture::generate(m);
    if (!r.ok()) {
        ADD_FAILURE() << r.error();
        return {};
    }
    return std::move(r).value();
}

// The same capture cut into chunks of 1, 7 and 1,048,576 words gives the same
// files and messages.
TEST(SpectroscopyCapture, ResultsDoNotDependOnChunkSplits) {
    capture::CaptureModel m;
    m.layout = Layout::Mhz40;
    for (std::uint32_t c : {0u, 2u, 5u}) m.channels[c] = {3e6, capture::MicroTimeModel::decay(1.0 + c, 0.2, 2.0)};
    m.pixel_period_ns = 20'000.0;
    m.line_period_ns = 500'000.0;
    m.frame_period_ns = 5'000'000.0;
    m.duration_ns = 80e6;
    m.seed = 3;
    const capture::Capture cap = generated(m);
    auto make = [&] {
        auto run = std::make_unique<SpectroRun>(std::vector<std::uint32_t>{5, 0, 2}, 100, 80, 40.0);
        run->with_time_tagger();
        run->with_reference({{{0.1, 0.9}, {0.2, 0.8}}, {{0, 1}, {0, 1}}, {{-0.3, 0.7}, {0.5, 0.5}}}, 2);
        run->params.tau_ns = 3.0;
        return run;
    };
    auto whole_run = make();
    const Outcome whole = run_words(*whole_run, cap.words, 1'048'576);
    EXPECT_TRUE(whole_run->ended);
    EXPECT_EQ(whole.data.size(), 800u * (8 + 3 * 1024));  // 100 us bins over 80 ms
    EXPECT_EQ(whole.tags.size() / 17, cap.truth.words - cap.truth.fillers);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}}) {
        auto run = make();
        const Outcome o = run_words(*run, cap.words, chunk);
        EXPECT_TRUE(o.data == whole.data) << chunk;
        EXPECT_TRUE(o.phasors == whole.phasors) << chunk;
        EXPECT_TRUE(o.tags == whole.tags) << chunk;
        EXPECT_TRUE(o.messages == whole.messages) << chunk;
    }
    // The bins hold every photon of the capture, channel by channel.
    std::array<std::uint64_t, 3> totals{};
    for (const auto& r : bin_records(whole.data, 3))
        for (std::size_t q = 0; q < 3; ++q)
            for (std::uint32_t v : r.counts[q]) totals[q] += v;
    EXPECT_EQ(totals[0], cap.truth.photons[5]);
    EXPECT_EQ(totals[1], cap.truth.photons[0]);
    EXPECT_EQ(totals[2], cap.truth.photons[2]);
}

// All photons in one micro-time bin b, in each of the six layouts (both
// channels of the 100 ps ones): the histograms hold them in bin b, and
// against the calibration (0, 1) the points have modulation 1 and phase
// 2 pi b n / 256 at harmonic n.
TEST(SpectroscopyCapture, PhotonsOfOneBinGiveModulationOneAtTheBinsPhase) {
    struct Case {
        Layout layout;
        double mhz;
        bool pico;
        std::uint32_t channel;
        std::uint32_t bin;
    };
    const Case cases[] = {{Layout::Mhz80, 80, false, 3, 31},  {Layout::Mhz40, 40, false, 7, 200},
                          {Layout::Mhz20, 20, false, 0, 5},   {Layout::Mhz10, 10, false, 4, 255},
                          {Layout::Pico80, 80, true, 0, 77},  {Layout::Pico80, 80, true, 1, 128},
                          {Layout::Pico40, 40, true, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mhz << (c.pico ? " MHz 100 ps" : " MHz") << " channel " << c.channel);
        capture::CaptureModel m;
        m.layout = c.layout;
        m.channels[c.channel] = {2e6, capture::MicroTimeModel::single_bin(c.bin)};
        m.duration_ns = 5e6;
        const capture::Capture cap = generated(m);
        SpectroRun run({c.channel}, 1000, 5, c.mhz);
        run.params.pico_mode = c.pico;
        run.with_reference({{{0, 1}, {0, 1}, {0, 1}, {0, 1}}}, 4);
        const Outcome o = run_words(run, cap.words, 4096);
        std::uint64_t in_bin = 0, total = 0;
        for (const auto& r : bin_records(o.data, 1)) {
            in_bin += r.counts[0][c.bin];
            for (std::uint32_t v : r.counts[0]) total += v;
        }
        EXPECT_EQ(in_bin, cap.truth.photons[c.channel]);
        EXPECT_EQ(total, in_bin);
        const auto points = phasor_records(o.phasors);
        ASSERT_EQ(points.size(), 5u * 4);
        for (const auto& r : points) {
            const double angle = 2 * std::numbers::pi * c.bin * r.harmonic / 256;
            EXPECT_NEAR(r.g, std::cos(angle), 1e-12);
            EXPECT_NEAR(r.s, std::sin(angle), 1e-12);
        }
    }
}

// A decay of lifetime tau, calibrated against a reference written by a
// Phasors run with tau_ns = tau_ref over a capture of lifetime tau_ref, both
// seen through the same instrument response: the points land on the
// universal semicircle at (1 / (1 + (n w tau)^2), n w tau / (1 + (n w tau)^2))
// within their statistical error, at harmonics 1 to 4.
TEST(SpectroscopyCapture, CalibratedDecaysLandOnTheUniversalSemicircle) {
    const double tau_ref = 4.0, irf_sigma = 0.25, irf_offset = 1.5;
    struct Case {
        Layout layout;
        double mhz;
        double tau;
    };
    for (const auto& c : {Case{Layout::Mhz80, 80, 1.5}, Case{Layout::Mhz40, 40, 8.0}, Case{Layout::Mhz20, 20, 2.5}}) {
        SCOPED_TRACE(::testing::Message() << c.mhz << " MHz, " << c.tau << " ns");
        auto decay_capture = [&](double tau, std::uint64_t seed) {
            capture::CaptureModel m;
            m.layout = c.layout;
            m.channels[1] = {4e6, capture::MicroTimeModel::decay(tau, irf_sigma, irf_offset)};
            m.duration_ns = 100e6;
            m.seed = seed;
            return generated(m);
        };
        // The reference: one bin over the whole capture, so the calibration
        // of the last closed bin holds every photon.
        const capture::Capture ref = decay_capture(tau_ref, 1);
        SpectroRun reference({1}, 100'000, 100, c.mhz);
        reference.params.tau_ns = tau_ref;
        reference.params.harmonics = 4;
        reference.params.calibration_type = CalibrationType::Phasors;
        const fs::path old = fs::current_path();
        fs::current_path(reference.dir.path());
        run_words(reference, ref.words, 1'048'576);
        fs::current_path(old);

        const capture::Capture sample = decay_capture(c.tau, 2);
        SpectroRun run({1}, 100'000, 100, c.mhz);
        run.params.harmonics = 4;
        run.params.reference_file = reference.params.data_file + ".calibration.json";
        const Outcome o = run_words(run, sample.words, 1'048'576);
        const auto points = phasor_records(o.phasors);
        ASSERT_EQ(points.size(), 4u);
        const double n_ref = static_cast<double>(ref.truth.photons[1]);
        const double n_sample = static_cast<double>(sample.truth.photons[1]);
        for (const auto& r : points) {
            const double wt = 2 * std::numbers::pi * (c.mhz * 1e6) * r.harmonic * c.tau * 1e-9;
            const double wt_ref = 2 * std::numbers::pi * (c.mhz * 1e6) * r.harmonic * tau_ref * 1e-9;
            const double g = 1 / (1 + wt * wt), s = wt / (1 + wt * wt);
            // A phasor measured from N photons scatters by about 1/sqrt(2N)
            // in each component; relative to its modulation m that is the
            // relative error of the point. Both runs add theirs.
            const double w = 2 * std::numbers::pi * r.harmonic / (1000.0 / c.mhz);
            const double irf = std::exp(-0.5 * w * w * irf_sigma * irf_sigma);
            const double m_sample = irf / std::sqrt(1 + wt * wt), m_ref = irf / std::sqrt(1 + wt_ref * wt_ref);
            const double tolerance =
                6 * std::hypot(g, s) * (1 / (std::sqrt(2 * n_sample) * m_sample) + 1 / (std::sqrt(2 * n_ref) * m_ref));
            EXPECT_NEAR(r.g, g, tolerance) << "harmonic " << r.harmonic;
            EXPECT_NEAR(r.s, s, tolerance) << "harmonic " << r.harmonic;
        }
    }
}

}  // namespace
}  // namespace vesk
