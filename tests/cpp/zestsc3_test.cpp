// The device library against simulated cards: enumeration, opening, handles,
// time-outs and transfers.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim_bus.hpp"
#include "zest/bitstream.hpp"
#include "zest/card.hpp"

namespace vesk {
namespace {

using namespace vesk::zest;
using testing::SimBus;
using sim::CardOptions;
using sim::SimCard;

// Converts a status to the raw number stored in callback records, so both sides of a comparison
// have the same type.
constexpr auto S = [](CardStatus s) { return static_cast<std::uint32_t>(s); };

// Results of one count call. The arrays start zeroed, so slots the call never writes read as 0.
struct Count {
    CardStatus status;
    // A nonzero start value, so a test expecting 0 shows that the call really wrote the count.
    std::uint32_t count = 0xDEAD;
    std::array<std::uint32_t, 4> ids{}, serials{}, types{};
};

// Capacity defaults to 4, the length of each array. A smaller capacity lets a test check that
// slots past it stay untouched.
Count count_cards(std::uint32_t capacity = 4) {
    Count c;
    c.status = ZestSC3CountCards(&c.count, c.ids.data(), c.serials.data(), c.types.data(), capacity);
    return c;
}

using ZestSC3 = SimBus;

// Counting an empty bus is a success and reports nothing. Only the failed open reports, once,
// giving the function name and the address of the handle argument.
TEST_F(ZestSC3, EmptyBusCountsNoCardWithoutReportingAndRefusesToOpen) {
    const Count c = count_cards();
    EXPECT_EQ(c.status, CardStatus::Success);
    EXPECT_EQ(c.count, 0u);
    EXPECT_TRUE(callbacks().empty());

    // h starts null and must stay null when the open fails.
    ZestSC3Handle h = nullptr;
    EXPECT_EQ(ZestSC3OpenCard(1, &h), CardStatus::IllegalCardId);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(callbacks().size(), 1u);
    EXPECT_EQ(callbacks()[0].function, "ZestSC3OpenCard");
    EXPECT_EQ(callbacks()[0].handle, &h);  // the address of the caller's handle output
    EXPECT_EQ(callbacks()[0].message, "The requested card ID does not correspond to any devices in the system");
}

TEST_F(ZestSC3, WithoutADeviceListCountModeFindsNothingAndOpenModeFails) {
    SimCard::attach();
    // With the device class list unavailable, the attached card is not seen: counting treats this
    // as zero cards and opening as an unknown card ID.
    usb::set_platform_faults({.class_list_unavailable = true});
    const Count c = count_cards();
    EXPECT_EQ(c.status, CardStatus::Success);
    EXPECT_EQ(c.count, 0u);
    ZestSC3Handle h = nullptr;
    EXPECT_EQ(ZestSC3OpenCard(1, &h), CardStatus::IllegalCardId);
}

TEST_F(ZestSC3, AnUnloadableEnumerationServiceIsAnInternalErrorAndIsRetriedNextTime) {
    SimCard::attach();
    // A missing setup library fails the count with InternalError and one callback without a
    // handle. After the fault is cleared the next count finds the card, so the failure was not
    // kept.
    usb::set_platform_faults({.setup_library_missing = true});
    EXPECT_EQ(count_cards().status, CardStatus::InternalError);
    ASSERT_EQ(callbacks().size(), 1u);
    EXPECT_EQ(callbacks()[0].function, "ZestSC3CountCards");
    EXPECT_EQ(callbacks()[0].handle, nullptr);
    EXPECT_EQ(callbacks()[0].status, S(CardStatus::InternalError));

    usb::set_platform_faults({});
    const Count c = count_cards();
    EXPECT_EQ(c.status, CardStatus::Success);
    EXPECT_EQ(c.count, 1u);
}

// Without libusb the host's bus is out of reach: the simulated cards still
// work, and with none attached the services count as missing.
TEST_F(ZestSC3, WithoutLibusbOnlySimulatedCardsAreThere) {
    // With libusb missing and no simulated card, the count is InternalError. Once a simulated card
    // is attached it counts, opens and closes normally.
    usb::set_platform_faults({.libusb_missing = true});
    EXPECT_EQ(count_cards().status, CardStatus::InternalError);
    SimCard::attach({.serial_number = 12});
    const Count c = count_cards();
    EXPECT_EQ(c.status, CardStatus::Success);
    EXPECT_EQ(c.count, 1u);
    ZestSC3Handle h = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(1, &h), CardStatus::Success);
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(ZestSC3, IdentityBytesAreBigEndianAndCardsComeInBusOrder) {
    SimCard::attach({.card_id = 0x01020304, .serial_number = 0xFFFFFFF0, .fpga_type = 0xA7});
    SimCard::attach({.card_id = 7, .serial_number = 42});
    const Count c = count_cards();
    ASSERT_EQ(c.status, CardStatus::Success);
    EXPECT_EQ(c.count, 2u);
    // Identity bytes are read most significant first, so 01 02 03 04 gives 0x01020304 =
    // 16,909,060. Least significant first would give 0x04030201 = 67,305,985.
    EXPECT_EQ(c.ids[0], 16'909'060u);  // not 67,305,985
    EXPECT_EQ(c.serials[0], 0xFFFFFFF0u);
    EXPECT_EQ(c.types[0], 0xA7u);  // the byte widened
    EXPECT_EQ(c.ids[1], 7u);
    EXPECT_EQ(c.serials[1], 42u);
}

TEST_F(ZestSC3, OutputsAreOptionalAndNeverWrittenBeyondTheirCapacity) {
    // Three cards with IDs 1 to 3 and serials 101 to 103.
    for (std::uint32_t i = 1; i <= 3; ++i) SimCard::attach({.card_id = i, .serial_number = 100 + i});
    // A capacity of 2 with three cards: only slots 0 and 1 may be filled.
    const Count c = count_cards(2);
    EXPECT_EQ(c.count, 3u);  // every card counts
    EXPECT_EQ(c.ids[1], 2u);
    EXPECT_EQ(c.ids[2], 0u);  // no room was given for the third
    EXPECT_EQ(c.serials[2], 0u);

    std::uint32_t count = 0;
    // Null output arrays are accepted with any capacity, and so is a null count pointer.
    EXPECT_EQ(ZestSC3CountCards(&count, nullptr, nullptr, nullptr, 8), CardStatus::Success);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ZestSC3CountCards(nullptr, nullptr, nullptr, nullptr, 0), CardStatus::Success);
}

TEST_F(ZestSC3, HeldCardsAreNeitherCountedNorOpenable) {
    // A card marked held is skipped by both counting and opening.
    SimCard::attach({.card_id = 1, .held = true});
    auto free_card = SimCard::attach({.card_id = 2});
    Count c = count_cards();
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.ids[0], 2u);
    ZestSC3Handle h = nullptr;
    EXPECT_EQ(ZestSC3OpenCard(1, &h), CardStatus::IllegalCardId);

