// The device library over libusb against emulated cards (run under
// umockdev-wrapper): what only the host's bus has. Claims held elsewhere (by
// programs or kernel drivers), interfaces of another shape, the kernel's cap
// on transfer memory, discarded transfers, time-outs, devices that vanish,
// halted endpoints, and data that comes in packets: whole, short or empty.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <source_location>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "process/card_process.hpp"
#include "recording_experiment.hpp"
#include "platform/usb_host.hpp"
#include "sim_bus.hpp"
#include "support/output_capture.hpp"
#include "support/stall_report.hpp"
#include "zest/card.hpp"

// Allocation failures on demand, on the thread that asks for them: this
// program's operator new throws std::bad_alloc for the nth allocation from
// the moment it is asked to (or for all of them); otherwise it is the one
// the program would have had (the C++ library's, or a sanitizer's).
namespace {
thread_local long failing_allocation = 0;  // counts down to the one that fails; 0: none
thread_local bool failing_all = false;
using OperatorNew = void* (*)(std::size_t);
OperatorNew next_operator_new() {
    static const auto next = reinterpret_cast<OperatorNew>(::dlsym(RTLD_NEXT, "_Znwm"));
    return next;
}
}  // namespace

void* operator new(std::size_t size) {
    if (failing_all || (failing_allocation > 0 && --failing_allocation == 0)) throw std::bad_alloc();
    return next_operator_new()(size);
}

namespace vesk {
namespace {

using namespace std::chrono_literals;
using sim::SimCard;
using testing::UsbMock;
using Clock = std::chrono::steady_clock;

// The first `bytes` bytes a card running `design` sends after its configuration.
std::vector<std::uint8_t> stream_bytes(const sim::Design& design, std::size_t bytes) {
    std::vector<std::uint32_t> words((bytes + 3) / 4);
    sim::make_word_source(design)->fill(words.data(), words.size());
    std::vector<std::uint8_t> out(bytes);
    std::memcpy(out.data(), words.data(), bytes);
    return out;
}

std::vector<std::uint32_t> stream_words(const sim::Design& design, std::size_t count) {
    std::vector<std::uint32_t> words(count);
    sim::make_word_source(design)->fill(words.data(), count);
    return words;
}

// Where two byte strings first differ (-1: nowhere), so that a failure names
// a place instead of printing megabytes.
template <class T>
std::ptrdiff_t first_difference(const std::vector<T>& got, const std::vector<T>& expected) {
    const auto [a, b] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    return a == got.end() && b == expected.end() ? -1 : a - got.begin();
}

sim::Design photons() {
    sim::Design d;
    d.kind = sim::Design::Kind::IntensityTracing;
    d.rates_cps = {2e6, 1e6};
    return d;
}

class UsbHost : public testing::SimBus {
protected:
    void SetUp() override {
        SimBus::SetUp();
        if (!through_libusb()) GTEST_SKIP() << "needs VESK_TEST_USB=libusb under umockdev-wrapper";
    }
    void TearDown() override {
        env::set("VESK_USB_IDS", "");
        mock_->set_memory_limit(16u << 20);
        SimBus::TearDown();
    }
    std::uint32_t count() {
        std::uint32_t n = 99;
        EXPECT_EQ(zest::ZestSC3CountCards(&n, nullptr, nullptr, nullptr, 0), CardStatus::Success);
        return n;
    }
    // An opened, configured card's handle.
    zest::ZestSC3Handle open_configured(std::uint32_t card_id = 1) {
        zest::ZestSC3Handle h = nullptr;
        EXPECT_EQ(zest::ZestSC3OpenCard(card_id, &h), CardStatus::Success);
        EXPECT_EQ(zest::ZestSC3ConfigureFromFile(h, firmware(frequency_meter()).c_str()), CardStatus::Success);
        return h;
    }
    // On timing out, every thread's stack and the emulated bus's state are printed.
    static void wait_until(const std::function<bool()>& pred,
                           std::source_location where = std::source_location::current()) {
        ASSERT_TRUE(testing::wait_for_state(pred, 20s, where));
    }

