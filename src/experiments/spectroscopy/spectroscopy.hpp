#pragma once
// Spectroscopy: per enabled channel, 256-bin histograms of the photons' micro
// times (their arrival within the laser period) per time bin of macro time
// ("SP01" data file), per update interval (queue) and for the whole run;
// calibrated phasors per bin against a reference file ("SPF1" phasors file
// and the queue); one record per photon and marker ("STT1" time-tagger file);
// and at the end, optionally, a new reference file made from the run.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/experiment.hpp"
#include "experiments/channel_list.hpp"
#include "experiments/frequency_bits.hpp"
#include "experiments/record_file.hpp"
#include "experiments/spectroscopy/phasors.hpp"
#include "experiments/spectroscopy/photon_counters.hpp"
#include "experiments/spectroscopy/reference_file.hpp"
#include "experiments/time_tag_encoder.hpp"
#include "util/result.hpp"

namespace vesk {

struct SpectroscopyParameters {
    // Names per channel number, for the file headers only.
    std::optional<std::map<std::uint32_t, std::string>> channels_name;
    // A known lifetime: every closed bin then recomputes the calibration.
    std::optional<double> tau_ns;
    // Channel numbers 0 to 7 in the caller's order; an entry's index is its
    // channel position.
    std::vector<std::uint32_t> enabled_channels;
    std::string data_file;
    std::string phasors_file;
    std::optional<std::string> time_tagger_file;
    // Phasors are computed only with a reference file.
    std::optional<std::string> reference_file;
    std::optional<std::uint32_t> acquisition_time_millis;
    double frequency_mhz = 0.0;
    std::uint32_t bin_width_micros = 0;
    std::uint32_t harmonics = 1;
    bool pico_mode = false;
    CalibrationType calibration_type = CalibrationType::None;
};

// The output files a construction opened, also when it then failed.
struct SpectroscopyFilesOpened {
    bool data = false;
    bool phasors = false;
    bool time_tagger = false;
};

class SpectroscopyExperiment final : public Experiment {
public:
    static constexpr std::size_t BUFFER_LEN = 524'288'000;
    static constexpr std::size_t CHUNK_LEN = 1'048'576;
    // Data and phasor records are written once their buffer holds more than
    // this, time-tagger records once theirs holds more than a mebibyte: blocks
    // that stay in the cache and in memory already backed, where a gigabyte
    // buffer had the kernel clear a fresh page for every 4 KiB of records.
    // The files are the same whatever the block size.
    static constexpr std::size_t RECORD_FLUSH_BYTES = 1'048'576;
    static constexpr std::size_t TIME_TAG_FLUSH_BYTES = 1'048'576;
    static constexpr std::uint32_t MAX_HARMONICS = phasors::MAX_HARMONICS;
    // The card's layouts are for 10 to 80 MHz lasers. Below this, one tick of
    // the macro counter spans a microsecond or more, and a single word could
    // close billions of bins (terabytes of empty-bin records, no stop).
    static constexpr double MIN_FREQUENCY_MHZ = 1.0;
    static constexpr std::uint32_t MAX_BIN_WIDTH_MICROS = 10'000'000;
    static constexpr std::uint32_t MAX_ACQUISITION_TIME_MILLIS = 1'800'000;

    // Checks the parameters and opens the output files. Code texts of the
    // `Init` error, in the order checked:
    //   BIN_WIDTH_OUT_OF_RANGE, ACQUISITION_TIME_OUT_OF_RANGE,
    //   FREQUENCY_OUT_OF_RANGE (not finite, or below MIN_FREQUENCY_MHZ),
    //   CHANNEL_OUT_OF_RANGE (a number above 7),
    //   TOO_MANY_CHANNELS (more than MAX_CHANNEL_ENTRIES entries: each costs
    //   3 KiB of counters and 1 KiB a bin record),
    //   HARMONICS_OUT_OF_RANGE (above MAX_HARMONICS)  -- nothing opened yet;
    //   DATA_FILE_CREATION_ERROR, PHASORS_FILE_CREATION_ERROR,
    //   TIME_TAGGER_FILE_CREATION_ERROR, then the reference file's codes
    //   (read_reference_file). Files opened before a failure stay, empty;
    //   `opened` says which they are. Record room that cannot be reserved
    //   throws std::bad_alloc, as any allocation does.
    static Result<std::unique_ptr<SpectroscopyExperiment>, ProcessError> create(
        SpectroscopyParameters params, SpectroscopyFilesOpened* opened = nullptr);

    ~SpectroscopyExperiment() override;
    SpectroscopyExperiment(const SpectroscopyExperiment&) = delete;
    SpectroscopyExperiment& operator=(const SpectroscopyExperiment&) = delete;

