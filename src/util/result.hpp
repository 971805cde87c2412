/*
 * Holds either a T at variant index 0 or an E at index 1. A plain T converts to success, and
 * Err{e} converts to failure for any e that E can be built from, so a function can return either
 * one directly. The accessors check the state only through assert; in a build without asserts, a
 * wrong access falls to std::get, which throws std::bad_variant_access. Status<E> is a Result
 * whose success carries only Unit.
 */
#pragma once
// A value or an error. Failures travel as values until the binding layer raises them.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk {

template <class E>
struct Err {
    E error;
};
// Deduction guide: Err{x} takes the type of x as its error type.
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Accepts Err<F> for any F that can build an E; for example, Err{"text"} can become a Result
    // whose error type is std::string.
    template <class F>
        requires std::is_constructible_v<E, F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    // Called on an rvalue Result, this moves the value out instead of copying it.
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

template <class E>
using Status = Result<Unit, E>;

inline constexpr Unit ok_unit{};

}  // namespace vesk
