#pragma once
// The shape every module function and constructor shares: run the body, turn
// its outcome into the interpreter's result (an object, or null with the
// exception set).
#include <cxxabi.h>

#include <exception>
#include <new>
#include <string_view>

#include "binding/py.hpp"

namespace vesk::py {

// Sets the internal-failure exception with `message` as the current error.
void set_internal_failure(std::string_view message) noexcept;

// Runs `body` (returning PyRef) and hands its result to the interpreter.
// Python errors pass as they are; memory that cannot be had becomes
// MemoryError; every other escaping failure becomes the internal-failure
// exception.
//
// Not noexcept, and the catch-all lets the thread-exit unwinding pass: a
// thread that takes the interpreter lock back while the interpreter
// finalises is ended by forced unwinding, which must leave through here.
//
// The forced unwinding carries no exception object, so its handler binds a
// null reference: the idiom the C++ runtime documents, which the undefined-
// behaviour checker reports and halts on. The checker is off for this frame
// only; `body` is a function of its own and stays checked.
template <class F>
__attribute__((no_sanitize("undefined"))) PyObject* guarded_call(F&& body) {
    try {
        PyObject* result = body().release();
        if (result == nullptr && PyErr_Occurred() == nullptr) set_internal_failure("no result was made");
        return result;
    } catch (const PyErrorSet&) {
        if (PyErr_Occurred() == nullptr) set_internal_failure("error reported without an exception set");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
    } catch (...) {
        set_internal_failure("unknown failure");
    }
    return nullptr;
}

}  // namespace vesk::py
