#include "rows.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "../module/buffer.hpp"
#include "../module/constants.hpp"
#include "keys.hpp"
#include "../module/standard.hpp"
#include "../module/ops.hpp"
#include "../module/trace.hpp"

namespace qf {

namespace {

// A strided view for reading, empty when the object exports none.
struct ReadView : BufferView {
    explicit ReadView(PyObject* o) : BufferView(o, PyBUF_STRIDED_RO, OnRefusal::fall_back) {}
};

bool copyable_kind(PyObject* array) {
    switch (dtype_kind(array)) {
        case 'b':
        case 'i':
        case 'u':
        case 'f':
        case 'c':
        case 'U':
        case 'S': return true;
        default: return false;
    }
}

// Both fast forms need plain ndarrays.
bool plain_row_selection(const NumpyRefs& numpy, PyObject* array, PyObject* rows) {
    return numpy.is_plain_array(array) && numpy.is_plain_array(rows);
}

// The row numbers, read as int64 in place: only a one-dimensional vector of
// the machine's own int64 (native byte order and alignment) means to us what
// it means to numpy; any other is numpy's to read.
struct RowVector : BufferView {
    explicit RowVector(PyObject* rows) : BufferView(rows, PyBUF_RECORDS_RO, OnRefusal::fall_back) {}
    explicit operator bool() const {
        return BufferView::operator bool() && (*this)->ndim == 1 && holds_native<int64_t>(**this);
    }
};

inline Py_ssize_t row_at(const Py_buffer& r, Py_ssize_t k) {
    int64_t row;
    std::memcpy(&row, static_cast<const char*>(r.buf) + k * r.strides[0], sizeof row);
    return static_cast<Py_ssize_t>(row);
}

// Every row number inside [0, length): otherwise numpy has its own error or
// wrap-around for it.
bool rows_within(const Py_buffer& r, Py_ssize_t length) {
    for (Py_ssize_t k = 0; k < r.shape[0]; ++k) {
        const Py_ssize_t row = row_at(r, k);
        if (row < 0 || row >= length) return false;
    }
    return true;
}

void gather_bytes(const Py_buffer& a, const Py_buffer& r, Py_ssize_t count, Py_ssize_t width, void* out) {
    const char* src = static_cast<const char*>(a.buf);
    char* dst = static_cast<char*>(out);
    const Py_ssize_t item = a.itemsize;
    for (Py_ssize_t k = 0; k < count; ++k) {
        const char* row = src + row_at(r, k) * a.strides[0];
        for (Py_ssize_t j = 0; j < width; ++j) std::memcpy(dst + (k * width + j) * item, row + j * a.strides[1], item);
    }
}

// The copy itself; empty (nothing raised) when it is not a case for it.
Ref copy_rows(const NumpyRefs& numpy, PyObject* array, PyObject* rows) {
    if (!plain_row_selection(numpy, array, rows) || !copyable_kind(array)) return {};
    ReadView source(array);
    RowVector index(rows);
    if (!source || !index) return {};
    const Py_buffer& a = *source;
    const Py_buffer& r = *index;
    if (a.ndim != 2) return {};
    const Py_ssize_t length = a.shape[0], width = a.shape[1], count = r.shape[0];
    if (count == 0) return {};
    if (!rows_within(r, length)) return {};

    Ref dtype = getattr(array, text::dtype);
    Ref shape = tuple(integer(count).get(), integer(width).get());
    Ref result = call(numpy.empty, shape, dtype);
    {
        BufferView target(result, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        switch (a.itemsize) {
            case 8: gather_rows<uint64_t>(a, r, count, width, target->buf); break;
            case 4: gather_rows<uint32_t>(a, r, count, width, target->buf); break;
            default: gather_bytes(a, r, count, width, target->buf); break;
        }
    }
    return result;
}

// One numpy text cell (UCS4): its length without the NUL padding, which
// tolist drops, and its largest code point.
struct TextCell {
    Py_ssize_t length;
    uint32_t max_char;
};

TextCell measure_text(const char* cell, Py_ssize_t itemsize) {
    Py_ssize_t length = itemsize / 4;
    uint32_t c;
    while (length > 0 && (std::memcpy(&c, cell + (length - 1) * 4, 4), c == 0)) --length;
    uint32_t max_char = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        std::memcpy(&c, cell + i * 4, 4);
        max_char = c > max_char ? c : max_char;
    }
    return {length, max_char};
}

// The str of a measured cell; ASCII, the usual time stamp, is narrowed here
// rather than scanned again by the general constructor.
Ref text_value(const char* cell, TextCell t) {
    if (t.max_char >= 128) return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cell, t.length));
    Ref text = check(PyUnicode_New(t.length, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(text.get());
    for (Py_ssize_t i = 0; i < t.length; ++i) {
        uint32_t c;
        std::memcpy(&c, cell + i * 4, 4);
        out[i] = static_cast<Py_UCS1>(c);
    }
    return text;
}

// The row numbers of the int64 vector `r` (count of them, each below
// length) in ascending order, each packed with its place in the vector as
// (row << 32) | place; empty when they do not fit the packing or memory is
// short.  A radix sort on the row bits: two passes for 200,000 rows.
std::vector<uint64_t> rows_in_order(const Py_buffer& r, Py_ssize_t count, Py_ssize_t length) {
    std::vector<uint64_t> order, spare;
    if (count > UINT32_MAX || length > UINT32_MAX) return order;
    try {
        order.resize(static_cast<size_t>(count));
        spare.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) { return {}; }
    for (Py_ssize_t k = 0; k < count; ++k) {
        order[k] = static_cast<uint64_t>(row_at(r, k)) << 32 | static_cast<uint64_t>(k);
    }
    constexpr int digit_bits = 11;
    constexpr size_t digits = size_t{1} << digit_bits;
    int row_bits = 0;
    while ((Py_ssize_t{1} << row_bits) < length) ++row_bits;
    for (int shift = 32; shift < 32 + row_bits; shift += digit_bits) {
        size_t start[digits + 1] = {};
        for (uint64_t v : order) ++start[((v >> shift) & (digits - 1)) + 1];
        for (size_t d = 0; d < digits; ++d) start[d + 1] += start[d];
        for (uint64_t v : order) spare[start[(v >> shift) & (digits - 1)]++] = v;
        order.swap(spare);
    }
    return order;
}

}  // namespace

// Rows of `a` at the indices of `r`, into the C-ordered `out`.
template <class Cell>
void gather_rows(const Py_buffer& a, const Py_buffer& r, Py_ssize_t count, Py_ssize_t width, void* out) {
    const char* src = static_cast<const char*>(a.buf);
    Cell* dst = static_cast<Cell*>(out);
    auto cell = [&](Py_ssize_t row, Py_ssize_t j) {
        Cell v;
        std::memcpy(&v, src + row * a.strides[0] + j * a.strides[1], sizeof v);
        return v;
    };
    if (a.strides[0] < a.strides[1]) {
        // A column-major source (the transposed sample matrix) is read in
        // ascending row order, a whole row at a time (in groups of columns
        // when it is wide), so that each column's reads stream forward
        // through memory; the cells a few picks ahead are fetched into the
        // cache while the current row is copied.
        const std::vector<uint64_t> order = rows_in_order(r, count, a.shape[0]);
        if (!order.empty()) {
            constexpr Py_ssize_t group = 64, ahead = 16;
            for (Py_ssize_t j0 = 0; j0 < width; j0 += group) {
                const Py_ssize_t j1 = j0 + group < width ? j0 + group : width;
                for (Py_ssize_t s = 0; s < count; ++s) {
                    if (s + ahead < count) {
                        const char* next = src + static_cast<Py_ssize_t>(order[s + ahead] >> 32) * a.strides[0];
                        for (Py_ssize_t j = j0; j < j1; ++j) __builtin_prefetch(next + j * a.strides[1]);
                    }
                    const uint64_t v = order[s];
                    const Py_ssize_t row = static_cast<Py_ssize_t>(v >> 32);
                    Cell* to = dst + static_cast<Py_ssize_t>(v & UINT32_MAX) * width;
                    for (Py_ssize_t j = j0; j < j1; ++j) to[j] = cell(row, j);
                }
            }
            return;
        }
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        const Py_ssize_t row = row_at(r, k);
        for (Py_ssize_t j = 0; j < width; ++j) dst[k * width + j] = cell(row, j);
    }
}

template void gather_rows<uint64_t>(const Py_buffer&, const Py_buffer&, Py_ssize_t, Py_ssize_t, void*);
template void gather_rows<uint32_t>(const Py_buffer&, const Py_buffer&, Py_ssize_t, Py_ssize_t, void*);

Ref first_column_of_rows(PyObject* array, PyObject* rows, TimeStamps use) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || !plain_row_selection(*numpy, array, rows)) return {};
    const Py_UCS4 k = dtype_kind(array);
    if (!has_native_byte_order(array)) return {};
    ReadView source(array);
    RowVector index(rows);
    if (!source || !index) return {};
    const Py_buffer& a = *source;
    const Py_buffer& r = *index;
    if (a.ndim != 2 || a.shape[1] < 1 || r.shape[0] == 0) return {};
    const bool text_cells = k == 'U' && a.itemsize % 4 == 0;
    const bool float_cells = k == 'f' && a.itemsize == sizeof(double);
    const bool int_cells = k == 'i' && a.itemsize == sizeof(int64_t);
    if (!text_cells && !float_cells && !int_cells) return {};
    if (!rows_within(r, a.shape[0])) return {};
    const char* src = static_cast<const char*>(a.buf);
    auto cell_of = [&](Py_ssize_t i) { return src + row_at(r, i) * a.strides[0]; };
    if (use != TimeStamps::listed) {
        // Only a code point past U+10FFFF would make the list fail.
        const bool look = text_cells && use != TimeStamps::unread_checked_cells;
        for (Py_ssize_t i = 0; look && i < r.shape[0]; ++i) {
            if (measure_text(cell_of(i), a.itemsize).max_char > 0x10FFFF) return {};
        }
        return Ref::borrow(Py_None);
    }
    return shortcut([&]() -> Ref {
        Ref values = list_of_size(r.shape[0]);
        // The rows are scattered over the array: the cells of a later pick
        // are fetched into the cache while this one's value is made.
        constexpr Py_ssize_t ahead = 8;
        const Py_ssize_t last = a.itemsize < 256 ? a.itemsize - 1 : 255;
        for (Py_ssize_t i = 0; i < r.shape[0]; ++i) {
            if (i + ahead < r.shape[0]) {
                const char* next = cell_of(i + ahead);
                for (Py_ssize_t at = 0; at < last; at += 64) __builtin_prefetch(next + at);
                __builtin_prefetch(next + last);
            }
            const char* cell = cell_of(i);
            if (text_cells) {
                put(values, i, text_value(cell, measure_text(cell, a.itemsize)));
            } else if (float_cells) {
                double v;
                std::memcpy(&v, cell, sizeof v);
                put(values, i, check(PyFloat_FromDouble(v)));
            } else {
                int64_t v;
                std::memcpy(&v, cell, sizeof v);
                put(values, i, check(PyLong_FromLongLong(v)));
            }
        }
        return values;
    });
}

