#pragma once
// An embedded interpreter for tests of the binding: the module veskara and
// one probe module of the test program importable, and blocks of Python
// statements run in it with an escaping exception's traceback as the test's
// failure.
#include <gtest/gtest.h>

#include "binding/convert.hpp"
#include "binding/py.hpp"

PyMODINIT_FUNC PyInit_veskara();

namespace vesk::testing {

namespace python_detail {
// check(code, helpers) runs `code` in a fresh copy of `helpers` and returns
// the traceback of what escapes ("" when nothing does).
inline constexpr const char* RUNNER = R"py(
import traceback

def check(code, helpers):
    try:
        exec(code, dict(helpers))
        return ""
    except BaseException:
        return traceback.format_exc()
)py";

inline PyObject* runner = nullptr;   // holds check
inline PyObject* helpers = nullptr;  // what the test program's prelude defined

// The test program's probe module (one a program).
inline PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr,
                                   nullptr,               nullptr, nullptr, nullptr};
inline PyObject* init_probes() { return PyModule_Create(&probe_module); }

// A new dict holding the builtins, with `code` run in it.
inline PyObject* namespace_of(const char* code) {
    using namespace vesk::py;
    PyRef ns = check(PyDict_New());
    PyRef builtins = check(PyImport_ImportModule("builtins"));
    check_status(PyDict_SetItemString(ns.get(), "__builtins__", builtins.get()));
    PyRef exec = check(PyObject_GetAttrString(builtins.get(), "exec"));
    PyRef source = check(PyUnicode_FromString(code));
    check(PyObject_CallFunctionObjArgs(exec.get(), source.get(), ns.get(), nullptr));
    return ns.release();
}
}  // namespace python_detail

// Starts the interpreter before the first test, with a module `probe_name`
// of the functions `probes` (ended by an all-null entry) importable; the
// names `prelude` defines are there for every block of statements.
class EmbeddedPython : public ::testing::Environment {
public:
    EmbeddedPython(const char* probe_name, PyMethodDef* probes, const char* prelude = "") : prelude_(prelude) {
        python_detail::probe_module.m_name = probe_name;
        python_detail::probe_module.m_methods = probes;
    }
    void SetUp() override {
        PyImport_AppendInittab("veskara", &PyInit_veskara);
        PyImport_AppendInittab(python_detail::probe_module.m_name, &python_detail::init_probes);
        Py_InitializeEx(0);
        python_detail::runner = python_detail::namespace_of(python_detail::RUNNER);
        python_detail::helpers = python_detail::namespace_of(prelude_);
    }

private:
    const char* prelude_;
};

// Runs Python statements; an escaping exception fails the test with its traceback.
inline void run_python(const char* code) {
    using namespace vesk::py;
    ASSERT_NE(python_detail::runner, nullptr) << "the interpreter did not start";
    PyObject* check_fn = PyDict_GetItemString(python_detail::runner, "check");  // borrowed
    ASSERT_NE(check_fn, nullptr);
    PyRef source = check(PyUnicode_FromString(code));
    PyRef failure =
        check(PyObject_CallFunctionObjArgs(check_fn, source.get(), python_detail::helpers, nullptr));
    EXPECT_EQ(str_of(failure.get()), "") << code;
}

}  // namespace vesk::testing
