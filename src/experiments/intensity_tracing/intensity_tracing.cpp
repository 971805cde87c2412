#include "experiments/intensity_tracing/intensity_tracing.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "experiments/data_file.hpp"
#include "experiments/event_blocks.hpp"
#include "experiments/record_bytes.hpp"
#include "experiments/time_tag_file.hpp"
#include "platform/console.hpp"
#include "util/log.hpp"
#include "platform/fd_io.hpp"

namespace vesk {

namespace {

constexpr std::string_view LOG_TARGET = "vesk_lib::experiments::intensity_tracing";

constexpr std::uint32_t MAX_BIN_WIDTH_MICROS = 10'000'000;
constexpr std::uint32_t MAX_ACQUISITION_TIME_MILLIS = 1'800'000;

// Words decided together: long enough that the per-block check is cheap
// beside the count, short enough that a block with an event (a bin close
// every 45,000 words at 8 channels in 1 ms bins) costs little extra counting.
constexpr std::size_t BLOCK_WORDS = 1024;

constexpr std::size_t BIN_RECORD_BYTES = 9;  // plus 4 per count
constexpr std::size_t END_RECORD_BYTES = 9;

using record_bytes::put_f64;
using record_bytes::put_u32;

}  // namespace

// ---- construction -----------------------------------------------------------

Result<std::unique_ptr<IntensityTracingExperiment>, ProcessError> IntensityTracingExperiment::create(
    IntensityTracingParameters params) {
    if (params.bin_width_micros < 1 || params.bin_width_micros > MAX_BIN_WIDTH_MICROS) {
        return Err(ProcessError::init("BIN_WIDTH_OUT_OF_RANGE"));
    }
    if (params.acquisition_time_millis &&
        (*params.acquisition_time_millis < 1 ||
         *params.acquisition_time_millis > MAX_ACQUISITION_TIME_MILLIS)) {
        return Err(ProcessError::init("ACQUISITION_TIME_OUT_OF_RANGE"));
    }
    // Every count and channel bit is one of eight; a larger number has none.
    // Each entry costs a count per bin and a record per photon.
    if (auto refusal = channel_list_refusal(params.enabled_channels)) return Err(std::move(*refusal));

    std::unique_ptr<IntensityTracingExperiment> e(new IntensityTracingExperiment(std::move(params)));
    const auto& p = e->params_;
    const std::size_t n = p.enabled_channels.size();
    // One word adds at most a bin record and the end record to the data file,
    // and at most max_word_bytes to the time-tagger file.
    if (p.data_file &&
        !e->data_.create(*p.data_file, "intensity tracing file",
                         FLUSH_BYTES + BIN_RECORD_BYTES + 4 * n + END_RECORD_BYTES)) {
        return Err(ProcessError::init("DATA_FILE_CREATION_ERROR"));
    }
    if (p.time_tagger_file &&
        !e->time_tagger_.create(*p.time_tagger_file, "time tagger file",
                                FLUSH_BYTES + e->time_tags_.max_word_bytes())) {
        // The data file was only just created empty: leave nothing behind.
        if (e->data_.open()) {
            e->data_.close();
            ::unlink(p.data_file->c_str());
        }
        return Err(ProcessError::init("TIME_TAGGER_FILE_CREATION_ERROR"));
    }
    // A failed write keeps every whole record that reached the file: a bin
    // record holds a count for each position whose mask bit (position mod 8)
    // is set.
    e->data_.keep_whole_records([n](const std::uint8_t* record) {
        const std::uint8_t mask = record[8];
        std::size_t counts = 0;
        for (std::size_t p = 0; p < n; ++p) counts += (mask >> (p % 8)) & 1u;
        return BIN_RECORD_BYTES + 4 * counts;
    });
    e->time_tagger_.keep_whole_records(e->time_tags_.record_bytes());
    return e;
}

IntensityTracingExperiment::IntensityTracingExperiment(IntensityTracingParameters params)
    : params_(std::move(params)),
      time_tags_(layout_for(nearest_laser_frequency(40.0), false), LASER_PERIOD_NS,
                 params_.enabled_channels, TimeTagFormat::Combined),
      bits_(frequency_bits(layout_for(nearest_laser_frequency(40.0), false))),
      bin_width_ns_(static_cast<double>(params_.bin_width_micros) * 1000.0) {
    const std::size_t n = params_.enabled_channels.size();
    // 50 ms per enabled channel, at most 200 ms.
    update_period_ns_ = std::max(MIN_UPDATE_PERIOD_NS,
                                 50'000'000.0 * static_cast<double>(std::min<std::size_t>(n, 4)));
    if (params_.acquisition_time_millis) {
        end_ns_ = static_cast<double>(*params_.acquisition_time_millis) * 1'000'000.0;
    }
    for (std::uint32_t c : params_.enabled_channels) multiplicity_[c] += 1;
}

IntensityTracingExperiment::~IntensityTracingExperiment() = default;

// ---- run --------------------------------------------------------------------

void IntensityTracingExperiment::init(MessageQueue&) {
    if (data_.open()) {
        IntensityTracingFileHeader h;
        h.channels = params_.enabled_channels;
        h.channel_names = params_.channel_names;
        h.bin_width_micros = params_.bin_width_micros;
        h.acquisition_time_millis = params_.acquisition_time_millis;
        h.laser_period_ns = laser_period_ns_;
        data_.write_header(magic::intensity_tracing, h.to_json());
    }
    if (time_tagger_.open()) {
        DataFileHeader h;
        h.file_type = "time_tagger_intensity";
        h.channels = params_.enabled_channels;
        h.laser_period_ns = laser_period_ns_;
        time_tagger_.write_header(magic::intensity_time_tagger, h.to_json());
    }
}

bool IntensityTracingExperiment::quiet_until(double t) const noexcept {
    if (end_ns_ && t >= *end_ns_) return false;
    if (data_.open() && t - bin_start_ns_ > bin_width_ns_) return false;
    return !(t - last_update_ns_ >= update_period_ns_);
}

void IntensityTracingExperiment::add_photons(const channel_counts::Counts& counts) noexcept {
    for (std::size_t c = 0; c < 8; ++c) totals_[c] += counts.photons[c] * multiplicity_[c];
}

bool IntensityTracingExperiment::process(std::span<const std::uint32_t> words, MessageQueue& queue) {
    if (data_failed()) return true;
    for (std::size_t i = 0; i < words.size(); i += BLOCK_WORDS) {
        if (run_words(words.data() + i, std::min(words.size() - i, BLOCK_WORDS), words.size() - i, queue)) return true;
    }
    // The records reach the files as the run goes, not only at its end.
    data_.flush_when_due();
    time_tagger_.flush_when_due();
    return data_failed();
}

// The words of one block for run_block, with the counts of them all.
struct IntensityTracingExperiment::BlockRule {
    IntensityTracingExperiment& e;
    const std::uint32_t* w;
    std::size_t n;
    const channel_counts::Counts& all;
    MessageQueue& queue;

