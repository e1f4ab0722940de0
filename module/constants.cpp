#include "constants.hpp"

namespace qf {

namespace text {
#define QF_DEFINE_IDENTIFIER(name) PyObject* name = nullptr;
#define QF_DEFINE_LITERAL(name, literal) PyObject* name = nullptr;
QF_IDENTIFIER_TEXTS(QF_DEFINE_IDENTIFIER)
QF_LITERAL_TEXTS(QF_DEFINE_LITERAL)
#undef QF_DEFINE_IDENTIFIER
#undef QF_DEFINE_LITERAL
}  // namespace text

namespace number {
PyObject* minus_one = nullptr;
PyObject* three = nullptr;
PyObject* default_timeout = nullptr;
}  // namespace number

namespace builtin {
PyObject* module = nullptr;
PyObject* range = nullptr;
PyObject* KeyError = nullptr;
PyObject* enumerate = nullptr;
PyObject* sorted = nullptr;
}  // namespace builtin

namespace {

bool intern(PyObject*& slot, const char* literal) noexcept {
    Py_CLEAR(slot);
    slot = PyUnicode_InternFromString(literal);
    return slot != nullptr;
}

bool resolve(PyObject*& slot, PyObject* builtins_module, const char* name) noexcept {
    Py_CLEAR(slot);
    slot = PyObject_GetAttrString(builtins_module, name);
    if (slot) return true;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return false;
}

}  // namespace

bool make_constants() noexcept {
#define QF_MAKE_IDENTIFIER(name) \
    if (!intern(text::name, #name)) return false;
#define QF_MAKE_LITERAL(name, literal) \
    if (!intern(text::name, literal)) return false;
    QF_IDENTIFIER_TEXTS(QF_MAKE_IDENTIFIER)
    QF_LITERAL_TEXTS(QF_MAKE_LITERAL)
#undef QF_MAKE_IDENTIFIER
#undef QF_MAKE_LITERAL
    Py_CLEAR(number::minus_one);
    Py_CLEAR(number::three);
    Py_CLEAR(number::default_timeout);
    number::minus_one = PyLong_FromLong(-1);
    number::three = PyLong_FromLong(3);
    number::default_timeout = Py_BuildValue("(ii)", 10, 300);
    return number::minus_one && number::three && number::default_timeout;
}

bool resolve_builtins(PyObject* builtins_module) noexcept {
    Py_XINCREF(builtins_module);
    Py_XSETREF(builtin::module, builtins_module);
    return resolve(builtin::range, builtins_module, "range") &&
           resolve(builtin::KeyError, builtins_module, "KeyError") &&
           resolve(builtin::enumerate, builtins_module, "enumerate") &&
           resolve(builtin::sorted, builtins_module, "sorted");
}

}  // namespace qf
