// The one place where interpreter versions differ.
//
// Supported: CPython 3.6 to 3.13.  Five things changed under us:
//   - the handled exception (sys.exc_info()) became a single object in 3.11;
//   - the raised exception became a single object in 3.12;
//   - frame objects became opaque in 3.11 (we only make them, with
//     PyFrame_New, and let the code object's first line carry the line);
//   - the recursion budget that C code spends (Py_EnterRecursiveCall) was
//     counted down from the recursion limit until 3.10, kept as a count of
//     what remains in 3.11, and split from the Python frames' own in 3.12;
//   - tracemalloc's calls for memory an extension maps itself lost their
//     leading underscore in 3.7 (and are looked up by name, see below).
#pragma once

#include "handle.hpp"

#include <dlfcn.h>
#include <frameobject.h>  // PyFrame_New; Python.h pulls it in on no version we support

// PyMODINIT_FUNC marks the entry point as exported only from 3.9 on; the
// module is built with hidden visibility, so say it here for every version.
#define QF_EXPORTED_INIT extern "C" __attribute__((visibility("default"))) PyObject*

namespace qf {

// Memory the module maps for itself, shown to tracemalloc as numpy shows
// its arrays' data: `size` bytes at `at` in the module's own domain (a
// later call for the same address replaces the size), until untraced.
// The two calls are found by name: tracemalloc.h declares them without C
// linkage for C++ (3.11 to 3.13), so a call by declaration would not link.
constexpr unsigned int traced_memory_domain = 0x71660001;

inline void trace_memory(const void* at, size_t size) noexcept {
    using Track = int (*)(unsigned int, uintptr_t, size_t);
    static const Track track = reinterpret_cast<Track>(
        dlsym(RTLD_DEFAULT, PY_VERSION_HEX >= 0x03070000 ? "PyTraceMalloc_Track" : "_PyTraceMalloc_Track"));
    if (track) track(traced_memory_domain, reinterpret_cast<uintptr_t>(at), size);
}

inline void untrace_memory(const void* at) noexcept {
    using Untrack = int (*)(unsigned int, uintptr_t);
    static const Untrack untrack = reinterpret_cast<Untrack>(
        dlsym(RTLD_DEFAULT, PY_VERSION_HEX >= 0x03070000 ? "PyTraceMalloc_Untrack" : "_PyTraceMalloc_Untrack"));
    if (untrack) untrack(traced_memory_domain, reinterpret_cast<uintptr_t>(at));
}

// How many more levels of Py_EnterRecursiveCall the running thread has
// before RecursionError: what json's C scanner spends one level of per array
// or object it enters.
inline int recursion_budget() noexcept {
    PyThreadState* thread = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return thread->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return thread->recursion_remaining;
#else
    return Py_GetRecursionLimit() - thread->recursion_depth;
#endif
}

// The exception being raised, taken out of the thread state.  While it is
// held no exception is set; `restore` puts it back.  The value is always a
// normalised exception instance whose __traceback__ is current.
class RaisedException {
public:
    static RaisedException take() noexcept {
        RaisedException e;
#if PY_VERSION_HEX >= 0x030C0000
        e.value_ = Ref::steal(PyErr_GetRaisedException());
#else
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
        e.type_ = Ref::steal(type);
        e.value_ = Ref::steal(value);
        e.tb_ = Ref::steal(tb);
#endif
        return e;
    }

    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value_.release());
#else
        PyErr_Restore(type_.release(), value_.release(), tb_.release());
#endif
    }

    PyObject* value() const noexcept { return value_; }
    explicit operator bool() const noexcept { return bool(value_); }

private:
    friend class HandledState;
#if PY_VERSION_HEX < 0x030C0000
    Ref type_, tb_;
#endif
    Ref value_;
};

// What sys.exc_info() reports on this thread.
class HandledState {
public:
    static HandledState current() noexcept {
        HandledState s;
#if PY_VERSION_HEX >= 0x030B0000
        s.value_ = Ref::steal(PyErr_GetHandledException());
#else
        PyObject *type, *value, *tb;
        PyErr_GetExcInfo(&type, &value, &tb);
        s.type_ = Ref::steal(type);
        s.value_ = Ref::steal(value);
        s.tb_ = Ref::steal(tb);
#endif
        return s;
    }

    // Makes `exc` the handled exception.
    static void install(const RaisedException& exc) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(exc.value_);
#else
        PyObject* tb = exc.value_ ? PyException_GetTraceback(exc.value_) : nullptr;
        Py_XINCREF(exc.type_.get());
        Py_XINCREF(exc.value_.get());
        PyErr_SetExcInfo(exc.type_, exc.value_, tb);  // steals all three
#endif
    }

    void reinstate() noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(value_);
#else
        PyErr_SetExcInfo(type_.release(), value_.release(), tb_.release());
#endif
    }

private:
#if PY_VERSION_HEX < 0x030B0000
    Ref type_, tb_;
#endif
    Ref value_;
};

}  // namespace qf
