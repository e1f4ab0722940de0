/*
 * Holds the longer helpers for Python expressions: attribute lookup with a default, where only
 * AttributeError selects the default, and exact-count unpacking.
 */
#include "ops.hpp"

namespace qf {

namespace {

[[noreturn]] void too_many(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    fail();
}

[[noreturn]] void too_few(Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    fail();
}

}  // namespace

Ref getattr_or(PyObject* o, PyObject* name, PyObject* default_value) {
    PyObject* value = PyObject_GetAttr(o, name);
    if (value) return Ref::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    return Ref::borrow(default_value);
}

void unpack(PyObject* o, Py_ssize_t n, Ref* out) {
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        if (size > n) too_many(n);
        if (size < n) too_few(size);
        PyObject** items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return;
    }
    // Subclasses of tuple and list come here too, since they may define their own iteration. Items
    // are stored as they arrive, so a failure can leave out partly filled; one extra next call
    // detects a surplus.
    Ref it = iterate(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = next(it);
        if (!out[i]) too_few(i);
    }
    if (next(it)) too_many(n);
}

}  // namespace qf
