#include "experiments/fcs/intensity_input.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "experiments/data_file.hpp"
#include "experiments/fcs/intensity_file.hpp"
#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "platform/env.hpp"
#include "platform/memory.hpp"
#include "process/card_process.hpp"
#include "support/fcs_data_folder.hpp"
#include "support/output_capture.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::fcs {
namespace {

namespace fs = std::filesystem;
using testing::OutputCapture;
using testing::SavedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using Series = std::vector<std::uint64_t>;
using Map = std::map<int, std::vector<Series>>;

struct Rec {
    double time;
    std::uint8_t mask;
    std::vector<std::uint32_t> counts;
};

std::string records(const std::vector<Rec>& recs) {
    std::string out;
    for (const Rec& r : recs) {
        out.append(reinterpret_cast<const char*>(&r.time), 8);
        out.push_back(static_cast<char>(r.mask));
        for (std::uint32_t c : r.counts) out.append(reinterpret_cast<const char*>(&c), 4);
    }
    return out;
}

std::string it02(const std::string& header, const std::string& recs) {
    return encode_frame(magic::intensity_tracing, header) + recs;
}

Map sorted(const FcsIntensities& in) {
    Map out;
    for (const auto& [channel, series] : in.intensities) out[channel] = series;
    return out;
}

using testing::DataFolder;

// Reading limited by `available` bytes alone.
ReadLimits memory(std::uint64_t available) {
    ReadLimits limits;
    limits.available = available;
    return limits;
}

// The edge cases of reading one file; each is read and then moved.
TEST_F(DataFolder, RecordsBecomeSeriesPerChannel) {
    const std::string ch02 = R"({"channels":[0,2],"channel_names":{},"bin_width_micros":10,"acquisition_time_millis":1,"laser_period_ns":25.0})";
    struct Case {
        const char* name;
        std::string bytes;
        Map want;
        std::uint32_t bin_width = 10;  // the file's, asked for
    };
    const Case cases[] = {
        // Bins 3 to 5; the end record is dropped.
        {"two records and the end record", it02(ch02, records({{30000, 0b01, {5}}, {50000, 0b11, {7, 1}}, {60000, 0, {}}})),
         {{0, {{5, 0, 7}}}, {2, {{0, 0, 1}}}}},
        {"a clear bit reads no count", it02(ch02, records({{10000, 0b10, {4}}, {20000, 0b01, {6}}})),
         {{0, {{0, 6}}}, {2, {{4, 0}}}}},
        {"two records in one bin: the later one", it02(ch02, records({{10000, 0b11, {1, 2}}, {15000, 0b01, {9}}})),
         {{0, {{9}}}, {2, {{0}}}}},
        {"only the end record", it02(ch02, records({{60000, 0, {}}})), {{0, {{}}}, {2, {{}}}}},
        {"no record", it02(ch02, ""), {{0, {{}}}, {2, {{}}}}},
        {"a channel twice", it02(R"({"channels":[1,1],"bin_width_micros":1})", records({{0, 0b11, {3, 4}}})),
         {{1, {{3}, {4}}}}, 1},
        {"a channel that is not a number", it02(R"({"channels":[3,"x",5],"bin_width_micros":1})",
                                                records({{0, 0b111, {1, 2, 3}}, {1000, 0b100, {4}}})),
         {{3, {{1, 0}}}, {5, {{2, 0}}}}, 1},
        {"numbers cut to 8 bits", it02(R"({"channels":[258],"bin_width_micros":1})", records({{0, 1, {8}}})), {{2, {{8}}}},
         1},
        {"no bin width: bins of a millisecond", it02(R"({"channels":[0]})", records({{0, 1, {1}}, {2'500'000, 1, {2}}})),
         {{0, {{1, 0, 2}}}}, 1000},
        {"more than eight slots share mask bits",
         it02(R"({"channels":[0,1,2,3,4,5,6,7,8]})", records({{0, 0b00000001, {1, 9}}})),
         {{0, {{1}}}, {1, {{0}}}, {2, {{0}}}, {3, {{0}}}, {4, {{0}}}, {5, {{0}}}, {6, {{0}}}, {7, {{0}}}, {8, {{9}}}},
         1000},
        {"not IT02: no header and no slots", "ABCD" + records({{0, 1, {1}}}), {}},
        // Ends inside a record (after the time, after the mask, among the
        // counts): cut back to the last whole record.
        {"ends after a time", it02(ch02, records({{10000, 0b11, {1, 2}}}) + records({{20000, 0b11, {3, 4}}}).substr(0, 8)),
         {{0, {{1}}}, {2, {{2}}}}},
        {"ends after a mask", it02(ch02, records({{10000, 0b11, {1, 2}}}) + records({{20000, 0b11, {3, 4}}}).substr(0, 9)),
         {{0, {{1}}}, {2, {{2}}}}},
        {"ends among the counts", it02(ch02, records({{10000, 0b11, {1, 2}}}) + records({{20000, 0b11, {3, 4}}}).substr(0, 15)),
         {{0, {{1}}}, {2, {{2}}}}},
        // A header that promises far more than the file holds reserves nothing for it.
        {"a huge expected record count", it02(R"({"channels":[0],"bin_width_micros":1,"acquisition_time_millis":1800000000})",
                                             records({{0, 1, {1}}})),
         {{0, {{1}}}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = put("intensity-tracing_2024.bin", c.bytes);
        auto r = retrieve_intensities(c.bin_width, 1000);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(sorted(*r), c.want);
        EXPECT_EQ(r->intensities_length, 1'000'000u / c.bin_width);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_file(processed() / file.filename()), c.bytes);
    }
}

// Long runs of records of one width, changes of width, the reading buffer's
// end (1 MiB) inside records, and every way a file can end after a run of
// records of one width: the series are the counts of every record in its bin.
TEST_F(DataFolder, ManyRecordsOfChangingWidths) {
    const std::string header = R"({"channels":[0,2],"bin_width_micros":10})";
    // Ends: none, an end record of another width, one of the run's width, a
    // record cut short, with and without such an end record before it.
    const std::string cut = records({{2e9, 0b11, {1, 2}}}).substr(0, 12);
    const std::string tails[] = {std::string(), records({{2e9, 0, {}}}), records({{2e9, 0b11, {0, 0}}}), cut,
                                 records({{2e9, 0b11, {0, 0}}}) + cut};
    for (std::uint32_t n = 99'997; n <= 100'000; ++n) {
        std::vector<Rec> recs;
        Map want{{0, {Series(n, 0)}}, {2, {Series(n, 0)}}};
        for (std::uint32_t k = 0; k < n; ++k) {
            const auto a = 1 + k % 7, b = 1 + k % 5;
            const double t = k * 10'000.0 + 5'000.0;
            if (k % 1000 == 500) {
                recs.push_back({t, 0b01, {a}});
                want[0][0][k] = a;
            } else if (k % 3000 == 1700) {
                recs.push_back({t, 0b10, {b}});
                want[2][0][k] = b;
            } else {
                recs.push_back({t, 0b11, {a, b}});
                want[0][0][k] = a;
                want[2][0][k] = b;
            }
        }
        const std::string body = records(recs);
        for (const std::string& tail : tails) {
            SCOPED_TRACE(::testing::Message() << n << " records, a tail of " << tail.size() << " bytes");
            put("intensity-tracing_long.bin", it02(header, body + tail));
            auto r = retrieve_intensities(10, 1000);
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(sorted(*r), want);
            fs::remove_all(processed());
        }
    }
}

TEST_F(DataFolder, OnlyIntensityTracingFilesCountAndTheNewestIsTakenFirst) {
    // Nothing to read: an empty map, the length from the arguments, nothing moved.
    put("time_tagger_intensity_2024.bin", it02(R"({"channels":[0]})", records({{0, 1, {1}}})));
    put(std::string("intensity-tracing\xff.bin"), it02(R"({"channels":[0]})", records({{0, 1, {1}}})));
    fs::create_directories(data() / "sub" / "intensity-tracing_inside.bin");
    auto none = retrieve_intensities(10, 1000);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->intensities.empty());
    EXPECT_EQ(none->intensities_length, 100000u);
    EXPECT_FALSE(fs::exists(processed()));

    // The bare name qualifies; of two files the one written last goes first.
    put("intensity-tracing", it02(R"({"channels":[1]})", records({{0, 1, {11}}})), 100);
    put("intensity-tracing_new.bin", it02(R"({"channels":[1]})", records({{0, 1, {22}}})), 5);
    auto first = retrieve_intensities(1000, 3000);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(sorted(*first), (Map{{1, {{22}}}}));
    EXPECT_EQ(first->intensities_length, 3000u);  // 3000 ms of 1000 us
    auto second = retrieve_intensities(1000, 3000);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(sorted(*second), (Map{{1, {{11}}}}));
    EXPECT_TRUE(fs::exists(processed() / "intensity-tracing"));
    EXPECT_TRUE(fs::exists(processed() / "intensity-tracing_new.bin"));
}

TEST_F(DataFolder, NewestFirstReadsEachTimeOnceAndPutsVanishedFilesLast) {
    const std::string a = put("a", "", 30).string(), b = put("b", "", 10).string(), c = put("c", "", 30).string();
    const std::string gone = (data() / "gone").string();
    std::vector<std::string> paths = {a, gone, b, c};
    newest_first(paths);
    // Equal times keep the order of the listing.
    EXPECT_EQ(paths, (std::vector<std::string>{b, a, c, gone}));
}

// Refused before anything is read or moved, or for a damaged file (not moved).
TEST_F(DataFolder, FailuresAreValuesWithTheirTexts) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t bin_width;
        FcsError::Kind kind;
        const char* text_part;
    };
    const std::string ch0 = R"({"channels":[0],"bin_width_micros":1})";
    const Case cases[] = {
        {"bin width 0", it02(ch0, records({{0, 1, {1}}})), 0, FcsError::Kind::Invalid, "bin_width"},
        {"shorter than four bytes", "IT0", 10, FcsError::Kind::Io, "end of file"},
        {"ends inside the length", "IT02\x05", 10, FcsError::Kind::Io, "end of file"},
        {"a header length past the end", std::string("IT02\xff\xff\xff\x7f{}", 10), 10, FcsError::Kind::Io, "end of file"},
        {"a header that is not JSON", it02("{\"channels\":[0]", ""), 10, FcsError::Kind::Json, "parse error"},
        {"something after the header's value", it02("{} x", ""), 10, FcsError::Kind::Json, "parse error"},
        {"times that go backwards", it02(ch0, records({{5000, 1, {1}}, {3000, 1, {2}}})), 1, FcsError::Kind::Invalid,
         "backwards"},
        {"a time far in the future", it02(ch0, records({{0, 1, {1}}, {1e300, 1, {2}}})), 1, FcsError::Kind::Invalid,
         "Not enough memory"},
        // Every lag would be labelled ten times too long.
        {"bins of another width", it02(ch0, records({{0, 1, {1}}})), 10, FcsError::Kind::Invalid,
         "was recorded with a bin width of 1 us, not the 10 us asked for"},
        {"a header without a bin width", it02(R"({"channels":[0]})", records({{0, 1, {1}}})), 10,
         FcsError::Kind::Invalid, "was recorded with a bin width of 1000 us (its header gives none), not the 10 us"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = put("intensity-tracing_bad.bin", c.bytes);
        auto r = retrieve_intensities(c.bin_width, 1000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_NE(r.error().text.find(c.text_part), std::string::npos) << r.error().text;
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(processed()));
    }
    // A FIFO of the name is refused, not waited on.
    fs::remove(data() / "intensity-tracing_bad.bin");
    ASSERT_EQ(::mkfifo((data() / "intensity-tracing_fifo").c_str(), 0600), 0);
    auto fifo = retrieve_intensities(10, 1000);
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().kind, FcsError::Kind::Io);
    // A missing data folder: the platform's not-found error.
    fs::remove_all(data());
    auto missing = retrieve_intensities(10, 1000);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, FcsError::Kind::NotFound);
}

