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

void IntensityTracingExperiment::add_counts(const channel_counts::Counts& counts, std::uint32_t last_word) noexcept {
    for (std::size_t c = 0; c < 8; ++c) totals_[c] += counts.photons[c] * multiplicity_[c];
    macro_.overflow_count += counts.wraps;
    macro_.last_counter = last_word & MACRO_COUNTER_MASK;
}

bool IntensityTracingExperiment::process(std::span<const std::uint32_t> words, MessageQueue& queue) {
    if (data_failed()) return true;
    for (std::size_t i = 0; i < words.size(); i += BLOCK_WORDS) {
        if (run_words(words.data() + i, std::min(words.size() - i, BLOCK_WORDS), words.size() - i, queue)) return true;
    }
    return false;
}

std::int64_t IntensityTracingExperiment::event_ticks() const {
    double near_ns = last_update_ns_ + update_period_ns_;
    if (data_.open()) near_ns = std::min(near_ns, bin_start_ns_ + bin_width_ns_);
    if (end_ns_) near_ns = std::min(near_ns, *end_ns_);
    const std::uint64_t ticks =
        first_ticks_passing(near_ns, laser_period_ns_, [this](double t) { return !quiet_until(t); });
    return static_cast<std::int64_t>(ticks) - (static_cast<std::int64_t>(macro_.overflow_count) << 13);
}

bool IntensityTracingExperiment::run_words(const std::uint32_t* w, std::size_t n, std::size_t readable,
                                           MessageQueue& queue) {
    // Macro time never decreases from word to word, and every event test
    // (bin close, update, end) grows with it; so when the last word raises
    // none, no word does, and the words are counted in bulk. Otherwise the
    // first word that raises one is found from the ticks where the first
    // event falls: the words before it are counted in bulk, it takes the
    // word-by-word rule, and the rest is looked at again. The one exception,
    // the 32-bit wrap count wrapping itself (after ten days), goes word by
    // word.
    channel_counts::Counts counts = channel_counts::count(unit_, w, n, macro_.last_counter, readable);
    for (;;) {
        const auto end = block_end(macro_, counts.wraps, w[n - 1], laser_period_ns_);
        if (end && quiet_until(end->last_ns)) {
            if (time_tagger_.open()) write_time_tags(time_tagger_, time_tags_, {w, n}, macro_, FLUSH_BYTES);
            add_counts(counts, w[n - 1]);
            return data_failed();
        }
        const Reach first = end ? first_reaching(w, n, macro_.last_counter, counts.wraps, event_ticks()) : Reach{n, 0};
        if (first.index >= n) {
            for (std::size_t j = 0; j < n; ++j) {
                if (step(w[j], queue) || data_failed()) return true;
            }
            return false;
        }
        const std::size_t e = first.index;
        if (e > 0) {
            const channel_counts::Counts before = channel_counts::count(unit_, w, e, macro_.last_counter);
            if (time_tagger_.open()) write_time_tags(time_tagger_, time_tags_, {w, e}, macro_, FLUSH_BYTES);
            add_counts(before, w[e - 1]);
            for (std::size_t c = 0; c < 8; ++c) counts.photons[c] -= before.photons[c];
            counts.wraps -= before.wraps;
        }
        // The rest: what is left once the word has taken the full rule.
        const std::uint32_t wraps_before = macro_.overflow_count;
        if (step(w[e], queue) || data_failed()) return true;
        for (std::size_t c = 0; c < 8; ++c) counts.photons[c] -= bit_of(w[e], bits_.channel_bits[c]);
        counts.wraps -= macro_.overflow_count - wraps_before;
        w += e + 1;
        n -= e + 1;
        if (n == 0) return false;
    }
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
