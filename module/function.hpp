// The function type that carries the module's callables.
//
// Instances look like Python functions to introspection (__name__,
// __qualname__, __module__, __doc__, __globals__, __defaults__, __code__),
// so inspect.signature and functools.wraps work on them, but their bodies
// are C++.
#pragma once

#include "trace.hpp"

namespace qf {

struct Function;

// A body taking exactly one positional argument (the calling form of `main`
// and `isnumber`).
using OneArgBody = PyObject* (*)(Function* self, PyObject* arg) noexcept;

// A body with named parameters, positional or by keyword; `args` holds one
// borrowed value per parameter, defaults filled in.  The body itself matches
// the arguments (`match_arguments`) so that a refused call is traced in the
// callable's own frame.
using ParamsBody = PyObject* (*)(Function* self, PyObject* args, PyObject* kwargs) noexcept;

struct FunctionSpec {
    const char* name;               // __name__
    const char* qualname;           // __qualname__
    const char* trace_name;         // name of its traceback entries
    int first_line;                 // __code__.co_firstlineno
    const char* const* parameters;  // null-terminated
    OneArgBody one_arg;             // exactly one of these two is set
    ParamsBody params;
};

struct Function {
    PyObject_HEAD const FunctionSpec* spec;
    PyObject* globals;   // the module's namespace
    PyObject* defaults;  // tuple or None
    PyObject* code;
    PyObject* name;
    PyObject* qualname;
    PyObject* dict;
};

// Start-up step 5: the code object of a callable, made once and kept.
bool prepare_code(const FunctionSpec* spec) noexcept;

// A new function over `spec` (its code prepared), running in `globals`.
// `defaults` may be null.
Ref new_function(const FunctionSpec* spec, PyObject* globals, PyObject* defaults);

// The frame of one call of `self`, at its first line.
inline Frame frame_of(const Function* self) noexcept {
    return Frame(self->spec->trace_name, self->globals, self->spec->first_line);
}

// Argument matching for a ParamsBody: fills `out` (size n_params) with
// borrowed values.  Raises the TypeError of the refused call otherwise.
void match_arguments(Function* self, PyObject* args, PyObject* kwargs, PyObject** out);

// True when `o` is a function of this module made over `spec`.
bool is_function_over(PyObject* o, const FunctionSpec* spec) noexcept;

// Start-up step 5: readies the type.  False with an exception set.
bool ready_function_type() noexcept;

}  // namespace qf
