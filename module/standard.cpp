/*
 * Answers whether objects are still the libraries' own, by comparing identity, exact type or the
 * file their code came from. Modules are looked up in sys.modules and never imported here. The
 * numpy checks compare against references that numpy_refs loads once into module_state, while the
 * other checks fetch their reference afresh through loaded_attribute. A failed lookup passes
 * through drop_ordinary_failure and becomes an empty Ref, which the probes read as "no"; what that
 * function will not drop leaves as a C++ exception.
 */
#include "standard.hpp"

#include "compat.hpp"
#include "state.hpp"
#include "trace.hpp"

namespace qf {

namespace {

// Unlike try_getattr this leaves the Python error set and never throws: it runs beneath
// numpy_refs, which is noexcept, so a PyFailure there would end the process.
PyObject* attribute(PyObject* o, const char* name) {
    if (!o) return nullptr;
    return PyObject_GetAttrString(o, name);
}

bool load(NumpyRefs& r) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* numpy = PyDict_GetItemString(modules, "numpy");
    PyObject* mtrand = PyDict_GetItemString(modules, "numpy.random.mtrand");
    if (!numpy || !mtrand) return false;
    // The dictionary lookup only borrows; holding the module keeps its address from being reused,
    // so comparing pointers later stays valid.
    Py_INCREF(numpy);
    r.numpy = numpy;
    r.ndarray = attribute(numpy, "ndarray");
    r.array = attribute(numpy, "array");
    r.empty = attribute(numpy, "empty");
    r.float64 = attribute(numpy, "float64");
    r.int_ = attribute(numpy, "int_");
    r.around = attribute(numpy, "around");
    r.global_random = attribute(mtrand, "_rand");
    // Taken from the type, not the instance: an instance lookup makes a new bound object each
    // time, which could not be compared by identity.
    r.uniform_function =
        r.global_random ? attribute(reinterpret_cast<PyObject*>(Py_TYPE(r.global_random)), "uniform") : nullptr;
    return r.ndarray && r.array && r.empty && r.float64 && r.int_ && r.around && r.global_random && r.uniform_function;
}

// sys.modules[name], borrowed, or null.
PyObject* loaded_module(const char* name) { return PyDict_GetItemString(PyImport_GetModuleDict(), name); }

bool is_text(PyObject* o, const char* ascii) {
    return o && PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, ascii) == 0;
}

}  // namespace

Ref loaded_attribute(const char* module, const char* name) {
    PyObject* m = loaded_module(module);
    return m ? try_getattr(m, name) : Ref();
}

// Compares the code object's file and name, so a wrapper defined elsewhere fails on the file, and
// json's dumps offered as loads fails on the name.
bool is_function_from(PyObject* function, const char* module, const char* name) {
    PyObject* m = loaded_module(module);
    if (!m || !PyFunction_Check(function)) return false;
    Ref file = try_getattr(m, "__file__");
    if (!file || !PyUnicode_Check(file.get())) return false;
    PyObject* code = PyFunction_GET_CODE(function);
    Ref code_file = try_getattr(code, "co_filename");
    Ref code_name = try_getattr(code, "co_name");
    return code_file && PyUnicode_Check(code_file.get()) && PyUnicode_Compare(file, code_file) == 0 &&
           is_text(code_name, name);
}

const NumpyRefs* numpy_refs() noexcept {
    ModuleState& s = module_state;
    if (s.numpy_found == 0) {
        // Probing must not disturb an exception the caller is handling.
        RaisedException pending = RaisedException::take();
        // Both outcomes are remembered, so a failed load is not tried again while numpy_found
        // stays -1.
        s.numpy_found = load(s.numpy) ? 1 : -1;
        PyErr_Clear();
        pending.restore();
    }
    return s.numpy_found == 1 ? &s.numpy : nullptr;
}

bool is_plain_numpy(PyObject* np) {
    const NumpyRefs* r = numpy_refs();
    if (!r || np != r->numpy) return false;
    return PyDict_GetItemString(PyModule_GetDict(np), "array") == r->array;
}

bool is_global_uniform(PyObject* uniform) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy) return false;
    if (PyMethod_Check(uniform)) {
        return PyMethod_GET_SELF(uniform) == numpy->global_random &&
               PyMethod_GET_FUNCTION(uniform) == numpy->uniform_function;
    }
    // A built-in method is also made anew at each lookup and has no Python function to compare, so
    // its owner and name identify it.
    if (PyCFunction_Check(uniform) && PyCFunction_GET_SELF(uniform) == numpy->global_random) {
        return is_text(try_getattr(uniform, "__name__"), "uniform");
    }
    return false;
}