// Series that would take more memory than is available, with what the
// caller needs beside them, are refused before they are made, naming the bytes.
TEST_F(DataFolder, SeriesAreBoundedByTheAvailableMemory) {
    const fs::path file = put("intensity-tracing_x.bin", it02(R"({"channels":[0,1,"x"],"bin_width_micros":1})",
                                                             records({{0, 7, {1, 1, 1}}, {999'000, 7, {2, 2, 2}}})));
    // 1000 bins of the two kept slots take 16,000 bytes.
    EXPECT_TRUE(read_intensity_file(file.string(), memory(16'000)).ok());
    auto refused = read_intensity_file(file.string(), memory(15'999));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, FcsError::Kind::Invalid);
    EXPECT_EQ(refused.error().text, "Not enough memory for " + file.string() +
                                        ": its series would need 16000 bytes (0.0 GiB), and 15999 bytes (0.0 GiB) are "
                                        "available");
    // The work beside the series counts too, for series of the file's shape.
    SeriesShape seen;
    const WorkBytes work = [&](const SeriesShape& shape) {
        seen = shape;
        return 4000.0;
    };
    ReadLimits limits = memory(20'000);
    limits.work = work;
    EXPECT_TRUE(read_intensity_file(file.string(), limits).ok());
    EXPECT_EQ(seen.bins, 1000u);
    EXPECT_EQ(seen.channels, (std::vector<std::uint8_t>{0, 1}));
    limits.available = 19'999;
    auto with_work = read_intensity_file(file.string(), limits);
    ASSERT_FALSE(with_work.ok());
    EXPECT_NE(with_work.error().text.find("its series and their correlation would need 20000 bytes"), std::string::npos)
        << with_work.error().text;
}

// A header is parsed only while its values fit in the memory allowed (some
// 16 bytes per byte of text): a huge one would end the process.
TEST_F(DataFolder, HeadersAreBoundedByTheMemoryLimit) {
    const std::string header = R"({"channels":[0],"bin_width_micros":1,"notes":")" + std::string(952, 'x') + R"("})";
    const fs::path file = put("intensity-tracing_x.bin", it02(header, records({{0, 1, {1}}})));
    ASSERT_EQ(header.size(), 1000u);
    EXPECT_TRUE(read_intensity_file(file.string(), memory(16'000)).ok());
    auto refused = read_intensity_file(file.string(), memory(15'999));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, FcsError::Kind::Invalid);
    EXPECT_EQ(refused.error().text, "The header of " + file.string() + " is too large");
}

// The end record of a run that went quiet long before its end lies far
// beyond the other records: it is dropped without its bins being made.
TEST_F(DataFolder, AFarEndRecordCostsNoBins) {
    const std::string header = R"({"channels":[0,1],"bin_width_micros":1})";
    struct Case {
        const char* name;
        std::string recs;
        Map want;
    };
    const Case cases[] = {
        {"an end record beyond the memory limit", records({{0, 3, {1, 2}}, {2000, 3, {3, 4}}, {1e15, 0, {}}}),
         {{0, {{1, 0, 3}}}, {1, {{2, 0, 4}}}}},
        {"an all-zero record before the end counts",
         records({{0, 3, {1, 2}}, {1000, 3, {0, 0}}, {2000, 1, {5}}, {1e15, 0, {}}}),
         {{0, {{1, 0, 5}}}, {1, {{2, 0, 0}}}}},
        {"an all-zero record replaces the counts of its bin", records({{0, 3, {1, 2}}, {500, 3, {0, 0}}, {1000, 1, {5}}}),
         {{0, {{0, 5}}}, {1, {{0, 0}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = put("intensity-tracing_quiet.bin", it02(header, c.recs));
        // Room for 1000 bins of two slots.
        auto r = read_intensity_file(file.string(), memory(16'000));
        ASSERT_TRUE(r.ok()) << r.error().text;
        Map got;
        for (const auto& [channel, series] : *r) got[channel] = series;
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(DataFolder, MovingReplacesAnEarlierCopyAndReportsFailures) {
    fs::create_directories(processed());
    write_file(processed() / "intensity-tracing_1.bin", "old");
    const std::string bytes = it02(R"({"channels":[0]})", records({{0, 1, {1}}}));
    put("intensity-tracing_1.bin", bytes);
    ASSERT_TRUE(retrieve_intensities(1000, 1000).ok());  // bins of the header's default
    EXPECT_EQ(read_file(processed() / "intensity-tracing_1.bin"), bytes);

    // A file where the folder should be: the move fails with a line on
    // standard error, the result comes all the same and the file stays.
    fs::remove_all(processed());
    write_file(processed(), "in the way");
    const fs::path file = put("intensity-tracing_2.bin", bytes);
    OutputCapture cap;
    auto r = retrieve_intensities(1000, 1000);
    const auto err = cap.err();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(sorted(*r), (Map{{0, {{1}}}}));
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].rfind("Error during intensity tracing bin file removal: ", 0), 0u) << err[0];
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(DataFolder, RemovingTheProcessedFolder) {
    EXPECT_TRUE(remove_fcs_intensity_folder().ok());  // nothing there
    fs::create_directories(processed() / "inner");
    write_file(processed() / "intensity-tracing_1.bin", "x");
    EXPECT_TRUE(remove_fcs_intensity_folder().ok());
    EXPECT_FALSE(fs::exists(processed()));
    EXPECT_TRUE(fs::exists(data()));
    auto folder = fcs_data_folder();
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, data().string());
}

// The memory a run may take is the kernel's "MemAvailable", in kB.
TEST(AvailableMemory, ReadFromMeminfo) {
    EXPECT_EQ(memory::mem_available_of("MemTotal:       24576000 kB\nMemFree:         1000 kB\n"
                                       "MemAvailable:   12288000 kB\nBuffers:  1 kB\n"),
              std::optional<std::uint64_t>(12'288'000ull * 1024));
    EXPECT_EQ(memory::mem_available_of("MemTotal: 1 kB\n"), std::nullopt);
    EXPECT_EQ(memory::mem_available_of("MemAvailable: many kB\n"), std::nullopt);
    EXPECT_EQ(memory::mem_available_of("MemAvailable: 5 MB\n"), std::nullopt);
    const auto here = memory::available_bytes();
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(*here, 0u);
}

TEST(ChannelNumbers, NonNegativeIntegersCutToEightBits) {
    const auto values = nlohmann::json::parse(R"([0, 7, 258, -1, 2.0, 1.5, "3", null, true, 18446744073709551615, [4]])");
    EXPECT_EQ(channel_numbers(values), (std::vector<std::uint8_t>{0, 7, 2, 255}));
    EXPECT_TRUE(channel_numbers(nlohmann::json::object()).empty());
}

// ---------------------------------------------------------------------------
// A fake-mode intensity-tracing run writes an "IT02" file; read back, its
// series are the photons the capture encodes, counted into the bin whose
// word closes it: a bin closes at the first word more than a bin width after
// its start, and that word's photons count in it; the record bears the start
// of the bin that holds that word.

Map expected_series(const capture::CaptureTruth& truth, const std::vector<std::uint32_t>& channels, double bin_ns,
                    double acquisition_ns) {
    std::map<std::uint64_t, std::vector<std::uint64_t>> by_bin;
    std::vector<std::uint64_t> counts(channels.size(), 0);
    double bin_start = 0;
    for (std::size_t i = 0; i < truth.word_truth.size(); ++i) {
        const auto& w = truth.word_truth[i];
        if (w.kind == capture::WordKind::Photon) {
            for (std::size_t p = 0; p < channels.size(); ++p) counts[p] += channels[p] == w.channel;
        }
        const double t = truth.time_ns(w.tick);
        const bool end = t >= acquisition_ns;
        if (t - bin_start > bin_ns || end) {
            const double s = std::floor(t / bin_ns) * bin_ns;
            bool any = false;
            for (auto c : counts) any = any || c != 0;
            if (any) by_bin[static_cast<std::uint64_t>(s / bin_ns)] = counts;
            counts.assign(channels.size(), 0);
            bin_start = s;
        }
        if (end) break;
    }
    Map out;
    if (by_bin.empty()) return out;
    const std::uint64_t first = by_bin.begin()->first, last = by_bin.rbegin()->first;
    for (std::size_t p = 0; p < channels.size(); ++p) {
        Series s(last - first + 1, 0);
        for (const auto& [bin, c] : by_bin) s[bin - first] = c[p];
        out[static_cast<int>(channels[p])].push_back(s);
    }
    return out;
}

TEST_F(DataFolder, RoundTripFromAFakeModeRun) {
    const std::vector<std::uint32_t> channels = {1, 0};  // positions differ from numbers
    const std::uint32_t bin_us = 10, acquisition_ms = 20;
    capture::CaptureModel model;
    model.layout = Layout::Mhz40;
    model.channels[0].rate_cps = 300'000;
    model.channels[1].rate_cps = 120'000;
    model.channels[2].rate_cps = 50'000;  // not enabled
    model.duration_ns = acquisition_ms * 1e6;
    model.seed = 5;
    model.record_words = true;
    auto cap = capture::generate(model);
    ASSERT_TRUE(cap.ok()) << cap.error();
    const fs::path words = home_.path() / "capture.bin";
    ASSERT_TRUE(capture::write_words(words, cap->words).ok());
    ASSERT_TRUE(capture::write_fake_config(home_.path() / "fake.cfg", words).ok());

    IntensityTracingParameters p;
    p.enabled_channels = channels;
    p.bin_width_micros = bin_us;
    p.acquisition_time_millis = acquisition_ms;
    p.data_file = (data() / "intensity-tracing_run.bin").string();
    auto made = IntensityTracingExperiment::create(p);
    ASSERT_TRUE(made.ok());
    {
        SavedEnv fake{"VESK_FAKE"};
        env::set("VESK_FAKE", (home_.path() / "fake.cfg").string());
        CardProcess process;
        OutputCapture quiet(OutputCapture::Streams::StdoutOnly);
        ASSERT_TRUE(process.start("", share_experiment(std::move(made).value()), std::nullopt).ok());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (process.is_active() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(process.is_active());
        ASSERT_TRUE(process.stop().ok());
    }
    auto r = retrieve_intensities(bin_us, acquisition_ms);
    ASSERT_TRUE(r.ok()) << r.error().text;
    const Map want = expected_series(cap->truth, channels, bin_us * 1000.0, acquisition_ms * 1e6);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_GT(want.at(0)[0].size(), 1900u);
    EXPECT_EQ(sorted(*r), want);
    EXPECT_EQ(r->intensities_length, 2000u);
    EXPECT_TRUE(fs::exists(processed() / "intensity-tracing_run.bin"));
}

}  // namespace
}  // namespace vesk::fcs
