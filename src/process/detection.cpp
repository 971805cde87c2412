#include "process/detection.hpp"

#include <atomic>
#include <charconv>
#include <memory>
#include <span>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "experiments/channels_detection/channels_detection.hpp"
#include "experiments/frequency_meter/frequency_meter.hpp"
#include "platform/console.hpp"
#include "process/checked_firmware.hpp"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

const char* flag(bool b) { return b ? "true" : "false"; }

std::string channel_list(const std::vector<std::uint32_t>& channels) {
    return fmt::format("[{}]", fmt::join(channels, ", "));
}

// What a detection's run did, as seen from around its experiment.
struct RunWatch {
    std::atomic<bool> any_word{false};
    std::atomic<bool> stopped{false};
};

// Passes every call on to the detection's experiment and notes whether any
// data word reached it and whether its run has ended.
class WatchedExperiment final : public Experiment {
public:
    WatchedExperiment(std::unique_ptr<Experiment> inner, std::shared_ptr<RunWatch> watch)
        : inner_(std::move(inner)), watch_(std::move(watch)) {}
    std::size_t buffer_len() const override { return inner_->buffer_len(); }
    std::size_t chunk_len() const override { return inner_->chunk_len(); }
    void init(MessageQueue& queue) override { inner_->init(queue); }
    bool process(std::span<const std::uint32_t> words, MessageQueue& queue) override {
        if (!words.empty()) watch_->any_word.store(true);
        return inner_->process(words, queue);
    }
    void stop(MessageQueue& queue) override {
        // Before the experiment's End is pushed, so whoever pops End sees it.
        watch_->stopped.store(true);
        inner_->stop(queue);
    }

private:
    std::unique_ptr<Experiment> inner_;
    std::shared_ptr<RunWatch> watch_;
};

template <class E>
SharedExperiment watched(const std::shared_ptr<RunWatch>& watch) {
    return share_experiment(std::make_unique<WatchedExperiment>(std::make_unique<E>(), watch));
}

// Resolves the firmware and starts the run; the failure lines are printed here.
Status<DetectionFailure> start_measurement(CardProcess& process, const char* firmware, SharedExperiment experiment) {
    auto path = resolve_firmware_checked(firmware);
    if (!path.ok()) return Err(report_firmware_failure(path.error()));
    if (auto started = process.start(*path, std::move(experiment), std::nullopt); !started.ok()) {
        const std::string text = started.error().debug_text();
        console::out_line(fmt::format("Error starting experiment: {}", text));
        return Err(text);
    }
    return ok_unit;
}

// Pops the run's messages until End. `take` is handed every other message and
// returns false for a kind it does not expect, which ends the measurement
// (the run goes on by itself).
//
// A run of this detection that ended without a single data word is a card
// that sent nothing: the run's own no-data limit ends it just before the
// detection's limit, and its End must not read as a measurement of nothing.
template <class Take>
Status<DetectionFailure> read_until_end(CardProcess& process, const RunWatch& watch, const Clock::time_point start,
                                        const DetectionTimings& timings, Take&& take) {
    const SharedQueue queue = process.queue();
    const auto timeout = [&] {
        console::out_line("Timeout");
        (void)process.stop();
        // The stopped run's last messages (a measurement of nothing, then
        // End) would otherwise answer the next detection at once.
        while (queue->pop()) {
        }
        return Err(std::string(DETECTION_TIMEOUT_TEXT));
    };
    for (;;) {
        std::optional<ExperimentMessage> message = queue->pop();
        if (!message) {
            if ((Clock::now() - start) / timings.limit_unit <= timings.limit_units) {
                std::this_thread::sleep_for(timings.poll_interval);
                continue;
            }
            return timeout();
        }
        // This run has ended without data: what it sent at its end (a
        // measurement of nothing, End) is no measurement.
        if (watch.stopped.load() && !watch.any_word.load()) return timeout();
        if (std::holds_alternative<End>(*message)) {
            console::out_line("End of experiment");
            return ok_unit;
        }
        if (!take(*message)) return Err(std::string(UNEXPECTED_MESSAGE_TEXT));
    }
}

void print_connections(const DetectedConnectionsOutput& c) {
    console::out_line(fmt::format("Detected SMA channels: {}", channel_list(c.sma_channels)));
    console::out_line(fmt::format("Detected USB channels: {}", channel_list(c.usb_channels)));
    console::out_line(fmt::format("Detected SMA pixel: {}", flag(c.sma_pixel)));
    console::out_line(fmt::format("Detected USB pixel: {}", flag(c.usb_pixel)));
    console::out_line(fmt::format("Detected SMA line: {}", flag(c.sma_line)));
    console::out_line(fmt::format("Detected USB line: {}", flag(c.usb_line)));
    console::out_line(fmt::format("Detected SMA frame: {}", flag(c.sma_frame)));
    console::out_line(fmt::format("Detected USB frame: {}", flag(c.usb_frame)));
    console::out_line(fmt::format("Detected USB Sync In: {}", flag(c.usb_laser_sync_in)));
    console::out_line(fmt::format("Detected USB Sync Out: {}", flag(c.usb_laser_sync_out)));
    console::out_line(fmt::format("Detected SMA Sync In: {}", flag(c.sma_laser_sync_in)));
}

}  // namespace

Result<double, DetectionFailure> detect_laser_frequency(CardProcess& process, const DetectionTimings& timings) {
    const auto watch = std::make_shared<RunWatch>();
    if (auto st = start_measurement(process, LASER_FREQUENCY_FIRMWARE, watched<FrequencyMeterExperiment>(watch));
        !st.ok()) {
        return Err(std::move(st).error());
    }
    const Clock::time_point start = Clock::now();
    double frequency_mhz = 0.0;
    auto done = read_until_end(process, *watch, start, timings, [&](ExperimentMessage& message) {
        const auto* measured = std::get_if<LaserFrequency>(&message);
        if (measured == nullptr) return false;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        console::out_line(fmt::format("Laser period: {}ns", plain_number(measured->period_ns)));
        console::out_line(fmt::format("Frequency: {}MHz", plain_number(measured->frequency_mhz)));
        console::out_line(fmt::format("Elapsed time: {}ms", static_cast<unsigned long long>(elapsed.count())));
        frequency_mhz = measured->frequency_mhz;
        return true;
    });
    if (!done.ok()) return Err(std::move(done).error());
    return frequency_mhz;
}

Result<DetectedConnectionsOutput, DetectionFailure> detect_channels_connections(CardProcess& process,
                                                                                const DetectionTimings& timings) {
    const auto watch = std::make_shared<RunWatch>();
    if (auto st = start_measurement(process, CHANNELS_DETECTION_FIRMWARE, watched<ChannelsDetectionExperiment>(watch));
        !st.ok()) {
        return Err(std::move(st).error());
    }
    std::optional<DetectedConnectionsOutput> connections;
    auto done = read_until_end(process, *watch, Clock::now(), timings, [&](ExperimentMessage& message) {
        auto* detected = std::get_if<ChannelsDetected>(&message);
        if (detected == nullptr) return false;
        print_connections(detected->connections);
        connections = std::move(detected->connections);
        return true;
    });
    if (!done.ok()) return Err(std::move(done).error());
    if (!connections) return Err(std::string(NO_DETECTED_CONNECTIONS_TEXT));
    return std::move(*connections);
}

std::string plain_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The longest is the smallest subnormal: "0." and 324 digits.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf, r.ptr);
}

}  // namespace vesk
