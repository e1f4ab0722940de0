/*
 * Builds callables with C++ bodies that show introspection the attributes and code object of a
 * Python function. The type must be readied and the spec's code prepared before new_function runs,
 * because it takes the code from module_state and raises SystemError if there is none. A call
 * enters function_call, which either checks for a single positional argument or hands the raw
 * arguments to the spec's params body. match_arguments then sorts such arguments into parameter
 * order, using the names prepare_code stored beside the code.
 */
#include "function.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <structmember.h>  // PyMemberDef, T_OBJECT, READONLY

#include "compat.hpp"
#include "state.hpp"
#include "trace.hpp"

namespace qf {

namespace {

Py_ssize_t count_parameters(const FunctionSpec* spec) {
    Py_ssize_t n = 0;
    while (spec->parameters[n]) ++n;
    return n;
}

// A code object that introspection reads like a Python function's: the
// parameter names, file "quillfern_evaluate" and the callable's first line.
// Compiling a stub of the signature gets it right on every version, where
// the code constructors differ from release to release.
Ref signature_code(const FunctionSpec* spec) {
    std::string params;
    for (const char* const* p = spec->parameters; *p; ++p) {
        if (!params.empty()) params += ", ";
        params += *p;
    }
    std::string source(spec->first_line > 1 ? spec->first_line - 1 : 0, '\n');
    bool is_lambda = std::string(spec->name) == "<lambda>";
    source += is_lambda ? "(lambda " + params + ": None)\n"
                        : "def " + std::string(spec->name) + "(" + params + "):\n    pass\n";
    Ref unit = check(Py_CompileString(source.c_str(), source_file, Py_file_input));
    Ref consts = check(PyObject_GetAttrString(unit, "co_consts"));
    // Compiling yields the code of a whole module, with the stub's own code object among its
    // constants. The item needs a reference of its own, since unit and consts are released on
    // return.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(item)) return Ref::borrow(item);
    }
    PyErr_SetString(PyExc_SystemError, "quillfern_evaluate: no code object for a callable");
    fail();
}

PyObject* function_call(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<Function*>(self_obj);
    const FunctionSpec* spec = self->spec;
    // Arguments pass through unmatched here, so the checks below guard only one_arg bodies. An
    // empty keyword dict is accepted, and keywords are refused before the positional count is
    // looked at.
    if (spec->params) return spec->params(self, args, kwargs);
    if (kwargs && PyDict_Size(kwargs) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", spec->name);
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", spec->name,
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    return spec->one_arg(self, PyTuple_GET_ITEM(args, 0));
}

// An owned object field must be visited here and dropped in function_clear, or cycles through it,
// such as a function stored in its own globals, cannot be collected. spec is plain C data and
// stays out.
int function_traverse(PyObject* self_obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<Function*>(self_obj);
    Py_VISIT(self->globals);
    Py_VISIT(self->defaults);
    Py_VISIT(self->code);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->dict);
    return 0;
}

// Py_CLEAR nulls each field before releasing the object, so code run by the release sees no
// dangling pointer. When the collector has already cleared the function, the second pass from
// function_dealloc finds nothing to drop.
int function_clear(PyObject* self_obj) {
    auto* self = reinterpret_cast<Function*>(self_obj);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->code);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->dict);
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-cleared object. The type's
// declaration does not name tp_free; PyType_Ready fills it in to match the GC allocation.
void function_dealloc(PyObject* self_obj) {
    PyObject_GC_UnTrack(self_obj);
    function_clear(self_obj);
    Py_TYPE(self_obj)->tp_free(self_obj);
}

PyObject* function_repr(PyObject* self_obj) {
    auto* self = reinterpret_cast<Function*>(self_obj);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, self_obj);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString(source_file); }
PyObject* get_annotations(PyObject*, void*) { return PyDict_New(); }

