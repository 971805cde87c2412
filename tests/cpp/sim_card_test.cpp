// The simulated card's designs and words, its configuration checks, and the
// environment text that attaches cards.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "capture/capture.hpp"
#include "experiments/channels_detection/channels_detection.hpp"
#include "experiments/frequency_bits.hpp"
#include "experiments/frequency_meter/frequency_meter.hpp"
#include "sim_bus.hpp"
#include "zest/bitstream.hpp"

namespace vesk {
namespace {

using sim::Design;

// Fills n words from a fresh source for the design in piece sizes that follow piece = piece * 3 %
// 4097 + 1 (1, 4, 13, 40, 121, 364, 1093, 3280, 1648, ...), so no piece exceeds 4097 words and the
// last piece is cut to what remains.
std::vector<std::uint32_t> words_of(const Design& d, std::size_t n) {
    auto source = sim::make_word_source(d);
    std::vector<std::uint32_t> words(n);
    // In uneven pieces, as reads of different sizes take them.
    for (std::size_t at = 0, piece = 1; at < n; at += piece, piece = piece * 3 % 4097 + 1)
        source->fill(words.data() + at, std::min(piece, n - at));
    return words;
}

// Encoding then decoding must give back an equal design, and text missing a required line,
// carrying an out-of-range value, or not being design text at all must fail to decode.
TEST(SimDesign, RoundTripsThroughItsTextAndRejectsOtherData) {
    Design d;
    d.kind = Design::Kind::Spectroscopy;
    d.laser_mhz = 79.5;
    d.pico = true;
    d.rates_cps = {1e6, 0.5, 0, 0, 0, 0, 0, 3e5};
    d.lifetime_ns = 2.75;
    // All 64 bits set, so the text must carry the seed's full width without loss.
    d.seed = 0xFFFFFFFFFFFFFFFFull;
    d.sma_levels = 0x801;
    d.usb_waves = 0x1000;
    const std::string text = sim::encode_design(d);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    ASSERT_EQ(sim::decode_design(bytes), d);

    // Returns the encoded text as bytes with the first occurrence of `line` cut out.
    auto without = [&](std::string_view line) {
        std::string t = text;
        t.erase(t.find(line), line.size());
        return std::vector<std::uint8_t>(t.begin(), t.end());
    };
    // Without the closing "end" line the text counts as incomplete.
    EXPECT_FALSE(sim::decode_design(without("end\n")));
    EXPECT_FALSE(sim::decode_design(without("kind=spectroscopy\n")));
    std::string bad = text;
    // "laser_mhz=79.5" and "laser_mhz=-1.0" are both 14 characters, so only the value changes; a
    // negative laser frequency is refused.
    bad.replace(bad.find("laser_mhz=79.5"), 14, "laser_mhz=-1.0");
    EXPECT_FALSE(sim::decode_design(std::vector<std::uint8_t>(bad.begin(), bad.end())));
    // 1024 bytes of 0xA5 and an empty buffer are not design text.
    EXPECT_FALSE(sim::decode_design(std::vector<std::uint8_t>(1024, 0xA5)));
    EXPECT_FALSE(sim::decode_design({}));
}

TEST(SimCards, EnvironmentTextDescribesCards) {
    std::string error;
    // Cards are split on ';' and their options on ',', with spaces allowed around them. Numbers
    // may be hex or decimal: serial=0x10 gives 16, and refuse=209 adds 0xD1 after 0xD5. A card
    // without card_id gets its position plus one (1 for the first, 3 for the third); the first
    // card's default serial is 1001.
    auto cards = sim::parse_cards("card; serial=0x10, card_id=7 ,held; refuse=0xD5,refuse=209,rate=1e6", &error);
    ASSERT_TRUE(cards) << error;
    ASSERT_EQ(cards->size(), 3u);
    EXPECT_EQ((*cards)[0].card_id, 1u);
    EXPECT_EQ((*cards)[0].serial_number, 1001u);
    EXPECT_FALSE((*cards)[0].held);
    EXPECT_EQ((*cards)[1].card_id, 7u);
    EXPECT_EQ((*cards)[1].serial_number, 16u);
    EXPECT_TRUE((*cards)[1].held);
    EXPECT_EQ((*cards)[2].card_id, 3u);
    EXPECT_EQ((*cards)[2].refused_requests, (std::vector<std::uint8_t>{0xD5, 0xD1}));
    EXPECT_EQ((*cards)[2].words_per_second, 1e6);

    cards = sim::parse_cards("no_pipe=0x83,extra_bulk_pipe;stall_after=0,fail_after=4096,status_reply=2", &error);
    ASSERT_TRUE(cards) << error;
    // With one pipe removed and one added, the count stays at 5.
    EXPECT_EQ((*cards)[0].pipes.size(), 5u);  // 0x83 gone, 0x84 added
    EXPECT_EQ((*cards)[1].stall_after_words, 0u);
    EXPECT_EQ((*cards)[1].fail_after_bytes, 4096u);
    EXPECT_EQ((*cards)[1].status_reply, 2);
    // Empty text gives no cards, not one default card.
    EXPECT_EQ(sim::parse_cards("", &error)->size(), 0u);

    // Each bad entry (empty or trailing-garbage number, negative id, unknown key, a value on the
    // flag "held", a request over 255, a negative rate) must fail and leave an error message.
    for (const char* bad : {"serial=", "serial=12x", "card_id=-1", "colour=blue", "held=1", "refuse=300", "rate=-5"}) {
        EXPECT_FALSE(sim::parse_cards(bad, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SimWords, TheFrequencyMeterMeasuresItsLaser) {
    for (double mhz : {80.0, 40.0, 20.0, 10.0}) {
        Design d;
        d.kind = Design::Kind::FrequencyMeter;
        d.laser_mhz = mhz;
        // Thirty words are enough for the frequency meter; both results are compared exactly, e.g.
        // 80 MHz gives a period of 12.5 ns.
        const LaserFrequency f = measure_laser_frequency(words_of(d, 30));
        EXPECT_EQ(f.frequency_mhz, mhz);
        EXPECT_EQ(f.period_ns, 1000.0 / mhz);
    }
}

TEST(SimWords, ChannelDetectionSeesSmaLevelsAndUsbSquareWaves) {
    struct Case {
        std::uint16_t sma, usb;
        DetectedConnectionsOutput expected;
    };
    DetectedConnectionsOutput some;
    some.sma_channels = {2, 7};
    some.usb_channels = {0};
    some.sma_line = true;
    some.sma_laser_sync_in = true;
    some.usb_pixel = true;
    some.usb_laser_sync_out = true;
    // With no levels or waves nothing is detected. The second case sets SMA channels 2 and 7 plus
    // the line and sync-in inputs, and USB channel 0 plus the pixel and sync-out inputs, which
    // must come back as `some`.
    const std::vector<Case> cases{
        {0, 0, DetectedConnectionsOutput{}},
        {(1u << 2) | (1u << 7) | (1u << sim::INPUT_LINE) | (1u << sim::INPUT_SYNC_IN),
         (1u << 0) | (1u << sim::INPUT_PIXEL) | (1u << sim::INPUT_SYNC_OUT), some},
    };
    for (const Case& c : cases) {
        Design d;
        d.kind = Design::Kind::ChannelsDetection;
        d.sma_levels = c.sma;
        d.usb_waves = c.usb;
        const auto words = words_of(d, 500'000);
        EXPECT_EQ(std::count(words.begin(), words.end(), 0u), 0);  // every chunk completes
        ConnectionChangeCounts counts;
        EXPECT_EQ(analyse_connection_words(words, SMA_CONNECTION_BITS, USB_CONNECTION_BITS, counts, 0), c.expected);
    }
}

// Photons decoded from a photon design's words.
struct Decoded {
    // Photon counts indexed by micro-time bin (0..255).
    std::array<std::uint64_t, 256> histogram{};
    std::uint64_t photons = 0, others = 0, zero_words = 0;
    double span_ns = 0;
};

// Walks the words in order, tracking counter wraps in `state`. Each word is counted as a photon of
// `channel` or not, and the macro time of the last word is kept as the span.
Decoded decode(const std::vector<std::uint32_t>& words, const FrequencyBits& bits, std::uint32_t channel,
               double period_ns) {
    Decoded r;
    MacroTimeState state;
    double last = 0;
    for (std::uint32_t w : words) {
        const double t = macro_time_ns(w, state, period_ns);
        EXPECT_GE(t, last);
        // Consecutive words must be at most 4200 periods apart and never go back in time, so a
        // counter wrap between them is always detected.
        EXPECT_LE(t - last, 4200 * period_ns);  // no wrap of the counter goes unseen
        last = t;
        r.zero_words += w == 0;
        if (has_photon(w, bits, channel)) {
            ++r.photons;
            ++r.histogram[micro_bin(w, bits, channel)];
        } else {
            ++r.others;
        }
    }
    r.span_ns = last;
    return r;
}

TEST(SimWords, PhotonsFollowTheDecayInEveryLayoutAtTheirRate) {
    struct Case {
        double mhz;
        bool pico;
        std::uint32_t channel;
        Layout layout;
    };
    for (const Case& c : {Case{80, false, 0, Layout::Mhz80}, Case{40, false, 3, Layout::Mhz40},
                          Case{20, false, 5, Layout::Mhz20}, Case{10, false, 7, Layout::Mhz10},
                          Case{80, true, 1, Layout::Pico80}, Case{40, true, 0, Layout::Pico40}}) {
        SCOPED_TRACE(::testing::Message() << c.mhz << (c.pico ? " MHz 100 ps, channel " : " MHz, channel ") << c.channel);
        Design d;
        d.kind = Design::Kind::Spectroscopy;
        d.laser_mhz = c.mhz;
        d.pico = c.pico;
        // Only the channel under test emits, at 1e6 photons per second with a 4 ns lifetime.
        d.rates_cps[c.channel] = 1e6;
        d.lifetime_ns = 4.0;
        const double period = 1000.0 / c.mhz;
        const Decoded r = decode(words_of(d, 1'000'000), frequency_bits(c.layout), c.channel, period);
        EXPECT_EQ(r.zero_words, 0u);
        // At least 999,000 of the 1,000,000 words must carry a photon, which leaves very few
        // counter-only words.
        EXPECT_GT(r.photons, 999'000u);
        // 1,000,000 photons per second of macro time, within 5 standard deviations.
        const double expected_photons = r.span_ns * 1e-9 * 1e6;
        // For a span of 1 s this expects 1e6 photons with a tolerance of 5 * sqrt(1e6) = 5000.
        EXPECT_NEAR(static_cast<double>(r.photons), expected_photons, 5 * std::sqrt(expected_photons));

        // The micro times follow the wrapped 4 ns decay bin by bin.
        const auto p = capture::bin_probabilities(capture::MicroTimeModel::decay(4.0), period);
        double chi2 = 0;
        int bins = 0;
        for (int j = 0; j < 256; ++j) {
            const double e = p[j] * static_cast<double>(r.photons);
            // Bins expected to hold fewer than 20 photons are skipped, because the chi-square
            // approximation is poor there.
            if (e < 20) continue;
            chi2 += (static_cast<double>(r.histogram[j]) - e) * (static_cast<double>(r.histogram[j]) - e) / e;
            ++bins;
        }
        // Chi-square has mean `bins` and standard deviation sqrt(2 * bins), so this allows six
        // standard deviations above the mean.
        EXPECT_LT(chi2, bins + 6 * std::sqrt(2.0 * bins)) << bins << " bins";

        // First-harmonic phasor near the single-exponential 1 / (1 + i w tau),
        // shifted by the half bin that binning at bin starts takes off.
        std::complex<double> ph = 0;
        for (int j = 0; j < 256; ++j)
            ph += static_cast<double>(r.histogram[j]) * std::polar(1.0, 2 * std::numbers::pi * j / 256);
        ph /= static_cast<double>(r.photons);
        // Omega times tau over one laser period: at 80 MHz, 2 * pi * 4 / 12.5 is about 2.01.
        const double wt = 2 * std::numbers::pi * 4.0 / period;
        const std::complex<double> ideal = 1.0 / std::complex<double>(1.0, -wt) *
                                           std::polar(1.0, -std::numbers::pi / 256);
        // The modulation must match within 0.01 and the phase within 0.02 rad.
        EXPECT_NEAR(std::abs(ph), std::abs(ideal), 0.01);
        EXPECT_NEAR(std::arg(ph), std::arg(ideal), 0.02);
    }
}

TEST(SimWords, WithoutPhotonsCounterWordsKeepTimeGoing) {
    Design d;
    d.kind = Design::Kind::IntensityTracing;
    const auto words = words_of(d, 10'000);
    // Decoded with the 40 MHz layout and its 25 ns period.
    const Decoded r = decode(words, FREQUENCY_BITS_40MHZ, 0, 25.0);
    EXPECT_EQ(r.photons, 0u);
    EXPECT_EQ(r.zero_words, 0u);
    // About 4095 ticks of 25 * 255/256 ns per word.
    EXPECT_NEAR(r.span_ns / 10'000, 4095 * 25.0 * 0.99609375, 25.0);
}

TEST(SimWords, IntensityTracingCountsEachChannelAtItsRate) {
    Design d;
    d.kind = Design::Kind::IntensityTracing;
    d.rates_cps[0] = 300'000;
    d.rates_cps[6] = 100'000;
    const auto words = words_of(d, 1'000'000);
    const Decoded ch0 = decode(words, FREQUENCY_BITS_40MHZ, 0, 25.0);
    const Decoded ch6 = decode(words, FREQUENCY_BITS_40MHZ, 6, 25.0);
    // Every word is a photon of exactly one of the two channels: there are no counter-only words,
    // and no word carries both.
    EXPECT_EQ(ch0.photons + ch6.photons, words.size());
    // 300,000 against 100,000 counts per second gives a ratio of 3.
    EXPECT_NEAR(static_cast<double>(ch0.photons) / static_cast<double>(ch6.photons), 3.0, 0.05);
    // Channel 0's rate over its own macro-time span must be within 1% of what was asked.
    EXPECT_NEAR(static_cast<double>(ch0.photons) / (ch0.span_ns * 1e-9), 300'000, 3000);
}

using SimConfiguration = testing::SimBus;

// Sends `image` after a begin request announcing `announced` bytes; returns
// byte 1 of the status reply.
std::uint8_t configure_raw(zest::ZestSC3Handle h, std::vector<std::uint8_t> image, std::uint32_t announced) {
    // The announced length is split across the request's two 16-bit fields. For 3072 that is value
    // 0x0C00 and index 0; the image itself goes out on pipe 3.
    std::array<std::uint8_t, 2> reply{};
    EXPECT_EQ(zest::VendorRequest(h, zest::REQ_BEGIN_CONFIG, announced & 0xFFFF, announced >> 16, reply.data(), 2),
              CardStatus::Success);
    EXPECT_EQ(zest::PipeTransfer(h, 3, image.data(), static_cast<std::uint32_t>(image.size())).status,
              CardStatus::Success);
    EXPECT_EQ(zest::VendorRequest(h, zest::REQ_CONFIG_STATUS, 0, 0, reply.data(), 2), CardStatus::Success);
    return reply[1];
}

TEST_F(SimConfiguration, TheCardChecksLengthTailAndDesignOfTheImage) {
    auto card = sim::SimCard::attach();
    zest::ZestSC3Handle h = nullptr;
    ASSERT_EQ(zest::ZestSC3OpenCard(1, &h), CardStatus::Success);
    const std::string text = sim::encode_design(frequency_meter());
    std::vector<std::uint8_t> good(text.begin(), text.end());
    // The encoded design is zero-padded to 2048 bytes, so the image ends in the run of zero bytes
    // the card requires.
    good.resize(2048, 0);

    // Status byte 0 means the image was accepted, and each acceptance raises the configuration
    // count.
    EXPECT_EQ(configure_raw(h, good, 2048), 0);
    EXPECT_EQ(card->configurations(), 1u);
    EXPECT_EQ(configure_raw(h, good, 3072), 1);  // shorter than announced
    EXPECT_FALSE(card->design());                // a begin request stops the old design
    auto tail = good;
    // A nonzero byte at index 1047 leaves only 1000 zero bytes at the end.
    tail[2047 - 1000] = 1;
    EXPECT_EQ(configure_raw(h, tail, 2048), 1);  // fewer than 1024 zero bytes at the end
    auto unknown = good;
    // Changing the first byte makes the design text unrecognizable.
    unknown[0] = 'X';
    EXPECT_EQ(configure_raw(h, unknown, 2048), 1);
    EXPECT_EQ(configure_raw(h, good, 2048), 0);
    // Only the two accepted images are counted; the three refused ones between them are not.
    EXPECT_EQ(card->configurations(), 2u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

}  // namespace
}  // namespace vesk
