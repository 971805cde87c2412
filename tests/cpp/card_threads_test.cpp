// The card across threads: a pending read ended from another thread, and
// words visible to a second thread while the read that writes them goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <source_location>
#include <thread>

#include "experiments/frequency_bits.hpp"
#include "sim_bus.hpp"
#include "util/log.hpp"
#include "support/stall_report.hpp"
#include "zest/card.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using sim::SimCard;
using Clock = std::chrono::steady_clock;

class CardThreads : public testing::SimBus {
protected:
    Card open_configured(const sim::Design& design) {
        auto card = Card::open();
        EXPECT_TRUE(card.ok());
        EXPECT_TRUE(card->configure(firmware(design), 120000).ok());
        return *card;
    }
    // On timing out, every thread's stack and the emulated bus's state are printed.
    static void wait_until(const std::function<bool()>& pred,
                           std::source_location where = std::source_location::current()) {
        ASSERT_TRUE(testing::wait_for_state(pred, 20s, where));
    }
};

TEST_F(CardThreads, AbortEndsAPendingReadAtOnceAsATimeOut) {
    auto sim_card = SimCard::attach({.stall_after_words = 5});
    const Card card = open_configured(frequency_meter());
    auto buffer = WordBuffer::zeroed(1000);
    ASSERT_TRUE(buffer);
    std::size_t delivered = 99;
    auto reader =
        std::async(std::launch::async, [&] { return card.read_data(buffer->data(), buffer->size(), delivered); });
    // The card's five words are in the buffer (through USB, once its short
    // packet has ended a transfer).
    wait_until([&] { return std::atomic_ref<std::uint32_t>(buffer->data()[4]).load(std::memory_order_acquire) != 0; });
    const auto t0 = Clock::now();
    EXPECT_TRUE(card.abort_transfers().ok());
    ASSERT_EQ(reader.wait_for(12s), std::future_status::ready);  // not the 120 s time-out
    EXPECT_LT(Clock::now() - t0, 12s);
    EXPECT_EQ(reader.get().error(), CardError{CardFailed{CardStatus::Timeout}});
    EXPECT_EQ(delivered, 5u);  // the words the ended read moved, counted
    EXPECT_NE(buffer->data()[4], 0u);
    EXPECT_EQ(buffer->data()[5], 0u);
    // A read begun after the abort is not affected by it.
    sim_card->set_options({.stall_after_words = 8});
    std::uint32_t more[3] = {};
    EXPECT_TRUE(card.read_data(more, 3, delivered).ok());
    EXPECT_EQ(delivered, 3u);
    EXPECT_TRUE(card.close().ok());
}

TEST_F(CardThreads, WordsAreVisibleChunkByChunkWhileTheReadGoesOn) {
    sim::Design d;
    d.kind = sim::Design::Kind::IntensityTracing;
    d.rates_cps[0] = 2e6;
    constexpr std::size_t WORDS = 40'000, CHUNK = 1000, SENT = WORDS / 2;
    // The card sends half of what is asked, paced, then nothing: the read
    // cannot end before the abort, however slowly this thread runs.
    auto sim_card = SimCard::attach({.stall_after_words = SENT, .words_per_second = 400'000});
    const Card card = open_configured(d);
    auto buffer = WordBuffer::zeroed(WORDS);
    ASSERT_TRUE(buffer);
    std::size_t delivered = 0;
    auto reader = std::async(std::launch::async, [&] { return card.read_data(buffer->data(), WORDS, delivered); });

    std::uint32_t* words = buffer->data();
    for (std::size_t chunk = 0; chunk < SENT / CHUNK; ++chunk) {
        std::atomic_ref<std::uint32_t> last(words[(chunk + 1) * CHUNK - 1]);
        wait_until([&] { return last.load(std::memory_order_acquire) != 0; });
        EXPECT_NE(reader.wait_for(0s), std::future_status::ready);
        for (std::size_t i = chunk * CHUNK; i < (chunk + 1) * CHUNK; ++i) ASSERT_NE(words[i], 0u) << i;
    }
    wait_until([&] { return sim_card->words_sent() == SENT; });
    EXPECT_TRUE(card.abort_transfers().ok());
    EXPECT_FALSE(reader.get().ok());
    EXPECT_EQ(delivered, SENT);
    EXPECT_EQ(words[SENT], 0u);

    // What arrived decodes as photons of channel 0 and counter words.
    MacroTimeState state;
    double last_ns = 0;
    std::size_t photons = 0;
    for (std::size_t i = 0; i < SENT; ++i) {
        const double t = macro_time_ns(words[i], state, 25.0);
        ASSERT_GE(t, last_ns);
        last_ns = t;
        photons += has_photon(words[i], FREQUENCY_BITS_40MHZ, 0) ? 1 : 0;
    }
    EXPECT_GT(photons, SENT * 9 / 10);
    EXPECT_TRUE(card.close().ok());
}

TEST_F(CardThreads, ProbingWhileAnotherThreadReadsFindsTheCardHeld) {
    auto sim_card = SimCard::attach({.stall_after_words = 0});
    const Card card = open_configured(frequency_meter());
    std::uint32_t word = 0;
    std::size_t delivered = 0;
    auto reader = std::async(std::launch::async, [&] { return card.read_data(&word, 1, delivered); });
    wait_until([&] { return sim_card->reading(); });
    EXPECT_EQ(probe_card().error(), CardError{CardNotFound{}});
    EXPECT_TRUE(card.abort_transfers().ok());
    EXPECT_FALSE(reader.get().ok());
    EXPECT_TRUE(card.close().ok());
    EXPECT_TRUE(probe_card().ok());
}

}  // namespace
}  // namespace vesk
