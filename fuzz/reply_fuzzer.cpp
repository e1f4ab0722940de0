// Coverage-guided fuzzing of the reply decoder's JSON scanner and reply
// layout (libFuzzer), differential against the statements it stands in for:
// json.loads of the body (UTF-8, invalid bytes replaced, as main reads a
// reply without a charset) and numpy's arrays of its two lists.
//
// Whenever the decoder decodes a body, the statements must read the same
// body without error and make the same arrays (dtype, shape, bytes and
// strides) and the same sample counts (by repr).  Declining is always
// allowed.  Each body is also decoded a second time handing back the text
// of every converted number (overwritten here, as pages handed back read
// as zeros): the decision must be the same, and a decline must leave the
// text exactly as it came.  A disagreement prints both sides and aborts,
// which libFuzzer keeps as a crash input.
//
// Built and run by scripts/fuzz, with an embedded interpreter whose numpy
// comes from the environment (PYTHONHOME and PYTHONPATH set by the script).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../driver/reply_decoder.hpp"
#include "../module/constants.hpp"
#include "../module/ops.hpp"
#include "../module/state.hpp"
#include "../module/trace.hpp"

namespace {

// The statements' reading of `body`, compared with the decoder's result
// (None when it declined).  Raises AssertionError on a disagreement.
const char* const reference_source = R"(
import json
import numpy as np

def compare(body, direct):
    if direct is None:
        return
    content, data, times = direct
    reply = json.loads(body.decode("utf-8", "replace"))
    their_data = np.array(list(reply["ClearData"])).T
    their_times = np.array(list(reply["TimeData"]))
    for ours, theirs in ((data, their_data), (times, their_times)):
        assert type(ours) is np.ndarray, type(ours)
        assert (ours.dtype, ours.shape) == (theirs.dtype, theirs.shape), (ours.dtype, ours.shape, theirs.dtype, theirs.shape)
        assert ours.tobytes() == theirs.tobytes(), (ours, theirs)
        assert ours.strides == theirs.strides, (ours.strides, theirs.strides)
    counts = dict((k, reply[k]) for k in ("BeforeCleanSamNum", "AfterCleanSamNum") if k in reply)
    assert repr(content) == repr(counts), (content, counts)
)";

PyObject* globals = nullptr;
PyObject* compare = nullptr;
PyObject* loads = nullptr;

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "reply_fuzzer: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::abort();
}

// A copy of the body whose handed-back text is overwritten at once, after
// every number.
class ScribbledPages final : public qf::TextPages {
public:
    explicit ScribbledPages(const unsigned char* data, size_t size) : text_(data, data + size) {}
    const char* data() const { return reinterpret_cast<const char*>(text_.data()); }
    void give_back(const char* begin, const char* end) noexcept override {
        std::memset(const_cast<char*>(begin), 0xFF, static_cast<size_t>(end - begin));
    }
    char* writable(const char* at) noexcept override { return const_cast<char*>(at); }
    void lose() noexcept override { lost = true; }
    size_t give_back_step() const noexcept override { return 1; }
    bool same_as(const unsigned char* data, size_t size) const {
        return !lost && size == text_.size() && (size == 0 || std::memcmp(text_.data(), data, size) == 0);
    }
    bool lost = false;

private:
    std::vector<unsigned char> text_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins || !qf::reset_module_state(builtins)) give_up("module state");
    globals = PyDict_New();
    if (!globals || PyDict_SetItemString(globals, "__builtins__", builtins) < 0) give_up("globals");
    PyObject* done = PyRun_String(reference_source, Py_file_input, globals, globals);
    if (!done) give_up("reference code");
    Py_DECREF(done);
    if (!PyImport_ImportModule("numpy.random")) give_up("numpy");
    compare = PyDict_GetItemString(globals, "compare");
    PyObject* json = PyDict_GetItemString(globals, "json");
    loads = json ? PyObject_GetAttrString(json, "loads") : nullptr;
    if (!compare || !loads || !qf::numpy_refs()) give_up("json and numpy");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    using namespace qf;
    Frame f("fuzz", globals, 170);
    try {
        DecodedReply decoded = decode_reply(f, reinterpret_cast<const char*>(data), size, *numpy_refs(), loads, false);
        Ref body = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
        Ref direct =
            decoded ? tuple(decoded.content.get(), decoded.data.get(), decoded.time_array.get()) : Ref::borrow(Py_None);
        call(compare, body.get(), direct.get());

        ScribbledPages pages(data, size);
        DecodedReply again = decode_reply(f, pages.data(), size, *numpy_refs(), loads, false, &pages);
        if (bool(again) != bool(decoded)) {
            std::fwrite(data, 1, size, stderr);
            give_up("\nhanding back the text changed whether the body above is decoded");
        }
        if (!again && !pages.same_as(data, size)) {
            std::fwrite(data, 1, size, stderr);
            give_up("\nthe text handed back was not written again as it came, for the body above");
        }
        if (again) {
            Ref twice = tuple(again.content.get(), again.data.get(), again.time_array.get());
            call(compare, body.get(), twice.get());
        }
    } catch (...) {
        settle_cpp_exception();
        // What the decoder may let through (RecursionError, MemoryError) is
        // the interpreter's, not a disagreement.
        if (PyErr_ExceptionMatches(PyExc_AssertionError) || !PyErr_ExceptionMatches(PyExc_RecursionError)) {
            std::fwrite(data, 1, size, stderr);
            give_up("\nthe decoder and the statements disagree on the body above");
        }
        PyErr_Clear();
    }
    return 0;
}
