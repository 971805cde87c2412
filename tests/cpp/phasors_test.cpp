/*
 * Checks the phasor arithmetic over 256-bin photon histograms and the reference files built on it.
 * Raw phasors of one histogram and one harmonic, from harmonic_tables, are the yardstick.
 * HarmonicBank's batched and per-harmonic paths must reproduce their exact bits, and phasor_point,
 * calibration_from and lifetime_phasors are held to closed forms and to NaN, zero and infinity
 * edges. Reference files are written with reference_json and read with read_reference_file, whose
 * error codes, warnings and size bound are fixed here. Firmware file names are derived from a
 * frequency, connector names and a variant flag.
 */
#include "experiments/spectroscopy/phasors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "experiments/json_text.hpp"
#include "experiments/spectroscopy/firmware_name.hpp"
#include "experiments/spectroscopy/reference_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

using phasors::Calibration;
using phasors::Histogram;
using testing::TempDir;

constexpr double PI = std::numbers::pi;

// A histogram whose only photons are count photons in one bin.
Histogram one_bin(std::uint32_t bin, std::uint32_t count) {
    Histogram h{};
    h[bin] = count;
    return h;
}

// The angle wrapped into (-pi, pi], as atan2 gives it.
double wrapped(double angle) {
    // std::remainder rounds the quotient to nearest, so its result lies in [-pi, pi]. Moving the
    // -pi end to pi matches atan2's range.
    double a = std::remainder(angle, 2 * PI);
    if (a <= -PI) a += 2 * PI;
    return a;
}

// All photons in one bin b: modulation 1 and phase 2 pi b n / 256 at every
// harmonic n; with the calibration (0, 1) the point is (sin, cos) of it.
TEST(Phasors, PhotonsInOneBinHaveModulationOneAndTheBinsPhase) {
    // The bins cover both ends, the middle bin 128 and bins whose phases run past 2 pi at higher
    // harmonics.
    for (std::uint32_t b : {0u, 1u, 31u, 64u, 128u, 200u, 255u}) {
        for (std::uint32_t n : {1u, 2u, 3u, 4u, 7u}) {
            SCOPED_TRACE(::testing::Message() << "bin " << b << " harmonic " << n);
            const auto h = one_bin(b, 1000);
            const auto raw = phasors::raw_phasor(h.data(), phasors::harmonic_tables(n));
            EXPECT_NEAR(raw.modulation, 1.0, 1e-12);
            // The expected angle is compared after wrapping. For example, at bin 200 and harmonic
            // 7 it is 2 pi times 5.46875, while the raw phase comes back within one turn.
            EXPECT_NEAR(wrapped(raw.phase - 2 * PI * b * n / 256), 0.0, 1e-12);
            const auto [s, g] = phasors::phasor_point(raw, Calibration{0.0, 1.0});
            EXPECT_NEAR(s, std::sin(2 * PI * b * n / 256), 1e-12);
            EXPECT_NEAR(g, std::cos(2 * PI * b * n / 256), 1e-12);
        }
    }
    // Bin 0 exactly: S = 0, G = 1.
    const auto h = one_bin(0, 7);
    for (std::uint32_t n : {1u, 2u, 9u}) {
        const auto raw = phasors::raw_phasor(h.data(), phasors::harmonic_tables(n));
        EXPECT_EQ(raw.phase, 0.0);
        EXPECT_EQ(raw.modulation, 1.0);
        EXPECT_EQ(phasors::phasor_point(raw, Calibration{0.0, 1.0}), (std::pair{0.0, 1.0}));
    }
}

