#include "binding/call.hpp"

#include <string>

namespace vesk::py {

void raise(PyObject* type, std::string_view message) {
    // A text of the system may hold stray bytes (a path): they must not turn
    // the intended exception into a decoding error.
    PyRef text =
        PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
    throw PyErrorSet{};
}

PyObject* internal_failure_type() {
    // Made on first need and kept for the life of the process.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("veskara_runtime.InternalFailure",
                                         "An internal failure of the veskara module.", PyExc_BaseException, nullptr);
    }
    return type;
}

void set_internal_failure(std::string_view message) noexcept {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // the interpreter's own error is set
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace vesk::py
