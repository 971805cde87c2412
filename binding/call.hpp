#pragma once
// The shape every module function and constructor shares: run the body, turn
// its outcome into the interpreter's result (an object, or null with the
// exception set).
#include <exception>
#include <string_view>

#include "binding/py.hpp"

namespace vesk::py {

// Sets the internal-failure exception with `message` as the current error.
void set_internal_failure(std::string_view message) noexcept;

// Runs `body` (returning PyRef) and hands its result to the interpreter.
// Python errors pass as they are; every other escaping failure becomes the
// internal-failure exception.
template <class F>
PyObject* guarded_call(F&& body) noexcept {
    try {
        PyObject* result = body().release();
        if (result == nullptr && PyErr_Occurred() == nullptr) set_internal_failure("no result was made");
        return result;
    } catch (const PyErrorSet&) {
        if (PyErr_Occurred() == nullptr) set_internal_failure("error reported without an exception set");
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
    } catch (...) {
        set_internal_failure("unknown failure");
    }
    return nullptr;
}

}  // namespace vesk::py
