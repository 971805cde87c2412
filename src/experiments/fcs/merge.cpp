/*
 * Merges the newest saved calculations. The data folder is listed, filtered to calculation files
 * and sorted newest first, and the newest is loaded as the base. Each of the first
 * min(num_acquisitions, files) files is then loaded again, checked against the base, and its first
 * G vector per pair collected in a MergeMap. The result is the base with its pair list and
 * acquisition count replaced; any unreadable or unmergeable file ends the whole merge with an
 * error.
 */
#include "experiments/fcs/merge.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "experiments/fcs/saved_calculation.hpp"
#include "util/utf8.hpp"

namespace vesk::fcs {

namespace {

FcsError refused(std::string text) { return FcsError{FcsError::Kind::Invalid, std::move(text)}; }

// The G vectors per pair, the pairs in the order they first come.
class MergeMap {
public:
    void add(std::uint64_t a, std::uint64_t b, std::vector<double> g) {
        // A new pair's slot is the size of entries_ before the push, so index_ maps each ordered
        // pair to its position; (1, 0) and (0, 1) are different pairs. Files with (0,0),(0,1) and
        // then (0,1),(1,1) give (0,0) one vector, (0,1) two and (1,1) one.
        auto [it, fresh] = index_.try_emplace({a, b}, entries_.size());
        if (fresh) entries_.push_back(PairCorrelations{a, b, {}});
        entries_[it->second].g2.push_back(std::move(g));
    }
    // Callable only on an rvalue, as the last use: index_ still maps to slots that are gone after
    // the move.
    std::vector<PairCorrelations> take() && { return std::move(entries_); }

private:
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> index_;
    std::vector<PairCorrelations> entries_;
};

// Why `rec` (read from `path`) cannot be merged into a result with `base`'s lags.
std::optional<FcsError> unmergeable(const FcsCalculationData& rec, const std::string& path,
                                    const FcsCalculationData& base, const std::string& base_path) {
    // The lag lists are compared value by value, not only by length.
    if (rec.bin_width != base.bin_width || rec.lag_index != base.lag_index) {
        return refused(fmt::format(
            "{} was computed with a bin width of {} us and {} lags, the newest calculation {} with {} us and {} "
            "lags: G vectors of other lags cannot be averaged",
            path, rec.bin_width, rec.lag_index.size(), base_path, base.bin_width, base.lag_index.size()));
    }
    // The direct sums' G is covariance over the product of the means, the
    // FFT's covariance over the lag-0 covariance: their mean means nothing.
    if (rec.use_fft_correlation != base.use_fft_correlation) {
        const auto method = [](bool fft) { return fft ? "by FFT (G normalised to 1 at lag 0)" : "by direct sums"; };
        return refused(fmt::format("{} was computed {}, the newest calculation {} {}: G values of different scales "
                                   "cannot be averaged",
                                   path, method(rec.use_fft_correlation), base_path, method(base.use_fft_correlation)));
    }
    // Only the first vector of each pair is checked, as it is the only one the merge takes; for
    // the newest file itself (k = 0) this still tests its own vectors.
    for (const PairCorrelations& entry : rec.g2_correlations) {
        if (entry.g2.empty()) {
            return refused(fmt::format("{} holds no G vector for the pair ({}, {})", path, entry.intensity1_index,
                                       entry.intensity2_index));
        }
        if (entry.g2.front().size() != base.lag_index.size()) {
            return refused(fmt::format("{} holds a G vector of {} values for the pair ({}, {}), for {} lags", path,
                                       entry.g2.front().size(), entry.intensity1_index, entry.intensity2_index,
                                       base.lag_index.size()));
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> fcs_calculation_files(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
        const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) continue;
        if (name.starts_with(CALCULATION_PREFIX)) out.push_back(path);
    }
    return out;
}

Result<FcsCalculationData, FcsError> retrieve_fcs_calculations(std::uint64_t num_acquisitions) {
    auto folder = fcs_data_folder();
    if (!folder) return Err(std::move(folder).error());
    auto entries = list_folder(*folder);
    if (!entries) return Err(std::move(entries).error());
    std::vector<std::string> files = fcs_calculation_files(*entries);
    newest_first(files);
    if (files.empty()) {
        return Err(FcsError{FcsError::Kind::NotFound, fmt::format("No FCS calculation file in {}", *folder)});
    }
    auto base = load_fcs_calculation(files.front());
    if (!base) return Err(std::move(base).error());

    MergeMap merged;
    // Asking for 5 with 3 files merges 3, while num_acquisitions is still set to 5 below; asking
    // for 0 merges nothing and leaves the pair list empty.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(num_acquisitions, files.size()));
    for (std::size_t k = 0; k < count; ++k) {
        // The newest file is read again here, as every other merged file.
        auto rec = load_fcs_calculation(files[k]);
        // A bad file ends the merge rather than being skipped.
        if (!rec) return Err(std::move(rec).error());
        if (auto refusal = unmergeable(*rec, files[k], *base, files.front())) return Err(std::move(*refusal));
        for (PairCorrelations& entry : rec->g2_correlations) {
            // Moves the vector out of rec; base comes from its own load and keeps its vectors.
            merged.add(entry.intensity1_index, entry.intensity2_index, std::move(entry.g2.front()));
        }
    }
    FcsCalculationData result = std::move(base).value();
    result.num_acquisitions = num_acquisitions;
    result.g2_correlations = std::move(merged).take();
    return result;
}

}  // namespace vesk::fcs
