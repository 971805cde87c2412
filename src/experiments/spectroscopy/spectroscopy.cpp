#include "experiments/spectroscopy/spectroscopy.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "experiments/data_file.hpp"
#include "experiments/event_blocks.hpp"
#include "experiments/record_bytes.hpp"
#include "experiments/time_tag_file.hpp"
#include "platform/console.hpp"
#include "util/log.hpp"

namespace vesk {

namespace {

constexpr std::size_t BINS = phasors::BINS;

// Words decided together (see run_words).
constexpr std::size_t BLOCK_WORDS = photon_counters::MAX_WORDS;

using record_bytes::put_f64;
using record_bytes::put_u32;

constexpr std::size_t PHASOR_RECORD_BYTES = 32;


// Macro time between two updates, by the number of channel positions.
double update_period(std::size_t positions, bool with_reference) {
    static constexpr double PLAIN[] = {0.0, 50e6, 100e6, 150e6, 200e6};
    static constexpr double REFERENCE[] = {0.0, 600e6, 800e6, 900e6, 1000e6};
    const std::size_t i = std::min<std::size_t>(positions, 4);
    return with_reference ? REFERENCE[i] : PLAIN[i];
}

// Bins from the current one to the closing word's, as an unsigned 32-bit
// count: limited to 0 and 4,294,967,295, NaN as 0.
std::uint32_t saturating_u32(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- construction -----------------------------------------------------------

Result<std::unique_ptr<SpectroscopyExperiment>, ProcessError> SpectroscopyExperiment::create(
    SpectroscopyParameters params, SpectroscopyFilesOpened* opened) {
    SpectroscopyFilesOpened ignored;
    SpectroscopyFilesOpened& files = opened ? *opened : ignored;
    files = {};
    if (params.bin_width_micros < 1 || params.bin_width_micros > MAX_BIN_WIDTH_MICROS) {
        return Err(ProcessError::init("BIN_WIDTH_OUT_OF_RANGE"));
    }
    if (params.acquisition_time_millis &&
        (*params.acquisition_time_millis < 1 || *params.acquisition_time_millis > MAX_ACQUISITION_TIME_MILLIS)) {
        return Err(ProcessError::init("ACQUISITION_TIME_OUT_OF_RANGE"));
    }
    // Macro times are periods counted: without a finite period they are not
    // numbers and no bin arithmetic holds; with a very long one a single word
    // spans more bins than any run could write.
    if (!(params.frequency_mhz >= MIN_FREQUENCY_MHZ) || !std::isfinite(params.frequency_mhz)) {
        return Err(ProcessError::init("FREQUENCY_OUT_OF_RANGE"));
    }
    if (auto refusal = channel_list_refusal(params.enabled_channels)) return Err(std::move(*refusal));
    if (params.harmonics > MAX_HARMONICS) return Err(ProcessError::init("HARMONICS_OUT_OF_RANGE"));
    // A Phasors reference is calibrated against its sample's known lifetime:
    // without one it would hold no calibration, and every point measured
    // against it would be (inf, inf).
    if (params.calibration_type == CalibrationType::Phasors && !params.tau_ns) {
        return Err(ProcessError(ProcessErrorKind::ImagingNoTau));
    }

    std::unique_ptr<SpectroscopyExperiment> e(new SpectroscopyExperiment(std::move(params)));
    const auto& p = e->params_;
    const std::size_t positions = e->positions_;
    const bool with_reference = p.reference_file.has_value();
    // Room that cannot be had (an address-space limit) is memory, like any
    // other allocation here, not a file that cannot be made.
    const auto out_of_memory = [](const RecordFile& f) { return f.error() == std::errc::not_enough_memory; };
    // Room for what one word may add past the threshold: a run of empty-bin
    // records is written as it goes, then one bin record.
    if (!e->data_.create(p.data_file, "spectroscopy file", RECORD_FLUSH_BYTES + 2 * e->data_record_bytes_)) {
        if (out_of_memory(e->data_)) throw std::bad_alloc();
        return Err(ProcessError::init("DATA_FILE_CREATION_ERROR"));
    }
    files.data = true;
    e->data_.keep_whole_records(e->data_record_bytes_);
    // The phasors file is made in every run; records need room only with a
    // reference file.
    const std::size_t phasor_room =
        with_reference ? RECORD_FLUSH_BYTES + PHASOR_RECORD_BYTES * positions * p.harmonics : 0;
    if (!e->phasors_.create(p.phasors_file, "phasors file", phasor_room)) {
        if (out_of_memory(e->phasors_)) throw std::bad_alloc();
        e->data_.close();
        return Err(ProcessError::init("PHASORS_FILE_CREATION_ERROR"));
    }
    files.phasors = true;
    e->phasors_.keep_whole_records(PHASOR_RECORD_BYTES);
    if (p.time_tagger_file) {
        if (!e->time_tagger_.create(*p.time_tagger_file, "time tagger file",
                                    TIME_TAG_FLUSH_BYTES + e->time_tags_.max_word_bytes())) {
            if (out_of_memory(e->time_tagger_)) throw std::bad_alloc();
            e->data_.close();
            e->phasors_.close();
            return Err(ProcessError::init("TIME_TAGGER_FILE_CREATION_ERROR"));
        }
        files.time_tagger = true;
        e->time_tagger_.keep_whole_records(e->time_tags_.record_bytes());
    }
    if (with_reference) {
        auto pairs = read_reference_file(*p.reference_file, p.harmonics, positions);
        if (!pairs.ok()) return Err(ProcessError::init(pairs.error()));
        e->reference_ = std::move(pairs).value();
    }
    if (p.tau_ns) {
        e->lifetime_ = phasors::lifetime_phasors(1e9 / e->laser_period_ns_, *p.tau_ns * 1e-9, p.harmonics);
    }
    if (with_reference || p.tau_ns) {
        e->bank_.emplace(p.harmonics);
        e->raw_.resize(positions * p.harmonics);
    }
    return e;
}

SpectroscopyExperiment::SpectroscopyExperiment(SpectroscopyParameters params)
    : params_(std::move(params)),
      layout_(layout_for(nearest_laser_frequency(params_.frequency_mhz), params_.pico_mode)),
      time_tags_(layout_, (1.0 / params_.frequency_mhz) * 1000.0, params_.enabled_channels, TimeTagFormat::Split),
      positions_(params_.enabled_channels.size()),
      data_record_bytes_(8 + 4 * BINS * positions_) {
    const auto& p = params_;
    update_period_ns_ = update_period(positions_, p.reference_file.has_value());
    bits_ = frequency_bits(layout_);
    laser_period_ns_ = (1.0 / p.frequency_mhz) * 1000.0;
    bin_width_ns_ = static_cast<double>(p.bin_width_micros) * 1000.0;
    if (p.acquisition_time_millis) end_ns_ = static_cast<double>(*p.acquisition_time_millis) * 1e6;

    update_base_.assign(positions_ * BINS, 0);
    closed_.assign(positions_ * BINS, 0);
    calibration_.assign(positions_ * p.harmonics, phasors::Calibration{0.0, 0.0});
    phasor_lists_.resize(positions_ * p.harmonics);

    flags_ = photon_counters::flag_window(bits_, p.enabled_channels.data(), positions_);
    unit_ = widest_vector_unit();
    const std::uint32_t none = photon_counters::slot_count(flags_);
    counts_.assign((none + 1) * BINS, 0);
    bin_base_.assign(counts_.size(), 0);
    for (std::uint32_t c : p.enabled_channels) {
        const std::uint32_t slot = photon_counters::slot_of(bits_, flags_, c, none);
        slot_offset_.push_back(std::size_t{slot} * BINS);
        used_slots_.first = std::min(used_slots_.first, slot * BINS);
        used_slots_.second = std::max(used_slots_.second, (slot + 1) * BINS);
    }
}

SpectroscopyExperiment::~SpectroscopyExperiment() = default;

// ---- run --------------------------------------------------------------------

void SpectroscopyExperiment::init(MessageQueue&) {
    const auto& p = params_;
    const bool with_reference = p.reference_file.has_value();
    SpectroscopyFileHeader h;
    h.file_type = "spectroscopy";
    if (with_reference) h.phasors_file = p.phasors_file;
    h.data_file = p.data_file;
    h.channels = p.enabled_channels;
    h.channels_name = p.channels_name;
    h.bin_width_micros = p.bin_width_micros;
    h.acquisition_time_millis = p.acquisition_time_millis;
    h.laser_period_ns = laser_period_ns_;
    h.tau_ns = p.tau_ns;
    h.harmonics = p.harmonics;
    data_.write_header(magic::spectroscopy, h.to_json());
    if (with_reference) {
        h.file_type = "phasors";
        phasors_.write_header(magic::phasors, h.to_json());
    }
    if (time_tagger_.open()) {
        DataFileHeader t;
        t.file_type = "time_tagger_spectroscopy";
        t.channels = p.enabled_channels;
        t.laser_period_ns = laser_period_ns_;
        time_tagger_.write_header(magic::spectroscopy_time_tagger, t.to_json());
    }
}

void SpectroscopyExperiment::count_block(const std::uint32_t* w, const std::uint32_t* at, bool several,
                                         std::size_t n) noexcept {
    if (several) [[unlikely]] {
        for (std::size_t j = 0; j < n; ++j) count_word(w[j]);
        return;
    }
    std::uint32_t* const counts = counts_.data();
#pragma GCC unroll 8
    for (std::size_t j = 0; j < n; ++j) counts[at[j]] += 1;
}

void SpectroscopyExperiment::count_word(std::uint32_t word) noexcept {
    photon_counters::count_word(bits_, flags_, word, counts_.data());
}

bool SpectroscopyExperiment::quiet_until(double t) const noexcept {
    if (end_ns_ && t >= *end_ns_) return false;
    if (t - bin_start_ns_ > bin_width_ns_) return false;
    // Without channel positions an update sends nothing.
    return positions_ == 0 || !(t - last_update_ns_ >= update_period_ns_);
}

bool SpectroscopyExperiment::process(std::span<const std::uint32_t> words, MessageQueue& queue) {
    if (data_failed()) return true;
    for (std::size_t i = 0; i < words.size(); i += BLOCK_WORDS) {
        const std::size_t n = std::min(words.size() - i, BLOCK_WORDS);
        // Each word's counter, and the block's wraps, in one pass over the
        // words: the parts of a block with an event reuse the counters.
        const std::uint32_t* w = words.data() + i;
        std::uint32_t at[BLOCK_WORDS];
        std::uint32_t wraps = 0;
        const bool several = photon_counters::fill_with_wraps(unit_, layout_, flags_, w, n, at, macro_.last_counter,
                                                              &wraps, words.size() - i) != 0;
        if (run_words(w, at, several, n, wraps, queue)) return true;
    }
    // The records reach the files as the run goes, not only at its end.
    data_.flush_when_due();
    phasors_.flush_when_due();
    time_tagger_.flush_when_due();
    return data_failed();
}

// The words of one block for run_block, with their counters.
struct SpectroscopyExperiment::BlockRule {
    SpectroscopyExperiment& e;
    const std::uint32_t* w;
    const std::uint32_t* at;
    bool several;
    MessageQueue& queue;

    bool quiet_until(double t) const noexcept { return e.quiet_until(t); }
    double next_event_ns() const noexcept {
        double t = e.bin_start_ns_ + e.bin_width_ns_;
        if (e.end_ns_) t = std::min(t, *e.end_ns_);
        if (e.positions_ > 0) t = std::min(t, e.last_update_ns_ + e.update_period_ns_);
        return t;
    }
    void count_quietly(std::size_t from, std::size_t count) {
        if (e.time_tagger_.open()) {
            write_time_tags(e.time_tagger_, e.time_tags_, {w + from, count}, e.macro_, TIME_TAG_FLUSH_BYTES);
        }
        e.count_block(w + from, at + from, several, count);
    }
    bool step(std::uint32_t word) { return e.step(word, queue) || e.data_failed(); }
    bool failed() const noexcept { return e.data_failed(); }
};

bool SpectroscopyExperiment::run_words(const std::uint32_t* w, const std::uint32_t* at, bool several, std::size_t n,
                                       std::uint32_t wraps, MessageQueue& queue) {
    BlockRule rule{*this, w, at, several, queue};
    return run_block(rule, macro_, laser_period_ns_, w, n, wraps);
}

bool SpectroscopyExperiment::step(std::uint32_t word, MessageQueue& queue) {
    count_word(word);
    const MacroTimeState before = macro_;
    const double t = macro_time_ns(word, macro_, laser_period_ns_);
    const bool end = end_ns_ && t >= *end_ns_;
    if (t - bin_start_ns_ > bin_width_ns_ || end) close_bin(t);
    if (data_.used > RECORD_FLUSH_BYTES) data_.flush();
    if (phasors_.used > RECORD_FLUSH_BYTES) phasors_.flush();
    if (time_tagger_.open()) write_time_tags(time_tagger_, time_tags_, {&word, 1}, before, TIME_TAG_FLUSH_BYTES);
    if (positions_ > 0 && (t - last_update_ns_ >= update_period_ns_ || end)) send_update(t, queue);
    return end;
}

void SpectroscopyExperiment::close_bin(double t) {
    const double e = std::floor(t / bin_width_ns_) * bin_width_ns_;
    const std::uint32_t n = saturating_u32((e - bin_start_ns_) / bin_width_ns_);
    // Bins that saw no word: records of zeros, written as they go so that a
    // long silence needs no more memory than any other stretch.
    double time = bin_start_ns_;
    const std::size_t zeros = data_record_bytes_ - 8;
    for (std::uint64_t k = 1; k < n && data_.open(); ++k) {
        time += bin_width_ns_;
        std::uint8_t* out = put_f64(data_.tail(), time);
        std::memset(out, 0, zeros);
        data_.used += data_record_bytes_;
        if (data_.used > RECORD_FLUSH_BYTES) data_.flush();
    }
    // The closed bin's counts go straight into its record (into closed_
    // without a data file), where the phasors read them: one pass, no copy.
    std::uint8_t* const closed =
        data_.open() ? put_f64(data_.tail(), e) : reinterpret_cast<std::uint8_t*>(closed_.data());
    for (std::size_t p = 0; p < positions_; ++p) {
        photon_counters::bin_counts(unit_, run_histogram(p), bin_base_.data() + slot_offset_[p], closed + p * BINS * 4);
    }
    // The bases of the next bin: one copy of the slots in use (the library's
    // copy, wider than the counting's units, is the faster).
    if (used_slots_.first < used_slots_.second) {
        std::memcpy(bin_base_.data() + used_slots_.first, counts_.data() + used_slots_.first,
                    (used_slots_.second - used_slots_.first) * sizeof(std::uint32_t));
    }
    if (data_.open()) data_.used += data_record_bytes_;
    if (bank_) compute_phasors(e, reinterpret_cast<const std::uint32_t*>(closed));
    bin_start_ns_ = e;
}

void SpectroscopyExperiment::compute_phasors(double bin_time, const std::uint32_t* closed) {
    const std::uint32_t harmonics = params_.harmonics;
    bank_->raw_phasors(closed, positions_, raw_);
    if (lifetime_) {
        for (std::size_t i = 0; i < raw_.size(); ++i) {
            calibration_[i] = phasors::calibration_from(raw_[i], (*lifetime_)[i % harmonics]);
        }
    }
    if (!params_.reference_file) return;
    std::uint8_t* out = phasors_.tail();
    for (std::uint32_t h = 0; h < harmonics; ++h) {
        for (std::size_t p = 0; p < positions_; ++p) {
            const std::size_t i = p * harmonics + h;
            const auto point = phasors::phasor_point(raw_[i], reference_[p][h]);
            if (phasors_.open()) {
                out = put_f64(out, bin_time);
                out = put_u32(out, params_.enabled_channels[p]);
                out = put_u32(out, h + 1);
                out = put_f64(out, point.second);  // M cos phi first in the file
                out = put_f64(out, point.first);
            }
            phasor_lists_[i].push_back(point);
        }
    }
    if (phasors_.open()) phasors_.used = static_cast<std::size_t>(out - phasors_.buffer.data());
}

void SpectroscopyExperiment::send_update(double t, MessageQueue& queue) {
    const std::uint32_t harmonics = params_.harmonics;
    for (std::size_t p = 0; p < positions_; ++p) {
        SpectroscopyUpdate u;
        u.histogram.resize(BINS);
        const std::uint32_t* run = run_histogram(p);
        for (std::size_t k = 0; k < BINS; ++k) u.histogram[k] = run[k] - update_base_[p * BINS + k];
        u.time_ns = t;
        u.channel = params_.enabled_channels[p];
        queue.push(std::move(u));
        if (!params_.reference_file) continue;
        // All the points of the interval follow the first channel's
        // histogram, harmonic by harmonic.
        for (std::uint32_t h = 0; h < harmonics; ++h) {
            for (std::size_t q = 0; q < positions_; ++q) send_points(q, h, queue);
        }
    }
    for (std::size_t p = 0; p < positions_; ++p) std::copy_n(run_histogram(p), BINS, update_base_.begin() + p * BINS);
    last_update_ns_ = t;
}

void SpectroscopyExperiment::send_points(std::size_t position, std::uint32_t h, MessageQueue& queue) {
    auto& list = phasor_lists_[position * params_.harmonics + h];
    if (list.empty()) return;
    PhasorPoints m;
    m.points = std::move(list);
    m.channel = params_.enabled_channels[position];
    m.harmonic = h + 1;
    queue.push(std::move(m));
    list = {};
}

// ---- end of run -------------------------------------------------------------

void SpectroscopyExperiment::stop(MessageQueue& queue) {
    if (data_.open()) data_.flush();
    if (phasors_.open()) phasors_.flush();
    if (time_tagger_.open()) time_tagger_.flush();
    if (params_.calibration_type != CalibrationType::None) write_reference();
    const std::uint32_t harmonics = params_.harmonics;
    if (!params_.reference_file) {
        // Made by every run, used only with a reference file.
        phasors_.close();
        if (::unlink(params_.phasors_file.c_str()) != 0 && errno != ENOENT) {
            const std::string reason = std::error_code(errno, std::system_category()).message();
            console::err_line(fmt::format("Error removing phasors file {}: {}", params_.phasors_file, reason));
        }
    } else {
        for (std::size_t p = 0; p < positions_; ++p) {
            for (std::uint32_t h = 0; h < harmonics; ++h) send_points(p, h, queue);
        }
    }
    queue.push(End{});
}

void SpectroscopyExperiment::write_reference() {
    const auto& p = params_;
    ReferenceContent c;
    c.type = p.calibration_type;
    c.bin_width_micros = p.bin_width_micros;
    c.channels = p.enabled_channels;
    c.laser_period_ns = laser_period_ns_;
    c.tau_ns = p.tau_ns;
    c.harmonics = p.harmonics;
    for (std::size_t i = 0; i < positions_; ++i) {
        c.curves.push_back(run_histogram(i));
        c.calibrations.emplace_back(calibration_.begin() + static_cast<std::ptrdiff_t>(i * p.harmonics),
                                    calibration_.begin() + static_cast<std::ptrdiff_t>((i + 1) * p.harmonics));
    }
    const std::string path = p.data_file + std::string(reference_suffix(p.calibration_type));
    if (auto s = write_reference_file(path, reference_json(c)); !s) {
        // The reference file is in place when only the marker failed.
        const std::string line = s.error().pid
                                     ? fmt::format("Error writing .pid file for reference file {}: {}", path, s.error().reason)
                                     : fmt::format("Error writing reference file {}: {}", path, s.error().reason);
        console::err_line(line);
        log::error(SPECTROSCOPY_LOG_TARGET, line);
    }
}

}  // namespace vesk
