/*
 * Lends one list of row numbers from scenario to scenario through the innermost cache open on the
 * thread. row_numbers takes the list out, and hand_on puts it back once sampling is done, provided
 * that the sampler is the random module's own.
 */
#include "row_numbers.hpp"

#include "../module/constants.hpp"
#include "../module/ops.hpp"
#include "../module/trace.hpp"

namespace qf {

namespace {

thread_local RowNumberCache* open_cache = nullptr;

}  // namespace

bool is_standard_sample(PyObject* sample) {
    if (!PyMethod_Check(sample)) return false;
    PyObject* random = PyDict_GetItemString(PyImport_GetModuleDict(), "random");
    if (!random) return false;
    PyObject* instance = PyObject_GetAttrString(random, "_inst");
    PyObject* cls = PyObject_GetAttrString(random, "Random");
    PyObject* function = cls ? PyObject_GetAttrString(cls, "sample") : nullptr;
    // Reading a method from an instance makes a new bound object each time, so the instance and
    // the function inside it are compared instead of the method itself.
    const bool standard = instance && function && PyMethod_GET_SELF(sample) == instance &&
                          PyMethod_GET_FUNCTION(sample) == function;
    Py_XDECREF(instance);
    Py_XDECREF(cls);
    Py_XDECREF(function);
    drop_ordinary_failure();
    return standard;
}

RowNumberCache::RowNumberCache() noexcept : previous_(open_cache) { open_cache = this; }

RowNumberCache::~RowNumberCache() { open_cache = previous_; }

Ref RowNumberCache::row_numbers(PyObject* row_count) {
    RowNumberCache* cache = open_cache;
    if (cache && cache->kept_ && PyLong_CheckExact(row_count)) {
        const Py_ssize_t n = PyLong_AsSsize_t(row_count);
        // A count too large for Py_ssize_t comes back as -1, which no list length equals; the
        // overflow error is then dropped below and range gets the number itself.
        if (n == PyList_GET_SIZE(cache->kept_.get())) {
            Ref kept = cache->kept_;
            cache->kept_ = Ref();
            return kept;
        }
        drop_ordinary_failure();
    }
    return list_of(call(builtin::range, row_count));
}

void RowNumberCache::hand_on(Ref yy, PyObject* sample) {
    RowNumberCache* cache = open_cache;
    // A reference count of 1 means that `yy` is the sole holder, so no one else can change the
    // list afterwards.
    if (!cache || !PyList_CheckExact(yy.get()) || Py_REFCNT(yy.get()) != 1 || !is_standard_sample(sample)) return;
    cache->kept_ = std::move(yy);
}

}  // namespace qf
