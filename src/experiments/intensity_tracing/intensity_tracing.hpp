#pragma once
// Intensity tracing: photons of each enabled channel counted in fixed bins of
// macro time ("IT02" data file), optionally one record per photon and marker
// ("ITT1" time-tagger file), and a count update in the queue at a fixed
// interval of macro time. With an acquisition time the run ends by itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "experiments/channel_list.hpp"
#include "experiments/frequency_bits.hpp"
#include "experiments/intensity_tracing/channel_counts.hpp"
#include "experiments/record_file.hpp"
#include "experiments/time_tag_encoder.hpp"
#include "common/errors.hpp"
#include "common/experiment.hpp"
#include "platform/vector_unit.hpp"
#include "util/result.hpp"

namespace vesk {

struct IntensityTracingParameters {
    // Channel numbers 0 to 7 in the caller's order; an entry's index is its
    // channel position in the data file's records.
    std::vector<std::uint32_t> enabled_channels;
    std::optional<std::string> data_file;
    std::optional<std::string> time_tagger_file;
    std::optional<std::uint32_t> acquisition_time_millis;
    std::unordered_map<std::uint32_t, std::string> channel_names;  // data file header only
    std::uint32_t bin_width_micros = 0;
};

class IntensityTracingExperiment final : public Experiment {
public:
    static constexpr std::size_t BUFFER_LEN = 524'288'000;
    static constexpr std::size_t CHUNK_LEN = 1'048'576;
    // Records are gathered until a buffer holds more than this, then written whole.
    static constexpr std::size_t FLUSH_BYTES = 1'048'576;
    static constexpr double LASER_PERIOD_NS = 25.0;
    // Update interval with no channel enabled: the same as one channel's, so
    // an empty channel list cannot flood the queue with one message per word.
    static constexpr double MIN_UPDATE_PERIOD_NS = 50'000'000.0;

    // Checks the parameters, then creates (truncates) the output files. Code
    // texts of the `Init` error, in the order checked: BIN_WIDTH_OUT_OF_RANGE,
    // ACQUISITION_TIME_OUT_OF_RANGE, CHANNEL_OUT_OF_RANGE (a number above 7),
    // TOO_MANY_CHANNELS (more than MAX_CHANNEL_ENTRIES entries),
    // DATA_FILE_CREATION_ERROR, TIME_TAGGER_FILE_CREATION_ERROR. Nothing is
    // created when a parameter is refused.
    static Result<std::unique_ptr<IntensityTracingExperiment>, ProcessError> create(
        IntensityTracingParameters params);

    ~IntensityTracingExperiment() override;
    IntensityTracingExperiment(const IntensityTracingExperiment&) = delete;
    IntensityTracingExperiment& operator=(const IntensityTracingExperiment&) = delete;

    std::size_t buffer_len() const override { return BUFFER_LEN; }
    std::size_t chunk_len() const override { return CHUNK_LEN; }
    // Writes the file headers.
    void init(MessageQueue& queue) override;
    // True once a word reaches the acquisition time (the words after it are
    // not looked at), or once the data file could not be written. A
    // time-tagger file that cannot be written is given up alone (cut back to
    // its whole records) and the run goes on.
    bool process(std::span<const std::uint32_t> words, MessageQueue& queue) override;
    // Writes the buffered records and sends End.
    void stop(MessageQueue& queue) override;

    double update_period_ns() const noexcept { return update_period_ns_; }

private:
    explicit IntensityTracingExperiment(IntensityTracingParameters params);

    // No bin close, update or end anywhere up to a word of this macro time.
    bool quiet_until(double t) const noexcept;
    // Takes in the photons of words with no event among them.
    void add_photons(const channel_counts::Counts& counts) noexcept;
    // What run_block (event_blocks.hpp) needs of the experiment for one block.
    struct BlockRule;
    // Words of one block (`readable` words from w on may be read ahead);
    // true when the run is to end.
    bool run_words(const std::uint32_t* w, std::size_t n, std::size_t readable, MessageQueue& queue);
    // One word by the full rule; true when it ends the run.
    bool step(std::uint32_t word, MessageQueue& queue);
    void close_bin(double t, bool end);
    void send_update(double t, MessageQueue& queue);
    // Only the data file's failure ends the run; the time-tagger file is optional.
    bool data_failed() const noexcept { return data_.failed(); }

    RecordFile data_;
    RecordFile time_tagger_;
    IntensityTracingParameters params_;

    // Photons per channel number since the run began (wrapping). The counts of
    // the current bin and since the last update are differences from the
    // totals at those moments, which equals counting into two arrays.
    std::array<std::uint32_t, 8> totals_{};
    std::array<std::uint32_t, 8> bin_base_{};
    std::array<std::uint32_t, 8> update_base_{};
    // How often each channel number appears in the enabled list: a channel
    // listed twice counts twice.
    std::array<std::uint32_t, 8> multiplicity_{};
    TimeTagEncoder time_tags_;
    VectorUnit unit_ = widest_vector_unit();

    double update_period_ns_ = 0.0;
    FrequencyBits bits_;
    double laser_period_ns_ = LASER_PERIOD_NS;
    double bin_start_ns_ = 0.0;
    double last_update_ns_ = 0.0;
    double bin_width_ns_ = 0.0;
    std::optional<double> end_ns_;
    MacroTimeState macro_;
};

}  // namespace vesk
