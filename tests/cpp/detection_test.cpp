// The detection measurements against a simulated card (with short time
// limits), messages left in the queue by earlier runs, and the check that a
// downloaded firmware file must pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "firmware/firmware.hpp"
#include "process/checked_firmware.hpp"
#include "process/detection.hpp"
#include "sim_bus.hpp"
#include "support/output_capture.hpp"
#include "support/run_checks.hpp"
#include "support/stall_report.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using sim::SimCard;

// Runs `f` and returns its result; `lines` gets what it wrote on descriptor 1.
// (Assertions come after, so that their messages are not captured.)
template <class F>
auto printing(std::vector<std::string>& lines, F&& f) {
    testing::OutputCapture output(testing::OutputCapture::Streams::StdoutOnly);
    auto result = f();
    lines = output.out();
    return result;
}

using Lines = std::vector<std::string>;

TEST(PlainNumber, ShortestDigitsWithoutExponent) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {12.5, "12.5"},
        {80.0, "80"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {195312.5, "195312.5"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_number(c.v), c.text) << c.text;
    const double tiny = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(std::strtod(plain_number(tiny).c_str(), nullptr), tiny);
}

class Detection : public testing::SimBus {
protected:
    void SetUp() override {
        SimBus::SetUp();
        ::unsetenv("VESK_FAKE");
        ::setenv("FIRMWARES_ROOT", dir_.path().c_str(), 1);
        // Nothing that is missing can be fetched: the address refuses at once.
        ::setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/raw/main/", 1);
        // A run's own no-data limit is far away unless a test shortens it
        // (short_run_limit), so that a loaded machine cannot reach it by delay.
        run_timings_.no_data_unit = 1s;
        run_timings_.no_data_limit_units = 20;
        process_.set_run_timings(run_timings_);
        timings_.poll_interval = 5ms;
        timings_.limit_unit = 10ms;
        timings_.limit_units = 20;
    }
    void TearDown() override {
        (void)process_.stop();
        ::unsetenv("FIRMWARES_ROOT");
        ::unsetenv("VESK_FIRMWARE_BASE_URL");
        SimBus::TearDown();
    }

    void install_firmware(const char* name) {
        auto design = firmware::design_for_name(name);
        ASSERT_TRUE(design);
        firmware(*design, {}, name);
    }
    std::vector<ExperimentMessage> drain() { return testing::drain(*process_.queue()); }
    // The run ends after more than 20 units of 10 ms without data, well
    // before a detection limit of 5 s.
    void short_run_limit() {
        run_timings_.no_data_unit = 10ms;
        run_timings_.no_data_limit_units = 20;
        process_.set_run_timings(run_timings_);
        timings_.limit_units = 500;
    }

    // Waits for the run to end on its own, then joins its threads.
    bool ended_by_itself() {
        // On timing out, every thread's stack and the emulated bus's state are printed.
        if (!testing::wait_for_state([&] { return !process_.is_active(); }, 20s)) return false;
        (void)process_.stop();
        return true;
    }

    void measures_the_card();

    RunTimings run_timings_;
    DetectionTimings timings_;  // gives up after about 200 ms
    // For measurements that must succeed, however slow the build: the real
    // limit, polled often.
    DetectionTimings patient_{.poll_interval = 5ms};
    CardProcess process_;
};

// A frequency meter sends one word per 65,536 laser periods (about 1,200 words
// a second at 80 MHz); a card paced like that never fills the buffer pool.
sim::CardOptions laser_card() {
    sim::CardOptions options;
    options.words_per_second = 2000;
    return options;
}

// Through libusb the card sends packets of 512 bytes (high speed) or 1024
// (super speed), and neither measurement reads a whole number of them (120
// and 4,000,000 bytes): the same results at both speeds.
TEST_F(Detection, MeasuresTheCard) {
    install_firmware(LASER_FREQUENCY_FIRMWARE);
    install_firmware(CHANNELS_DETECTION_FIRMWARE);
#ifdef VESK_USB_MOCK
    if (through_libusb()) {
        for (const auto speed : {testing::UsbMock::Speed::High, testing::UsbMock::Speed::Super}) {
            SCOPED_TRACE(speed == testing::UsbMock::Speed::High ? "high speed" : "super speed");
            detach_all_cards();
            mock_->set_speed(speed);
            measures_the_card();
        }
        return;
    }
#endif
    measures_the_card();
}

