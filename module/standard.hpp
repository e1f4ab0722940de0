// The standard objects the shortcuts stand in for, and the probes that tell
// whether a module global still is one of them.
//
// A shortcut may replace statements only while the objects those statements
// use are the standard ones: numpy (its module, np.array, the global legacy
// generator's uniform), the standard library's json.loads and random.sample,
// and requests' Response.  numpy's objects are taken from sys.modules at
// first use and kept; the others are looked up at each probe, so that a
// module rebound in sys.modules is never mistaken for the original.
//
// Probes answer or decline.  They never leave an ordinary exception raised:
// what goes wrong while probing just means "not the standard object".  What
// no shortcut may drop (an interrupt, RecursionError, MemoryError; see
// drop_ordinary_failure) goes on as PyFailure.
#pragma once

#include "handle.hpp"

namespace qf {

struct NumpyRefs {
    PyObject* numpy = nullptr;             // the numpy module
    PyObject* ndarray = nullptr;           // numpy.ndarray
    PyObject* array = nullptr;             // numpy.array
    PyObject* empty = nullptr;             // numpy.empty
    PyObject* float64 = nullptr;           // numpy.float64
    PyObject* int_ = nullptr;              // numpy.int_, the dtype numpy gives a list of ints
    PyObject* around = nullptr;            // numpy.around
    PyObject* global_random = nullptr;     // numpy.random.mtrand._rand, the legacy global generator
    PyObject* uniform_function = nullptr;  // RandomState.uniform, as its class holds it

    // type(o) is numpy.ndarray itself
    bool is_plain_array(PyObject* o) const noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(o)) == ndarray; }
};

// Null when numpy is not imported or lacks one of the objects.  Kept in the
// module state.
const NumpyRefs* numpy_refs() noexcept;

// --- the standard objects --------------------------------------------------------

// `np` is numpy itself and `np.array` still numpy's own function.
bool is_plain_numpy(PyObject* np);

// np.random.uniform as numpy binds it: RandomState.uniform of the global
// generator (a bound method from numpy 2 on, a built-in method before).
bool is_global_uniform(PyObject* uniform);

// `json` is the standard library's json module (sys.modules["json"]) and
// `loads` its own loads function.
bool is_standard_json(PyObject* json, PyObject* loads);

// type(o) is requests.models.Response.
bool is_requests_response(PyObject* o);

// type(o) is urllib3.response.HTTPResponse.
bool is_urllib3_response(PyObject* o);

// random.sample as the random module binds it: Random.sample of its hidden
// global instance.
bool is_standard_sample(PyObject* sample);

// sys.modules[module].name, or empty when either is not there.
Ref loaded_attribute(const char* module, const char* name);

// `function` is a Python function named `name` whose code comes from the
// file of sys.modules[module]: that module's own, not a stand-in.
bool is_function_from(PyObject* function, const char* module, const char* name);

// --- plain values ----------------------------------------------------------------

// o.name, or empty when it cannot be read.
Ref try_getattr(PyObject* o, PyObject* name);
Ref try_getattr(PyObject* o, const char* name);

// The module's own binding of `name` (its namespace only, no built-ins), or
// empty.
Ref try_module_global(PyObject* globals, PyObject* name);

// array.dtype.kind as a character, or 0 when it cannot be read.
Py_UCS4 dtype_kind(PyObject* array);

// array.dtype.isnative: its items are in this machine's byte order.
bool has_native_byte_order(PyObject* array);

// The data of the numpy array `array` comes from numpy's default allocator
// (malloc: private anonymous memory for a large array), not from a handler
// set in its place (numpy 1.22 on); false when that cannot be told.
bool has_default_allocator(PyObject* array);

// An exact int as a Py_ssize_t; -1 when it is none or does not fit.
Py_ssize_t exact_size(PyObject* o);

// The caller's handle is the only reference to the object: nobody else can
// see or change it.
inline bool is_sole_reference(const Ref& r) noexcept { return r && Py_REFCNT(r.get()) == 1; }

// Nothing but the caller's handle reaches the object, not even a weak
// reference: it may be used again as if it were new.
bool is_unseen(const Ref& r) noexcept;

// The UTF-8 form of a str (kept by the str itself), or null when it has
// none (a lone surrogate).
const char* try_utf8(PyObject* text);

// sys.get_int_max_str_digits(): the interpreter's limit on the digits of an
// int made from text, 0 where there is none.
Py_ssize_t int_digit_limit();

}  // namespace qf
