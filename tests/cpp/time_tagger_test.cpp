#include "experiments/time_tagger/time_tagger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "experiments/data_file.hpp"
#include "experiments/frequency_bits.hpp"
#include "platform/env.hpp"
#include "support/file_size_limit.hpp"
#include "support/saved_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::read_file;
using testing::SavedEnv;
using testing::TempDir;
using ::testing::ElementsAre;
using Channels = std::vector<std::uint32_t>;

constexpr std::uint32_t PIXEL40 = 1u << 23, LINE40 = 1u << 22, FRAME = 1u << 13;
std::uint32_t ch40(std::uint32_t c) { return 1u << FREQUENCY_BITS_40MHZ.channel_bits[c]; }

std::string bytes_of(const std::vector<std::uint32_t>& words) {
    return {reinterpret_cast<const char*>(words.data()), words.size() * 4};
}

// The record rule written out plainly, word by word (tag, micro time, macro time
// of each photon and marker, as the file formats give them): what the conversion's
// file must hold after its header, byte for byte.
std::string model_records(const std::vector<std::uint32_t>& words, Layout layout, double period,
                          const std::vector<std::uint32_t>& channels, bool split) {
    const FrequencyBits& b = frequency_bits(layout);
    const auto bin_of = [&](std::uint32_t w, bool channel_zero) -> std::uint32_t {
        if (b.pico) {
            const std::uint32_t shift = channel_zero ? b.coarse_shift : b.coarse_shift_2;
            const std::uint32_t x = w + b.coarse_multiplier * (b.coarse_mask & ~(w >> shift));
            return ~x & 0xFF;
        }
        const std::uint32_t fine = w & b.fine_mask;
        const std::uint32_t coarse = (w >> b.coarse_shift) & b.coarse_mask;
        return b.bin_max - ((fine + (b.coarse_offset - coarse) * b.coarse_multiplier) % b.bin_modulus);
    };
    std::string out;
    std::uint32_t overflow = 0, last = 0;
    for (std::uint32_t w : words) {
        const std::uint32_t k = w & 0x1FFF;
        if (k < last) overflow += 1;
        last = k;
        const double macro = ((k + overflow * 8192.0) * period) * 0.99609375;
        const auto record = [&](std::uint8_t tag, std::uint32_t bin) {
            const double micro = ((bin * period) * 0.00390625) * 0.99609375;
            out.push_back(static_cast<char>(tag));
            if (split) {
                out.append(reinterpret_cast<const char*>(&micro), 8);
                out.append(reinterpret_cast<const char*>(&macro), 8);
            } else {
                const double at = micro + macro;
                out.append(reinterpret_cast<const char*>(&at), 8);
            }
        };
        for (std::uint32_t c : channels) {
            const bool flag = ((b.photon_channels >> c) & 1) != 0 && ((w >> b.channel_bits[c]) & 1) != 0;
            if (flag) record(static_cast<std::uint8_t>(c), bin_of(w, c == 0));
        }
        if ((w >> b.pixel_bit) & 1) record(0x50, bin_of(w, false));
        if ((w >> b.line_bit) & 1) record(0x4C, bin_of(w, false));
        if ((w >> b.frame_bit) & 1) record(0x46, bin_of(w, false));
    }
    return out;
}

struct Tag {
    std::uint8_t tag;
    double micro, macro;  // intensity files: micro is 0, macro the one time
    friend bool operator==(const Tag&, const Tag&) = default;
};
void PrintTo(const Tag& t, std::ostream* os) {
    *os << "{" << int(t.tag) << ", " << t.micro << ", " << t.macro << "}";
}