    bool quiet_until(double t) const noexcept { return e.quiet_until(t); }
    double next_event_ns() const noexcept {
        double t = e.last_update_ns_ + e.update_period_ns_;
        if (e.data_.open()) t = std::min(t, e.bin_start_ns_ + e.bin_width_ns_);
        if (e.end_ns_) t = std::min(t, *e.end_ns_);
        return t;
    }
    void count_quietly(std::size_t from, std::size_t count) {
        if (e.time_tagger_.open()) write_time_tags(e.time_tagger_, e.time_tags_, {w + from, count}, e.macro_, FLUSH_BYTES);
        e.add_photons(from == 0 && count == n ? all
                                              : channel_counts::count(e.unit_, w + from, count, e.macro_.last_counter));
    }
    bool step(std::uint32_t word) { return e.step(word, queue) || e.data_failed(); }
    bool failed() const noexcept { return e.data_failed(); }
};

bool IntensityTracingExperiment::run_words(const std::uint32_t* w, std::size_t n, std::size_t readable,
                                           MessageQueue& queue) {
    // The one pass over the words serves the whole block when it has no
    // event; a part of a block is counted again.
    const channel_counts::Counts all = channel_counts::count(unit_, w, n, macro_.last_counter, readable);
    BlockRule rule{*this, w, n, all, queue};
    return run_block(rule, macro_, laser_period_ns_, w, n, all.wraps);
}

bool IntensityTracingExperiment::step(std::uint32_t word, MessageQueue& queue) {
    for (std::size_t c = 0; c < 8; ++c) {
        totals_[c] += bit_of(word, bits_.channel_bits[c]) * multiplicity_[c];
    }
    const MacroTimeState before = macro_;
    const double t = macro_time_ns(word, macro_, laser_period_ns_);
    const bool end = end_ns_ && t >= *end_ns_;
    if (data_.open()) {
        if (t - bin_start_ns_ > bin_width_ns_ || end) close_bin(t, end);
        if (data_.used > FLUSH_BYTES) data_.flush();
    }
    if (time_tagger_.open()) write_time_tags(time_tagger_, time_tags_, {&word, 1}, before, FLUSH_BYTES);
    if (t - last_update_ns_ >= update_period_ns_ || end) send_update(t, queue);
    return end;
}

void IntensityTracingExperiment::close_bin(double t, bool end) {
    const double s = std::floor(t / bin_width_ns_) * bin_width_ns_;
    const auto& channels = params_.enabled_channels;
    std::uint8_t mask = 0;
    for (std::size_t p = 0; p < channels.size(); ++p) {
        const std::uint32_t c = channels[p];
        if (totals_[c] - bin_base_[c] != 0) mask |= static_cast<std::uint8_t>(1u << (p % 8));
    }
    if (mask != 0) {
        std::uint8_t* out = put_f64(data_.tail(), s);
        *out++ = mask;
        for (std::size_t p = 0; p < channels.size(); ++p) {
            if ((mask >> (p % 8)) & 1u) out = put_u32(out, totals_[channels[p]] - bin_base_[channels[p]]);
        }
        data_.used = static_cast<std::size_t>(out - data_.buffer.data());
    }
    if (end) {
        std::uint8_t* out = put_f64(data_.tail(), s + bin_width_ns_);
        *out++ = 0;
        data_.used = static_cast<std::size_t>(out - data_.buffer.data());
    }
    bin_base_ = totals_;
    bin_start_ns_ = s;
}

void IntensityTracingExperiment::send_update(double t, MessageQueue& queue) {
    IntensityUpdate u;
    for (std::size_t c = 0; c < 8; ++c) u.counts[c] = totals_[c] - update_base_[c];
    u.time_ns = std::floor(t);
    queue.push(std::move(u));
    update_base_ = totals_;
    last_update_ns_ = t;
}

void IntensityTracingExperiment::stop(MessageQueue& queue) {
    if (data_.open()) data_.flush();
    if (time_tagger_.open()) time_tagger_.flush();
    queue.push(End{});
}

}  // namespace vesk
