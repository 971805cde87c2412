#pragma once
// Conversions between Python values and the system's values.
//
// Argument kinds: each is a type with `type` (the system value) and
// `static type from(PyObject*)`, which throws PyErrorSet with the kind's
// exception. Arguments (args.hpp) wraps their TypeErrors with the parameter's
// name.
//
// Results: to_py(value) builds a new Python object from a system value; every
// list, tuple and str is new, nothing refers back to the value.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/py.hpp"
#include "common/detected_connections.hpp"
#include "experiments/channel_list.hpp"
#include "experiments/fcs/fcs_records.hpp"
#include "binding/records.hpp"

namespace vesk::py {

// ---- texts of the failures

// "'{type}' object cannot be converted to '{target}'" as a TypeError.
[[noreturn]] void raise_cannot_convert(PyObject* value, std::string_view target);
// Refusal of a str where a list is expected.
inline constexpr std::string_view STR_TO_LIST_TEXT = "a str cannot be converted to a list";
inline constexpr std::string_view OUT_OF_RANGE_TEXT = "out of range integral type conversion attempted";

// The conversion targets named in "cannot be converted" texts.
inline constexpr std::string_view BOOL_TARGET = "bool";
inline constexpr std::string_view STR_TARGET = "str";
inline constexpr std::string_view TUPLE_TARGET = "tuple";
inline constexpr std::string_view DICT_TARGET = "dict";
inline constexpr std::string_view SEQUENCE_TARGET = "Sequence";

// ---- argument kinds

struct U64 {
    using type = std::uint64_t;
    static type from(PyObject* v);
};
struct U32 {
    using type = std::uint32_t;
    static type from(PyObject* v);
};
struct I64 {
    using type = std::int64_t;
    static type from(PyObject* v);
};
struct I32 {
    using type = std::int32_t;
    static type from(PyObject* v);
};
struct F64 {
    using type = double;
    static type from(PyObject* v);
};
struct Bool {
    using type = bool;
    static type from(PyObject* v);
};
struct Str {
    using type = std::string;
    static type from(PyObject* v);
};
// A dict, handed over as it is.
struct Dict {
    using type = PyRef;
    static type from(PyObject* v);
};
// A dict of unsigned 32-bit keys and str values, ordered by key.
struct DictU32Str {
    using type = std::map<std::uint32_t, std::string>;
    static type from(PyObject* v);
};
// Anything, not looked at.
struct AnyObject {
    using type = PyRef;
    static type from(PyObject* v) { return PyRef::borrow(v); }
};

namespace detail {
// Checks the value for the list rule; returns its length: nothing for a
// sequence without one (no __len__, or one that fails), SIZE_MAX for one
// longer than the interpreter can count (__len__ raises OverflowError).
std::optional<std::size_t> check_sequence(PyObject* v);
// Checks the value for the 2-tuple rule.
void check_pair(PyObject* v);
PyRef get_iter(PyObject* v);
PyRef next_item(PyObject* iter);  // empty at the end
PyObject* tuple_item(PyObject* t, Py_ssize_t i);  // borrowed
}  // namespace detail

// A list argument longer than it can hold; Arguments turns it into a
// ValueError naming the argument.
struct ListTooLong {
    std::string text;
};

namespace detail {

// Items between two looks for Ctrl-C while a list is walked.
inline constexpr std::size_t SIGNAL_CHECK_ITEMS = 4096;
// Memory that list conversions take between two looks at what is available.
inline constexpr std::size_t UNCHECKED_LIST_BYTES = std::size_t{64} << 20;

// Throws ListTooLong unless a list of `items` (SIZE_MAX: too many to count)
// of `item_bytes` each fits in the memory this process may still take; lists
// of up to UNCHECKED_LIST_BYTES always do. Not checked where the memory
// available cannot be read.
void check_list_memory(std::size_t items, std::size_t item_bytes);
// Notes that a list conversion is about to take `bytes`; once such
// conversions (nested lists too) have taken UNCHECKED_LIST_BYTES since the
// last look, throws ListTooLong unless the larger of the two still fits.
void note_list_growth(std::size_t bytes);
// Throws ListTooLong for a list of more than `most` items: `items` of them
// (SIZE_MAX: too many to count), or at least `items` when `sized` is false.
[[noreturn]] void refuse_list_length(std::size_t items, std::size_t most, bool sized);
// Throws PyErrorSet with KeyboardInterrupt (or what a signal handler raised)
// when a signal is pending.
void check_signals();

// How a list treats items beyond `most`: left unread (the function refuses
// the first most of them in its own words), or refused at once.
enum class Beyond { Stop, Refuse };

// The items of a sequence (any but a str), each converted as K: at most
// `most` of them, and no more than memory holds. A length known beforehand is
// checked before any item is walked; a sequence without one (or whose length
// is wrong) is checked as it goes, and Ctrl-C ends the walk.
template <class K>
std::vector<typename K::type> list_of(PyObject* v, std::size_t most, Beyond beyond) {
    using T = typename K::type;
    const std::optional<std::size_t> length = check_sequence(v);
    if (length && beyond == Beyond::Refuse && *length > most) refuse_list_length(*length, most, true);
    if (length) check_list_memory(std::min(*length, most), sizeof(T));
    std::vector<T> out;
    // The reported length only reserves room, and a sequence may report any.
    const std::size_t room = std::min({length.value_or(0), most, std::size_t{1} << 20});
    note_list_growth(room * sizeof(T));
    out.reserve(room);
    PyRef it = get_iter(v);
    for (std::size_t seen = 0;; ++seen) {
        if (out.size() == most && beyond == Beyond::Stop) break;
        if (seen % SIGNAL_CHECK_ITEMS == SIGNAL_CHECK_ITEMS - 1) check_signals();
        PyRef item = next_item(it.get());
        if (!item) break;
        if (out.size() == most) refuse_list_length(most + 1, most, false);
        if (out.size() == out.capacity()) {
            // The vector doubles: checked before it does.
            const std::size_t grown = std::max<std::size_t>(2 * out.size(), 1);
            note_list_growth(grown * sizeof(T));
            out.reserve(grown);
        }
        out.push_back(K::from(item.get()));
    }
    return out;
}
}  // namespace detail

// Any sequence but a str, each item converted as K, no longer than memory holds.
template <class K>
struct ListOf {
    using type = std::vector<typename K::type>;
    static type from(PyObject* v) { return detail::list_of<K>(v, SIZE_MAX, detail::Beyond::Refuse); }
};

// A list that can hold no more than Cap items meaningfully: a longer one is
// refused as a ValueError before it is walked (or, without a length, as soon
// as it has given Cap + 1 items).
template <class K, std::size_t Cap>
struct BoundedListOf {
    using type = std::vector<typename K::type>;
    static type from(PyObject* v) { return detail::list_of<K>(v, Cap, detail::Beyond::Refuse); }
};

// A list that the function refuses when it holds more than Cap entries. A
// longer sequence gives its first Cap + 1 items only, which the function
// refuses in its own words: a huge one (range(10**12)), or one that never
// ends, is not walked whole first, holding the interpreter lock.
template <class K, std::size_t Cap>
struct CappedListOf {
    using type = std::vector<typename K::type>;
    static type from(PyObject* v) { return detail::list_of<K>(v, Cap + 1, detail::Beyond::Stop); }
};

// The channel list of a run or a conversion.
using ChannelList = CappedListOf<U32, MAX_CHANNEL_ENTRIES>;
// A channel list that is only kept (FCS calculations, the firmware name): as
// long as a run's may be.
template <class K>
using KeptChannelList = BoundedListOf<K, MAX_CHANNEL_ENTRIES>;

// A tuple of exactly two items.
template <class K1, class K2>
struct Tuple2 {
    using type = std::pair<typename K1::type, typename K2::type>;
    static type from(PyObject* v) {
        detail::check_pair(v);
        auto first = K1::from(detail::tuple_item(v, 0));
        auto second = K2::from(detail::tuple_item(v, 1));
        return type(std::move(first), std::move(second));
    }
};

// The correlations of FCS name two channels by their low 8 bits, correlated
// with each other or (one channel twice) with itself: a longer list only
// repeats pairs.
inline constexpr std::size_t MAX_CORRELATIONS = 2 * 256 * 256;
using CorrelationList = BoundedListOf<Tuple2<U64, U64>, MAX_CORRELATIONS>;

// ---- results

inline PyRef to_py(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }
template <std::integral T>
    requires(!std::same_as<T, bool>)
PyRef to_py(T v) {
    if constexpr (std::is_signed_v<T>) return check(PyLong_FromLongLong(static_cast<long long>(v)));
    else return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}
inline PyRef to_py(double v) { return check(PyFloat_FromDouble(v)); }
// Texts from the system are UTF-8; stray bytes (a file name) come through as
// surrogate escapes, as os.fsdecode gives them.
PyRef to_py(std::string_view v);
inline PyRef to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyRef to_py(const char* v) { return to_py(std::string_view(v)); }
inline PyRef none() { return PyRef::borrow(Py_None); }

// Records of the classes: a new object of the class holding a copy.
PyRef to_py(const IntensityTracingResult& v);
PyRef to_py(const SpectroscopyResult& v);
PyRef to_py(const IntensityData& v);
PyRef to_py(const PostProcessingFCSInput& v);
PyRef to_py(const GtCorrelationResult& v);
PyRef to_py(const DetectedConnectionsOutput& v);
PyRef to_py(const PostProcessingFCSOutput& v);
PyRef to_py(const Correlation& v);

template <class T>
PyRef to_py(const std::optional<T>& v);
template <class T>
PyRef to_py(const std::vector<T>& v);
template <class A, class B>
PyRef to_py(const std::pair<A, B>& v);
template <class... T>
PyRef to_py(const std::tuple<T...>& v);

template <class T>
PyRef to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : none();
}

template <class T>
PyRef to_py(const std::vector<T>& v) {
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyRef item = to_py(v[i]);
        check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
    }
    return list;
}

// A tuple of already built items.
PyRef make_tuple(std::initializer_list<PyRef> items);

template <class A, class B>
PyRef to_py(const std::pair<A, B>& v) {
    return make_tuple({to_py(v.first), to_py(v.second)});
}

template <class... T>
PyRef to_py(const std::tuple<T...>& v) {
    return std::apply([](const auto&... x) { return make_tuple({to_py(x)...}); }, v);
}

// The UTF-8 text of str(value), lone surrogates escaped; empty if str() fails
// (the failure cleared).
std::string str_of(PyObject* value);

}  // namespace vesk::py