TEST(Phasors, FlatAndEmptyHistograms) {
    Histogram flat;
    // Equal counts at every bin sum cosines and sines over whole turns, which cancel for any
    // harmonic that is not a multiple of 256. Here n runs 1, 18, …, 239.
    flat.fill(3);
    for (std::uint32_t n = 1; n < 256; n += 17) {
        EXPECT_NEAR(phasors::raw_phasor(flat.data(), phasors::harmonic_tables(n)).modulation, 0.0, 1e-13) << n;
    }
    // No photons: NaN calibration, and the point (0.0, 0.0).
    const Histogram empty{};
    const auto tables = phasors::harmonic_tables(1);
    // With no photons, the raw phasor is undefined, and the NaN carries into both calibration
    // fields.
    const auto cal = phasors::calibration_from(phasors::raw_phasor(empty.data(), tables), {80e6, 0.5, 0.8});
    EXPECT_TRUE(std::isnan(cal.phase) && std::isnan(cal.modulation));
    const auto point = phasors::phasor_point(phasors::raw_phasor(empty.data(), tables), Calibration{0.3, 0.9});
    EXPECT_EQ(point, (std::pair{0.0, 0.0}));
    // EXPECT_EQ treats -0.0 as equal to 0.0, so signbit is what pins a positive zero.
    EXPECT_FALSE(std::signbit(point.first) || std::signbit(point.second));
    // A calibration modulation of 0: infinite components, 0.0 where NaN.
    const auto h = one_bin(0, 5);
    const auto inf = phasors::phasor_point(phasors::raw_phasor(h.data(), tables), Calibration{0.0, 0.0});
    EXPECT_EQ(inf.first, 0.0);  // inf * sin(0) = NaN
    EXPECT_EQ(inf.second, std::numeric_limits<double>::infinity());
}

TEST(Phasors, LifetimePhasorsOfASingleExponential) {
    // A lifetime of 0 gives, at each of the three harmonics, phase 0 and modulation 1, with the
    // frequency passed through unchanged.
    for (const auto& p : phasors::lifetime_phasors(80e6, 0.0, 3)) {
        EXPECT_EQ(p.phase, 0.0);
        EXPECT_EQ(p.modulation, 1.0);
        EXPECT_EQ(p.frequency_hz, 80e6);
    }
    // 80 MHz and 4 ns: n w tau = 2.0106192982974678 at the first harmonic.
    const auto life = phasors::lifetime_phasors(1e9 / 12.5, 4e-9, 4);
    ASSERT_EQ(life.size(), 4u);
    for (std::uint32_t n = 1; n <= 4; ++n) {
        const double wt = 2.0106192982974678 * n;
        EXPECT_NEAR(life[n - 1].phase, std::atan(wt), 1e-15);
        EXPECT_NEAR(life[n - 1].modulation, 1 / std::sqrt(1 + wt * wt), 1e-15);
    }
    // Asking for zero harmonics gives an empty list.
    EXPECT_TRUE(phasors::lifetime_phasors(80e6, 4e-9, 0).empty());
}

TEST(Phasors, TablesRepeatEvery256Harmonics) {
    for (std::uint32_t n : {1u, 5u, 100u}) {
        // The angle 2 pi (n + 256) k / 256 is the one for n plus 2 pi k, so the tables match. The
        // 1e-9 tolerance absorbs rounding of the larger angles.
        const auto a = phasors::harmonic_tables(n), b = phasors::harmonic_tables(n + 256);
        for (std::size_t k = 0; k < 256; ++k) {
            EXPECT_NEAR(a.sine[k], b.sine[k], 1e-9);
            EXPECT_NEAR(a.cosine[k], b.cosine[k], 1e-9);
        }
    }
}