    std::size_t buffer_len() const override { return BUFFER_LEN; }
    std::size_t chunk_len() const override { return CHUNK_LEN; }
    // Writes the file headers.
    void init(MessageQueue& queue) override;
    // True once a word reaches the acquisition time (the words after it are
    // not looked at), or once the data file could not be written. A phasors
    // or time-tagger file that cannot be written is given up alone: the run
    // goes on for the data file and the queue.
    bool process(std::span<const std::uint32_t> words, MessageQueue& queue) override;
    // Writes what is held, the reference file, removes an unused phasors
    // file, sends the phasor points left, then End.
    void stop(MessageQueue& queue) override;

    double update_period_ns() const noexcept { return update_period_ns_; }
    double laser_period_ns() const noexcept { return laser_period_ns_; }
    const FrequencyBits& bits() const noexcept { return bits_; }
    // The calibration of a channel position at harmonic h (from 1).
    phasors::Calibration calibration(std::size_t position, std::uint32_t harmonic) const {
        return calibration_[position * params_.harmonics + (harmonic - 1)];
    }

private:
    explicit SpectroscopyExperiment(SpectroscopyParameters params);

    // Counts the photons of words with no event among them, by their
    // counters `at` (photon_counters::fill_with_wraps), or word by word when some word of
    // their block has `several` photons.
    void count_block(const std::uint32_t* w, const std::uint32_t* at, bool several, std::size_t n) noexcept;
    // One word's photons, whatever its flags.
    void count_word(std::uint32_t word) noexcept;
    bool quiet_until(double t) const noexcept;
    // What run_block (event_blocks.hpp) needs of the experiment for one block.
    struct BlockRule;
    // Words of one block with their counters and wraps; true when the run
    // is to end.
    bool run_words(const std::uint32_t* w, const std::uint32_t* at, bool several, std::size_t n, std::uint32_t wraps,
                   MessageQueue& queue);
    // One word by the full rule; true when it ends the run.
    bool step(std::uint32_t word, MessageQueue& queue);
    void close_bin(double t);
    // `closed`: the closed bin's counts, 256 per position.
    void compute_phasors(double bin_time, const std::uint32_t* closed);
    void send_update(double t, MessageQueue& queue);
    // The points of a position and harmonic (from 0) gathered since they
    // were last sent, if any; the list is emptied.
    void send_points(std::size_t position, std::uint32_t h, MessageQueue& queue);
    void write_reference();
    // Only the data file's failure ends the run; the other two are optional.
    bool data_failed() const noexcept { return data_.failed(); }
    const std::uint32_t* run_histogram(std::size_t p) const noexcept { return counts_.data() + slot_offset_[p]; }

    SpectroscopyParameters params_;
    Layout layout_;
    TimeTagEncoder time_tags_;  // "STT1" records
    RecordFile data_;
    RecordFile phasors_;
    RecordFile time_tagger_;
    std::size_t positions_ = 0;
    std::size_t data_record_bytes_ = 0;

    FrequencyBits bits_{};
    double laser_period_ns_ = 0.0;
    double bin_width_ns_ = 0.0;
    double bin_start_ns_ = 0.0;
    double last_update_ns_ = 0.0;
    double update_period_ns_ = 0.0;
    std::optional<double> end_ns_;
    MacroTimeState macro_;

    // Micro-time counts of the whole run, 256 per slot (photon_counters),
    // and a last slot that nothing counts into, for the positions of channels
    // without a flag. A position reads its channel's slot, so a channel
    // listed twice counts in both. The counts of the current bin and
    // since the last update are differences from the counts at those moments
    // (all wrapping; per slot for the bin, per position for the update),
    // which equals counting into them.
    std::vector<std::uint32_t> counts_;
    std::vector<std::uint32_t> bin_base_;  // per slot, as counts_
    std::pair<std::size_t, std::size_t> used_slots_{~std::size_t{0}, 0};  // the counters the positions read
    std::vector<std::uint32_t> update_base_;
    std::vector<std::uint32_t> closed_;  // the closed bin's counts without a data file
    std::vector<std::size_t> slot_offset_;  // per position, into counts_

    photon_counters::FlagWindow flags_;  // the enabled channels' flags
    VectorUnit unit_ = VectorUnit::Sse2;

    // Phasors (with a reference file or a lifetime).
    std::optional<phasors::HarmonicBank> bank_;
    std::vector<phasors::RawPhasor> raw_;                  // per position and harmonic
    std::vector<phasors::Calibration> calibration_;        // per position and harmonic
    std::vector<std::vector<std::pair<double, double>>> phasor_lists_;  // per position and harmonic
    std::vector<std::vector<phasors::Calibration>> reference_;          // per position, per harmonic
    std::optional<std::vector<phasors::LifetimePhasor>> lifetime_;
};

}  // namespace vesk