// A per-user folder in a fresh home for each test.
class TimeTagger : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env::set("HOME", home_.string())); }

    fs::path veskara() const { return home_.path() / ".veskara"; }
    fs::path bin() const { return veskara() / "bin"; }
    fs::path raw(const std::string& bytes, const std::string& name = "intensity-tracing_2024-05-01_13-45-10.bin") {
        fs::create_directories(bin());
        testing::write_file(bin() / name, bytes);
        return bin() / name;
    }

    // The header and records of a conversion's file.
    static std::pair<std::string, std::string> frame_of(const std::string& path, const Magic& magic) {
        const std::string file = read_file(path);
        const auto frame = parse_frame(file, magic);
        EXPECT_TRUE(frame.has_value()) << path;
        if (!frame) return {};
        return {std::string(frame->header), std::string(frame->records)};
    }
    static std::vector<Tag> tags_of(const std::string& records, bool split) {
        const std::size_t size = split ? 17 : 9;
        EXPECT_EQ(records.size() % size, 0u);
        std::vector<Tag> out;
        for (std::size_t i = 0; i + size <= records.size(); i += size) {
            Tag t{static_cast<std::uint8_t>(records[i]), 0.0, 0.0};
            std::memcpy(split ? &t.micro : &t.macro, records.data() + i + 1, 8);
            if (split) std::memcpy(&t.macro, records.data() + i + 9, 8);
            out.push_back(t);
        }
        return out;
    }

    std::string intensity(const std::vector<std::uint32_t>& channels) {
        auto r = process_intensity_time_tagger(channels, 1000);
        EXPECT_TRUE(r.ok()) << r.error().display_text();
        return r.ok() ? r.value() : std::string();
    }

    SavedEnv saved_{"HOME"};
    TempDir home_{"vesk-time-tagger"};
};

std::string code_of(const Result<std::string, TimeTaggerError>& r) {
    return r.ok() ? "success" : r.error().display_text();
}

// ---- refusals and missing input ----------------------------------------------

