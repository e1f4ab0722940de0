/*
 * Saves numpy's conversion of nested float lists by copying an array made earlier from the same
 * list object. The caller tries copy_of first and, when that comes back empty, makes the array
 * itself and offers it to keep. Both methods compare the list with the array's memory cell by
 * cell, since either could have been changed in the meantime.
 */
#include "model_arrays.hpp"

#include <cstring>

#include "../module/buffer.hpp"
#include "../module/standard.hpp"
#include "../module/trace.hpp"

namespace qf {

namespace {

// The shape np.array gives `source` when it is a non-empty exact list of
// exact floats (one dimension) or of equally long such lists (two); false
// for anything else.
bool float_list_shape(PyObject* source, Py_ssize_t& rows, Py_ssize_t& columns, int& dimensions) {
    if (!PyList_CheckExact(source) || PyList_GET_SIZE(source) == 0) return false;
    PyObject* first = PyList_GET_ITEM(source, 0);
    if (PyFloat_CheckExact(first)) {
        // One column is reported for a flat list, so rows * columns is the cell count in both
        // cases. A list of three rows of two floats gives rows 3, columns 2 and thus 6 cells, or
        // 48 bytes.
        dimensions = 1, rows = PyList_GET_SIZE(source), columns = 1;
        for (Py_ssize_t i = 0; i < rows; ++i) {
            if (!PyFloat_CheckExact(PyList_GET_ITEM(source, i))) return false;
        }
        return true;
    }
    if (!PyList_CheckExact(first) || PyList_GET_SIZE(first) == 0) return false;
    dimensions = 2, rows = PyList_GET_SIZE(source), columns = PyList_GET_SIZE(first);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* row = PyList_GET_ITEM(source, i);
        // Rows of unequal length are refused, as they have no rectangular shape to compare with a
        // buffer.
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != columns) return false;
        for (Py_ssize_t j = 0; j < columns; ++j) {
            if (!PyFloat_CheckExact(PyList_GET_ITEM(row, j))) return false;
        }
    }
    return true;
}

// The floats of such a list, row after row, bit for bit the `count` doubles
// at `values`.
bool holds_values(PyObject* source, int dimensions, const double* values, Py_ssize_t count) {
    Py_ssize_t at = 0;
    auto same = [&](PyObject* cell) {
        const double v = PyFloat_AS_DOUBLE(cell);
        // Comparing bytes rather than values tells 0.0 from -0.0 and lets a NaN match itself. The
        // test of `at` comes first, so nothing past the `count` doubles is read.
        return at < count && std::memcmp(&v, values + at++, sizeof v) == 0;
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source); ++i) {
        PyObject* item = PyList_GET_ITEM(source, i);
        if (dimensions == 1) {
            if (!same(item)) return false;
            continue;
        }
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(item); ++j) {
            if (!same(PyList_GET_ITEM(item, j))) return false;
        }
    }
    return at == count;
}

// A new reference to array.copy(), or null with nothing raised.
Ref copy_array(PyObject* array) {
    Ref copy = Ref::steal(PyObject_CallMethod(array, "copy", nullptr));
    if (!copy) drop_ordinary_failure();
    return copy;
}

}  // namespace

Ref KeptModelArrays::copy_of(PyObject* make_array, PyObject* source) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || make_array != numpy->array) return {};
    for (const Kept& k : kept_) {
        // Identity is a sound key because the entry holds a reference to its source, whose address
        // therefore cannot be reused while the entry lives.
        if (k.source.get() != source) continue;
        Py_ssize_t rows, columns;
        int dimensions;
        // The list may have been edited since it was kept, so its shape and then its floats are
        // tested again. Any difference sends the caller back to numpy.
        if (!float_list_shape(source, rows, columns, dimensions)) return {};
        BufferView kept(k.array, PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
        if (!kept || kept->ndim != dimensions || kept->shape[0] != rows) return {};
        if ((dimensions == 2 && kept->shape[1] != columns) || kept->len != rows * columns * 8) return {};
        if (!holds_values(source, dimensions, kept.as<double>(), rows * columns)) return {};
        return copy_array(k.array);
    }
    return {};
}

void KeptModelArrays::keep(PyObject* make_array, PyObject* source, PyObject* array) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || make_array != numpy->array || kept_.size() >= most || !numpy->is_plain_array(array)) return;
    for (const Kept& k : kept_) {
        // The first entry for a source stays. If that list changes later, copy_of comes back empty
        // for it unless the old floats return.
        if (k.source.get() == source) return;
    }
    Py_ssize_t rows, columns;
    int dimensions;
    // Other dtypes are turned away here, and the item size of 8 below narrows the floats to
    // doubles, which holds_values reads directly.
    if (!float_list_shape(source, rows, columns, dimensions) || dtype_kind(array) != 'f') return;
    {
        // The view lives in its own block so that the buffer is released before the array is
        // copied.
        BufferView made(array, PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
        if (!made || made->ndim != dimensions || made->itemsize != 8 || made->shape[0] != rows) return;
        if ((dimensions == 2 && made->shape[1] != columns) || made->len != rows * columns * 8) return;
        if (!holds_values(source, dimensions, made.as<double>(), rows * columns)) return;
    }
    Ref copy = copy_array(array);
    // A failed copy only means that nothing is kept; the caller's own array is unaffected.
    if (copy) kept_.push_back(Kept{Ref::borrow(source), std::move(copy)});
}

}  // namespace qf