// The run's bank of tables gives the very bits of one harmonic at a time.
TEST(Phasors, BankOfHarmonicsGivesTheSameBitsAsEachHarmonicAlone) {
    // A fixed seed keeps the random histograms the same on every run.
    std::mt19937 rng(5);
    for (std::uint32_t harmonics : {1u, 2u, 3u, 7u, 256u}) {
        phasors::HarmonicBank bank(harmonics);
        std::vector<phasors::RawPhasor> out(harmonics);
        for (int round = 0; round < 3; ++round) {
            Histogram h{};
            // Round 0 is all zeros (an empty histogram), round 1 has counts 0 to 2, and round 2
            // has counts up to near the 32-bit maximum.
            for (auto& c : h) c = round == 0 ? 0u : rng() % (round == 1 ? 3u : 4'000'000'000u);
            bank.raw_phasors(h.data(), out);
            // Three histograms side by side, the middle one this one.
            std::vector<std::uint32_t> three(3 * 256, 7);
            std::copy(h.begin(), h.end(), three.begin() + 256);
            std::vector<phasors::RawPhasor> all(3 * harmonics);
            bank.raw_phasors(three.data(), 3, all);
            for (std::uint32_t n = 1; n <= harmonics; ++n) {
                const auto one = phasors::raw_phasor(h.data(), phasors::harmonic_tables(n));
                // Output is histogram-major with harmonics entries per histogram, so the middle
                // histogram's harmonic n sits at harmonics + n - 1.
                const auto mid = all[harmonics + n - 1];
                // Both values come from the same bank on the same counts, so their bits must match
                // even where they are NaN.
                EXPECT_TRUE(std::bit_cast<std::uint64_t>(mid.modulation) == std::bit_cast<std::uint64_t>(out[n - 1].modulation) &&
                            std::bit_cast<std::uint64_t>(mid.phase) == std::bit_cast<std::uint64_t>(out[n - 1].phase));
                // Against the lone computation, a NaN phase on both sides counts as the same,
                // whatever its bits and whatever the modulation holds.
                const bool same = (std::isnan(one.phase) && std::isnan(out[n - 1].phase)) ||
                                  (std::bit_cast<std::uint64_t>(one.phase) ==
                                       std::bit_cast<std::uint64_t>(out[n - 1].phase) &&
                                   std::bit_cast<std::uint64_t>(one.modulation) ==
                                       std::bit_cast<std::uint64_t>(out[n - 1].modulation));
                EXPECT_TRUE(same) << "harmonics " << harmonics << " n " << n << " round " << round;
            }
        }
    }
}

// Many histograms at once (eight a vector where AVX2 runs, the rest of a
// block empty lanes): the very bits of each histogram alone, on either way,
// counts above 2^31 included.
TEST(Phasors, HistogramsSideBySideGiveTheBitsOfEachAlone) {
    std::mt19937 rng(18);
    auto bits_of = [](const phasors::RawPhasor& r) {
        return std::pair(std::bit_cast<std::uint64_t>(r.phase), std::bit_cast<std::uint64_t>(r.modulation));
    };
    for (std::uint32_t harmonics : {1u, 3u}) {
        phasors::HarmonicBank bank(harmonics);
        for (std::size_t count : {1u, 7u, 8u, 9u, 17u}) {
            // The counts sit around one block of eight: a short block, an exact block, one over,
            // and two blocks plus one.
            std::vector<std::uint32_t> hists(count * 256);
            for (std::size_t i = 0; i < hists.size(); ++i) {
                const std::size_t c = i / 256;
                // Histogram c gets full-range random counts when c % 3 is 0, counts below 50 when
                // it is 1, and no photons when it is 2.
                hists[i] = c % 3 == 0 ? static_cast<std::uint32_t>(rng()) : c % 3 == 1 ? rng() % 50u : 0u;
            }
            std::vector<phasors::RawPhasor> side(count * harmonics), plain(count * harmonics);
            bank.raw_phasors(hists.data(), count, side);
            // The per-harmonic path must give the same bits as the side-by-side path and as each
            // histogram computed alone.
            bank.raw_phasors_by_harmonic(hists.data(), count, plain);
            for (std::size_t c = 0; c < count; ++c) {
                for (std::uint32_t n = 1; n <= harmonics; ++n) {
                    const std::size_t i = c * harmonics + n - 1;
                    const auto one = phasors::raw_phasor(hists.data() + c * 256, phasors::harmonic_tables(n));
                    if (c % 3 == 2) {  // empty: NaN either way
                        EXPECT_TRUE(std::isnan(side[i].phase) && std::isnan(plain[i].phase));
                        continue;
                    }
                    EXPECT_EQ(bits_of(side[i]), bits_of(one)) << count << " " << c << " " << n;
                    EXPECT_EQ(bits_of(plain[i]), bits_of(one)) << count << " " << c << " " << n;
                }
            }
        }
    }
}

// ---- reference files ----------------------------------------------------------

TEST(ReferenceFile, CalibrationTypesAndSuffixes) {
    EXPECT_EQ(calibration_type_from_text("None"), CalibrationType::None);
    EXPECT_EQ(calibration_type_from_text("Phasors"), CalibrationType::Phasors);
    EXPECT_EQ(calibration_type_from_text("IRF"), CalibrationType::IRF);
    EXPECT_EQ(calibration_type_from_text("BIRFI"), CalibrationType::BIRFI);
    // Names are matched exactly: case, trailing blanks and the empty text are all refused.
    for (const char* bad : {"none", "phasors", "Phasors ", "irf", ""}) EXPECT_FALSE(calibration_type_from_text(bad)) << bad;
    EXPECT_EQ(reference_suffix(CalibrationType::Phasors), ".calibration.json");
    EXPECT_EQ(reference_suffix(CalibrationType::IRF), ".irf.json");
    EXPECT_EQ(reference_suffix(CalibrationType::BIRFI), ".birfi.json");
}

// harmonics and positions are what the reader expects. code is the expected error, pairs are the
// expected calibrations per channel, and warnings is how many invalid-entry warnings are logged.
struct ReadCase {
    const char* text;
    std::uint32_t harmonics;
    std::size_t positions;
    const char* code;  // nullptr: read
    std::vector<std::vector<Calibration>> pairs;
    std::size_t warnings;
};

TEST(ReferenceFile, ReadsOnlyCalibrationsAndHarmonicsInOrder) {
    // In the first case, the second channel's four entries ("x", a lone number, a null first
    // value, a bare 3) each become (0, 0) with a warning, giving 4 warnings. Its extra harmonics
    // past the 2 asked for are kept.
    const ReadCase cases[] = {
        // Entries: two numbers first (more ignored, integers converted), else (0, 0) with a warning.
        {R"({"calibrations": [[[0.5, 0.9, 7], [1, 2]], [["x"], [0.5], [null, 1.0], 3]], "harmonics": 2,
            "channels": [6, 7], "ref_type": "phasors"})",
         2, 2, nullptr, {{{0.5, 0.9}, {1.0, 2.0}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}}, 4},
        // Channel numbers are not compared, only their count; `harmonics` by its low 32 bits.
        {R"({"harmonics": 4294967297, "calibrations": [[[0.1, 0.2]]]})", 1, 1, nullptr, {{{0.1, 0.2}}}, 0},
        {R"({"harmonics": 0, "calibrations": [[], []]})", 0, 2, nullptr, {{}, {}}, 0},
        // Harmonics are checked before the channel count.
        {R"({"harmonics": 2, "calibrations": []})", 1, 1, "REFERENCE_FILE_HARMONIC_MISMATCH", {}, 0},
        {R"({"harmonics": 1, "calibrations": [[[0, 1]], [[0, 1]]]})", 1, 1, "REFERENCE_FILE_CHANNEL_MISMATCH", {}, 0},
        {R"({"harmonics": 2, "calibrations": [[[0, 1]]]})", 2, 1, "REFERENCE_FILE_TOO_FEW_HARMONICS", {}, 0},
        {"not json", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"({"harmonics": 1, "calibrations": [[[0, 1]]]} trailing)", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"([1, 2])", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"({"harmonics": 1, "calibrations": {"0": []}})", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"({"harmonics": 1.0, "calibrations": [[[0, 1]]]})", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"({"harmonics": -1, "calibrations": [[[0, 1]]]})", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"({"harmonics": "1", "calibrations": [[[0, 1]]]})", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"({"calibrations": [[[0, 1]]]})", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
        {R"({"harmonics": 1, "calibrations": ["x"]})", 1, 1, "REFERENCE_FILE_INVALID", {}, 0},
    };
    TempDir dir("vesk-reference");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case rewrites the same file, so each read sees only its own text.
        const std::string path = dir.file("ref.json");
        testing::write_file(path, c.text);
        // A fresh capture per case counts only that case's warnings.
        testing::LogCapture log;
        auto r = read_reference_file(path, c.harmonics, c.positions);
        if (c.code) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.code);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.pairs);
        const auto warnings = log.texts(SPECTROSCOPY_LOG_TARGET);
        EXPECT_EQ(warnings.size(), c.warnings);
        for (const auto& w : warnings) EXPECT_EQ(w, "Invalid calibration data in reference file");
    }
    // A file larger than any reference a run writes is refused unread (this
    // one is sparse: nothing is written or read).
    {
        const std::string path = dir.file("large.json");
        testing::write_file(path, R"({"harmonics": 1, "calibrations": [[[0.1, 0.2]]]})");
        // Extending the file leaves a sparse tail, so the reader must refuse it by its size alone.
        std::filesystem::resize_file(path, MAX_REFERENCE_FILE_BYTES + 1);
        auto r = read_reference_file(path, 1, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "REFERENCE_FILE_TOO_LARGE");
    }
    // What cannot be opened and read as a file: missing, a folder, a FIFO
    // (which must not wait for a writer).
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    // dir.string() names the folder itself. All three paths give the same NOT_FOUND code.
    for (const std::string path : {dir.file("missing.json"), dir.string(), dir.file("fifo")}) {
        auto r = read_reference_file(path, 1, 1);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), "REFERENCE_FILE_NOT_FOUND");
    }
}

