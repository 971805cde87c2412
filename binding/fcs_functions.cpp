// fluorescence_correlation_spectroscopy, average_fluorescence_correlation_spectroscopy.
//
// Both release the interpreter lock for the run or averaging itself; the
// channel names are read from their dict before, while it is held.
#include <utility>

#include "binding/channel_names.hpp"
#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "experiments/fcs/averaging.hpp"
#include "experiments/fcs/fcs_run.hpp"

namespace vesk::py {

namespace {

// Maps the run's error onto a Python exception: Kind::Value raises ValueError and any other kind
// raises RuntimeError, each carrying the error's text.
[[noreturn]] void raise_call_error(const fcs::FcsCallError& error) {
    raise(error.kind == fcs::FcsCallError::Kind::Value ? PyExc_ValueError : PyExc_RuntimeError, error.text);
}

// The position of each name is the index passed to args.required or args.optional below, so the
// two must be kept in the same order.
constexpr const char* fcs_names[] = {
    "correlations",     "num_acquisitions", "enabled_channels", "bin_width",
    "acquisition_time", "export_fcs",       "export_intensity_tracing", "notes",
    "tau_high_density", "use_fft_correlation", "channel_names",
};
// channel_names, the eleventh name, is the only one read with args.optional below; the ten before
// it are all read with args.required.
constexpr Params fcs_params("fluorescence_correlation_spectroscopy", fcs_names, 10);

PyRef fluorescence_correlation_spectroscopy(Arguments& args) {
    fcs::FcsRunArguments run;
    // Each pair in the correlation list becomes one Correlation{a, b}, kept in the order given.
    for (const auto& [a, b] : args.required<CorrelationList>(0)) run.correlations.push_back(Correlation{a, b});
    run.num_acquisitions = args.required<U64>(1);
    run.enabled_channels = args.required<KeptChannelList<U64>>(2);
    run.bin_width = args.required<U32>(3);
    run.acquisition_time = args.required<U32>(4);
    run.export_fcs = args.required<Bool>(5);
    run.export_intensity_tracing = args.required<Bool>(6);
    run.notes = args.required<Str>(7);
    run.tau_high_density = args.required<Bool>(8);
    run.use_fft_correlation = args.required<Bool>(9);
    // The dict is read while the interpreter lock is still held; when it is not given,
    // run.channel_names keeps its default.
    if (auto names = args.optional<Dict>(10)) run.channel_names = parse_channel_names(names->get());

    // The arguments are moved into the run, which goes on without the interpreter lock so other
    // Python threads can run; its result is checked only after the lock is taken back.
    auto done = without_gil([&] { return fcs::fluorescence_correlation_spectroscopy(std::move(run)); });
    if (!done) raise_call_error(done.error());
    return none();
}

constexpr const char* average_names[] = {"num_acquisitions"};
// Its single name, num_acquisitions, is read with args.required.
constexpr Params average_params("average_fluorescence_correlation_spectroscopy", average_names, 1);

PyRef average_fluorescence_correlation_spectroscopy(Arguments& args) {
    const std::uint64_t num_acquisitions = args.required<U64>(0);
    // num_acquisitions is copied to a local first, so nothing from Python is touched while the
    // lock is released.
    auto averaged = without_gil([&] { return fcs::average_fluorescence_correlation_spectroscopy(num_acquisitions); });
    if (!averaged) raise_call_error(averaged.error());
    try {
        return make_object(to_post_processing_output(std::move(averaged).value()));
    } catch (const PyErrorSet&) {
        // Not an error of the averaging: the object could not be made.
        PyErr_Clear();
        // The pending Python error is cleared before the InternalFailure is thrown, so only one
        // error reaches the caller.
        throw InternalFailure("the PostProcessingFCSOutput object cannot be created");
    }
}

}  // namespace

// The text passed here is only the text signature; the keywords are checked against fcs_params.
PyMethodDef fluorescence_correlation_spectroscopy_def = with_keywords<fcs_params, fluorescence_correlation_spectroscopy>(
    "fluorescence_correlation_spectroscopy(correlations, num_acquisitions, enabled_channels, bin_width, "
    "acquisition_time, export_fcs, export_intensity_tracing, notes, tau_high_density, use_fft_correlation, "
    "channel_names=None)\n--\n\n");
PyMethodDef average_fluorescence_correlation_spectroscopy_def =
    with_keywords<average_params, average_fluorescence_correlation_spectroscopy>(
        "average_fluorescence_correlation_spectroscopy(num_acquisitions)\n--\n\n");

}  // namespace vesk::py
