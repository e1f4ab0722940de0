// numpy's own objects, for the fast paths that stand in for statements when
// the module's `np` really is numpy.  Taken from sys.modules at first use and
// kept; a failure to find them just disables the fast paths.
#pragma once

#include "handle.hpp"

namespace qf {

struct NumpyRefs {
    PyObject* numpy = nullptr;        // the numpy module
    PyObject* ndarray = nullptr;      // numpy.ndarray
    PyObject* array = nullptr;        // numpy.array
    PyObject* empty = nullptr;        // numpy.empty
    PyObject* float64 = nullptr;      // numpy.float64
    PyObject* int_ = nullptr;         // numpy.int_, the dtype numpy gives a list of ints
    PyObject* global_random = nullptr;  // numpy.random.mtrand._rand, the legacy global generator
    PyObject* uniform_function = nullptr;  // RandomState.uniform, as its class holds it
};

// Null when numpy is not imported or lacks one of the objects.
const NumpyRefs* numpy_refs() noexcept;

// array.dtype.kind as a character, or 0 when it cannot be read.
Py_UCS4 dtype_kind(PyObject* array);

// True when `np` is numpy itself and `np.array` still numpy's own function.
bool is_plain_numpy(PyObject* np) noexcept;

}  // namespace qf
