// The module's state: everything it makes once and keeps between calls.
//
//   - the interned texts of its statements (each declared beside the code
//     that uses it, as a `Text`, and made here with all the others);
//   - the numbers and built-ins its statements use;
//   - the code object and parameter names of each callable;
//   - one code object per traceback entry (name, line);
//   - numpy's own objects, taken at first use (module/standard.hpp).
//
// Module start-up resets all of it in one step, reset_module_state; the
// rest of the module only reads it (the two caches fill as they are used).
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "handle.hpp"
#include "standard.hpp"

namespace qf {

struct FunctionSpec;

// An interned str, made at start-up.  Declared at namespace scope (it
// enrols itself on the module's list of texts as the library loads), read
// as the str it stands for.
class Text {
public:
    explicit Text(const char* spelling) noexcept;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    operator PyObject*() const noexcept { return object_; }
    PyObject* get() const noexcept { return object_; }

private:
    friend bool reset_module_state(PyObject* builtins_module) noexcept;
    const char* spelling_;
    PyObject* object_ = nullptr;
    Text* next_;
};

// Declares, or defines, the texts of a list written as X(name) (the text is
// the name's own spelling) or X(name, "literal").
#define QF_DECLARE_TEXT(name) extern Text name;
#define QF_DEFINE_TEXT(name) Text name{#name};
#define QF_DECLARE_LITERAL(name, literal) extern Text name;
#define QF_DEFINE_LITERAL(name, literal) Text name{literal};

struct ModuleState {
    // numbers
    PyObject* minus_one = nullptr;
    PyObject* three = nullptr;
    PyObject* default_timeout = nullptr;  // (10, 300): connect and read limits in seconds

    // built-ins held since start-up; `builtins` is the built-ins module
    // itself, the fallback of every name lookup
    PyObject* builtins = nullptr;
    PyObject* range = nullptr;
    PyObject* KeyError = nullptr;
    PyObject* enumerate = nullptr;
    PyObject* sorted = nullptr;

    // per callable: its code object and its parameter names as interned
    // texts, for keyword lookups that cannot fail for want of memory halfway
    // through matching
    struct Callable {
        PyObject* code = nullptr;
        std::vector<PyObject*> parameter_names;
    };
    std::map<const FunctionSpec*, Callable> callables;

    // one code object per (entry name, line)
    std::map<std::pair<const char*, int>, PyObject*> entry_codes;

    // numpy's objects: 0 not looked for yet, 1 found, -1 not there
    NumpyRefs numpy;
    int numpy_found = 0;
};

extern ModuleState module_state;

// Start-up: drops whatever an earlier start-up made and makes the texts,
// numbers and built-ins anew (the callables' codes are prepared next, by
// prepare_code).  False with an exception set.
bool reset_module_state(PyObject* builtins_module) noexcept;

namespace number {
extern PyObject* const& minus_one;
extern PyObject* const& three;
extern PyObject* const& default_timeout;
}  // namespace number

namespace builtin {
extern PyObject* const& module;
extern PyObject* const& range;
extern PyObject* const& KeyError;
extern PyObject* const& enumerate;
extern PyObject* const& sorted;
}  // namespace builtin

}  // namespace qf