// The largest reference a run writes (1024 channel entries, 256 harmonics,
// every number at its longest) is read, also with blanks after it up to the
// size bound; one byte more is refused unread. The bound is that file's size
// to within a few KiB, not a multiple of it: parsing costs many times a
// file's size in memory, under the process lock.
TEST(ReferenceFile, TheLargestReferenceARunWritesIsReadAndNothingLarger) {
    // This is the negated smallest normal double. Its shortest round-trip text has a sign, 17
    // significant digits and a three-digit exponent, and the assertion below confirms it has the
    // longest length a number can take.
    const double longest = -2.2250738585072014e-308;
    ASSERT_EQ(json_text::number(longest).size(), reference_size::NUMBER);
    std::array<std::uint32_t, 256> curve;
    // The 32-bit maximum gives each curve bin its longest decimal text, 10 digits.
    curve.fill(4'294'967'295u);
    ReferenceContent c;
    c.type = CalibrationType::Phasors;
    c.bin_width_micros = 10'000'000;
    c.channels.assign(MAX_CHANNEL_ENTRIES, 7);
    c.laser_period_ns = longest;
    c.tau_ns = longest;
    c.harmonics = phasors::MAX_HARMONICS;
    c.calibrations.assign(MAX_CHANNEL_ENTRIES, std::vector<Calibration>(phasors::MAX_HARMONICS, {longest, longest}));
    c.curves.assign(MAX_CHANNEL_ENTRIES, curve.data());
    std::string text = reference_json(c);
    ASSERT_LE(text.size(), MAX_REFERENCE_FILE_BYTES);
    // (The count above takes a "," after every last element too.)
    EXPECT_GT(text.size(), MAX_REFERENCE_FILE_BYTES - 4096);

    TempDir dir("vesk-reference");
    const std::string path = dir.file("largest.json");
    // Padding with blanks to exactly the bound shows that trailing whitespace is accepted and that
    // the bound itself is inclusive.
    text.resize(MAX_REFERENCE_FILE_BYTES, ' ');
    testing::write_file(path, text);
    {
        auto r = read_reference_file(path, phasors::MAX_HARMONICS, MAX_CHANNEL_ENTRIES);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r.value().size(), MAX_CHANNEL_ENTRIES);
        EXPECT_EQ(r.value().back().back(), (Calibration{longest, longest}));
    }
    std::filesystem::resize_file(path, MAX_REFERENCE_FILE_BYTES + 1);
    auto r = read_reference_file(path, phasors::MAX_HARMONICS, MAX_CHANNEL_ENTRIES);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "REFERENCE_FILE_TOO_LARGE");
}