void Detection::measures_the_card() {
    auto card = SimCard::attach(laser_card());
    Lines lines;
    auto mhz = printing(lines, [&] { return detect_laser_frequency(process_, patient_); });
    ASSERT_TRUE(mhz.ok()) << mhz.error();
    EXPECT_EQ(*mhz, 80.0);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Laser period: 12.5ns");
    EXPECT_EQ(lines[1], "Frequency: 80MHz");
    EXPECT_EQ(lines[2].rfind("Elapsed time: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].back(), 's');
    EXPECT_EQ(lines[3], "End of experiment");

    card->set_options({});  // as fast as the reader takes them
    auto found = printing(lines, [&] { return detect_channels_connections(process_, patient_); });
    ASSERT_TRUE(found.ok()) << found.error();
    DetectedConnectionsOutput expected;
    expected.sma_channels = {0};
    expected.usb_channels = {1};
    expected.sma_laser_sync_in = true;
    EXPECT_EQ(*found, expected);
    EXPECT_EQ(lines, (Lines{"Detected SMA channels: [0]", "Detected USB channels: [1]", "Detected SMA pixel: false",
                            "Detected USB pixel: false", "Detected SMA line: false", "Detected USB line: false",
                            "Detected SMA frame: false", "Detected USB frame: false", "Detected USB Sync In: false",
                            "Detected USB Sync Out: false", "Detected SMA Sync In: true", "End of experiment"}));
    EXPECT_TRUE(drain().empty());
}

// The kernel refuses the card reader's first transfer for memory (another
// program holds the transfer memory for a moment): it is asked for again, and
// the measurement goes on as usual.
TEST_F(Detection, AFirstTransferRefusedForMemoryIsAskedForAgain) {
#ifdef VESK_USB_MOCK
    if (!through_libusb()) GTEST_SKIP() << "the kernel's transfer memory is the emulated bus's";
    install_firmware(LASER_FREQUENCY_FIRMWARE);
    auto card = SimCard::attach(laser_card());
    mock_->refuse_submits(zest::PIPE_DATA_IN, 1);
    Lines lines;
    auto mhz = printing(lines, [&] { return detect_laser_frequency(process_, patient_); });
    ASSERT_TRUE(mhz.ok()) << mhz.error();
    EXPECT_EQ(*mhz, 80.0);
    EXPECT_TRUE(mock_->memory_refused());
#else
    GTEST_SKIP() << "needs the emulated bus";
#endif
}

// 20 words, then nothing: the third chunk of 10 never comes.
sim::CardOptions stalling_laser_card() {
    sim::CardOptions options = laser_card();
    options.stall_after_words = 20;
    return options;
}

TEST_F(Detection, TimeoutStopsTheRunAndLeavesNothingForTheNextReader) {
    auto card = SimCard::attach(stalling_laser_card());
    install_firmware(LASER_FREQUENCY_FIRMWARE);
    // The run itself would wait 2.1 s for data; the detection gives up
    // first, and its stop takes effect at the run's limit.
    run_timings_.no_data_unit = 100ms;
    run_timings_.no_data_limit_units = 20;
    process_.set_run_timings(run_timings_);

    Lines lines;
    const auto before = std::chrono::steady_clock::now();
    auto mhz = printing(lines, [&] { return detect_laser_frequency(process_, timings_); });
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(mhz.ok());
    EXPECT_EQ(mhz.error(), "Timeout");
    EXPECT_GE(took, 210ms);  // more than 20 whole units of 10 ms
    EXPECT_EQ(lines, Lines{"Timeout"});
    // Stopped and joined before the failure is returned.
    EXPECT_FALSE(process_.is_active());
    EXPECT_FALSE(card->is_open());
    EXPECT_TRUE(drain().empty());
}

TEST_F(Detection, RunEndedByItsNoDataLimitMeasuresNothing) {
    sim::CardOptions options = laser_card();
    options.stall_after_words = 10;  // none to average
    auto card = SimCard::attach(options);
    install_firmware(LASER_FREQUENCY_FIRMWARE);
    short_run_limit();

    Lines lines;
    auto mhz = printing(lines, [&] { return detect_laser_frequency(process_, timings_); });
    ASSERT_TRUE(mhz.ok()) << mhz.error();
    EXPECT_EQ(*mhz, 0.0);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Laser period: infns");
    EXPECT_EQ(lines[1], "Frequency: 0MHz");
}

// A card that sends nothing: the run's own no-data limit ends it before the
// detection's limit, and the End of a run without a single data word is a
// time-out, not a measurement of nothing.
TEST_F(Detection, RunWithoutAnyDataWordTimesOut) {
    sim::CardOptions options = laser_card();
    options.stall_after_words = 0;
    auto card = SimCard::attach(options);
    install_firmware(LASER_FREQUENCY_FIRMWARE);
    install_firmware(CHANNELS_DETECTION_FIRMWARE);
    short_run_limit();

    Lines lines;
    auto mhz = printing(lines, [&] { return detect_laser_frequency(process_, timings_); });
    ASSERT_FALSE(mhz.ok());
    EXPECT_EQ(mhz.error(), "Timeout");
    EXPECT_EQ(lines, Lines{"Timeout"});
    auto found = printing(lines, [&] { return detect_channels_connections(process_, timings_); });
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "Timeout");
    EXPECT_EQ(lines, Lines{"Timeout"});
    EXPECT_FALSE(process_.is_active());
    EXPECT_FALSE(card->is_open());
    EXPECT_TRUE(drain().empty());
}

TEST_F(Detection, MessagesLeftByAnEarlierRunComeFirst) {
    auto card = SimCard::attach(laser_card());
    install_firmware(LASER_FREQUENCY_FIRMWARE);
    install_firmware(CHANNELS_DETECTION_FIRMWARE);
    Lines lines;

    // An update of an earlier run: not what a detection waits for. Its own
    // run goes on and leaves its result for the next reader.
    process_.queue()->push(IntensityUpdate{});
    auto mhz = printing(lines, [&] { return detect_laser_frequency(process_, patient_); });
    ASSERT_FALSE(mhz.ok());
    EXPECT_EQ(mhz.error(), "Unexpected message");
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(ended_by_itself());
    auto left = drain();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(std::get<LaserFrequency>(left[0]).frequency_mhz, 80.0);
    EXPECT_TRUE(std::holds_alternative<End>(left[1]));

    // A later measurement replaces an earlier one.
    process_.queue()->push(LaserFrequency{25.0, 40.0});
    mhz = printing(lines, [&] { return detect_laser_frequency(process_, patient_); });
    ASSERT_TRUE(mhz.ok()) << mhz.error();
    EXPECT_EQ(*mhz, 80.0);
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Laser period: 25ns");
    EXPECT_EQ(lines[3], "Laser period: 12.5ns");

    // An End left behind answers at once, while the new run goes on.
    process_.queue()->push(End{});
    mhz = printing(lines, [&] { return detect_laser_frequency(process_, patient_); });
    ASSERT_TRUE(mhz.ok()) << mhz.error();
    EXPECT_EQ(*mhz, 0.0);
    EXPECT_EQ(lines, Lines{"End of experiment"});
    (void)process_.stop();
    drain();

    process_.queue()->push(End{});
    auto found = printing(lines, [&] { return detect_channels_connections(process_, patient_); });
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "No detected connections");
    EXPECT_EQ(lines, Lines{"End of experiment"});
}

