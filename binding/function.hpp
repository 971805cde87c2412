#pragma once
// Module functions: an implementation plus its entry routine and method entry.
//
// With parameters (vector call with keywords):
//   constexpr const char* str_sum_names[] = {"a", "b"};
//   constexpr Params str_sum_params("str_sum", str_sum_names, 2);
//   PyRef str_sum(Arguments& args) { ... }
//   PyMethodDef str_sum_def = with_keywords<str_sum_params, str_sum>("str_sum(a, b)\n--\n\n");
//
// Without parameters:
//   PyRef get_version() { ... }
//   PyMethodDef get_version_def = no_arguments<get_version>("get_version", "get_version()\n--\n\n");
//
// The documentation text is only the text signature, so Python shows it as
// __text_signature__ and __doc__ is None. Add the definition to the table in
// module.cpp at its place.
#include "binding/args.hpp"
#include "binding/call.hpp"
#include "binding/py.hpp"

namespace vesk::py {

template <const Params& P, PyRef (*Impl)(Arguments&)>
PyObject* keywords_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_call([&] {
        Arguments a(P, args, nargs, kwnames);
        return Impl(a);
    });
}

template <PyRef (*Impl)()>
PyObject* no_arguments_entry(PyObject* /*module*/, PyObject* /*unused*/) {
    return guarded_call([] { return Impl(); });
}

template <const Params& P, PyRef (*Impl)(Arguments&)>
PyMethodDef with_keywords(const char* doc) {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    Fast entry = &keywords_entry<P, Impl>;
    return PyMethodDef{P.name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

template <PyRef (*Impl)()>
PyMethodDef no_arguments(const char* name, const char* doc) {
    return PyMethodDef{name, &no_arguments_entry<Impl>, METH_NOARGS, doc};
}

}  // namespace vesk::py
