/*
 * Creates and releases the Python objects held by module_state and by each Text. Text constructors
 * only link themselves into a list, and reset_module_state later walks that list to intern the
 * spellings, so a Text reads as null until then. A reset releases the earlier objects before it
 * makes new ones.
 */
#include "state.hpp"

namespace qf {

ModuleState module_state;

namespace {

// The texts, in the order the library enrolled them.  A plain list head,
// constant-initialised, so that it exists before any Text is constructed.
Text* first_text = nullptr;

void clear(PyObject*& slot) noexcept { Py_CLEAR(slot); }

// A missing built-in is reported as NameError, as a failed name lookup would be; other exceptions
// stay as raised.
bool resolve(PyObject*& slot, PyObject* builtins_module, const char* name) noexcept {
    slot = PyObject_GetAttrString(builtins_module, name);
    if (slot) return true;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return false;
}

}  // namespace

// Keeps the pointer, not a copy, so the spelling must outlive the Text. No Python call is made
// here, since this runs as the library loads.
Text::Text(const char* spelling) noexcept : spelling_(spelling), next_(first_text) { first_text = this; }

bool reset_module_state(PyObject* builtins_module) noexcept {
    ModuleState& s = module_state;
    for (Text* t = first_text; t; t = t->next_) clear(t->object_);
    for (PyObject** slot :
         {&s.minus_one, &s.three, &s.default_timeout, &s.builtins, &s.range, &s.KeyError, &s.enumerate, &s.sorted}) {
        clear(*slot);
    }
    // The maps hold raw pointers and would not release them, so each reference is dropped before
    // its map is emptied.
    for (auto& item : s.callables) {
        clear(item.second.code);
        for (PyObject*& name : item.second.parameter_names) clear(name);
    }
    s.callables.clear();
    for (auto& item : s.entry_codes) clear(item.second);
    s.entry_codes.clear();
    for (PyObject** slot : {&s.numpy.numpy, &s.numpy.ndarray, &s.numpy.array, &s.numpy.empty, &s.numpy.float64,
                            &s.numpy.int_, &s.numpy.global_random, &s.numpy.uniform_function}) {
        clear(*slot);
    }
    // Makes numpy_refs probe again; a leftover 1 would have it hand out the pointers just cleared.
    s.numpy_found = 0;

    for (Text* t = first_text; t; t = t->next_) {
        t->object_ = PyUnicode_InternFromString(t->spelling_);
        if (!t->object_) return false;
    }
    s.minus_one = PyLong_FromLong(-1);
    s.three = PyLong_FromLong(3);
    s.default_timeout = Py_BuildValue("(ii)", 10, 300);
    if (!s.minus_one || !s.three || !s.default_timeout) return false;
    // The slot owns a reference, while the caller keeps its own.
    Py_INCREF(builtins_module);
    s.builtins = builtins_module;
    return resolve(s.range, builtins_module, "range") && resolve(s.KeyError, builtins_module, "KeyError") &&
           resolve(s.enumerate, builtins_module, "enumerate") && resolve(s.sorted, builtins_module, "sorted");
}

namespace number {
// These bind to the slots, not to their contents, so they follow each reset without being updated.
PyObject* const& minus_one = module_state.minus_one;
PyObject* const& three = module_state.three;
PyObject* const& default_timeout = module_state.default_timeout;
}  // namespace number

namespace builtin {
PyObject* const& module = module_state.builtins;
PyObject* const& range = module_state.range;
PyObject* const& KeyError = module_state.KeyError;
PyObject* const& enumerate = module_state.enumerate;
PyObject* const& sorted = module_state.sorted;
}  // namespace builtin

}  // namespace qf
