#include "binding/exit_hook.hpp"

#include <chrono>

#include "binding/call.hpp"
#include "binding/process_state.hpp"

namespace vesk::py {

namespace {

// How long the exit waits for a run to leave its reading. A run ends within
// a second of a stop; only a card that sends nothing and cannot be stopped
// takes longer, and the exit must not hang on it.
constexpr std::chrono::seconds EXIT_BOUND{5};

PyObject* end_run_entry(PyObject* /*self*/, PyObject* /*unused*/) {
    return guarded_call([] {
        // The run's threads need no Python; others may run meanwhile.
        without_gil([] { end_run_at_exit(EXIT_BOUND); });
        return PyRef::borrow(Py_None);
    });
}

PyMethodDef end_run_def = {"_end_run_at_exit", &end_run_entry, METH_NOARGS, nullptr};

}  // namespace

void register_exit_hook() {
    PyRef atexit = check(PyImport_ImportModule("atexit"));
    PyRef hook = check(PyCFunction_NewEx(&end_run_def, nullptr, nullptr));
    PyRef name = check(PyUnicode_FromString("register"));
    check(PyObject_CallMethodObjArgs(atexit.get(), name.get(), hook.get(), nullptr));
}

}  // namespace vesk::py