// The plain attributes, read-only; an unset one reads as None.
PyMemberDef function_members[] = {
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {const_cast<char*>("__globals__"), T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {const_cast<char*>("__defaults__"), T_OBJECT, offsetof(Function, defaults), READONLY, nullptr},
    {const_cast<char*>("__code__"), T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The attributes a Python function has that these have as constants.
PyGetSetDef function_getset[] = {
    {const_cast<char*>("__module__"), get_module, nullptr, nullptr, nullptr},
    {const_cast<char*>("__doc__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char*>("__kwdefaults__"), get_none, nullptr, nullptr, nullptr},
    {const_cast<char*>("__annotations__"), get_annotations, nullptr, nullptr, nullptr},
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type, declared in one place: every slot not named here is empty.  A
// static type (not one made from a spec) keeps on every version what it has
// always been: immutable, not subclassable, not counted by its instances.
PyTypeObject declare_function_type() noexcept {
    // The header macro is written for the first member of a type's own
    // braces; a one-member struct lets it expand the same way.
    struct Head {
        PyVarObject ob_base;
    } head = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject type{};
    type.ob_base = head.ob_base;
    type.tp_name = "quillfern_evaluate.function";
    type.tp_basicsize = sizeof(Function);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type.tp_dealloc = function_dealloc;
    type.tp_repr = function_repr;
    type.tp_call = function_call;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    // Tells generic attribute access and the __dict__ getter where the instance dict is; it starts
    // as null and is made on demand.
    type.tp_dictoffset = offsetof(Function, dict);
    return type;
}

PyTypeObject function_type = declare_function_type();

[[noreturn]] void positional_count_error(const FunctionSpec* spec, const char* bound, Py_ssize_t count,
                                         Py_ssize_t given) {
    // The precision of 8 just fits "at least"; a longer bound would be cut.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec->name, bound,
                 count, count == 1 ? "" : "s", given);
    fail();
}

}  // namespace

bool is_function_over(PyObject* o, const FunctionSpec* spec) noexcept {
    // The type takes no subclasses, so its instances are all made here.
    return Py_TYPE(o) == &function_type && reinterpret_cast<Function*>(o)->spec == spec;
}

bool ready_function_type() noexcept {
    return (function_type.tp_flags & Py_TPFLAGS_READY) || PyType_Ready(&function_type) == 0;
}

// Code and names are both built before the table entry is touched, so a failed compilation leaves
// earlier contents in place. The catch-all is needed because an exception leaving a noexcept
// function would end the process.
bool prepare_code(const FunctionSpec* spec) noexcept {
    try {
        Ref code = signature_code(spec);
        std::vector<PyObject*> names;
        for (const char* const* p = spec->parameters; *p; ++p) {
            names.push_back(check(PyUnicode_InternFromString(*p)).release());
        }
        ModuleState::Callable& callable = module_state.callables[spec];
        for (PyObject* old : callable.parameter_names) Py_DECREF(old);
        callable.parameter_names = std::move(names);
        Py_XSETREF(callable.code, code.release());
        return true;
    } catch (...) {
        settle_cpp_exception();
        return false;
    }
}

Ref new_function(const FunctionSpec* spec, PyObject* globals, PyObject* defaults) {
    auto found = module_state.callables.find(spec);
    if (found == module_state.callables.end() || !found->second.code) {
        PyErr_SetString(PyExc_SystemError, "quillfern_evaluate: callable without code");
        fail();
    }
    Ref code = Ref::borrow(found->second.code);
    Ref name = check(PyUnicode_FromString(spec->name));
    Ref qualname = check(PyUnicode_FromString(spec->qualname));
    Function* self = PyObject_GC_New(Function, &function_type);
    if (!self) fail();
    // PyObject_GC_New leaves these fields uninitialised, so they must all be set before tracking
    // lets the collector traverse the object. The steps that can fail come earlier, while Ref
    // still releases what was made.
    self->spec = spec;
    self->globals = Ref::borrow(globals).release();
    self->defaults = Ref::borrow(defaults).release();
    self->code = code.release();
    self->name = name.release();
    self->qualname = qualname.release();
    self->dict = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// Values in out are borrowed from args, kwargs or the defaults tuple and last only as long as
// those do. After a failure out may be partly filled.
void match_arguments(Function* self, PyObject* args, PyObject* kwargs, PyObject** out) {
    const FunctionSpec* spec = self->spec;
    const Py_ssize_t n_params = count_parameters(spec);
    const Py_ssize_t n_defaults =
        self->defaults && PyTuple_Check(self->defaults) ? PyTuple_GET_SIZE(self->defaults) : 0;
    // Parameters (a, b, c) with defaults (7,) give 3 - 1 = 2, so a and b must be supplied by the
    // caller.
    const Py_ssize_t n_required = n_params - n_defaults;
    const Py_ssize_t n_args = PyTuple_GET_SIZE(args);
    const bool has_kwargs = kwargs && PyDict_Size(kwargs) != 0;

    if (n_args > n_params) positional_count_error(spec, "at most", n_params, n_args);

    for (Py_ssize_t i = 0; i < n_params; ++i) out[i] = i < n_args ? PyTuple_GET_ITEM(args, i) : nullptr;

    // Required parameters first, in parameter order.
    const std::vector<PyObject*>& names = module_state.callables[spec].parameter_names;
    // This pass only checks presence; the keyword loop stores the values. Running it first reports
    // a missing required argument ahead of an unknown keyword. With two required parameters and
    // one positional argument, i is 1 at the failure, giving "at least 2 positional arguments (1
    // given)".
    for (Py_ssize_t i = n_args; i < n_required; ++i) {
        PyObject* given = has_kwargs ? PyDict_GetItemWithError(kwargs, names[i]) : nullptr;
        if (!given && PyErr_Occurred()) fail();
        if (!given) positional_count_error(spec, "at least", n_required, i);
    }

    // Then the keywords, in the order the caller gave them.
    if (has_kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec->name);
                fail();
            }
            Py_ssize_t index = -1;
            for (Py_ssize_t i = 0; i < n_params; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, spec->parameters[i]) == 0) {
                    index = i;
                    break;
                }
            }
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec->name, key);
                fail();
            }
            // Positions below n_args are already filled: for parameters (a, b), the call f(1, a=2)
            // finds index 0 < 1 and is refused.
            if (index < n_args) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec->name, key);
                fail();
            }
            out[index] = value;
        }
    }

    // Defaults belong to the last parameters: with three parameters and one default, i = 2 reads
    // item 0.
    for (Py_ssize_t i = n_required; i < n_params; ++i) {
        if (!out[i]) out[i] = PyTuple_GET_ITEM(self->defaults, i - n_required);
    }
}

}  // namespace qf
