#include "trace.hpp"

#include <map>
#include <utility>

#include "state.hpp"

namespace qf {

const char* const source_file = "quillfern_evaluate";

namespace {

// One code object per (entry name, line).  The line is the code object's
// first line: a frame made by PyFrame_New reports it on every version, where
// writing a frame's line number no longer sticks from 3.11 on.
PyObject* entry_code(const char* name, int line) {
    auto& codes = module_state.entry_codes;
    auto key = std::make_pair(name, line);
    auto found = codes.find(key);
    if (found != codes.end()) return found->second;
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file, name, line));
    if (code) codes.emplace(key, code);
    return code;
}

}  // namespace

Ref Frame::global(PyObject* name) const {
    PyObject* found = PyDict_GetItemWithError(globals_, name);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) fail();
    found = PyObject_GetAttr(builtin::module, name);
    if (found) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    fail();
}

void Frame::add_entry() const noexcept {
    if (!PyErr_Occurred()) { PyErr_SetString(PyExc_SystemError, "quillfern_evaluate: failure without an exception"); }
    // Making the code object or the frame may fail in its turn; the exception
    // being raised must survive that, so it is put aside meanwhile.
    RaisedException raised = RaisedException::take();
    PyObject* code = entry_code(name_, line_);
    PyObject* frame = code ? reinterpret_cast<PyObject*>(PyFrame_New(
                                 PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals_, nullptr))
                           : nullptr;
    if (!frame) PyErr_Clear();
    raised.restore();
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
        Py_DECREF(frame);
    }
}

void drop_ordinary_failure() {
    if (!PyErr_Occurred()) return;
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_RecursionError) &&
        !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return;
    }
    fail();
}

void settle_cpp_exception() noexcept {
    try {
        throw;
    } catch (const PyFailure&) {
    } catch (const std::bad_alloc&) { PyErr_NoMemory(); } catch (...) {
        PyErr_SetString(PyExc_SystemError, "quillfern_evaluate: unexpected internal error");
    }
}

}  // namespace qf