TEST_F(Detection, FailuresBeforeTheRunArePrintedAndReturned) {
    auto card = SimCard::attach(laser_card());
    Lines lines;

    // No firmware file, and the download cannot be made.
    auto found = printing(lines, [&] { return detect_channels_connections(process_, timings_); });
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "NotDownloadable");
    EXPECT_EQ(lines, Lines{"Error resolving firmware: NotDownloadable"});

    install_firmware(LASER_FREQUENCY_FIRMWARE);
    process_.set_active(true);  // someone else's run
    auto mhz = printing(lines, [&] { return detect_laser_frequency(process_, timings_); });
    process_.set_active(false);
    ASSERT_FALSE(mhz.ok());
    EXPECT_EQ(mhz.error(), "ProcessAlreadyRunning");
    EXPECT_EQ(lines, Lines{"Error starting experiment: ProcessAlreadyRunning"});

    card->detach();
    mhz = printing(lines, [&] { return detect_laser_frequency(process_, timings_); });
    ASSERT_FALSE(mhz.ok());
    EXPECT_EQ(mhz.error(), "ZestError(CardNotFound)");
    EXPECT_EQ(lines, Lines{"Error starting experiment: ZestError(CardNotFound)"});
    EXPECT_TRUE(drain().empty());
}

class BitstreamCheck : public testing::SimBus {};

TEST_F(BitstreamCheck, KeepsOnlyFilesThatLoadWithAKnownPart) {
    const sim::Design design = frequency_meter();
    firmware::ImageOptions foreign;
    foreign.part_name = "6slx16csg324";
    const struct {
        const char* what;
        std::string path;
        bool kept;
    } cases[] = {
        {"image", firmware(design, {}, "good.vesk"), true},
        {"image of another part", firmware(design, foreign, "foreign.vesk"), false},
        {"error page", write_file("page.vesk", {'<', 'h', 't', 'm', 'l', '>', '4', '0', '4'}), false},
        {"empty file", write_file("empty.vesk", {}), false},
        {"missing file", (dir_ / "missing.vesk").string(), false},
    };
    for (const auto& c : cases) {
        const auto st = check_bitstream(c.path);
        EXPECT_EQ(st.ok(), c.kept) << c.what;
        if (!st.ok()) {
            EXPECT_EQ(st.error(), FirmwareError::ErrorDownloading) << c.what;
        }
    }
}

}  // namespace
}  // namespace vesk