    // This process holding the card open hides it just the same.
    ASSERT_EQ(ZestSC3OpenCard(2, &h), CardStatus::Success);
    // is_open on the simulated card shows that the open really reached it.
    EXPECT_TRUE(free_card->is_open());
    EXPECT_EQ(count_cards().count, 0u);
    ZestSC3Handle again = nullptr;
    // A second open of a card this process already holds fails as if the ID were unknown.
    EXPECT_EQ(ZestSC3OpenCard(2, &again), CardStatus::IllegalCardId);
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
    EXPECT_FALSE(free_card->is_open());
    // Closing makes the card visible to counting again.
    EXPECT_EQ(count_cards().count, 1u);
}

TEST_F(ZestSC3, OnlyExactlyFiveRecognisedPipesMakeACardUsable) {
    using usb::PipeType;
    const auto defaults = CardOptions::default_pipes();
    struct Case {
        const char* what;
        std::vector<usb::PipeInfo> pipes;
        bool usable;
    };
    // Each case starts from the five default pipes and is changed by index below, so the order of
    // this list must match indices 1 to 4.
    std::vector<Case> cases{{"the five", defaults, true},
                            {"extra bulk pipe 0x84 ignored", defaults, true},
                            {"second interrupt pipe", defaults, false},
                            {"isochronous pipe ignored", defaults, true},
                            {"interrupt pipe reported as 0x85", defaults, true}};
    cases[1].pipes.push_back({PipeType::Bulk, 0x84});
    cases[2].pipes.push_back({PipeType::Interrupt, 0x85});
    cases[3].pipes.push_back({PipeType::Isochronous, 0x86});
    // Replacing the last default pipe with an interrupt pipe at 0x85 still leaves five recognised
    // pipes, so the card stays usable.
    cases[4].pipes.back() = {PipeType::Interrupt, 0x85};
    // Adds one case per default pipe, with only that pipe removed. Four pipes never make a card
    // usable.
    for (std::size_t missing = 0; missing < defaults.size(); ++missing) {
        Case c{"one pipe missing", defaults, false};
        c.pipes.erase(c.pipes.begin() + static_cast<std::ptrdiff_t>(missing));
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the bus lets each case see only its own card, with ID 1.
        usb::detach_all();
        SimCard::attach({.pipes = c.pipes});
        EXPECT_EQ(count_cards().count, c.usable ? 1u : 0u);
        ZestSC3Handle h = nullptr;
        EXPECT_EQ(ZestSC3OpenCard(1, &h), c.usable ? CardStatus::Success : CardStatus::IllegalCardId);
        // Only a successful open sets h, so only then is there a card to close.
        if (h) {
            EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
        }
    }
}