Ref row_vector(PyObject* make_array, PyObject* row_numbers) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || make_array != numpy->array || !PyList_CheckExact(row_numbers)) return call(make_array, row_numbers);
    const Py_ssize_t count = PyList_GET_SIZE(row_numbers);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyLong_CheckExact(PyList_GET_ITEM(row_numbers, i))) return call(make_array, row_numbers);
    }
    // An empty list makes a float array; numpy knows that best.
    if (count == 0) return call(make_array, row_numbers);
    Ref vector = call(numpy->empty, integer(count).get(), numpy->int_);
    bool fits;
    {
        BufferView target(vector, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        fits = target->itemsize == sizeof(int64_t);
        int64_t* cells = target.as<int64_t>();
        for (Py_ssize_t i = 0; fits && i < count; ++i) {
            int overflow = 0;
            cells[i] = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(row_numbers, i), &overflow);
            fits = overflow == 0;
        }
    }
    // Past int64 numpy picks another dtype.
    if (!fits) return call(make_array, row_numbers);
    return vector;
}

Ref select_rows(PyObject* array, PyObject* rows) {
    const NumpyRefs* numpy = numpy_refs();
    if (Ref copied = numpy ? copy_rows(*numpy, array, rows) : Ref()) return copied;
    return rows_of(array, rows);
}

}  // namespace qf
