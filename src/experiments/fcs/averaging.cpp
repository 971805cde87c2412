/*
 * Merges the saved FCS calculations for `num_acquisitions` and replaces each pair's G vectors with
 * the same list headed by their mean, returning a stop error if a user stop is seen before or
 * after that step. When the merged calculation asks for export, a copy goes to a background job,
 * whose failure is printed rather than returned. The intensity folder is removed unless intensity
 * tracing export was asked for.
 */
#include "experiments/fcs/averaging.hpp"

#include <utility>

#include "experiments/fcs/background_jobs.hpp"
#include "experiments/fcs/correlation.hpp"
#include "experiments/fcs/export_data.hpp"
#include "experiments/fcs/intensity_input.hpp"
#include "experiments/fcs/merge.hpp"
#include "platform/console.hpp"

namespace vesk::fcs {

PairCorrelations average_pair(PairCorrelations entry) {
    if (stop_requested()) {
        // On a stop the vectors are not averaged; the list becomes a single zero vector.
        entry.g2 = {{0.0}};
        return entry;
    }
    std::vector<double> mean = average_correlations(entry.g2);
    // The mean goes at index 0, so [v1, v2] becomes [mean, v1, v2].
    entry.g2.insert(entry.g2.begin(), std::move(mean));
    return entry;
}

Result<FcsCalculationData, FcsCallError> average_fluorescence_correlation_spectroscopy(std::uint64_t num_acquisitions) {
    // Clears any stop left from an earlier call, so it cannot end this one at once.
    fcs_stop_flag().exchange(false);
    auto merged = retrieve_fcs_calculations(num_acquisitions);
    if (!merged) {
        return Err(FcsCallError{FcsCallError::Kind::Value,
                                "Error retrieving FCS calculations data: " + merged.error().text});
    }
    if (stop_requested()) return Err(stopped_error());
    for (PairCorrelations& entry : merged->g2_correlations) entry = average_pair(std::move(entry));
    if (stop_requested()) return Err(stopped_error());

    if (merged->export_fcs) {
        start_background_job(
            [averaged = *merged] {
                if (auto exported = export_fcs_data(averaged); !exported) {
                    console::out_line(EXPORT_FAILURE_LINE + exported.error());
                }
            },
            EXPORT_FAILURE_LINE);
    }
    if (!merged->export_intensity_tracing) (void)remove_fcs_intensity_folder();  // a failure is of no concern here
    return std::move(merged).value();
}

}  // namespace vesk::fcs
