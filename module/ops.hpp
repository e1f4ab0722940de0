// The interpreter's operations, as the callables' statements use them.
//
// Each helper means exactly what the Python expression in its comment means,
// and fails the one way the module fails: the exception stays set in the
// interpreter and PyFailure unwinds to the callable's boundary.
#pragma once

#include "handle.hpp"

namespace qf {

// o[key]
inline Ref getitem(PyObject* o, PyObject* key) { return check(PyObject_GetItem(o, key)); }

// o[i] for an integer position
inline Ref getitem(PyObject* o, Py_ssize_t i) {
    if (PyList_CheckExact(o) && i >= 0 && i < PyList_GET_SIZE(o)) return Ref::borrow(PyList_GET_ITEM(o, i));
    if (PyTuple_CheckExact(o) && i >= 0 && i < PyTuple_GET_SIZE(o)) return Ref::borrow(PyTuple_GET_ITEM(o, i));
    Ref key = check(PyLong_FromSsize_t(i));
    return getitem(o, key);
}

inline Ref getitem(PyObject* o, int i) { return getitem(o, static_cast<Py_ssize_t>(i)); }

// o[key] = value
inline void setitem(PyObject* o, PyObject* key, PyObject* value) { check_status(PyObject_SetItem(o, key, value)); }

// o.name
inline Ref getattr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }

// getattr(o, name, default)
Ref getattr_or(PyObject* o, PyObject* name, PyObject* default_value);

// f(*args)
template <class... Args>
Ref call(PyObject* f, const Args&... args) {
    PyObject* argv[] = {static_cast<PyObject*>(args)..., nullptr};
    Ref tuple = check(PyTuple_New(sizeof...(Args)));
    for (size_t i = 0; i < sizeof...(Args); ++i) {
        Py_INCREF(argv[i]);
        PyTuple_SET_ITEM(tuple.get(), i, argv[i]);
    }
    return check(PyObject_Call(f, tuple, nullptr));
}

// f(*args, **kwargs) with a prepared tuple and dict
inline Ref call_with(PyObject* f, PyObject* args, PyObject* kwargs) { return check(PyObject_Call(f, args, kwargs)); }

// o.name(*args)
template <class... Args>
Ref call_method(PyObject* o, PyObject* name, const Args&... args) {
    Ref bound = getattr(o, name);
    return call(bound, args...);
}

// bool(o)
inline bool truth(PyObject* o) { return check_status(PyObject_IsTrue(o)) != 0; }

// a == b, as a truth value
inline bool equals(PyObject* a, PyObject* b) {
    Ref r = check(PyObject_RichCompare(a, b, Py_EQ));
    return truth(r);
}

// len(o)
inline Py_ssize_t length(PyObject* o) { return check_size(PyObject_Length(o)); }

// a + b
inline Ref add(PyObject* a, PyObject* b) { return check(PyNumber_Add(a, b)); }

// a % b
inline Ref remainder(PyObject* a, PyObject* b) { return check(PyNumber_Remainder(a, b)); }

// format(o, "")
inline Ref format_plain(PyObject* o, PyObject* empty_text) { return check(PyObject_Format(o, empty_text)); }

// str(o)
inline Ref str(PyObject* o) { return check(PyObject_Str(o)); }

// float(o)
inline Ref to_float(PyObject* o) { return check(PyNumber_Float(o)); }

// An int object
inline Ref integer(Py_ssize_t v) { return check(PyLong_FromSsize_t(v)); }

// [] / {} / (a, b, ...)
inline Ref new_list() { return check(PyList_New(0)); }
inline Ref new_dict() { return check(PyDict_New()); }
template <class... Args>
Ref tuple(const Args&... args) {
    return check(PyTuple_Pack(sizeof...(Args), static_cast<PyObject*>(args)...));
}

// A new list of n places, each to be filled once with `put` before anyone
// else sees the list: [None] * n, but cheaper.
inline Ref list_of_size(Py_ssize_t n) { return check(PyList_New(n)); }
inline void put(PyObject* new_list, Py_ssize_t i, Ref value) { PyList_SET_ITEM(new_list, i, value.release()); }

// list.append(v) on a list of our own making
inline void append(PyObject* list, PyObject* v) { check_status(PyList_Append(list, v)); }

// list(o)
inline Ref list_of(PyObject* o) { return check(PySequence_List(o)); }

// o[:stop]
inline Ref prefix(PyObject* o, PyObject* stop) {
    Ref s = check(PySlice_New(nullptr, stop, nullptr));
    return getitem(o, s);
}

// o[rows, :]
inline Ref rows_of(PyObject* o, PyObject* rows) {
    Ref all = check(PySlice_New(nullptr, nullptr, nullptr));
    Ref key = tuple(rows, all.get());
    return getitem(o, key);
}

// iter(o) and next(it); `next` gives an empty Ref at the end.
inline Ref iterate(PyObject* o) { return check(PyObject_GetIter(o)); }
inline Ref next(PyObject* it) {
    PyObject* item = PyIter_Next(it);
    if (!item && PyErr_Occurred()) fail();
    return Ref::steal(item);
}

// a, b, ... = o  (exactly n values).  Its ValueError texts are the module's
// own and fixed: "too many values to unpack (expected n)" and "need more
// than k values to unpack", whatever wording the running interpreter uses.
void unpack(PyObject* o, Py_ssize_t n, Ref* out);

}  // namespace qf