bool is_standard_json(PyObject* json, PyObject* loads) {
    return json == loaded_module("json") && is_function_from(loads, "json", "loads");
}

bool is_requests_response(PyObject* o) {
    Ref type = loaded_attribute("requests.models", "Response");
    return type && reinterpret_cast<PyObject*>(Py_TYPE(o)) == type.get();
}

bool is_urllib3_response(PyObject* o) {
    Ref type = loaded_attribute("urllib3.response", "HTTPResponse");
    return type && reinterpret_cast<PyObject*>(Py_TYPE(o)) == type.get();
}

// The bound method keeps the function it was made with, so replacing Random.sample on the class
// afterwards makes the two differ and the answer false.
bool is_standard_sample(PyObject* sample) {
    if (!PyMethod_Check(sample)) return false;
    Ref instance = loaded_attribute("random", "_inst");
    Ref cls = loaded_attribute("random", "Random");
    Ref function = cls ? try_getattr(cls, "sample") : Ref();
    return instance && function && PyMethod_GET_SELF(sample) == instance.get() &&
           PyMethod_GET_FUNCTION(sample) == function.get();
}

Ref try_getattr(PyObject* o, PyObject* name) {
    PyObject* value = PyObject_GetAttr(o, name);
    if (!value) drop_ordinary_failure();
    return Ref::steal(value);
}

Ref try_getattr(PyObject* o, const char* name) {
    PyObject* value = PyObject_GetAttrString(o, name);
    if (!value) drop_ordinary_failure();
    return Ref::steal(value);
}

bool has_default_allocator(PyObject* array) {
    PyObject* multiarray = loaded_module("numpy._core.multiarray");
    if (!multiarray) multiarray = loaded_module("numpy.core.multiarray");
    if (!multiarray) return false;
    if (!PyObject_HasAttrString(multiarray, "get_handler_version")) return true;  // no handlers to set
    Ref get_name = try_getattr(multiarray, "get_handler_name");
    if (!get_name) return false;
    // numpy gives None for an array that does not own its data, and is_text turns that into false.
    Ref name = Ref::steal(PyObject_CallFunctionObjArgs(get_name, array, nullptr));
    if (!name) drop_ordinary_failure();
    return is_text(name, "default_allocator");
}

Ref try_module_global(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (!value) drop_ordinary_failure();
    return Ref::borrow(value);
}

Py_UCS4 dtype_kind(PyObject* array) {
    Ref dtype = try_getattr(array, "dtype");
    Ref k = dtype ? try_getattr(dtype, "kind") : Ref();
    if (!k || !PyUnicode_Check(k.get()) || PyUnicode_GET_LENGTH(k.get()) != 1) return 0;
    return PyUnicode_READ_CHAR(k.get(), 0);
}

bool has_native_byte_order(PyObject* array) {
    Ref dtype = try_getattr(array, "dtype");
    Ref flag = dtype ? try_getattr(dtype, "isnative") : Ref();
    return flag.get() == Py_True;
}

bool is_unseen(const Ref& r) noexcept {
    if (!is_sole_reference(r)) return false;
    const Py_ssize_t offset = Py_TYPE(r.get())->tp_weaklistoffset;
    // Zero means the type has no weak references, so the sole reference settles it. A negative
    // offset is no position within the object to read, so the answer is a cautious false.
    if (offset <= 0) return offset == 0;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(r.get()) + offset) == nullptr;
}

// True is refused, since bool is a subclass. With a 64-bit Py_ssize_t, 2**63 overflows and the
// error is dropped, giving -1; a genuine -1 returns the same value with no error to drop.
Py_ssize_t exact_size(PyObject* o) {
    if (!PyLong_CheckExact(o)) return -1;
    const Py_ssize_t n = PyLong_AsSsize_t(o);
    if (n == -1) drop_ordinary_failure();
    return n;
}

const char* try_utf8(PyObject* text) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (!utf8) drop_ordinary_failure();
    return utf8;
}

Py_ssize_t int_digit_limit() {
    PyObject* getter = PySys_GetObject("get_int_max_str_digits");  // borrowed
    if (!getter) return 0;
    PyObject* limit = PyObject_CallObject(getter, nullptr);
    const Py_ssize_t n = limit ? PyLong_AsSsize_t(limit) : 0;
    // Released before drop_ordinary_failure, which may throw and skip what follows.
    Py_XDECREF(limit);
    drop_ordinary_failure();
    return n > 0 ? n : 0;
}

}  // namespace qf