// Keys come out in alphabetical order. A non-finite number is written as null, and 4.0 keeps its
// ".0".
TEST(ReferenceFile, TextHasSortedKeysTwoSpaceIndentAndNullForNonFinite) {
    std::array<std::uint32_t, 256> curve{};
    curve[0] = 4;
    curve[255] = 1;
    ReferenceContent c;
    c.type = CalibrationType::Phasors;
    c.bin_width_micros = 10;
    c.channels = {3};
    c.laser_period_ns = 12.5;
    c.tau_ns = 4.0;
    c.harmonics = 1;
    c.calibrations = {{{std::nan(""), 0.5}}};
    c.curves = {curve.data()};
    std::string zeros;
    // Bins 1 through 254 are zero, so 254 such lines sit between the 4 and the 1.
    for (int k = 1; k < 255; ++k) zeros += "      0,\n";
    const std::string curve_text = "    [\n      4,\n" + zeros + "      1\n    ]\n";
    EXPECT_EQ(reference_json(c), "{\n  \"bin_width_micros\": 10,\n  \"calibrations\": [\n    [\n      [\n"
                                 "        null,\n        0.5\n      ]\n    ]\n  ],\n  \"channels\": [\n    3\n  ],\n"
                                 "  \"curves\": [\n" + curve_text + "  ],\n  \"harmonics\": 1,\n"
                                 "  \"laser_period_ns\": 12.5,\n  \"ref_type\": \"phasors\",\n  \"tau_ns\": 4.0\n}");
    // An IRF reference writes its curves under "irfs" and omits calibrations and harmonics. With
    // tau_ns reset, tau_ns is left out, and an infinite period becomes null.
    c.type = CalibrationType::IRF;
    c.tau_ns.reset();
    c.laser_period_ns = std::numeric_limits<double>::infinity();
    c.channels = {};
    c.curves = {};
    EXPECT_EQ(reference_json(c), "{\n  \"bin_width_micros\": 10,\n  \"channels\": [],\n  \"irfs\": [],\n"
                                 "  \"laser_period_ns\": null,\n  \"ref_type\": \"irf\"\n}");
    // BIRFI uses the "curves" key, but is otherwise written like IRF.
    c.type = CalibrationType::BIRFI;
    EXPECT_EQ(reference_json(c), "{\n  \"bin_width_micros\": 10,\n  \"channels\": [],\n  \"curves\": [],\n"
                                 "  \"laser_period_ns\": null,\n  \"ref_type\": \"birfi\"\n}");
}