TEST_F(ZestSC3, DetailRecordFailuresSkipOneInterfaceOrEndTheEnumeration) {
    SimCard::attach({.card_id = 1, .detail_fault = usb::DetailFault::Record});
    SimCard::attach({.card_id = 2});
    // A fault reading one interface's detail record skips that card and the count goes on, so card
    // 2 is still found.
    Count c = count_cards();
    EXPECT_EQ(c.status, CardStatus::Success);
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.ids[0], 2u);

    // A fault in the detail size query ends the whole count with InternalError, even though card 2
    // is still attached.
    SimCard::attach({.card_id = 3, .detail_fault = usb::DetailFault::SizeQuery});
    EXPECT_EQ(count_cards().status, CardStatus::InternalError);
}

TEST_F(ZestSC3, ACardThatCannotBeReadIsSkipped) {
    // A card refusing REQ_READ_BYTE cannot give its identity and is left out of the count.
    SimCard::attach({.card_id = 1, .refused_requests = {REQ_READ_BYTE}});
    SimCard::attach({.card_id = 2});
    const Count c = count_cards();
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.ids[0], 2u);
}

TEST_F(ZestSC3, OpeningSendsOneStatusRequestAfterTheIdentityBytes) {
    auto card = SimCard::attach({.card_id = 5});
    ZestSC3Handle h = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(5, &h), CardStatus::Success);
    const auto req = card->requests();
    // Nine identity byte reads plus one status request make ten.
    ASSERT_EQ(req.size(), 10u);
    // card ID 0x3FFF8..B, serial 0x3FFFC..F, FPGA type 0x3FFF4: value = address & 0xFFFF, index = (address >> 16) << 8
    const std::array<std::uint16_t, 9> values{0xFFF8, 0xFFF9, 0xFFFA, 0xFFFB, 0xFFFC, 0xFFFD, 0xFFFE, 0xFFFF, 0xFFF4};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(req[i].request, REQ_READ_BYTE);
        EXPECT_EQ(req[i].value, values[i]);
        EXPECT_EQ(req[i].index, 0x0300);
    }
    EXPECT_EQ(req[9].request, REQ_CONFIG_STATUS);
    // Opening sets pipe 0x82's time-out to 10000.
    EXPECT_EQ(card->pipe_timeout(0x82), 10000u);
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(ZestSC3, ClosedNullAndMadeUpHandlesAreRefused) {
    SimCard::attach();
    ZestSC3Handle h = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(1, &h), CardStatus::Success);
    ASSERT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
    ZestSC3Handle reopened = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(1, &reopened), CardStatus::Success);
    EXPECT_NE(reopened, h);  // handle values are not reused

    int local = 0;
    std::uint32_t word = 0;
    // Three kinds of bad handle: one already closed, null, and the address of a local that was
    // never a handle.
    for (ZestSC3Handle bad : {h, ZestSC3Handle{nullptr}, static_cast<ZestSC3Handle>(&local)}) {
        // Cleared each round so the records checked below belong to this handle alone.
        clear_callbacks();
        EXPECT_EQ(ZestSC3SetTimeOut(bad, 5), CardStatus::IllegalHandle);
        EXPECT_EQ(ZestSC3ReadData(bad, &word, 4), CardStatus::IllegalHandle);
        EXPECT_EQ(ZestSC3CloseCard(bad), CardStatus::IllegalHandle);
        EXPECT_EQ(ResetPipes(bad), CardStatus::IllegalHandle);  // reports nothing
        const auto cb = callbacks();
        // Four calls leave three records, because ResetPipes refuses without reporting.
        ASSERT_EQ(cb.size(), 3u);
        EXPECT_EQ(cb[0].function, "ZestSC3SetTimeOut");
        EXPECT_EQ(cb[1].function, "ZestSC3ReadData");
        EXPECT_EQ(cb[2].function, "ZestSC3CloseCard");
        for (const auto& r : cb) {
            EXPECT_EQ(r.handle, bad);
            EXPECT_EQ(r.status, S(CardStatus::IllegalHandle));
            EXPECT_EQ(r.message, "Attempt to use illegal card handle");
        }
    }
    EXPECT_EQ(ZestSC3CloseCard(reopened), CardStatus::Success);
}

