/*
 * Implements the argument kinds and result builders declared in convert.hpp. Each from() relies on
 * the interpreter's own conversion where one exists, turns that conversion's in-band error value
 * into PyErrorSet, and narrows 64-bit results by hand; a value of the wrong kind becomes a
 * TypeError built by raise_cannot_convert. The detail helpers serve list_of: they check a
 * sequence's length and the memory it needs before and during the walk, and they poll for signals.
 * str_of and type_qualname never throw; they return fallback text with the error cleared.
 */
#include "binding/convert.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/memory.hpp"

namespace vesk::py {

namespace {

// Falls back to "?" with the error cleared, so building the text of a TypeError cannot itself
// fail.
std::string type_qualname(PyObject* value) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    return str_of(name.get());
}

// The integer index of a value: the interpreter's own TypeError for a float,
// a str, None and other non-integers.
PyRef index_of(PyObject* v) { return check(PyNumber_Index(v)); }

}  // namespace

std::string str_of(PyObject* value) {
    PyRef s = PyRef::steal(PyObject_Str(value));
    if (!s) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(p, static_cast<std::size_t>(n));
    // Lone surrogates: shown escaped rather than lost.
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
    char* p = nullptr;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &p, &n) < 0) {
        PyErr_Clear();
        return {};
    }
    return std::string(p, static_cast<std::size_t>(n));
}

void raise_cannot_convert(PyObject* value, std::string_view target) {
    raise_type_error(fmt::format("'{}' object cannot be converted to '{}'", type_qualname(value), target));
}

// PyLong_AsUnsignedLongLong raises OverflowError for negatives and for values above 2**64-1. Its
// error return, all ones, is also the valid value 18446744073709551615, so only a set error marks
// a failure.
std::uint64_t U64::from(PyObject* v) {
    PyRef i = index_of(v);
    unsigned long long x = PyLong_AsUnsignedLongLong(i.get());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw PyErrorSet{};
    return x;
}

// Going through U64 keeps the interpreter's own errors for negatives and non-integers; only values
// from 4294967296 to 2**64-1 get OUT_OF_RANGE_TEXT here.
std::uint32_t U32::from(PyObject* v) {
    std::uint64_t x = U64::from(v);
    if (x > 0xFFFFFFFFu) raise(PyExc_OverflowError, OUT_OF_RANGE_TEXT);
    return static_cast<std::uint32_t>(x);
}

// -1 is both a real value and the error return; PyErr_Occurred tells them apart.
std::int64_t I64::from(PyObject* v) {
    PyRef i = index_of(v);
    long long x = PyLong_AsLongLong(i.get());
    if (x == -1 && PyErr_Occurred() != nullptr) throw PyErrorSet{};
    return x;
}

std::int32_t I32::from(PyObject* v) {
    // The interpreter has no 32-bit conversion: take 64 bits, then check.
    std::int64_t x = I64::from(v);
    // For example, 2147483648 passes I64 but is refused here with OverflowError.
    if (x < INT32_MIN || x > INT32_MAX) raise(PyExc_OverflowError, OUT_OF_RANGE_TEXT);
    return static_cast<std::int32_t>(x);
}

// There is no type check: ints and any object with __float__ are accepted, and an int too large
// for a double raises OverflowError. -1.0 is ambiguous in the same way as the integer error
// returns.
double F64::from(PyObject* v) {
    double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred() != nullptr) throw PyErrorSet{};
    return x;
}

// Compares identity with the two singletons, so 1, 0 and other truthy or falsy values are refused
// rather than tested for truth.
bool Bool::from(PyObject* v) {
    if (v == Py_True) return true;
    if (v == Py_False) return false;
    raise_cannot_convert(v, BOOL_TARGET);
}

// str subclasses pass the check. The text comes from the interpreter's UTF-8 form of the string
// and is copied into the returned std::string.
std::string Str::from(PyObject* v) {
    if (!PyUnicode_Check(v)) raise_cannot_convert(v, STR_TARGET);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(v, &n);  // fails on lone surrogates
    if (p == nullptr) throw PyErrorSet{};
    return std::string(p, static_cast<std::size_t>(n));
}

// dict subclasses pass as well; the caller gets the same object, not a copy.
PyRef Dict::from(PyObject* v) {
    if (!PyDict_Check(v)) raise_cannot_convert(v, DICT_TARGET);
    return PyRef::borrow(v);
}

// Keys are converted as U32, so they must be integers, unlike the str keys read by
// parse_channel_names. The first key or value that fails to convert fails the whole dict, and
// distinct keys that convert to the same number keep the later entry.
std::map<std::uint32_t, std::string> DictU32Str::from(PyObject* v) {
    PyRef dict = Dict::from(v);
    // A snapshot of the entries: converting a key may run code that changes the dict.
    PyRef items = check(PyDict_Items(dict.get()));
    std::map<std::uint32_t, std::string> out;
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = PyList_GetItem(items.get(), i);  // borrowed from the snapshot
        if (entry == nullptr) throw PyErrorSet{};
        std::uint32_t number = U32::from(detail::tuple_item(entry, 0));
        out.insert_or_assign(number, Str::from(detail::tuple_item(entry, 1)));
    }
    return out;
}

