#pragma once
// The eight result classes: plain records behind read-only attributes.
//
// Each record type R below has a class object, made once per process on first
// use and never released. Objects hold a copy of one record and never change.
//
//   PyRef obj = make_object(DetectedConnectionsOutput{...});   // moves the record in
//   Instance<Correlation>::from(value)                          // argument kind: a copy
#include "binding/convert.hpp"
#include "binding/py.hpp"

namespace vesk::py {

// The class object (a borrowed reference; lives until the process ends).
// Throws InternalFailure when the interpreter refuses to make it.
template <class R>
PyObject* class_object();

// The class's name, as added to the module.
template <class R>
const char* class_name();

// A new object of R's class holding `record`.
template <class R>
PyRef make_object(R record);

// The record held by `obj`; TypeError "'{}' object cannot be converted to
// '{}'" when it is not an instance of R's class.
template <class R>
const R& record_of(PyObject* obj);

// Argument kind: an instance of R's class, taken as a copy of its record.
template <class R>
struct Instance {
    using type = R;
    static type from(PyObject* v) { return record_of<R>(v); }
};

}  // namespace vesk::py