// Argument refusals come first and touch no folder, whatever else is wrong.
TEST_F(TimeTagger, RefusalsComeBeforeAnyFolderIsTouched) {
    struct Case {
        std::vector<std::uint32_t> channels;
        std::uint32_t bin_width;
        const char* code;
    };
    const Case cases[] = {
        {{0}, 0, "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"},
        {{0}, 10'000'001, "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"},
        {{8}, 0, "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"},
        {{0, 8}, 1, "ERR_INIT_CHANNEL_OUT_OF_RANGE"},
        {{4294967295u}, 10'000'000, "ERR_INIT_CHANNEL_OUT_OF_RANGE"},
        // Each entry writes a record per photon: repeats without bound would fill the disk.
        {Channels(MAX_CHANNEL_ENTRIES + 1, 0), 1, "ERR_INIT_TOO_MANY_CHANNELS"},
        {Channels(MAX_CHANNEL_ENTRIES + 1, 8), 1, "ERR_INIT_CHANNEL_OUT_OF_RANGE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_of(process_intensity_time_tagger(c.channels, c.bin_width)), c.code);
        EXPECT_EQ(code_of(process_spectroscopy_time_tagger(c.channels, 80.0, c.bin_width)), c.code);
        EXPECT_FALSE(fs::exists(veskara())) << c.code;
    }
}

TEST_F(TimeTagger, NoMatchingCaptureIsItsOwnCodeAndMakesTheBinFolder) {
    EXPECT_EQ(code_of(process_intensity_time_tagger(Channels{0}, 1)), "ERR_INIT_NO_INTENSITY_TRACING_FILE_FOUND");
    EXPECT_TRUE(fs::is_directory(bin()));
    EXPECT_FALSE(fs::exists(veskara() / "data"));  // made only once there is input
    EXPECT_EQ(code_of(process_spectroscopy_time_tagger(Channels{0}, 80.0, 1)), "ERR_INIT_NO_SPECTROSCOPY_FILE_FOUND");

    raw("", "spectroscopy_2024-05-01_13-45-10.bin");
    EXPECT_EQ(code_of(process_intensity_time_tagger(Channels{0}, 1)), "ERR_INIT_NO_INTENSITY_TRACING_FILE_FOUND");
    raw("", "intensity-tracing_2024-05-01_13-45-10.bin");
    EXPECT_EQ(code_of(process_intensity_time_tagger(Channels{0}, 10'000'000)), "success");
    EXPECT_EQ(code_of(process_spectroscopy_time_tagger(Channels{0}, 80.0, 1)), "success");
}

// ---- the newest raw file -------------------------------------------------------

void set_mtime(const fs::path& p, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> listing_order(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// Substring anywhere, case-sensitive, entries of every kind, names that are
// not text, unreadable metadata passed over, newest last-write time.
TEST_F(TimeTagger, NewestRawFileByNameAndLastWriteTime) {
    const auto newest = [] {
        auto r = find_newest_raw_file("intensity");
        EXPECT_TRUE(r.ok());
        return r.ok() && r->has_value() ? fs::path(**r).filename().string() : std::string("none");
    };
    EXPECT_EQ(newest(), "none");
    set_mtime(raw("", "intensity-tracing_a.bin"), 1000);
    EXPECT_EQ(newest(), "intensity-tracing_a.bin");
    set_mtime(raw("", "Intensity-tracing_b.bin"), 2000);  // capital I: no match
    EXPECT_EQ(newest(), "intensity-tracing_a.bin");
    set_mtime(raw("", "old-intensity.txt"), 3000);  // the word anywhere
    EXPECT_EQ(newest(), "old-intensity.txt");
    fs::create_directory(bin() / "an intensity folder");
    set_mtime(bin() / "an intensity folder", 4000);
    EXPECT_EQ(newest(), "an intensity folder");
    set_mtime(raw("", "\xff\xfe-intensity"), 5000);  // not text: replacement characters
    EXPECT_EQ(newest(), "\xff\xfe-intensity");
    fs::create_symlink(bin() / "missing", bin() / "dangling-intensity");  // no metadata
    EXPECT_EQ(newest(), "\xff\xfe-intensity");
    EXPECT_FALSE(find_newest_raw_file("Intensity-tracing_c").value().has_value());
}

TEST_F(TimeTagger, EqualTimesGoToTheEntryListedLast) {
    for (const char* name : {"intensity-1", "intensity-2", "intensity-3", "intensity-4"}) set_mtime(raw("", name), 7000);
    auto r = find_newest_raw_file("intensity");
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(fs::path(**r).filename(), listing_order(bin()).back());
}

TEST_F(TimeTagger, BinThatIsAFileCannotBeListed) {
    fs::create_directories(veskara());
    testing::write_file(bin(), "");
    EXPECT_EQ(code_of(process_intensity_time_tagger(Channels{0}, 1)), "Not a directory");
}

// ---- records: known answers ---------------------------------------------------

// Counters 8000 then 100 are one wrap; channels [0, 2] with a word holding
// channels 2, 0 and the line bit give channel 0, channel 2, then the line
// marker, all at that word's macro time.
TEST_F(TimeTagger, IntensityRecordsOfKnownWords) {
    const std::uint32_t coarse1 = 1u << 14;  // fine 16, coarse 1: bin 255 - (16 + 14 * 16) = 15
    raw(bytes_of({8000 | ch40(1), 100 | ch40(2) | ch40(0) | LINE40, 16 | coarse1 | ch40(0) | PIXEL40 | FRAME}));
    const auto [header, records] = frame_of(intensity({0, 2}), magic::intensity_time_tagger);
    EXPECT_EQ(header, R"({"file_type":"time_tagger_intensity","channels":[0,2],"laser_period_ns":25.0})");
    const double tick = 24.90234375;
    const auto micro = [](std::uint32_t bin) { return bin * 25.0 * 0.00390625 * 0.99609375; };
    const double t2 = 8292 * tick;                          // (100 + 8192) ticks
    const double m2 = micro(255 - ((100 + 15 * 16) % 256));  // coarse 0
    const double t3 = (16 + 2 * 8192) * tick;                // 16 < 100: a second wrap
    EXPECT_THAT(tags_of(records, false),
                ElementsAre(Tag{0, 0, m2 + t2}, Tag{2, 0, m2 + t2}, Tag{0x4C, 0, m2 + t2}, Tag{0, 0, micro(15) + t3},
                            Tag{0x50, 0, micro(15) + t3}, Tag{0x46, 0, micro(15) + t3}));
    EXPECT_EQ(8000 * tick, 199218.75);  // the first word, channel 1 not enabled, left no record
}

// A capture whose length is not whole words: the 1 to 3 bytes after the last
// whole word are dropped; an empty capture gives the header alone.
TEST_F(TimeTagger, IncompleteLastWordIsDroppedAndEmptyInputGivesTheHeader) {
    const std::string words = bytes_of({10 | ch40(0), 20 | ch40(0)});
    for (std::size_t extra = 0; extra < 4; ++extra) {
        raw(words + std::string(extra, '\xff'));
        const auto [header, records] = frame_of(intensity({0}), magic::intensity_time_tagger);
        EXPECT_EQ(records.size(), 2u * 9) << extra;
    }
    for (std::size_t size : {0, 3}) {
        raw(std::string(size, '\x01'));
        const auto [header, records] = frame_of(intensity({0}), magic::intensity_time_tagger);
        EXPECT_EQ(records, "") << size;
        EXPECT_EQ(header, R"({"file_type":"time_tagger_intensity","channels":[0],"laser_period_ns":25.0})");
    }
}

TEST(TimeTaggerDecoding, LayoutAndPeriodChoice) {
    struct Case {
        std::vector<std::uint32_t> channels;
        double mhz;
        Layout layout;
    };
    const Case cases[] = {
        {{0}, 80.0, Layout::Pico80},       {{1}, 80.0, Layout::Pico80},      {{0, 1}, 40.0, Layout::Pico40},
        {{1, 0}, 40.0, Layout::Mhz40},     {{0}, 79.9, Layout::Mhz80},       {{0, 2}, 80.0, Layout::Mhz80},
        {{}, 80.0, Layout::Mhz80},         {{0, 1, 0}, 80.0, Layout::Mhz80}, {{0}, 20.0, Layout::Mhz20},
        {{0}, 30.0, Layout::Mhz20},        {{0}, 10.0, Layout::Mhz10},       {{0}, 0.0, Layout::Mhz10},
        {{1}, std::nan(""), Layout::Mhz10}, {{0}, -40.0, Layout::Mhz10},
    };
    for (const auto& c : cases) {
        const auto d = spectroscopy_time_tagger_decoding(c.channels, c.mhz);
        EXPECT_EQ(d.layout, c.layout) << c.mhz << " " << ::testing::PrintToString(c.channels);
    }
    EXPECT_EQ(spectroscopy_time_tagger_decoding(Channels{0}, 80.0).laser_period_ns, 12.5);
    EXPECT_EQ(spectroscopy_time_tagger_decoding(Channels{0}, 78.0).laser_period_ns,
              (1.0 / 78.0) * 1000.0);
    EXPECT_TRUE(std::isinf(spectroscopy_time_tagger_decoding(Channels{0}, 0.0).laser_period_ns));
    EXPECT_EQ(intensity_time_tagger_decoding(), (TimeTaggerDecoding{Layout::Mhz40, 25.0}));
}

// In 100 ps mode channel 0 and channel 1 read their micro time from their own
// coarse fields; the markers from channel 1's. Fine 16, 1 in the five bits
// from bit 14 and 0 in those from bit 20 give bin 255 for channel 0 and 247
// for channel 1 (the layout's own examples).
TEST_F(TimeTagger, HundredPicosecondSpectroscopyRecords) {
    const FrequencyBits& b = FREQUENCY_BITS_100PS_80MHZ;
    const std::uint32_t w = 16 | (1u << 14) | (1u << b.channel_bits[0]) | (1u << b.channel_bits[1]) |
                            (1u << b.line_bit);
    raw(bytes_of({w}), "spectroscopy_x.bin");
    auto r = process_spectroscopy_time_tagger(Channels{0, 1}, 80.0, 1);
    ASSERT_TRUE(r.ok()) << r.error().display_text();
    const auto [header, records] = frame_of(r.value(), magic::spectroscopy_time_tagger);
    EXPECT_EQ(header, R"({"file_type":"time_tagger_spectroscopy","channels":[0,1],"laser_period_ns":12.5})");
    const auto micro = [](std::uint32_t bin) { return bin * 12.5 * 0.00390625 * 0.99609375; };
    const double macro = 16 * 12.5 * 0.99609375;
    EXPECT_THAT(tags_of(records, true),
                ElementsAre(Tag{0, micro(255), macro}, Tag{1, micro(247), macro}, Tag{0x4C, micro(247), macro}));
}

TEST_F(TimeTagger, InfiniteLaserPeriodIsNullInTheHeader) {
    raw(bytes_of({5 | (1u << FREQUENCY_BITS_10MHZ.channel_bits[3])}), "spectroscopy_x.bin");
    auto r = process_spectroscopy_time_tagger(Channels{3}, 0.0, 1);
    ASSERT_TRUE(r.ok());
    const auto [header, records] = frame_of(r.value(), magic::spectroscopy_time_tagger);
    EXPECT_EQ(header, R"({"file_type":"time_tagger_spectroscopy","channels":[3],"laser_period_ns":null})");
    ASSERT_EQ(records.size(), 17u);
    EXPECT_EQ(records[0], 3);
}

// ---- records: every layout against the plain rule -----------------------------

// Random words with every bit in use (dense words with several records,
// sparse stretches with none), over many 1 MiB pieces of input; the big cases
// fill the 16 MiB output buffer more than once. The file holds exactly the
// plain rule's records, in word order across every boundary.
TEST_F(TimeTagger, RecordsFollowThePlainRuleInEveryLayout) {
    struct Case {
        bool spectroscopy;
        std::vector<std::uint32_t> channels;
        double mhz;
        std::size_t words;
    };
    const Case cases[] = {
        {false, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 2'300'000},
        {true, {0, 1}, 80.0, 1'100'000},
        {true, {1}, 40.0, 60'000},
        {true, {7, 3, 3}, 80.0, 60'000},
        {true, {6, 0, 1, 2}, 40.0, 60'000},
        {true, {5}, 20.0, 60'000},
        {true, {4, 2}, 12.0, 60'000},
        {false, {}, 0, 60'000},
        {false, std::vector<std::uint32_t>(40, 5), 0, 60'000},  // too long for the tag table
    };
    std::mt19937_64 rng(20250101);
    for (const auto& c : cases) {
        std::vector<std::uint32_t> words(c.words);
        std::uint64_t tick = 0;
        for (auto& w : words) {
            const std::uint64_t r = rng() % 100;
            tick += r < 5 ? 0 : r < 95 ? rng() % 40 : rng() % 9000;  // repeats, steps, wraps
            const auto bits = static_cast<std::uint32_t>(rng());
            // Stretches without flags, single flags, and any bits at all.
            const std::uint32_t flags = (tick / 5000) % 3 == 0 ? 0 : r < 70 ? 1u << (14 + rng() % 18) : bits;
            w = static_cast<std::uint32_t>(tick & 0x1FFF) | (flags & ~0x1FFFu);
        }
        raw(bytes_of(words), c.spectroscopy ? "spectroscopy_r.bin" : "intensity-tracing_r.bin");
        auto r = c.spectroscopy ? process_spectroscopy_time_tagger(c.channels, c.mhz, 1)
                                : process_intensity_time_tagger(c.channels, 1);
        ASSERT_TRUE(r.ok()) << r.error().display_text();
        const TimeTaggerDecoding d = c.spectroscopy ? spectroscopy_time_tagger_decoding(c.channels, c.mhz)
                                                    : intensity_time_tagger_decoding();
        const auto [header, records] =
            frame_of(r.value(), c.spectroscopy ? magic::spectroscopy_time_tagger : magic::intensity_time_tagger);
        const std::string want = model_records(words, d.layout, d.laser_period_ns, c.channels, c.spectroscopy);
        EXPECT_TRUE(records == want) << "layout " << int(d.layout) << ": " << records.size() << " bytes, want "
                                     << want.size();
        fs::remove(r.value());
    }
}

// ---- input and output failures --------------------------------------------------

// A capture read while it is still being written (as a live run's can be):
// a read ends wherever the writer has got to, often inside a word, and the
// bytes of a split word are carried into the next read. Every conversion
// then holds the records of whole words from the start, never records of
// words read out of step; one made after the last write holds them all.
TEST_F(TimeTagger, ACaptureReadWhileItGrowsGivesTheRecordsOfWholeWords) {
    std::vector<std::uint32_t> words;  // one record each
    for (std::uint32_t i = 0; i < 1'000'000; ++i) words.push_back((i * 3 & 0x1FFF) | ch40(i % 8));
    const Channels channels{0, 1, 2, 3, 4, 5, 6, 7};
    const std::string model = model_records(words, Layout::Mhz40, 25.0, channels, false);
    const std::string bytes = bytes_of(words) + "\x01\x02";  // and a part of a word at the end
    const fs::path capture = raw("");
    const int fd = ::open(capture.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::mt19937 rng(5);
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 61, bytes.size() - at);
            const ssize_t put = ::write(fd, bytes.data() + at, n);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
        ::close(fd);
        written = true;
    });
    const auto check = [&](bool whole) {
        auto r = process_intensity_time_tagger(channels, 1);
        ASSERT_TRUE(r.ok()) << r.error().display_text();
        const auto [header, records] = frame_of(r.value(), magic::intensity_time_tagger);
        fs::remove(r.value());
        ASSERT_EQ(records.size() % 9, 0u);
        if (whole) {
            EXPECT_EQ(records.size(), model.size());
        }
        EXPECT_TRUE(model.compare(0, records.size(), records) == 0) << records.size() << " of " << model.size();
    };
    while (!written) check(false);
    writer.join();
    check(true);
}

// The newest entry counts whatever its kind, and one that is not a regular
// file is not read: a FIFO whose writer stays open and silent, or a link to
// /dev/zero, would hold the call for ever (Ctrl-C too). Each conversion runs
// in a child that a minute's alarm ends, so that a conversion that never
// ends fails the test instead of holding it.
TEST_F(TimeTagger, AnEntryThatIsNotARegularFileIsNotRead) {
    set_mtime(raw(bytes_of({1 | ch40(0)}), "intensity-tracing_older.bin"), 1000);
    set_mtime(raw(bytes_of({1 | ch40(0)}), "spectroscopy_older.bin"), 1000);
    const fs::path fifo = bin() / "intensity-tracing_live.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int silent_writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(silent_writer, 0);
    const fs::path zero = bin() / "spectroscopy_zero.bin";
    fs::create_symlink("/dev/zero", zero);

    const auto in_child = [](auto convert) -> std::string {
        int out[2];
        if (::pipe(out) != 0) return "no pipe";
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(60);
            const std::string text = code_of(convert());
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? text : "did not end";
    };
    EXPECT_EQ(in_child([] { return process_intensity_time_tagger(Channels{0}, 1); }),
              "Not a regular file: " + fifo.string());
    EXPECT_EQ(in_child([] { return process_spectroscopy_time_tagger(Channels{0}, 80.0, 1); }),
              "Not a regular file: " + zero.string());
    ::close(silent_writer);
    EXPECT_FALSE(fs::exists(veskara() / "data"));  // nothing made
    EXPECT_EQ(TimeTaggerError(NotRegularFile{"x"}).display_text(), "Not a regular file: x");
}

// A read that fails is the I/O error, not success; the output stays with
// its header.
TEST_F(TimeTagger, FailedReadIsAnError) {
    fs::create_directories(bin() / "intensity-tracing_folder");
    auto r = process_intensity_time_tagger(Channels{0}, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_text(), "Is a directory");
    EXPECT_EQ(r.error(), TimeTaggerError(std::error_code(EISDIR, std::system_category())));
    const auto outputs = listing_order(veskara() / "data");
    ASSERT_EQ(outputs.size(), 1u);
    const auto [header, records] = frame_of((veskara() / "data" / outputs[0]).string(), magic::intensity_time_tagger);
    EXPECT_EQ(records, "");
}

// A write that fails (here the file-size limit, as a full disk would) is the
// I/O error; the file keeps the records that reached it whole.
TEST_F(TimeTagger, FailedWriteIsAnErrorAndLeavesWholeRecords) {
    std::vector<std::uint32_t> words(2'000'000);  // 18 MB of records: many output blocks
    for (std::uint32_t i = 0; i < words.size(); ++i) words[i] = (i & 0x1FFF) | ch40(0);
    raw(bytes_of(words));
    fs::create_directories(veskara() / "data");
    Result<std::string, TimeTaggerError> r = Err(TimeTaggerError(std::error_code()));
    {
        const FileSizeLimit limit(17'000'000);
        r = process_intensity_time_tagger(Channels{0}, 1);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display_text(), "File too large");
    const auto outputs = listing_order(veskara() / "data");
    ASSERT_EQ(outputs.size(), 1u);
    const std::string header = R"({"file_type":"time_tagger_intensity","channels":[0],"laser_period_ns":25.0})";
    // The whole blocks written before the limit, then the whole records of
    // the block that crossed it.
    EXPECT_EQ(fs::file_size(veskara() / "data" / outputs[0]), 8 + header.size() + (17'000'000 - 8 - header.size()) / 9 * 9);
}

// Each conversion gets a file of its own, even within one second.
TEST_F(TimeTagger, ConversionsNeverReplaceEachOther) {
    raw(bytes_of({1 | ch40(0)}));
    const std::vector<std::uint32_t> channels{0};
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) paths.push_back(intensity(channels));
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    for (const auto& p : paths) {
        EXPECT_THAT(p, ::testing::StartsWith((veskara() / "data" / "time_tagger_intensity_").string()));
        EXPECT_EQ(frame_of(p, magic::intensity_time_tagger).second.size(), 9u) << p;
    }
}

}  // namespace
}  // namespace vesk
