// Owning references and the one failure convention of the module.
//
// Every C-API call that can fail goes through `check`: on failure the
// interpreter already holds the exception, and we unwind the C++ stack with
// `PyFailure` up to the callable's boundary, where the traceback entry is
// added and null is returned to the interpreter.  Algorithm code therefore
// never tests return values and never releases references by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qf {

// Thrown when the interpreter has an exception set.  Carries nothing: the
// exception itself lives in the interpreter's thread state.
struct PyFailure {};

[[noreturn]] inline void fail() { throw PyFailure{}; }

// A strong reference.  Moves, never copies: a second owner of the same
// object is made by saying so, `Ref::borrow(r)` (a new strong reference to
// a pointer held elsewhere).
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& other) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_ = nullptr;
};

// New reference or failure.
inline Ref check(PyObject* p) {
    if (!p) fail();
    return Ref::steal(p);
}

// Status code of the C API: -1 (or any negative value) means failure.
inline int check_status(int rc) {
    if (rc < 0) fail();
    return rc;
}

// After a call that signals failure only through the error indicator (a
// null that may also mean "not found").
inline void fail_if_raised() {
    if (PyErr_Occurred()) fail();
}

inline Py_ssize_t check_size(Py_ssize_t n) {
    if (n < 0 && PyErr_Occurred()) fail();
    return n;
}

}  // namespace qf
