#pragma once
// Matching a call's arguments to a parameter list, and converting each one.
//
//   constexpr const char* str_sum_names[] = {"a", "b"};
//   constexpr Params str_sum_params("str_sum", str_sum_names, 2);
//   ...
//   Arguments args(str_sum_params, argv, nargs, kwnames);   // may raise TypeError
//   std::uint64_t a = args.required<U64>(0);                 // in parameter order
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "binding/convert.hpp"
#include "binding/py.hpp"

namespace vesk::py {

// A parameter list: every parameter may be given by position or by keyword;
// the first `required` have no default.
class Params {
public:
    static constexpr std::size_t MAX = 16;

    template <std::size_t N>
    constexpr Params(const char* name, const char* const (&names)[N], std::size_t required)
        : name_(name), names_(names, N), required_(required) {
        static_assert(N <= MAX);
    }

    // How failures name the callable: "str_sum()", "IntensityData.__new__()".
    std::string display() const { return std::string(name_) + "()"; }
    const char* name() const { return name_; }
    std::span<const char* const> names() const { return names_; }
    std::size_t required() const { return required_; }

private:
    const char* name_;  // the function name, or "Class.__new__"
    std::span<const char* const> names_;
    std::size_t required_;
};

class Arguments {
public:
    // A vector call: positional values, then values of the keywords named in
    // the tuple `kwnames` (may be null).
    Arguments(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // A classic call: a tuple and a dict (may be null).
    Arguments(const Params& params, PyObject* args, PyObject* kwargs);

    // A parameter without default.
    template <class K>
    typename K::type required(std::size_t i) {
        return convert<K>(i, slots_[i].get());
    }
    // A parameter whose default is None: absent or None give nothing.
    template <class K>
    std::optional<typename K::type> optional(std::size_t i) {
        PyObject* v = slots_[i].get();
        if (v == nullptr || v == Py_None) return std::nullopt;
        return convert<K>(i, v);
    }
    // A parameter with another default: only absence gives it, None is converted.
    template <class K>
    typename K::type or_default(std::size_t i, typename K::type fallback) {
        PyObject* v = slots_[i].get();
        if (v == nullptr) return fallback;
        return convert<K>(i, v);
    }

private:
    template <class K>
    typename K::type convert(std::size_t i, PyObject* v) {
        try {
            return K::from(v);
        } catch (const PyErrorSet&) {
            name_type_error(i);
            throw;
        } catch (const ListTooLong& e) {
            raise_too_long(i, e.text);
        }
    }

    void place_keyword(PyObject* name, PyObject* value);
    void check_required() const;
    // Replaces a pending TypeError (exactly that type) by
    // "argument '{name}': {text}"; other exceptions stay as they are.
    void name_type_error(std::size_t i) const;
    // ValueError "argument '{name}': {text}" for a list longer than it can hold.
    [[noreturn]] void raise_too_long(std::size_t i, const std::string& text) const;

    const Params& params_;
    std::array<PyRef, Params::MAX> slots_;
};

}  // namespace vesk::py
