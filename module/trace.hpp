// Traceback entries and exception handling for the module's callables.
//
// A `Frame` stands for one running call of a callable: it knows the
// callable's traceback name, the module namespace it runs in and the line of
// the statement being executed.  Statements announce themselves with
// `f.at(line)`; when a statement fails, the boundary adds one traceback entry
// (file "quillfern_evaluate", that line) to the exception.
#pragma once

#include <new>

#include "compat.hpp"

namespace qf {

// Turns the C++ exception in flight into the interpreter's: PyFailure already
// has one set; memory exhaustion becomes MemoryError.
void settle_cpp_exception() noexcept;

class Frame {
public:
    Frame(const char* trace_name, PyObject* globals, int first_line) noexcept
        : name_(trace_name), globals_(globals), line_(first_line) {}

    void at(int line) noexcept { line_ = line; }
    int line() const noexcept { return line_; }
    PyObject* globals() const noexcept { return globals_; }

    // Module attribute `name`, else the built-in of that name, else
    // NameError.  Looked up afresh at every use.
    Ref global(PyObject* name) const;

    // Adds this frame's entry, at the current line, to the exception being
    // raised.  Never replaces that exception.
    void add_entry() const noexcept;

    // Runs a callable's body; a failure leaves it with this frame's entry.
    template <class Body>
    PyObject* run(Body&& body) noexcept {
        try {
            return body().release();
        } catch (...) { settle_cpp_exception(); }
        add_entry();
        return nullptr;
    }

private:
    const char* name_;
    PyObject* globals_;
    int line_;
};

// The body of an `except` clause: while it lives, the caught exception is the
// handled one (sys.exc_info(), traceback.format_exc(), and the __context__ of
// anything raised meanwhile).  On leaving, the previous state comes back, and
// the caught exception is dropped.
class Handling {
public:
    explicit Handling(RaisedException caught) noexcept
        : previous_(HandledState::current()), caught_(std::move(caught)) {
        HandledState::install(caught_);
    }
    ~Handling() { previous_.reinstate(); }

    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

    PyObject* exception() const noexcept { return caught_.value(); }

private:
    HandledState previous_;
    RaisedException caught_;
};

// For the shortcuts that stand in for statements and fall back to them when
// something is unusual: an ordinary exception met on the way is dropped
// (the statements will meet its cause themselves), but an interrupt, an exit,
// RecursionError or MemoryError is not the shortcut's to drop and goes on
// (PyFailure).  Nothing raised: nothing to do.
void drop_ordinary_failure();

//     try:
//         body
//     except cls:        (a bare `except:` when `cls` is null)
//         handler
// A failure of the body that `cls` matches gets this frame's entry, at the
// statement that failed, and is the handled exception while the handler runs
// (sys.exc_info(), traceback.format_exc(), the __context__ of whatever the
// handler raises); it is dropped when the handler ends.  Any other failure
// goes on.  The clause's value is the body's or the handler's.
template <class Body, class Handler>
auto except_clause(Frame& f, PyObject* cls, Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        settle_cpp_exception();
        if (cls && !PyErr_ExceptionMatches(cls)) throw PyFailure{};
    }
    f.add_entry();
    Handling caught(RaisedException::take());
    return handler();
}

// A shortcut that stands in for statements: its value, or, when it declines,
// an empty one (a default-made value that tests false), with any ordinary
// failure met on the way dropped (drop_ordinary_failure).  The body declines
// by returning an empty value or by failing.
template <class Body>
auto shortcut(Body&& body) -> decltype(body()) {
    try {
        auto value = body();
        if (!value) drop_ordinary_failure();
        return value;
    } catch (...) {
        settle_cpp_exception();
        drop_ordinary_failure();
    }
    return {};
}

// The file name every entry of the module reports.
extern const char* const source_file;

}  // namespace qf