// ---- firmware names -----------------------------------------------------------

TEST(SpectroscopyFirmwareName, FrequencyTextChannelsSyncAndVariant) {
    struct Case {
        double mhz;
        const char* channel;
        const char* sync;
        const char* connection;
        bool pico;
        const char* name;
    };
    // The frequency is rounded to the nearest frequency the names carry: 79.9 gives 80, 45 gives
    // 40, and 30 ties between 20 and 40 and keeps 20. NaN and negative values give 10. The flag
    // adds "_100ps".
    const Case cases[] = {
        {79.9, "sma", "in", "sma", false, "spectroscopy_80_chsma_in_sysma.vesk"},
        {79.9, "sma", "in", "sma", true, "spectroscopy_80_chsma_in_sysma_100ps.vesk"},
        {30.0, "usb", "out", "usb", false, "spectroscopy_20_chusb_out_syusb.vesk"},  // a tie keeps the lower
        {45.0, "sma", "out", "usb", true, "spectroscopy_40_chsma_out_syusb_100ps.vesk"},
        {std::nan(""), "sma", "in", "sma", false, "spectroscopy_10_chsma_in_sysma.vesk"},
        {-5.0, "sma", "in", "sma", false, "spectroscopy_10_chsma_in_sysma.vesk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spectroscopy_firmware_name(c.mhz, c.channel, c.sync, c.connection, c.pico), c.name);
    }
}

}  // namespace
}  // namespace vesk