namespace detail {

// A str is refused first because it is itself a sequence and would otherwise be split into
// characters.
std::optional<std::size_t> check_sequence(PyObject* v) {
    if (PyUnicode_Check(v)) raise_type_error(STR_TO_LIST_TEXT);
    if (!PySequence_Check(v)) raise_cannot_convert(v, SEQUENCE_TARGET);
    const Py_ssize_t n = PySequence_Size(v);
    if (n >= 0) return static_cast<std::size_t>(n);
    // range(10**20) and the like: longer than a length can say.
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
    PyErr_Clear();  // otherwise the length is only unknown
    if (overflow) return SIZE_MAX;
    return std::nullopt;
}

// Dividing the limit by item_bytes keeps items * item_bytes from overflowing. With 8-byte items,
// up to 8388608 items (64 MiB) return without reading memory, and larger counts are compared with
// the headroom in the same way. Once memory can be read, SIZE_MAX is always refused.
void check_list_memory(std::size_t items, std::size_t item_bytes) {
    if (items <= UNCHECKED_LIST_BYTES / item_bytes) return;
    const auto headroom = memory::headroom();
    if (!headroom) return;
    if (items != SIZE_MAX && items <= headroom->bytes / item_bytes) return;
    if (items == SIZE_MAX) {
        throw ListTooLong{fmt::format("a sequence too long to count does not fit in memory ({} bytes are available {})",
                                      headroom->bytes, memory::describe(*headroom))};
    }
    // The product is formed in double, which cannot overflow where size_t could.
    throw ListTooLong{fmt::format("{} items would take {:.0f} bytes, and {} bytes are available {}", items,
                                  static_cast<double>(items) * static_cast<double>(item_bytes), headroom->bytes,
                                  memory::describe(*headroom))};
}

void note_list_growth(std::size_t bytes) {
    // Per thread: conversions run where the interpreter lock is held, and
    // what one of them leaves uncounted only brings the next look nearer.
    thread_local std::size_t since_look = 0;
    // The add saturates. For example, 60 MiB already counted plus 8 MiB gives 68 MiB, which passes
    // the 64 MiB mark, so memory is read; the call then fails only if 64 MiB, the larger of the
    // two amounts, no longer fits.
    since_look = bytes > SIZE_MAX - since_look ? SIZE_MAX : since_look + bytes;
    if (since_look < UNCHECKED_LIST_BYTES) return;
    // Resetting before the look means a throw below still starts the next count from zero.
    since_look = 0;
    const auto headroom = memory::headroom();
    if (!headroom || std::max(bytes, UNCHECKED_LIST_BYTES) <= headroom->bytes) return;
    throw ListTooLong{fmt::format("its items take more memory than is available ({} bytes {})", headroom->bytes,
                                  memory::describe(*headroom))};
}

// sized is false when the walk stopped after `items` without knowing the full length, hence the
// "at least" wording.
void refuse_list_length(std::size_t items, std::size_t most, bool sized) {
    if (items == SIZE_MAX) {
        throw ListTooLong{fmt::format("a sequence too long to count is more than it can hold (at most {})", most)};
    }
    throw ListTooLong{fmt::format("{}{} items are more than it can hold (at most {})", sized ? "" : "at least ", items,
                                  most)};
}

// PyErr_CheckSignals also runs the Python-level signal handlers, so any exception they raise ends
// the conversion.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw PyErrorSet{};
}

// A list of two items is refused; only tuples, including subclasses, pass.
void check_pair(PyObject* v) {
    if (!PyTuple_Check(v)) raise_cannot_convert(v, TUPLE_TARGET);
    Py_ssize_t n = PyTuple_Size(v);
    if (n != 2) raise_value_error(fmt::format("expected tuple of length 2, but got tuple of length {}", n));
}

PyRef get_iter(PyObject* v) { return check(PyObject_GetIter(v)); }

// PyIter_Next returns null both at the end and on failure; only a set error separates the two.
PyRef next_item(PyObject* iter) {
    PyObject* item = PyIter_Next(iter);
    if (item == nullptr && PyErr_Occurred() != nullptr) throw PyErrorSet{};
    return PyRef::steal(item);
}

// An index past the end of the tuple sets IndexError, which becomes PyErrorSet.
PyObject* tuple_item(PyObject* t, Py_ssize_t i) {
    PyObject* item = PyTuple_GetItem(t, i);
    if (item == nullptr) throw PyErrorSet{};
    return item;
}

}  // namespace detail

// surrogateescape maps each byte that is not valid UTF-8 to a lone surrogate (0xFF becomes
// U+DCFF), so the original bytes can be recovered with the same handler.
PyRef to_py(std::string_view v) {
    return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogateescape"));
}

// Items of an initializer_list are const and cannot be moved from, so each is copied into owned.
// PyTuple_SetItem takes that reference even when it fails, which is why it is released before the
// call.
PyRef make_tuple(std::initializer_list<PyRef> items) {
    PyRef t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const PyRef& item : items) {
        PyRef owned = item;
        check_status(PyTuple_SetItem(t.get(), i++, owned.release()));
    }
    return t;
}

}  // namespace vesk::py
