/*
 * Finds numpy's objects once among the already imported modules and answers whether fast paths may
 * rely on them. numpy_refs caches the outcome of load, success or failure, for the life of the
 * process, and is_plain_numpy compares a module against that cache by identity.
 */
#include "numpy_refs.hpp"

#include "compat.hpp"
#include "trace.hpp"

namespace qf {

namespace {

PyObject* attribute(PyObject* o, const char* name) {
    if (!o) return nullptr;
    return PyObject_GetAttrString(o, name);
}

bool load(NumpyRefs& r) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* numpy = PyDict_GetItemString(modules, "numpy");
    PyObject* mtrand = PyDict_GetItemString(modules, "numpy.random.mtrand");
    if (!numpy || !mtrand) return false;
    // The dict lookup only lends its result, while the cache keeps the pointer indefinitely; the
    // attributes below already arrive as new references.
    Py_INCREF(numpy);
    r.numpy = numpy;
    r.ndarray = attribute(numpy, "ndarray");
    r.array = attribute(numpy, "array");
    r.empty = attribute(numpy, "empty");
    r.float64 = attribute(numpy, "float64");
    r.int_ = attribute(numpy, "int_");
    r.global_random = attribute(mtrand, "_rand");
    // Looked up on the type rather than the generator, so this is the unbound method.
    r.uniform_function =
        r.global_random ? attribute(reinterpret_cast<PyObject*>(Py_TYPE(r.global_random)), "uniform") : nullptr;
    return r.ndarray && r.array && r.empty && r.float64 && r.int_ && r.global_random && r.uniform_function;
}

}  // namespace

const NumpyRefs* numpy_refs() noexcept {
    static NumpyRefs refs;
    static int state = 0;  // 0 not tried, 1 loaded, -1 unavailable
    if (state == 0) {
        // Probing must not disturb an exception the caller is handling.
        RaisedException pending = RaisedException::take();
        state = load(refs) ? 1 : -1;
        // A failed attribute lookup may have left its own exception, which must go before the
        // caller's is put back.
        PyErr_Clear();
        pending.restore();
    }
    return state == 1 ? &refs : nullptr;
}

// A float64 array gives 'f'. A failed lookup leaves kind at 0, and an ordinary exception from it
// is dropped before returning.
Py_UCS4 dtype_kind(PyObject* array) {
    Py_UCS4 kind = 0;
    if (PyObject* dtype = PyObject_GetAttrString(array, "dtype")) {
        if (PyObject* k = PyObject_GetAttrString(dtype, "kind")) {
            if (PyUnicode_Check(k) && PyUnicode_GET_LENGTH(k) == 1) kind = PyUnicode_READ_CHAR(k, 0);
            Py_DECREF(k);
        }
        Py_DECREF(dtype);
    }
    drop_ordinary_failure();
    return kind;
}

bool is_plain_numpy(PyObject* np) noexcept {
    const NumpyRefs* r = numpy_refs();
    if (!r || np != r->numpy) return false;
    // Read afresh on each call, so a replaced np.array is noticed.
    PyObject* array = PyDict_GetItemString(PyModule_GetDict(np), "array");
    return array == r->array;
}

}  // namespace qf
