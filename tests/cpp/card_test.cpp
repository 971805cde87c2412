// The card wrapper: first card, CardError values, its error records, and the
// word buffers it reads into.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_bus.hpp"
#include "simulation/sim_words.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"
#include "zest/card.hpp"

namespace vesk {
namespace {

using sim::SimCard;

// Runs each card test on the emulated bus with a collecting log sink. The sink is attached after
// the bus is up and detached before it is torn down, so the tests see only the records made in
// between.
class CardTest : public testing::SimBus {
protected:
    void SetUp() override {
        SimBus::SetUp();
        log::attach_sink(sink_);
    }
    void TearDown() override {
        log::detach_sink(sink_);
        SimBus::TearDown();
    }
    // Builds the exact line the sink holds for an error-level record from the card module: the
    // module name, the numeric value of log::Level::err and the text, separated by '|'.
    static std::string record(const std::string& text) {
        return fmt::format("vesk_lib::zest::card|{}|{}", static_cast<int>(log::Level::err), text);
    }
    // Opens the first card and configures it with firmware built from the design and a time-out of
    // 120000. EXPECT is used rather than ASSERT because gtest's fatal assertions only work in
    // functions that return void.
    Card open_configured(const sim::Design& design) {
        auto card = Card::open();
        EXPECT_TRUE(card.ok());
        EXPECT_TRUE(card->configure(firmware(design), 120000).ok());
        return *card;
    }
    std::shared_ptr<testing::CollectingSink> sink_ = std::make_shared<testing::CollectingSink>();
    std::size_t delivered = 0;  // words of the last read
};

// Not finding a card is an expected outcome, so open and probe both return CardNotFound and leave
// the sink empty.
TEST_F(CardTest, NoCardIsCardNotFoundWithoutARecord) {
    EXPECT_EQ(Card::open().error(), CardError{CardNotFound{}});
    EXPECT_EQ(probe_card().error(), CardError{CardNotFound{}});
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(CardTest, TheFirstOfSeveralCardsIsUsed) {
    SimCard::attach({.card_id = 9, .serial_number = 0xFFFFFFF0});
    SimCard::attach({.card_id = 3, .serial_number = 77});
    auto probe = probe_card();
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->card_id, 9u);
    // 0xFFFFFFF0 is 4,294,967,280, so checking the decimal form shows the serial number comes
    // through as an unsigned 32-bit value.
    EXPECT_EQ(probe->serial_number, 4'294'967'280u);

    auto card = Card::open();
    ASSERT_TRUE(card.ok());
    EXPECT_EQ(card->card_id, 9u);
    EXPECT_EQ(card->serial_number, 0xFFFFFFF0u);
    // Held by this run, the first card is gone from the enumeration.
    EXPECT_EQ(probe_card()->serial_number, 77u);
    EXPECT_TRUE(card->close().ok());
}

// A card is attached, but with the platform fault set the enumeration itself fails. Both calls
// therefore report CardFailed with InternalError rather than CardNotFound.
TEST_F(CardTest, AFailedEnumerationIsFailedWithItsStatus) {
    SimCard::attach();
    usb::set_platform_faults({.setup_library_missing = true});
    EXPECT_EQ(probe_card().error(), CardError{CardFailed{CardStatus::InternalError}});
    EXPECT_EQ(Card::open().error(), CardError{CardFailed{CardStatus::InternalError}});
}

TEST_F(CardTest, ConfigureLoadsTheFirmwareThenSetsTheTimeOut) {
    auto sim_card = SimCard::attach();
    Card card = open_configured(frequency_meter(40.0));
    if (!through_libusb()) {  // libusb has no pipe policy: the time-out goes with each transfer
        // The read pipe keeps the configure time-out. The firmware image went out through 0x03
        // while that pipe still had the open's time-out.
        EXPECT_EQ(sim_card->pipe_timeout(0x82), 120000u);
        EXPECT_EQ(sim_card->pipe_timeout(0x03), 10000u);  // the image went at the time-out of the open
    }
    std::vector<std::uint32_t> words(30);
    ASSERT_TRUE(card.read_data(words.data(), words.size(), delivered).ok());
    EXPECT_EQ(delivered, words.size());
    for (std::uint32_t w : words) EXPECT_EQ(w & 0x1FFFFFF, 163'839u);  // 40 MHz
    EXPECT_TRUE(card.close().ok());
    // A run with no failures (open, configure, read, close) leaves no record.
    EXPECT_TRUE(sink_->lines().empty());
}

// The aborts that end a run leave the card's stream whole: a read its reader
// starts after them (not yet having seen the end) goes on where the last read
// ended, also where that one's transfer brought bytes beyond it (through USB,
// a read of 30 words asks for a whole packet of 128).
TEST_F(CardTest, AReadStartedAfterAnAbortGoesOnWhereTheLastEnded) {
    // With a fixed seed the word source is deterministic, so filling stream here gives the same 60
    // words the emulated card sends for this design.
    sim::Design design;
    design.kind = sim::Design::Kind::IntensityTracing;
    design.rates_cps = {2e6, 1e6};
    design.seed = 7;
    std::vector<std::uint32_t> stream(60);
    sim::make_word_source(design)->fill(stream.data(), stream.size());
    SimCard::attach();
    Card card = open_configured(design);
    std::vector<std::uint32_t> first(30), second(30);
    ASSERT_TRUE(card.read_data(first.data(), first.size(), delivered).ok());
    EXPECT_TRUE(card.abort_transfers().ok());
    ASSERT_TRUE(card.read_data(second.data(), second.size(), delivered).ok());
    first.insert(first.end(), second.begin(), second.end());
    // The two reads joined together must equal the source stream: the abort lost no words and
    // repeated none.
    EXPECT_EQ(first, stream);
    EXPECT_TRUE(card.close().ok());
}

TEST_F(CardTest, AFailedConfigureClosesTheCardAndIsRecorded) {
    auto sim_card = SimCard::attach();
    auto card = Card::open();
    ASSERT_TRUE(card.ok());
    const auto path = firmware(frequency_meter(), {.part_name = "6slx150"});
    // The part name in the image differs from the fitted FPGA, so the library refuses the image
    // and the wrapper closes the card.
    EXPECT_EQ(card->configure(path, 120000).error(), CardError{CardFailed{CardStatus::InvalidPartType}});
    EXPECT_FALSE(sim_card->is_open());
    EXPECT_EQ(sink_->lines(), std::vector<std::string>{record(
                                 "Zest Error in ZestSC3ConfigureFromFile: INVALID_PART_TYPE. The configuration part "
                                 "type does not match the FPGA fitted to this board")});
    // Closed, so it can be opened again.
    auto again = Card::open();
    ASSERT_TRUE(again.ok());
    // A read of zero words into a null buffer succeeds on the reopened card.
    EXPECT_EQ(again->read_data(nullptr, 0, delivered).ok(), true);
    EXPECT_TRUE(again->close().ok());
    // The first handle was already closed by the failed configure, so closing it again is an
    // IllegalHandle.
    EXPECT_EQ(card->close().error(), CardError{CardFailed{CardStatus::IllegalHandle}});
}

TEST_F(CardTest, APathWithANulInsideIsRefusedAndClosesTheCard) {
    auto sim_card = SimCard::attach();
    auto card = Card::open();
    ASSERT_TRUE(card.ok());
    // The path gets two more bytes, a NUL and 'x'. The text before the NUL is still a valid image
    // path, yet configure fails with FileNotFound and closes the card, so the bytes after the NUL
    // are not quietly dropped.
    const std::string path = firmware(frequency_meter()) + std::string("\0x", 2);
    EXPECT_EQ(card->configure(path, 120000).error(), CardError{CardFailed{CardStatus::FileNotFound}});
    EXPECT_FALSE(sim_card->is_open());
}

TEST_F(CardTest, ReadTimeOutsAreNotRecordedButOtherTimeOutsAre) {
    SimCard::attach({.stall_after_words = 0});
    Card card = open_configured(frequency_meter());
    // Reconfiguring with 20 instead of 120000 shortens the wait, so the read from the silent card
    // ends quickly.
    ASSERT_TRUE(card.configure(firmware(frequency_meter()), 20).ok());
    std::uint32_t word = 0;
    EXPECT_EQ(card.read_data(&word, 1, delivered).error(), CardError{CardFailed{CardStatus::Timeout}});
    EXPECT_TRUE(sink_->lines().empty());
    EXPECT_TRUE(card.close().ok());

    // Detaching every card leaves the next open only the card attached below.
    detach_all_cards();
    // With status_reply set to 1 the configure ends in Timeout, and unlike a read time-out this
    // one is recorded.
    SimCard::attach({.status_reply = 1});
    auto refused = Card::open();
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->configure(firmware(frequency_meter()), 120000).error(),
              CardError{CardFailed{CardStatus::Timeout}});
    EXPECT_EQ(sink_->lines(), std::vector<std::string>{record(
                                 "Zest Error in ZestSC3ConfigureFromFile: TIMEOUT. Operation timed out")});
}

// 524,288,000 words are 2,097,152,000 bytes. In 16 MiB (16,777,216-byte) pieces that is exactly
// 125 transfers. clear_records drops the configure's transfers, so only the read's transfers are
// counted.
TEST_F(CardTest, AFullBufferReadAsksForAllItsBytesInto16MiBPieces) {
    auto sim_card = SimCard::attach({.blank_reads = true});
    Card card = open_configured(frequency_meter());
    sim_card->clear_records();
    auto buffer = WordBuffer::zeroed(524'288'000);
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(card.read_data(buffer->data(), buffer->size(), delivered).ok());
    std::uint64_t total = 0;
    for (const auto& t : sim_card->transfers()) total += t.length;
    EXPECT_EQ(total, 2'097'152'000u);
    EXPECT_EQ(sim_card->transfers().size(), 125u);
    // Beyond what one 32-bit byte count can carry: refused without a transfer.
    EXPECT_EQ(card.read_data(buffer->data(), 1'073'741'824, delivered).error(),
              CardError{CardFailed{CardStatus::InternalError}});
    EXPECT_EQ(sim_card->transfers().size(), 125u);
    EXPECT_TRUE(card.close().ok());
}

TEST_F(CardTest, ClosedCardsAndTheirCopiesAreRefused) {
    SimCard::attach();
    Card card = open_configured(frequency_meter());
    // The copy refers to the same opened card. Once it is closed through card, every call on the
    // copy fails with IllegalHandle.
    const Card copy = card;
    EXPECT_TRUE(card.close().ok());
    std::uint32_t word = 0;
    EXPECT_EQ(copy.read_data(&word, 1, delivered).error(), CardError{CardFailed{CardStatus::IllegalHandle}});
    EXPECT_EQ(copy.abort_transfers().error(), CardError{CardFailed{CardStatus::IllegalHandle}});
    EXPECT_EQ(copy.close().error(), CardError{CardFailed{CardStatus::IllegalHandle}});
    EXPECT_EQ(sink_->lines().size(), 2u);  // read and close are reported, the pipe reset is not
}

// Reads the second field of /proc/self/statm, the resident page count, and multiplies it by the
// page size. This is Linux-only, and the result is 0 if the file cannot be read.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Thirty zeroed buffers of 524,288,000 words each are mapped. Writing one word and reading another
// must keep resident growth under 64 MiB, so zeroed must not touch the pages itself.
TEST(WordBuffer, BuffersCostOnlyThePagesWrittenAndImpossibleOnesAreNull) {
    const std::size_t before = resident_bytes();
    std::vector<std::shared_ptr<WordBuffer>> held;
    for (int i = 0; i < 30; ++i) {
        held.push_back(WordBuffer::zeroed(524'288'000));
        ASSERT_TRUE(held.back());
    }
    held[0]->data()[524'287'999] = 7;
    EXPECT_EQ(held[29]->data()[123'456'789], 0u);
    EXPECT_LT(resident_bytes(), before + (64u << 20));  // 62,914,560,000 bytes mapped

    // 2^62 words would be 2^64 bytes, which no size_t can carry, so zeroed returns null instead of
    // allocating.
    EXPECT_EQ(WordBuffer::zeroed(std::size_t{1} << 62), nullptr);
    // A zero-length request still yields a buffer, empty rather than null.
    auto empty = WordBuffer::zeroed(0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 0u);
}

}  // namespace
}  // namespace vesk
