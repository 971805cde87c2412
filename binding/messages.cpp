/*
 * Turns queue messages into Python values. message_to_tuple visits the message variant and builds
 * nested tuples with to_py, wrapping scalar fields in one-item tuples through single. counts_list
 * builds a list of an intensity update's counts. Any failing Python call raises through check or
 * check_status.
 */
#include "binding/messages.hpp"

#include <tuple>
#include <type_traits>

#include "binding/convert.hpp"

namespace vesk::py {

namespace {

// A tuple of the items of a sequence, each built by to_py.
template <class Seq>
PyRef tuple_of(const Seq& items) {
    PyRef t = check(PyTuple_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t i = 0;
    // PyTuple_SetItem takes over the reference, so release() passes ownership to the tuple; i
    // fills the slots 0 to size-1, each one once.
    for (const auto& item : items) check_status(PyTuple_SetItem(t.get(), i++, to_py(item).release()));
    return t;
}

template <class T>
PyRef single(const T& v) {
    return make_tuple({to_py(v)});
}

}  // namespace

PyRef message_to_tuple(const ExperimentMessage& message) {
    return std::visit(
        [](const auto& m) -> PyRef {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, IntensityUpdate>) {
                return make_tuple({single(m.time_ns), tuple_of(m.counts)});
            } else if constexpr (std::is_same_v<M, SpectroscopyUpdate>) {
                return make_tuple({single(m.channel), single(m.time_ns), tuple_of(m.histogram)});
            } else if constexpr (std::is_same_v<M, End>) {
                return single("end");
            } else if constexpr (std::is_same_v<M, LaserFrequency>) {
                return make_tuple({to_py(m.period_ns), to_py(m.frequency_mhz)});
            } else if constexpr (std::is_same_v<M, PhasorPoints>) {
                // Points are held as (s, g); Python gets (g, s).
                PyRef points = check(PyTuple_New(static_cast<Py_ssize_t>(m.points.size())));
                Py_ssize_t i = 0;
                for (const auto& [s, g] : m.points) {
                    check_status(PyTuple_SetItem(points.get(), i++, make_tuple({to_py(g), to_py(s)}).release()));
                }
                return make_tuple({single("sp_phasors"), single(m.channel), single(m.harmonic), points});
            } else {
                // Every other kind of message gives an empty PyRef, which callers treat as a
                // dropped message.
                return PyRef();
            }
        },
        message);
}

PyRef counts_list(const IntensityUpdate& update) {
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(update.counts.size())));
    Py_ssize_t i = 0;
    // PyList_SetItem also takes over the released reference, so the list owns each count.
    for (std::uint32_t c : update.counts) check_status(PyList_SetItem(list.get(), i++, to_py(c).release()));
    return list;
}

}  // namespace vesk::py
