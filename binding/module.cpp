// The module veskara: created once per process on the first import.
#include <cstdint>

#include "binding/call.hpp"
#include "binding/classes.hpp"
#include "binding/exit_hook.hpp"
#include "binding/functions.hpp"
#include "binding/process_state.hpp"
#include "binding/py.hpp"
#include "platform/console.hpp"
#include "simulation/cards_from_environment.hpp"

namespace vesk::py {

namespace {

// The module functions in the order of adding; the ones not built yet keep
// their place in comments.
PyMethodDef* const FUNCTIONS[] = {
    &str_sum_def,
    &check_card_def,
    &request_stop_def,
    &start_intensity_tracing_def,
    &start_spectroscopy_def,
    &read_from_queue_def,
    &pull_from_queue_def,
    &set_fake_def,
    &get_spectroscopy_firmware_def,
    &detect_laser_frequency_def,
    &detect_channels_connections_def,
    &get_version_def,
    &fluorescence_correlation_spectroscopy_def,
    &average_fluorescence_correlation_spectroscopy_def,
    &spectroscopy_time_tagger_def,
    &intensity_time_tagger_def,
    &request_fcs_stop_def,
    &reset_fcs_stop_def,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "veskara",
    "",       // documentation text
    0,        // no per-module state
    nullptr,  // functions are added by register_module
    nullptr, nullptr, nullptr, nullptr,
};

// Sets the attribute and appends the name to __all__.
void add(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    PyRef text = to_py(name);
    check_status(PyList_Append(all, text.get()));
    check_status(PyModule_AddObjectRef(module, name, value));
}

template <class R>
void add_class(PyObject* module, PyObject* all) {
    add(module, all, class_name<R>(), class_object<R>());
}

void register_module(PyObject* module) {
    PyRef all = check(PyList_New(0));
    check_status(PyModule_AddObjectRef(module, "__all__", all.get()));
    PyRef module_name = to_py("veskara");
    for (PyMethodDef* def : FUNCTIONS) {
        PyRef function = check(PyCFunction_NewEx(def, module, module_name.get()));
        add(module, all.get(), def->ml_name, function.get());
    }
    add_class<IntensityTracingResult>(module, all.get());
    add_class<SpectroscopyResult>(module, all.get());
    add_class<IntensityData>(module, all.get());
    add_class<PostProcessingFCSInput>(module, all.get());
    add_class<GtCorrelationResult>(module, all.get());
    add_class<DetectedConnectionsOutput>(module, all.get());
}

PyObject* init() {
    // A closed 0, 1 or 2 would be taken by the next file opened (a data
    // file), and console lines would land in it.
    vesk::console::ensure_standard_descriptors();
    // One module object per process; a later initialisation in the same
    // interpreter (a re-import) gets it again.
    static PyObject* module = nullptr;
    static std::int64_t interpreter = -1;
    return guarded_call([]() -> PyRef {
        const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (module != nullptr) {
            if (current != interpreter) {
                raise(PyExc_ImportError, "veskara can be imported in one interpreter of a process only");
            }
            return PyRef::borrow(module);
        }
        PyRef m = check(PyModule_Create(&module_def));
        register_module(m.get());
        // Simulated cards are attached now, while the interpreter lock is held.
        sim::attach_from_environment();
        // A child made by fork starts with no run and fresh locks.
        reset_process_state_in_forked_children();
        // A run still going when the interpreter exits is ended as a stop ends it.
        register_exit_hook();
        module = PyRef(m).release();  // kept for the life of the process
        interpreter = current;
        return m;
    });
}

}  // namespace

}  // namespace vesk::py

PyMODINIT_FUNC PyInit_veskara() { return vesk::py::init(); }
