#pragma once
// The thin RAII layer over the CPython C API: owned references, the two kinds
// of failure a binding body can have, and releasing the interpreter lock.
//
// Only the stable C API of 3.11 is used, so the same code builds for 3.12.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.hpp"
#include "util/poison_mutex.hpp"

namespace vesk::py {

// An owned (strong) reference; null when empty.
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (as returned by most API calls).
    static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
    // Adds a reference to a borrowed one.
    static PyRef borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(const PyRef& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit PyRef(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// The fetch API is the one the stable ABI of 3.11 offers; 3.12 marks it old.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The pending Python error, taken out of the interpreter and owned (all three
// empty when none was pending).
struct TakenError {
    PyRef type, value, traceback;

    // Makes `value` an instance of `type`, as raising it would.
    void normalize() noexcept {
        PyObject* t = type.release();
        PyObject* v = value.release();
        PyObject* tb = traceback.release();
        PyErr_NormalizeException(&t, &v, &tb);
        type = PyRef::steal(t);
        value = PyRef::steal(v);
        traceback = PyRef::steal(tb);
    }
    // Makes it the pending error again.
    void restore() && noexcept { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

inline TakenError take_error() noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(tb)};
}

#pragma GCC diagnostic pop

// Thrown when the Python error indicator is set and the call is to fail with
// it. Reporting an error to Python does not break a lock held meanwhile.
struct PyErrorSet : ReportedFailure {};

// A failure the body does not turn into an error value (a broken lock, a
// result object that cannot be made). Raised as the internal-failure
// exception; it poisons the process lock when it unwinds while that is held.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sets the Python error and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }

// The result of an API call that returns a new reference or null with an
// error set.
inline PyRef check(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return PyRef::steal(p);
}
// The same for calls that return -1 on failure.
inline void check_status(int rc) {
    if (rc < 0) throw PyErrorSet{};
}

// The exception class for internal failures: derived from BaseException,
// made once per process and not added to the module.
PyObject* internal_failure_type();

// Runs `f` without the interpreter lock. The module's environment variables
// (VESK_FAKE, FIRMWARES_ROOT, HOME, VESK_USB_IDS) are read beforehand, while Python cannot
// change them, and this thread's env::get answers from that copy meanwhile.
// `f` must not touch any Python object; what it throws passes on once the
// lock is taken back.
//
// Taking the lock back while the interpreter finalises ends the thread by
// forced unwinding from the destructor: it is noexcept(false) so that the
// unwinding passes (a noexcept frame would abort the process instead).
class GilRelease {
public:
    GilRelease() : snapshot_({"VESK_FAKE", "FIRMWARES_ROOT", "HOME", "VESK_USB_IDS"}), state_(PyEval_SaveThread()) {}
    ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    env::ScopedSnapshot snapshot_;
    PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease released;
    return std::forward<F>(f)();
}

}  // namespace vesk::py