    struct LiveRun {
        bool went_on = false;  // the run ended by the experiment, with the words wanted
        std::vector<std::uint32_t> words;
        std::vector<std::string> printed;  // what the run printed (standard output, then error)
    };
    // A no-data limit of 5 s: long beside the emulated card's pace under load.
    static RunTimings five_seconds_without_words() {
        RunTimings timings;
        timings.no_data_unit = 1s;
        timings.no_data_limit_units = 4;
        return timings;
    }
    // A run of a recording experiment with the first card, which sends
    // `wanted` words (a whole number of chunks) and then nothing: the
    // experiment ends the run once it has them all. Bounding what the card
    // sends keeps the pool from filling however late the processing thread
    // runs, and the experiment's own end (not a stop, which a run waiting for
    // words sees only by its no-data limit) ends the run at once.
    LiveRun live_run(const sim::Design& design, testing::RecordingOptions options, std::size_t wanted,
                     RunTimings timings = {}) {
        LiveRun out;
        CardProcess process;
        process.set_run_timings(timings);
        auto rec = std::make_shared<testing::Recording>();
        options.done_after_words = wanted - 1;
        {
            testing::OutputCapture output;
            if (process.start(firmware(design), testing::recording_experiment(rec, options), std::nullopt).ok()) {
                (void)testing::wait_for_state([&] { return rec->has("stop"); }, 60s);
                out.went_on = rec->has("stop") && rec->word_count() == wanted;
                out.went_on = process.stop().ok() && out.went_on;
            }
            out.printed = output.out();
            const auto err = output.err();
            out.printed.insert(out.printed.end(), err.begin(), err.end());
        }
        out.words = rec->snapshot_words();
        return out;
    }
};

// Which cards the enumeration counts, by what their interface offers and who
// holds them. A device of another shape is sent no request at all.
TEST_F(UsbHost, CardsAreFoundByTheShapeOfTheirInterface) {
    struct Case {
        const char* name;
        sim::CardOptions options;
        std::uint32_t counted;
        bool asked;  // sent any request
    };
    auto without = [](std::uint8_t pipe) {
        sim::CardOptions o;
        std::erase_if(o.pipes, [&](const usb::PipeInfo& p) { return p.id == pipe; });
        return o;
    };
    auto with = [](usb::PipeInfo extra) {
        sim::CardOptions o;
        o.pipes.push_back(extra);
        return o;
    };
    const Case cases[] = {
        {"the card's interface", {}, 1, true},
        {"held by another program", {.held = true}, 0, false},
        {"no pipe 0x83", without(0x83), 0, false},
        {"no interrupt pipe", without(0x81), 0, false},
        {"an extra bulk pipe", with({usb::PipeType::Bulk, 0x84}), 1, true},
        {"a second interrupt pipe", with({usb::PipeType::Interrupt, 0x85}), 0, false},
        {"identity read refused (stalls)", {.refused_requests = {0xD5}}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detach_all_cards();
        auto card = SimCard::attach(c.options);
        EXPECT_EQ(count(), c.counted);
        EXPECT_EQ(!card->requests().empty(), c.asked);
        EXPECT_FALSE(card->is_open());
        zest::ZestSC3Handle h = nullptr;
        EXPECT_EQ(zest::ZestSC3OpenCard(1, &h), c.counted ? CardStatus::Success : CardStatus::IllegalCardId);
        if (h) {
            EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
        }
    }
}

// The kernel lets one file claim the interface: a card open here is neither
// counted nor opened again until it is closed.
TEST_F(UsbHost, AnOpenCardIsHeldUntilClosed) {
    SimCard::attach({.card_id = 5, .serial_number = 50});
    SimCard::attach({.card_id = 6, .serial_number = 60});
    zest::ZestSC3Handle h = nullptr;
    ASSERT_EQ(zest::ZestSC3OpenCard(5, &h), CardStatus::Success);
    auto probe = probe_card();
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->serial_number, 60u);
    zest::ZestSC3Handle again = nullptr;
    EXPECT_EQ(zest::ZestSC3OpenCard(5, &again), CardStatus::IllegalCardId);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
    EXPECT_EQ(probe_card()->serial_number, 50u);
}

TEST_F(UsbHost, UsbIdsNarrowTheSearch) {
    SimCard::attach();  // the emulated cards are fff0:5c03
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"fff0:5c03", 1}, {"FFF0:5C03", 1}, {"1234:5678, fff0:5c03", 1}, {"1234:5678", 0}, {"", 1},
    };
    for (const auto& [ids, counted] : cases) {
        SCOPED_TRACE(ids);
        env::set("VESK_USB_IDS", ids);
        EXPECT_EQ(count(), counted);
    }
    env::set("VESK_USB_IDS", "fff0");
    testing::OutputCapture output;
    EXPECT_EQ(count(), 1u);  // not used, and said so
    EXPECT_EQ(output.err(), std::vector<std::string>{"VESK_USB_IDS not used: \"fff0\" is not a list of vvvv:pppp"});
}

// A node the user may not open (no udev rule yet) is named on standard error
// with the reason; the card is then not found, as any device that cannot be
// opened. Shown in a child that gives up root.
TEST_F(UsbHost, ANodeThatMayNotBeOpenedIsNamedWithTheReason) {
    auto card = SimCard::attach();
    const std::string node = mock_->node(card.get());
    // The child runs a program of its own: a fork of this threaded process
    // could inherit the bus emulation's path lock held by another thread.
    const std::string probe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                               "vesk-usb-open-probe").string();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(pipe_fds[1], 2);
        execl(probe.c_str(), probe.c_str(), node.c_str(), static_cast<char*>(nullptr));
        _exit(5);
    }
    close(pipe_fds[1]);
    std::string err;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(err, "USB device " + node +
                       " cannot be opened: Permission denied (a udev rule must give this user access to the card; "
                       "see the README, \"A real card on Linux\")\n");
}

// A child made by fork while a card is open here (the event thread running,
// perhaps inside libusb's event handling) gets a context and an event thread
// of its own: it can open another card and read from it.
TEST_F(UsbHost, AChildOfAForkReadsFromACardOfItsOwn) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer does not let the child of a threaded fork start threads";
#endif
    SimCard::attach({.card_id = 5, .serial_number = 50});
    SimCard::attach({.card_id = 6, .serial_number = 60});
    zest::ZestSC3Handle h = open_configured(5);
    const std::string design = firmware(frequency_meter());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);  // a child that hangs ends, and fails the test
        zest::ZestSC3Handle mine = nullptr;
        if (zest::ZestSC3OpenCard(6, &mine) != CardStatus::Success) _exit(3);
        if (zest::ZestSC3ConfigureFromFile(mine, design.c_str()) != CardStatus::Success) _exit(6);
        std::vector<std::uint32_t> words(1000);
        const auto r = zest::PipeTransfer(mine, 0x82, words.data(), 4000);
        if (r.status != CardStatus::Success || r.transferred != 4000 || words.back() == 0) _exit(4);
        _exit(zest::ZestSC3CloseCard(mine) == CardStatus::Success ? 0 : 5);
    }
    // A child stuck with its signals blocked outlives its alarm: never
    // waited for without a bound.
    int status = 0;
    const auto end = Clock::now() + 90s;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent's card works on.
    std::vector<std::uint32_t> words(1000);
    const auto r = zest::PipeTransfer(h, 0x82, words.data(), 4000);
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

