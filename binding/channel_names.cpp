#include "binding/channel_names.hpp"

namespace vesk::py {

namespace {

// The UTF-8 text of a str; nothing (the error cleared) when it has none, as
// for a str holding lone surrogates.
std::optional<std::string_view> utf8_of(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(p, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::uint32_t> channel_number(std::string_view key) {
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

ChannelNames parse_channel_names(PyObject* dict) {
    ChannelNames names;
    // A snapshot of the entries, held while they are read.
    PyRef items = check(PyDict_Items(dict));
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = PyList_GetItem(items.get(), i);  // borrowed from the snapshot
        if (entry == nullptr) throw PyErrorSet{};
        PyObject* key = PyTuple_GetItem(entry, 0);
        PyObject* value = PyTuple_GetItem(entry, 1);
        if (key == nullptr || value == nullptr) throw PyErrorSet{};
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) continue;
        const auto key_text = utf8_of(key);
        if (!key_text) continue;
        const auto number = channel_number(*key_text);
        if (!number) continue;
        const auto name = utf8_of(value);
        if (!name) continue;
        names.insert_or_assign(*number, std::string(*name));
    }
    return names;
}

}  // namespace vesk::py