TEST_F(ZestSC3, TimeOutGoesToTheDataPipesAndTheInterruptPipeOnly) {
    CardOptions opts;
    // Moving the interrupt pipe to 0x85 shows that the time-out follows whatever address the
    // interrupt pipe has.
    opts.pipes.back() = {usb::PipeType::Interrupt, 0x85};
    auto card = SimCard::attach(opts);
    ZestSC3Handle h = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(1, &h), CardStatus::Success);
    EXPECT_EQ(ZestSC3SetTimeOut(h, 120000), CardStatus::Success);
    EXPECT_EQ(card->pipe_timeout(0x82), 120000u);
    EXPECT_EQ(card->pipe_timeout(0x02), 120000u);
    EXPECT_EQ(card->pipe_timeout(0x85), 120000u);
    // Pipes 0x83 and 0x03 keep the 10000 set when the card was opened.
    EXPECT_EQ(card->pipe_timeout(0x83), 10000u);
    EXPECT_EQ(card->pipe_timeout(0x03), 10000u);
    EXPECT_TRUE(callbacks().empty());
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(ZestSC3, SetTimeOutWithoutTheTransferServiceReportsItsOtherName) {
    SimCard::attach();
    ZestSC3Handle h = nullptr;
    ASSERT_EQ(ZestSC3OpenCard(1, &h), CardStatus::Success);
    // The services are unloaded first so the WinUSB fault set next affects SetTimeOut on a card
    // that is already open.
    detail::unload_services_for_tests();
    usb::set_platform_faults({.winusb_missing = true});
    EXPECT_EQ(ZestSC3SetTimeOut(h, 50), CardStatus::InternalError);
    ASSERT_EQ(callbacks().size(), 1u);
    EXPECT_EQ(callbacks()[0].function, "ZestSC3SetTimeout");  // lower-case o
    // Faults are cleared before closing so the close itself can succeed.
    usb::set_platform_faults({});
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

// Opens a card and loads the frequency meter firmware, so each transfer test starts with a
// configured card and empty records.
class ZestSC3Transfers : public SimBus {
protected:
    // An open card running the frequency meter at 80 MHz.
    ZestSC3Handle open_configured(CardOptions opts = {}) {
        // card_ keeps the simulated card so tests can inspect its transfers. Each call replaces
        // it.
        card_ = SimCard::attach(std::move(opts));
        ZestSC3Handle h = nullptr;
        // Opens by the card's own ID, so options that change card_id still open the right card.
        EXPECT_EQ(ZestSC3OpenCard(card_->options().card_id, &h), CardStatus::Success);
        EXPECT_EQ(ZestSC3ConfigureFromFile(h, firmware(frequency_meter()).c_str()), CardStatus::Success);
        // Records from opening and configuring are dropped so the test sees only its own
        // transfers.
        card_->clear_records();
        return h;
    }
    std::shared_ptr<SimCard> card_;
};

TEST_F(ZestSC3Transfers, WordsArriveLittleEndianInOrder) {
    ZestSC3Handle h = open_configured();
    std::array<std::uint8_t, 12> bytes{};
    // Twelve bytes are three whole 32-bit words.
    ASSERT_EQ(ZestSC3ReadData(h, bytes.data(), 12), CardStatus::Success);
    for (int w = 0; w < 3; ++w) {
        // Rebuilds each word least significant byte first. The top byte is cast before the 24-bit
        // shift so the shift is done in 32-bit unsigned arithmetic.
        const std::uint32_t word = bytes[4 * w] | (bytes[4 * w + 1] << 8) | (bytes[4 * w + 2] << 16) |
                                   (static_cast<std::uint32_t>(bytes[4 * w + 3]) << 24);
        EXPECT_EQ(word & 0x1FFFFFF, 81'919u);  // 65,536 periods of 12.5 ns in 81,920 steps of 10 ns
        // Bits 25 to 31 number the words from 1, so word w carries w + 1.
        EXPECT_EQ(word >> 25, static_cast<std::uint32_t>(w + 1));
    }
    // A read that ends inside a word continues with its remaining bytes.
    std::array<std::uint8_t, 6> odd{};
    // Three bytes end inside the fourth word, so the next read must begin at that word's fourth
    // byte.
    ASSERT_EQ(ZestSC3ReadData(h, odd.data(), 3), CardStatus::Success);
    ASSERT_EQ(ZestSC3ReadData(h, odd.data() + 3, 3), CardStatus::Success);
    // 4 << 25 shifted down by 24 is 4 << 1 = 8. Bit 24 is 0 because 81,919 is below 2^24.
    EXPECT_EQ(odd[3], static_cast<std::uint8_t>(4 << 1));  // top byte of the 4th word: count 4 in bits 25..31
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(ZestSC3Transfers, AnEmptyReadIsOneEmptyTransfer) {
    ZestSC3Handle h = open_configured();
    // A zero-length read with a null buffer is still one transfer on 0x82, of length 0, and
    // reports nothing.
    EXPECT_EQ(ZestSC3ReadData(h, nullptr, 0), CardStatus::Success);
    const auto t = card_->transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].pipe, 0x82);
    EXPECT_EQ(t[0].length, 0u);
    EXPECT_TRUE(callbacks().empty());
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(ZestSC3Transfers, ALongReadIsCutIntoPiecesOf16MiB) {
    ZestSC3Handle h = open_configured({.blank_reads = true});
    // 524,288,000 words of 4 bytes are the 2,097,152,000 bytes read below. The allocation can
    // fail, hence the check.
    auto buffer = WordBuffer::zeroed(524'288'000);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(ZestSC3ReadData(h, buffer->data(), 2'097'152'000u), CardStatus::Success);
    const auto t = card_->transfers();
    // 2,097,152,000 / 16,777,216 = 125 pieces of exactly 16 MiB each.
    ASSERT_EQ(t.size(), 125u);
    for (const auto& piece : t) {
        EXPECT_EQ(piece.pipe, 0x82);
        EXPECT_EQ(piece.length, 16'777'216u);
    }
    card_->clear_records();
    // 16 MiB plus 8 bytes gives one full piece and a final piece of 8.
    ASSERT_EQ(ZestSC3ReadData(h, buffer->data(), 16'777'216u + 8), CardStatus::Success);
    ASSERT_EQ(card_->transfers().size(), 2u);
    EXPECT_EQ(card_->transfers()[1].length, 8u);
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(ZestSC3Transfers, AStalledCardTimesOutEachPieceAndAFailedPieceIsATimeout) {
    ZestSC3Handle h = open_configured({.stall_after_words = 2});
    // A short time-out keeps the stalled read from waiting long.
    ASSERT_EQ(ZestSC3SetTimeOut(h, 30), CardStatus::Success);
    std::array<std::uint32_t, 4> words{};
    // 16 bytes are four words, but the card stalls after two.
    EXPECT_EQ(ZestSC3ReadData(h, words.data(), 16), CardStatus::Timeout);
    EXPECT_NE(words[1], 0u);  // what came before the stall is there
    EXPECT_EQ(words[2], 0u);
    ASSERT_EQ(callbacks().size(), 1u);
    EXPECT_EQ(callbacks()[0].function, "ZestSC3ReadData");
    EXPECT_EQ(callbacks()[0].status, S(CardStatus::Timeout));
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);

    // A device failure after some bytes of a piece: the piece is short, so Timeout.
    h = open_configured({.card_id = 2, .fail_after_bytes = 8});
    // The card fails after 8 of the 16 bytes, and the short piece counts as Timeout.
    EXPECT_EQ(ZestSC3ReadData(h, words.data(), 16), CardStatus::Timeout);
    EXPECT_EQ(ZestSC3ReadData(h, words.data(), 16), CardStatus::Success);  // once per configuration
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(ZestSC3Transfers, PipeSelectorsOtherThanTheFiveAreRefused) {
    // Every selector tried here lies outside the card's five pipe addresses and must fail with
    // InternalError.
    ZestSC3Handle h = open_configured();
    std::uint32_t word = 0;
    for (std::uint8_t selector : {0x00, 0x01, 0x04, 0x80, 0x84, 0xFF})
        EXPECT_EQ(PipeTransfer(h, selector, &word, 4).status, CardStatus::InternalError) << int(selector);
    // Refused selectors never reach the card, so no transfer is recorded.
    EXPECT_TRUE(card_->transfers().empty());
    EXPECT_EQ(ZestSC3CloseCard(h), CardStatus::Success);
}

}  // namespace
}  // namespace vesk