TEST(UsbIds, Parsing) {
    using Ids = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(usb::host::parse_ids("0403:6010"), (Ids{{0x0403, 0x6010}}));
    EXPECT_EQ(usb::host::parse_ids(" 1:2 ,ABCD:ef01,"), (Ids{{1, 2}, {0xABCD, 0xEF01}}));
    EXPECT_EQ(usb::host::parse_ids(""), Ids{});
    for (const char* bad : {"0403", "0403:", ":6010", "12345:1", "04g3:6010", "0403:6010:1"})
        EXPECT_FALSE(usb::host::parse_ids(bad)) << bad;
}

// A 16 MiB piece goes as transfers of at most 4 MiB, a few in flight: the
// kernel refuses one transfer of 16 MiB (its memory cap counts some overhead
// with each).
TEST_F(UsbHost, PiecesGoAsTransfersTheKernelAccepts) {
    auto card = SimCard::attach();
    zest::ZestSC3Handle h = open_configured();
    std::vector<std::uint32_t> words(4 << 20);  // 16 MiB
    mock_->clear_records();
    auto r = zest::PipeTransfer(h, 0x82, words.data(), 16u << 20);
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(r.transferred, 16u << 20);
    // Four of 4 MiB. A transfer in flight for over a second (a loaded
    // machine, ThreadSanitizer) is harvested and the rest asked for anew,
    // which adds transfers, never one larger.
    const auto lengths = mock_->bulk_lengths();
    ASSERT_GE(lengths.size(), 4u);
    EXPECT_EQ(lengths.front(), 4u << 20);
    if (lengths.size() == 4) EXPECT_EQ(lengths, (std::vector<std::uint32_t>(4, 4u << 20)));
    for (const std::uint32_t n : lengths) EXPECT_LE(n, 4u << 20);
    EXPECT_FALSE(mock_->memory_refused());
    EXPECT_NE(words.back(), 0u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// A transfer the kernel refuses for memory (its cap is one budget for every
// program on the machine) is asked for again once one of the read's own ends,
// or smaller, or after a pause: the read gets every byte, in order. Only a
// read that can submit nothing for its whole time-out fails.
TEST_F(UsbHost, TransfersRefusedForMemoryAreAskedForAgain) {
    const sim::Design design = frequency_meter();
    struct Case {
        const char* name;
        std::uint64_t limit;
        unsigned refusals;  // submits refused whatever is in flight
        double words_per_second;
    };
    const Case cases[] = {
        // Paced so the first transfer is still in flight when the second comes.
        {"room for one transfer in flight", 6u << 20, 0, 4e6},
        {"room for less than one transfer", 3u << 20, 0, 0},
        {"refused once, nothing in flight", 16u << 20, 1, 0},
        {"refused four times", 16u << 20, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detach_all_cards();
        SimCard::attach({.words_per_second = c.words_per_second});
        zest::ZestSC3Handle h = open_configured();
        mock_->clear_records();
        mock_->set_memory_limit(c.limit);
        mock_->refuse_submits(0x82, c.refusals);
        std::vector<std::uint32_t> words(4 << 20);  // 16 MiB
        const auto r = zest::PipeTransfer(h, 0x82, words.data(), 16u << 20);
        mock_->set_memory_limit(16u << 20);
        EXPECT_TRUE(mock_->memory_refused());
        EXPECT_EQ(r.status, CardStatus::Success);
        EXPECT_EQ(r.transferred, 16u << 20);
        EXPECT_EQ(first_difference(words, stream_words(design, words.size())), -1);
        EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
    }

    // No room even for one packet: the read fails once its time-out has
    // passed without a transfer, having moved nothing.
    detach_all_cards();
    SimCard::attach();
    zest::ZestSC3Handle h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 300), CardStatus::Success);
    mock_->set_memory_limit(0);
    std::uint32_t word = 0;
    const auto t0 = Clock::now();
    const auto r = zest::PipeTransfer(h, 0x82, &word, 4);
    EXPECT_GE(Clock::now() - t0, 300ms);
    mock_->set_memory_limit(16u << 20);
    EXPECT_EQ(r.status, CardStatus::InternalError);
    EXPECT_EQ(r.transferred, 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// Transfers made small while the kernel had no memory grow back once it has:
// a read that began with no room even for a packet does not go on in
// transfers of one packet (32,768 of them for 16 MiB, too slow for a card
// streaming at speed), but doubles them back up to 4 MiB.
TEST_F(UsbHost, TransfersGrowBackOnceMemoryComesFree) {
    SimCard::attach();
    zest::ZestSC3Handle h = open_configured();
    mock_->clear_records();
    mock_->set_memory_limit(0);
    std::vector<std::uint32_t> words(4 << 20);  // 16 MiB
    auto reader = std::async(std::launch::async, [&] { return zest::PipeTransfer(h, 0x82, words.data(), 16u << 20); });
    // Refused down to one packet, and asked for again every 10 ms.
    wait_until([&] {
        const auto lengths = mock_->bulk_lengths();
        return std::count(lengths.begin(), lengths.end(), 512u) >= 3;
    });
    mock_->set_memory_limit(16u << 20);
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    const auto r = reader.get();
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(r.transferred, 16u << 20);
    EXPECT_EQ(first_difference(words, stream_words(frequency_meter(), words.size())), -1);
    EXPECT_LT(mock_->bulk_lengths().size(), 100u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// A write whose transfers are refused for memory goes on in smaller ones that
// are still whole packets (512 bytes here): a short packet in the middle
// would end the transfer on the wire for the card. Only its first try (all of
// it) and its last transfer end in a short packet.
TEST_F(UsbHost, AWriteRefusedForMemoryGoesOnInWholePackets) {
    SimCard::attach();
    zest::ZestSC3Handle h = open_configured();
    std::vector<std::uint8_t> bytes(1'000'000, 0x5a);
    mock_->clear_records();
    mock_->refuse_submits(0x02, 4);
    const auto r = zest::PipeTransfer(h, 0x02, bytes.data(), 1'000'000);
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(r.transferred, 1'000'000u);
    EXPECT_TRUE(mock_->memory_refused());
    const auto lengths = mock_->bulk_lengths();
    ASSERT_GT(lengths.size(), 5u);
    EXPECT_EQ(lengths.front(), 1'000'000u);
    for (std::size_t i = 1; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i] % 512, 0u) << i << ": " << lengths[i];
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

TEST_F(UsbHost, AZeroLengthReadSucceedsWithoutATransfer) {
    SimCard::attach({.stall_after_words = 0});
    zest::ZestSC3Handle h = open_configured();
    mock_->clear_records();
    EXPECT_EQ(zest::ZestSC3ReadData(h, nullptr, 0), CardStatus::Success);
    EXPECT_TRUE(mock_->bulk_lengths().empty());
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// An abort from another thread ends a read that is half filled, at once
// (within a tenth of the handle's time-out), with the bytes it moved; they are
// in the buffer.
TEST_F(UsbHost, AnAbortEndsAHalfFilledReadWithItsBytes) {
    auto card = SimCard::attach({.stall_after_words = 5});
    zest::ZestSC3Handle h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 100'000), CardStatus::Success);
    std::vector<std::uint32_t> words(1000);
    auto reader = std::async(std::launch::async, [&] { return zest::PipeTransfer(h, 0x82, words.data(), 4000); });
    // The card's last short packet has reached the buffer.
    wait_until([&] { return std::atomic_ref<std::uint32_t>(words[4]).load(std::memory_order_acquire) != 0; });
    const auto t0 = Clock::now();
    EXPECT_EQ(zest::ResetPipes(h), CardStatus::Success);
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, 10s);  // not the handle's 100 s
    const auto r = reader.get();
    EXPECT_EQ(r.status, CardStatus::Timeout);
    EXPECT_EQ(r.transferred, 20u);
    EXPECT_NE(words[4], 0u);
    EXPECT_EQ(words[5], 0u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// A read that lands unaligned (as one does after a transfer that ended inside
// a word) is published byte by byte and word by word in order, never copied
// plainly under a thread that watches the buffer fill (ThreadSanitizer shows
// such a copy), and holds the card's stream.
TEST_F(UsbHost, AnUnalignedReadIsPublishedInOrderWhileWatched) {
    SimCard::attach({});
    zest::ZestSC3Handle h = open_configured();
    constexpr std::uint32_t BYTES = 1u << 16;
    std::vector<std::uint32_t> backing(BYTES / 4 + 2, 0);
    auto* const bytes = reinterpret_cast<std::uint8_t*>(backing.data()) + 1;
    std::atomic<bool> started{false};
    auto reader = std::async(std::launch::async, [&] {
        started.store(true);
        return zest::PipeTransfer(h, 0x82, bytes, BYTES);
    });
    wait_until([&] { return started.load(); });
    std::uint32_t seen = 0;
    while (reader.wait_for(0s) != std::future_status::ready) {
        for (std::uint32_t i = 0; i < BYTES; i += 997)
            seen |= std::atomic_ref<std::uint8_t>(bytes[i]).load(std::memory_order_acquire);
        std::this_thread::yield();
    }
    const auto r = reader.get();
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(r.transferred, BYTES);
    // The same bytes as an aligned read of the stream, which a new
    // configuration starts again.
    std::vector<std::uint32_t> again(BYTES / 4);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
    h = open_configured();
    ASSERT_EQ(zest::PipeTransfer(h, 0x82, again.data(), BYTES).status, CardStatus::Success);
    EXPECT_NE(again.back(), 0u);
    EXPECT_EQ(std::memcmp(bytes, again.data(), BYTES), 0);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
    (void)seen;
}

// A card that stalls ends the read by the handle's time-out, with the bytes
// it sent before. Its 12 bytes go out as a short packet once the card has
// been idle a few ms (some 60 ms in all through the emulated bus): the
// time-out is long beside that, however late the emulated card's thread runs.
TEST_F(UsbHost, AStalledCardEndsTheReadByTheTimeOut) {
    SimCard::attach({.stall_after_words = 3});
    zest::ZestSC3Handle h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 1'000), CardStatus::Success);
    std::vector<std::uint32_t> words(10);
    const auto t0 = Clock::now();
    const auto r = zest::PipeTransfer(h, 0x82, words.data(), 40);
    EXPECT_GE(Clock::now() - t0, 1s);
    EXPECT_LT(Clock::now() - t0, 60s);  // by the time-out, not never
    EXPECT_EQ(r.status, CardStatus::Timeout);
    EXPECT_EQ(r.transferred, 12u);
    EXPECT_NE(words[2], 0u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// The time-out runs again from each transfer that brings bytes: a slow card
// whose every transfer ends within the time-out completes a 16 MiB piece that
// takes longer than the time-out all together. The card sends what it holds
// every 100 ms (a short packet ends each transfer), far within the 2.5 s
// however late its thread runs; at 4 MB/s the piece takes 4.2 s at least.
TEST_F(UsbHost, ASlowCardCompletesAPieceLongerThanTheTimeOut) {
    auto card = SimCard::attach({.words_per_second = 1'000'000});
    mock_->set_wire(card.get(), {.flush_every_ms = 100});
    zest::ZestSC3Handle h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 2'500), CardStatus::Success);
    std::vector<std::uint32_t> words(4 << 20);
    const auto r = zest::PipeTransfer(h, 0x82, words.data(), 16u << 20);
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(r.transferred, 16u << 20);
    EXPECT_NE(words.back(), 0u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// A slow card that sends only whole packets would fill a 4 MiB transfer in
// minutes: once none of a read's transfers has completed for a second, the
// read brings in what they hold and goes on. Here the card's first packet
// ends short, 2 bytes into word 5, so every later harvest lands inside a
// word: a thread watching the buffer sees only whole words of the card's
// stream, in order, while the read goes on (its transfer cannot fill). An
// abort then ends the read with those words; the half word opens the next.
TEST_F(UsbHost, ASlowCardsWordsAreSeenLongBeforeItsTransferFills) {
    constexpr std::size_t SENT = 6'000;  // 1.2 s at 5,000 words a second
    // 22 bytes, then 46 whole packets of 512; the card holds the last 426
    // bytes until their packet is full.
    constexpr std::size_t WHOLE = (22 + 46 * 512) / 4;  // and 2 bytes of the next
    auto card = SimCard::attach({.stall_after_words = SENT, .words_per_second = 5'000});
    mock_->set_wire(card.get(), {.idle_flush_ms = 0, .short_at = {22}});
    zest::ZestSC3Handle h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 100'000), CardStatus::Success);
    const auto expected = stream_words(frequency_meter(), SENT);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), 0u), 0);  // a 0 word would read as not yet there

    std::vector<std::uint32_t> words(1 << 20);  // 4 MiB: one transfer
    auto reader = std::async(std::launch::async, [&] { return zest::PipeTransfer(h, 0x82, words.data(), 4u << 20); });
    std::size_t seen = 0;
    std::ptrdiff_t wrong = -1;  // the first word seen that is not the card's
    wait_until([&] {
        while (seen < words.size() && std::atomic_ref<std::uint32_t>(words[seen]).load(std::memory_order_acquire) != 0) {
            if (wrong < 0 && (seen >= SENT || words[seen] != expected[seen])) wrong = static_cast<std::ptrdiff_t>(seen);
            ++seen;
        }
        return seen >= WHOLE;
    });
    EXPECT_EQ(wrong, -1);
    EXPECT_NE(reader.wait_for(0s), std::future_status::ready);

    ASSERT_TRUE(zest::detail::find(h)->device->abort_pipe(0x82));
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    const auto r = reader.get();
    EXPECT_EQ(r.status, CardStatus::Timeout);
    EXPECT_EQ(r.transferred, WHOLE * 4);
    EXPECT_EQ(words[WHOLE], 0u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + WHOLE, words.begin()));

    // The card sends what it holds: the next read begins with the 2 bytes kept.
    mock_->set_wire(card.get(), {.idle_flush_ms = 5});
    std::vector<std::uint32_t> rest(SENT - WHOLE);
    const auto more = zest::PipeTransfer(h, 0x82, rest.data(), static_cast<std::uint32_t>(rest.size() * 4));
    EXPECT_EQ(more.status, CardStatus::Success);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin() + WHOLE));
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// Harvests never reorder, repeat or drop a byte: cards whose 4 MiB transfers
// take about the harvest's second (some complete as they are cancelled) or
// longer (each is harvested part-filled) give their stream, byte for byte.
TEST_F(UsbHost, HarvestedReadsGetTheCardsBytesInOrder) {
    struct Case {
        double words_per_second;
        bool harvested;  // surely: the transfers take half as long again as the interval
    };
    for (const Case c : {Case{1'048'576, false}, Case{700'000, true}}) {
        SCOPED_TRACE(c.words_per_second);
        detach_all_cards();
        SimCard::attach({.words_per_second = c.words_per_second});
        zest::ZestSC3Handle h = open_configured();
        mock_->clear_records();
        std::vector<std::uint32_t> words(2 << 20);  // 8 MiB
        const auto r = zest::PipeTransfer(h, 0x82, words.data(), 8u << 20);
        EXPECT_EQ(r.status, CardStatus::Success);
        EXPECT_EQ(r.transferred, 8u << 20);
        EXPECT_EQ(first_difference(words, stream_words(frequency_meter(), words.size())), -1);
        // Two transfers of 4 MiB unless a harvest asked for the rest again.
        if (c.harvested) {
            EXPECT_GT(mock_->bulk_lengths().size(), 2u);
        }
        EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
    }
}

// A card pulled out during a read: the read fails at once with what it moved
// (within a tenth of the handle's time-out), later calls fail, and the next
// enumeration finds no card.
TEST_F(UsbHost, ACardThatVanishesDuringAReadEndsIt) {
    auto card = SimCard::attach({.stall_after_words = 7});
    zest::ZestSC3Handle h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 100'000), CardStatus::Success);
    std::vector<std::uint32_t> words(100);
    auto reader = std::async(std::launch::async, [&] { return zest::PipeTransfer(h, 0x82, words.data(), 400); });
    wait_until([&] { return std::atomic_ref<std::uint32_t>(words[6]).load(std::memory_order_acquire) != 0; });
    const auto t0 = Clock::now();
    mock_->unplug(card.get());
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, 10s);  // not the handle's 100 s
    const auto r = reader.get();
    EXPECT_EQ(r.status, CardStatus::Timeout);
    EXPECT_EQ(r.transferred, 28u);
    EXPECT_NE(words[6], 0u);
    std::uint32_t more[4] = {};
    EXPECT_NE(zest::ZestSC3ReadData(h, more, sizeof more), CardStatus::Success);
    EXPECT_EQ(probe_card().error(), CardError{CardNotFound{}});
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// A card pulled out during a run ends it as a failed read does: every word it
// sent reaches the experiment, the last chunk short, the run ends by itself
// (no hang), the card is closed, and the next probe finds no card.
TEST_F(UsbHost, ACardPulledOutDuringARunEndsItLikeAFailedRead) {
    auto card = SimCard::attach({.stall_after_words = 137});
    CardProcess process;
    process.set_run_timings(five_seconds_without_words());
    auto rec = std::make_shared<testing::Recording>();
    testing::OutputCapture output;
    const sim::Design design = photons();
    ASSERT_TRUE(process.start(firmware(design), testing::recording_experiment(rec, {.chunk_len = 10, .buffer_len = 100}),
                              std::nullopt)
                    .ok());
    // The card's words are in, up to its last short packet.
    wait_until([&] { return rec->snapshot_words().size() == 130; });
    mock_->unplug(card.get());
    ASSERT_TRUE(rec->wait_for("destroyed", 20s));
    ASSERT_TRUE(process.stop().ok());
    EXPECT_EQ(rec->snapshot_words(), stream_words(design, 137));
    EXPECT_FALSE(card->is_open());
    EXPECT_EQ(probe_card().error(), CardError{CardNotFound{}});
}

// A transfer that ends inside a word (a short packet whose length is not a
// multiple of 4) does not show that word with only its low bytes: here the
// card's first packet ends 2 bytes into word 5, the last of the first chunk,
// and the rest of it comes in the next packet, 5 ms later. The processing
// thread takes that chunk only once its last word is whole.
TEST_F(UsbHost, AShortPacketEndingInsideAWordNeverShowsHalfAWord) {
    auto card = SimCard::attach({.stall_after_words = 12});
    mock_->set_wire(card.get(), {.short_at = {22}});
    CardProcess process;
    process.set_run_timings(five_seconds_without_words());
    auto rec = std::make_shared<testing::Recording>();
    testing::OutputCapture output;
    const sim::Design design = photons();
    ASSERT_TRUE(process.start(firmware(design), testing::recording_experiment(rec, {.chunk_len = 6, .buffer_len = 100}),
                              std::nullopt)
                    .ok());
    ASSERT_TRUE(rec->wait_for("destroyed", 20s));
    ASSERT_TRUE(process.stop().ok());
    EXPECT_EQ(rec->snapshot_sizes(), (std::vector<std::size_t>{6, 6}));
    EXPECT_EQ(rec->snapshot_words(), stream_words(design, 12));
}

// Memory used up inside a read (an allocation failing) is answered as the
// kernel's refusal for memory is: the read asks again and gets every byte, in
// order. Nothing throws into the device library, whose functions may not
// throw (that would end the user's process): each allocation of two reads
// (one that keeps bytes beyond it for the next, one that takes them) and a
// pipe reset is failed in turn. With every allocation failing, a read fails
// as one that can submit nothing for its time-out, and an abort (also what
// closing the card does) still ends a read pending in another thread.
TEST_F(UsbHost, AllocationsFailingInsideAReadAreAnsweredAsARefusalForMemory) {
    const auto stream = stream_bytes(frequency_meter(), 720);
    SimCard::attach();
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        zest::ZestSC3Handle h = open_configured();
        std::vector<std::uint8_t> got(720);
        failing_allocation = n;
        const auto first = zest::PipeTransfer(h, 0x82, got.data(), 120);  // a transfer of 512 bytes
        const auto second = zest::PipeTransfer(h, 0x82, got.data() + 120, 600);
        const CardStatus reset = zest::ResetPipes(h);
        const bool reached = failing_allocation == 0;
        failing_allocation = 0;
        EXPECT_EQ(first.status, CardStatus::Success);
        EXPECT_EQ(second.status, CardStatus::Success);
        EXPECT_EQ(first.transferred + second.transferred, 720u);
        EXPECT_EQ(reset, CardStatus::Success);
        EXPECT_EQ(first_difference(got, stream), -1);
        EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
        if (!reached || HasFailure() || n > 1000) break;  // past the last allocation
    }

    zest::ZestSC3Handle h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 300), CardStatus::Success);
    std::uint32_t word = 0;
    failing_all = true;
    const auto r = zest::PipeTransfer(h, 0x82, &word, 4);
    failing_all = false;
    EXPECT_EQ(r.status, CardStatus::InternalError);
    EXPECT_EQ(r.transferred, 0u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);

    detach_all_cards();
    SimCard::attach({.stall_after_words = 5});
    h = open_configured();
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 100'000), CardStatus::Success);
    std::vector<std::uint32_t> words(1000);
    auto reader = std::async(std::launch::async, [&] { return zest::PipeTransfer(h, 0x82, words.data(), 4000); });
    wait_until([&] { return std::atomic_ref<std::uint32_t>(words[4]).load(std::memory_order_acquire) != 0; });
    failing_all = true;
    const CardStatus reset = zest::ResetPipes(h);
    failing_all = false;
    EXPECT_EQ(reset, CardStatus::Success);
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(reader.get().transferred, 20u);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// Whatever a read asks for, its transfers ask for whole packets, so that no
// packet overflows one: reads of any length get the card's bytes, in order,
// at high speed (packets of 512 bytes) and super speed (1024); the bytes that
// came beyond one read open the next.
TEST_F(UsbHost, ReadsOfAnyLengthGetTheCardsBytesInOrder) {
    for (const UsbMock::Speed speed : {UsbMock::Speed::High, UsbMock::Speed::Super}) {
        const std::uint32_t packet = speed == UsbMock::Speed::High ? 512 : 1024;
        SCOPED_TRACE(packet);
        detach_all_cards();
        mock_->set_speed(speed);
        SimCard::attach();
        zest::ZestSC3Handle h = open_configured();
        mock_->clear_records();
        std::vector<std::uint8_t> got;
        for (const std::uint32_t n : {120u, 120u, 120u, 120u, 1u, 3u, 4000u, 513u, 4'000'000u, 120u}) {
            std::vector<std::uint8_t> part(n);
            const auto r = zest::PipeTransfer(h, 0x82, part.data(), n);
            ASSERT_EQ(r.status, CardStatus::Success) << n;
            ASSERT_EQ(r.transferred, n);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(first_difference(got, stream_bytes(frequency_meter(), got.size())), -1);
        EXPECT_EQ(mock_->overflows(), 0u);
        for (const std::uint32_t length : mock_->bulk_lengths()) EXPECT_EQ(length % packet, 0u) << length;
        EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
    }
}

// Runs whose reads are no whole number of packets: 30 words (120 bytes) a
// read as the laser frequency's, from a card paced like a frequency meter,
// and 1,000,000 words (4,000,000 bytes) as the channel detection's; at both
// speeds the experiment gets the card's words.
TEST_F(UsbHost, RunsGetTheCardsWordsWhateverTheirReadLength) {
    struct Case {
        UsbMock::Speed speed;
        double words_per_second;
        std::size_t buffer_len, chunk_len, wanted;
    };
    const Case cases[] = {
        {UsbMock::Speed::High, 20'000, 30, 10, 600},
        {UsbMock::Speed::Super, 20'000, 30, 10, 600},
        {UsbMock::Speed::High, 0, 1'000'000, 32, 2'000'000},
        {UsbMock::Speed::Super, 0, 1'000'000, 32, 2'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.speed == UsbMock::Speed::High ? "high" : "super") << " speed, reads of "
                                          << c.buffer_len << " words");
        detach_all_cards();
        mock_->set_speed(c.speed);
        SimCard::attach({.stall_after_words = c.wanted, .words_per_second = c.words_per_second});
        mock_->clear_records();
        const sim::Design design = frequency_meter();
        const LiveRun run = live_run(design, {.chunk_len = c.chunk_len, .buffer_len = c.buffer_len}, c.wanted);
        EXPECT_TRUE(run.went_on);
        EXPECT_EQ(first_difference(run.words, stream_words(design, run.words.size())), -1);
        EXPECT_EQ(mock_->overflows(), 0u);
        EXPECT_EQ(run.printed, std::vector<std::string>{});
    }
}

// A live run whose transfers the kernel refuses for memory, once or for the
// whole run under a small cap, goes on: every word, in order.
TEST_F(UsbHost, ALiveRunGoesOnOverTransfersRefusedForMemory) {
    struct Case {
        const char* name;
        std::uint64_t limit;
        unsigned refusals;
    };
    const Case cases[] = {{"refused once", 16u << 20, 1}, {"a cap of 6 MiB", 6u << 20, 0}};
    constexpr std::size_t wanted = 6'000'000;  // a few 16 MiB pieces
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detach_all_cards();
        SimCard::attach({.stall_after_words = wanted});
        mock_->clear_records();
        mock_->set_memory_limit(c.limit);
        mock_->refuse_submits(zest::PIPE_DATA_IN, c.refusals);
        const sim::Design design = frequency_meter();
        const LiveRun run = live_run(design, {.chunk_len = 1'000'000, .buffer_len = 3'000'000}, wanted);
        mock_->set_memory_limit(16u << 20);
        EXPECT_TRUE(mock_->memory_refused());
        EXPECT_TRUE(run.went_on);
        EXPECT_EQ(run.words.size(), wanted);
        EXPECT_EQ(first_difference(run.words, stream_words(design, run.words.size())), -1);
        EXPECT_EQ(run.printed, std::vector<std::string>{});
    }
}

// A run on a slow card that sends only whole packets goes on past the
// no-data limit: its words are seen as the harvests bring them, a second
// apart, not when a 4 MiB transfer fills (200 s at this pace). Here 5 s
// without a new word would end the run, and its one chunk takes 8 s.
TEST_F(UsbHost, ASlowCardSendingWholePacketsRunsPastTheNoDataLimit) {
    constexpr std::size_t wanted = 40'960;  // 320 packets of 512 bytes
    auto card = SimCard::attach({.stall_after_words = wanted, .words_per_second = 5'000});
    mock_->set_wire(card.get(), {.idle_flush_ms = 0});
    const sim::Design design = photons();
    const LiveRun run =
        live_run(design, {.chunk_len = wanted, .buffer_len = 1'000'000}, wanted, five_seconds_without_words());
    EXPECT_TRUE(run.went_on);
    EXPECT_EQ(run.words.size(), wanted);
    EXPECT_EQ(first_difference(run.words, stream_words(design, run.words.size())), -1);
    EXPECT_EQ(run.printed, std::vector<std::string>{});
}

// A live run goes on, word for word, over packets that end early: one short
// packet early in the stream; a card that sends what it has every 3 ms
// (whole packets and a short one); one that sends a zero-length packet
// every 5 ms. Each run takes two buffers.
TEST_F(UsbHost, ALiveRunGoesOnOverShortAndEmptyPackets) {
    struct Case {
        const char* name;
        sim::CardOptions card;
        UsbMock::Wire wire;
    };
    const Case cases[] = {
        {"one short packet", {.words_per_second = 1'000'000}, {.short_at = {1000}}},
        {"a short packet every 3 ms", {.words_per_second = 100'000}, {.flush_every_ms = 3}},
        {"a zero-length packet every 5 ms", {.words_per_second = 100'000}, {.empty_every_ms = 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detach_all_cards();
        constexpr std::size_t wanted = 2 * 16384;
        sim::CardOptions options = c.card;
        options.stall_after_words = wanted;
        auto card = SimCard::attach(options);
        mock_->set_wire(card.get(), c.wire);
        mock_->clear_records();
        const sim::Design design = photons();
        const LiveRun run = live_run(design, {.chunk_len = 256, .buffer_len = 16384}, wanted);
        EXPECT_TRUE(run.went_on);
        EXPECT_EQ(first_difference(run.words, stream_words(design, run.words.size())), -1);
        EXPECT_EQ(mock_->overflows(), 0u);
        EXPECT_EQ(run.printed, std::vector<std::string>{});
        if (c.wire.empty_every_ms != 0) {
            EXPECT_GT(mock_->empty_packets(), 0u);
        }
    }
}

// A zero-length packet ends a transfer, not the read: one at the start is
// followed by a transfer of the rest. A card that sends nothing but
// zero-length packets ends the read by its time-out, with the bytes kept
// from the read before, and is asked again at a bounded pace, not at once.
TEST_F(UsbHost, ZeroLengthPacketsDoNotEndARead) {
    auto card = SimCard::attach();
    zest::ZestSC3Handle h = open_configured();
    const auto expected = stream_bytes(frequency_meter(), 4096);
    mock_->send_empty_packets(card.get(), 1);
    std::vector<std::uint8_t> got(4000);
    auto r = zest::PipeTransfer(h, 0x82, got.data(), 4000);
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(r.transferred, 4000u);
    EXPECT_EQ(mock_->empty_packets(), 1u);
    EXPECT_EQ(first_difference(got, std::vector<std::uint8_t>(expected.begin(), expected.begin() + 4000)), -1);

    card->set_options({.stall_after_words = 0});
    mock_->set_wire(card.get(), {.zlp_when_idle = true});
    ASSERT_EQ(zest::ZestSC3SetTimeOut(h, 300), CardStatus::Success);
    mock_->clear_records();
    std::fill(got.begin(), got.end(), 0);
    const auto t0 = Clock::now();
    r = zest::PipeTransfer(h, 0x82, got.data(), 4000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_EQ(r.status, CardStatus::Timeout);
    EXPECT_EQ(r.transferred, 96u);  // 4096 came for the first read
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 96, expected.begin() + 4000));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 60s);  // by the time-out, not never
    EXPECT_GT(mock_->empty_packets(), 0u);
    EXPECT_LE(mock_->empty_packets(), 2 * static_cast<unsigned>(took.count()) + 10);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// Bytes beyond a read wait for the next one; an abort leaves them there, a
// flush (the end of ResetPipes) drops them.
TEST_F(UsbHost, BytesBeyondAReadWaitForTheNextUntilAFlush) {
    SimCard::attach();
    zest::ZestSC3Handle h = open_configured();
    const auto stream = stream_bytes(frequency_meter(), 1024);
    auto read_120 = [&] {
        std::vector<std::uint8_t> part(120);
        EXPECT_EQ(zest::PipeTransfer(h, 0x82, part.data(), 120).status, CardStatus::Success);
        return part;
    };
    auto slice = [&](std::size_t from) {
        return std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                         stream.begin() + static_cast<std::ptrdiff_t>(from + 120));
    };
    EXPECT_EQ(read_120(), slice(0));  // a transfer of 512
    // The aborts that end a run: a read its reader starts after them (not
    // yet having seen the end) goes on where the last one ended.
    ASSERT_EQ(zest::AbortPipes(h), CardStatus::Success);
    EXPECT_EQ(read_120(), slice(120));
    EXPECT_EQ(zest::ResetPipes(h), CardStatus::Success);
    EXPECT_EQ(read_120(), slice(512));
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// A halt left on the data endpoint (by an overflow, under an earlier
// program) is cleared when the card is opened: the first read works.
TEST_F(UsbHost, AHaltLeftOnTheEndpointIsClearedAtOpen) {
    auto card = SimCard::attach();
    mock_->halt(card.get(), 0x82);
    zest::ZestSC3Handle h = open_configured();
    EXPECT_FALSE(mock_->halted(card.get(), 0x82));
    std::vector<std::uint8_t> got(120);
    const auto r = zest::PipeTransfer(h, 0x82, got.data(), 120);
    EXPECT_EQ(r.status, CardStatus::Success);
    EXPECT_EQ(got, stream_bytes(frequency_meter(), 120));
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

// A card whose interface a kernel driver holds is not counted, and said so
// with the driver; one that another program holds is passed over silently.
TEST_F(UsbHost, ACardHeldByAKernelDriverIsNamed) {
    auto card = SimCard::attach();
    mock_->bind_driver(card.get(), "usbtest");
    {
        testing::OutputCapture output;
        EXPECT_EQ(count(), 0u);
        zest::ZestSC3Handle h = nullptr;
        EXPECT_EQ(zest::ZestSC3OpenCard(1, &h), CardStatus::IllegalCardId);
        const std::string line = "USB device " + mock_->node(card.get()) +
                                 " cannot be used: its interface 0 is bound to the kernel driver \"usbtest\" (the "
                                 "card must be unbound from it; see the README, \"A real card on Linux\")";
        EXPECT_EQ(output.err(), (std::vector<std::string>{line, line}));
    }
    mock_->bind_driver(card.get(), "");
    SimCard::attach({.held = true});
    testing::OutputCapture output;
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(output.err().empty());
}

// A vendor request the card refuses (a stall) fails as refused, as with the
// registry's cards.
TEST_F(UsbHost, ARefusedVendorRequestIsAnInternalError) {
    SimCard::attach({.refused_requests = {0xD0}});
    zest::ZestSC3Handle h = nullptr;
    ASSERT_EQ(zest::ZestSC3OpenCard(1, &h), CardStatus::Success);
    EXPECT_EQ(zest::ZestSC3ConfigureFromFile(h, firmware(frequency_meter()).c_str()), CardStatus::InternalError);
    EXPECT_EQ(zest::ZestSC3CloseCard(h), CardStatus::Success);
}

}  // namespace
}  // namespace vesk
