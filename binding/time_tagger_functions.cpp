// spectroscopy_time_tagger, intensity_time_tagger: the newest raw capture
// converted into a time-tagger file with the interpreter lock released. They
// take no process lock, so they run beside a live run.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "experiments/time_tagger/time_tagger.hpp"

namespace vesk::py {

namespace {

// The success text, or RuntimeError "{failure}{display text}".
PyRef conversion_result(const Result<std::string, TimeTaggerError>& result, std::string_view success,
                        std::string_view failure) {
    // On failure the success text is never built; otherwise the fixed success text is what the
    // Python call returns.
    if (!result.ok()) raise_runtime_error(std::string(failure) + result.error().display_text());
    return to_py(success);
}

// Keyword names are listed in positional order, and args.required(i) reads the argument at index
// i, so the count given to Params must equal this array's length.
constexpr const char* spectroscopy_time_tagger_names[] = {"enabled_channels", "bin_width_micros", "frequency_mhz"};
constexpr Params spectroscopy_time_tagger_params("spectroscopy_time_tagger", spectroscopy_time_tagger_names, 3);

PyRef spectroscopy_time_tagger(Arguments& args) {
    const std::vector<std::uint32_t> enabled_channels = args.required<ChannelList>(0);
    const std::uint32_t bin_width_micros = args.required<U32>(1);
    const double frequency_mhz = args.required<F64>(2);
    // All three arguments are converted to plain values first, while the interpreter lock is still
    // held, and the lambda captures only those values; the processing call takes the frequency
    // before the bin width, unlike the Python order.
    const auto result = without_gil(
        [&] { return process_spectroscopy_time_tagger(enabled_channels, frequency_mhz, bin_width_micros); });
    return conversion_result(result, "Spectroscopy time tagger processing completed successfully",
                             "Error during Spectroscopy time tagger processing: ");
}

constexpr const char* intensity_time_tagger_names[] = {"enabled_channels", "bin_width_micros"};
constexpr Params intensity_time_tagger_params("intensity_time_tagger", intensity_time_tagger_names, 2);

PyRef intensity_time_tagger(Arguments& args) {
    const std::vector<std::uint32_t> enabled_channels = args.required<ChannelList>(0);
    const std::uint32_t bin_width_micros = args.required<U32>(1);
    // The captured locals live on this frame, and the result is only used after without_gil has
    // returned it, so the references stay valid for the whole call.
    const auto result =
        without_gil([&] { return process_intensity_time_tagger(enabled_channels, bin_width_micros); });
    return conversion_result(result, "Intensity Tracing time tagger processing completed successfully",
                             "Error during Intensity Tracing time tagger processing: ");
}

}  // namespace

// A first docstring line followed by "--" and a blank line is CPython's text-signature form, from
// which inspect.signature reads the parameter names.
PyMethodDef spectroscopy_time_tagger_def = with_keywords<spectroscopy_time_tagger_params, spectroscopy_time_tagger>(
    "spectroscopy_time_tagger(enabled_channels, bin_width_micros, frequency_mhz)\n--\n\n");
PyMethodDef intensity_time_tagger_def = with_keywords<intensity_time_tagger_params, intensity_time_tagger>(
    "intensity_time_tagger(enabled_channels, bin_width_micros)\n--\n\n");

}  // namespace vesk::py
