// Built with -ffp-contract=off: low + range * u must stay a product and a
// sum, each rounded, as numpy's own build computes it; a fused
// multiply-add would change last bits.
#include "draws.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "../module/buffer.hpp"
#include "../module/constants.hpp"
#include "../module/standard.hpp"
#include "../module/ops.hpp"
#include "../module/pages.hpp"
#include "../module/trace.hpp"
#include "keys.hpp"
#include "main_call.hpp"
#include "rows.hpp"
#include "twister.hpp"

namespace qf {

namespace {

bool is_native_float64(PyObject* array) {
    if (dtype_kind(array) != 'f' || !has_native_byte_order(array)) return false;
    Ref size = try_getattr(array, text::itemsize);
    return size && exact_size(size) == 8;
}

// np.array(value) runs none of the caller's code: an exact list nested of
// exact lists, floats and ints, or a plain numeric array.
bool inert_array_source(const NumpyRefs& numpy, PyObject* value, int depth) {
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return true;
    if (PyList_CheckExact(value)) {
        if (depth == 0) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            if (!inert_array_source(numpy, PyList_GET_ITEM(value, i), depth - 1)) return false;
        }
        return true;
    }
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(numpy.ndarray)) {
        const Py_UCS4 k = dtype_kind(value);
        return k == 'b' || k == 'i' || k == 'u' || k == 'f';
    }
    return false;
}

// Lines 58-64 run none of the caller's code: a dict of str keys, numpy's
// own np.array, and the four arrays' sources inert.
bool inert_model(const NumpyRefs& numpy, PyObject* np, PyObject* model) {
    if (!is_plain_numpy(np) || !PyDict_CheckExact(model)) return false;
    PyObject* key;
    PyObject* value;
    Py_ssize_t at = 0;
    while (PyDict_Next(model, &at, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    for (PyObject* name : {text::v1.get(), text::v2.get(), text::w1.get(), text::w2.get()}) {
        PyObject* source = PyDict_GetItem(model, name);
        if (source && !inert_array_source(numpy, source, 3)) return false;
    }
    return true;
}

struct Views {
    BufferView data, rows;
    Views(PyObject* d, PyObject* r)
        : data(d, PyBUF_STRIDED_RO, BufferView::OnRefusal::fall_back),
          rows(r, PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back) {}
};

// A new, unfilled C-ordered float64 (n, p) array; empty with nothing raised
// when memory is short (the statements will meet that themselves).
Ref new_matrix(const NumpyRefs& numpy, Py_ssize_t n, Py_ssize_t p) {
    Ref shape = Ref::steal(Py_BuildValue("(nn)", n, p));
    PyObject* matrix = shape ? PyObject_CallFunctionObjArgs(numpy.empty, shape.get(), numpy.float64, nullptr) : nullptr;
    shape = nullptr;  // let go before the failure, if any, is looked at
    if (!matrix && PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
    drop_ordinary_failure();
    return Ref::steal(matrix);
}

// Where the processor has wider vector units, the draw loops are compiled a
// second time for them and the loader picks the build that suits; the
// results do not change, as no product is fused with a sum in either build.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define QF_VECTOR_BUILDS __attribute__((target_clones("avx2", "default")))
#else
#define QF_VECTOR_BUILDS
#endif

// `count` cells drawn into m and added to s, `block` cells at a time: the
// generator's words of a block made in one go into `words`, then each pair
// turned into a double and scaled against the bounds of its cell (`low`
// and `range` hold a block's worth, the row's bounds repeated).
QF_VECTOR_BUILDS
void draw_cells(Twister& twister, size_t count, size_t block, uint32_t* words, const double* low, const double* range,
                double* m, double* s) {
    for (size_t c0 = 0; c0 < count; c0 += block) {
        const size_t cells = count - c0 < block ? count - c0 : block;
        twister.fill(words, 2 * cells);
        double* mo = m + c0;
        double* so = s + c0;
        for (size_t c = 0; c < cells; ++c) {
            const double x = low[c] + range[c] * Twister::to_double(words[2 * c], words[2 * c + 1]);
            mo[c] = x;
            so[c] += x;
        }
    }
}

// The magnitudes in blocks of whole rows, with the bounds repeated row
// after row so that the loops run over whole blocks.
class DrawBlock {
public:
    // Room for the bounds low and range (length p) and a block's words.
    DrawBlock(Py_ssize_t p, const double* low, const double* high) {
        const size_t width = static_cast<size_t>(p);
        const size_t rows = width < cells_per_block ? cells_per_block / width : 1;
        cells_ = rows * width;
        low_.resize(cells_);
        range_.resize(cells_);
        words_.resize(2 * cells_);
        for (size_t c = 0; c < cells_; ++c) {
            low_[c] = low[c % width];
            range_[c] = high[c % width] - low_[c];
        }
    }

    // `count` cells (whole rows) drawn into m and added to s.
    void draw(Twister& twister, Py_ssize_t count, double* m, double* s) {
        draw_cells(twister, static_cast<size_t>(count), cells_, words_.data(), low_.data(), range_.data(), m, s);
    }

private:
    static constexpr size_t cells_per_block = 1024;
    size_t cells_ = 0;
    std::vector<double> low_, range_;
    std::vector<uint32_t> words_;
};

// numpy's global legacy generator when its bit generator is numpy's MT19937
// (it always is, short of rebuilding numpy's global RandomState): the doubles
// are made here from a copy of its words, written back afterwards, as its
// next_double makes them.
class GlobalGenerator {
public:
    explicit GlobalGenerator(const NumpyRefs& numpy) {
        generator_ = Ref::steal(PyObject_GetAttrString(numpy.global_random, "_bit_generator"));
        lock_ = generator_ ? Ref::steal(PyObject_GetAttrString(generator_, "lock")) : Ref();
        drop_ordinary_failure();
        PyObject* twister_module = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy.random._mt19937");
        const Ref twister_type =
            Ref::steal(twister_module ? PyObject_GetAttrString(twister_module, "MT19937") : nullptr);
        drop_ordinary_failure();
        is_twister_ =
            lock_ && twister_type && reinterpret_cast<PyObject*>(Py_TYPE(generator_.get())) == twister_type.get();
    }

    explicit operator bool() const { return is_twister_; }

    // n * p magnitudes low[j] + range[j] * next_double() in row-major order
    // into `m`, each also added to its cell of `s`, under the generator's
    // lock as RandomState takes it; false (nothing raised, the generator
    // untouched) when its words cannot be read or written back.
    bool draw(Py_ssize_t n, Py_ssize_t p, DrawBlock& block, double* m, double* s) {
        check(PyObject_CallMethod(lock_, "acquire", nullptr));
        bool drawn = false;
        try {
            drawn = draw_from_words(n, p, block, m, s);
        } catch (const PyFailure&) {}
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        // the answer (None) is let go at once, before the exception is back
        const bool released = static_cast<bool>(Ref::steal(PyObject_CallMethod(lock_, "release", nullptr)));
        if (type) {
            PyErr_Restore(type, value, traceback);
            drop_ordinary_failure();
            return false;
        }
        if (!released) fail();
        return drawn;
    }

private:
    // numpy's C interface of a bit generator (from 1.17 on): its capsule
    // "BitGenerator" holds a bitgen_t, whose first member points to the
    // generator's own state, for MT19937 the 624 words and the index.
    struct BitGen {
        void* state;
    };
    struct Words {
        uint32_t key[Twister::words];
        int pos;
    };

    // The words where the capsule points, or null (nothing raised).
    Words* capsule_words() {
        Ref capsule = Ref::steal(PyObject_GetAttrString(generator_, "capsule"));
        if (!capsule || !PyCapsule_IsValid(capsule, "BitGenerator")) {
            drop_ordinary_failure();
            return nullptr;
        }
        auto* bitgen = static_cast<BitGen*>(PyCapsule_GetPointer(capsule, "BitGenerator"));
        drop_ordinary_failure();
        return bitgen ? static_cast<Words*>(bitgen->state) : nullptr;
    }

    // The words read and written where the capsule points, once they are
    // known there: the same words as the state property's, in this call of
    // main or now.  Going through the property costs two dicts and two
    // arrays each way, a visible share of a test of many small scenarios.
    bool draw_from_words(Py_ssize_t n, Py_ssize_t p, DrawBlock& block, double* m, double* s) {
        Words* words = capsule_words();
        if (!words || words->pos < 0 || words->pos > Twister::words) return draw_through_state(n, p, block, m, s);
        if (!MainCall::words_checked(generator_)) {
            if (!state_agrees(*words)) return draw_through_state(n, p, block, m, s);
            MainCall::note_words_checked(generator_);
        }
        Twister twister;
        std::memcpy(twister.state(), words->key, sizeof words->key);
        twister.set_index(words->pos);
        block.draw(twister, n * p, m, s);
        std::memcpy(words->key, twister.state(), sizeof words->key);
        words->pos = twister.index();
        return true;
    }

    // The state as MT19937.state lists it: {"bit_generator": "MT19937",
    // "state": {"key": 624 uint32 words, "pos": the next one's index}}.
    // `use` gets the dict of "state", the words and the index; false when
    // the state is not of that form.
    template <class Use>
    bool with_listed_state(Use&& use) {
        Ref listed = check(PyObject_GetAttrString(generator_, "state"));
        PyObject* inner = PyDict_CheckExact(listed.get()) ? PyDict_GetItemString(listed, "state") : nullptr;
        PyObject* key = inner && PyDict_CheckExact(inner) ? PyDict_GetItemString(inner, "key") : nullptr;
        PyObject* pos = inner && PyDict_CheckExact(inner) ? PyDict_GetItemString(inner, "pos") : nullptr;
        if (!key || !pos || !PyLong_CheckExact(pos)) return false;
        const long index = PyLong_AsLong(pos);
        if (index < 0 || index > Twister::words) {
            drop_ordinary_failure();
            return false;
        }
        BufferView words(key, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
        if (!words || words->len != Twister::words * 4 || words->itemsize != 4) return false;
        return use(listed.get(), inner, static_cast<uint32_t*>(words->buf), static_cast<int>(index));
    }

    bool state_agrees(const Words& words) {
        return with_listed_state([&](PyObject*, PyObject*, const uint32_t* key, int index) {
            return index == words.pos && std::memcmp(key, words.key, sizeof words.key) == 0;
        });
    }

    bool draw_through_state(Py_ssize_t n, Py_ssize_t p, DrawBlock& block, double* m, double* s) {
        return with_listed_state([&](PyObject* listed, PyObject* inner, uint32_t* key, int index) {
            Twister twister;
            std::memcpy(twister.state(), key, sizeof(uint32_t) * Twister::words);
            twister.set_index(index);
            block.draw(twister, n * p, m, s);
            std::memcpy(key, twister.state(), sizeof(uint32_t) * Twister::words);
            check_status(PyDict_SetItemString(inner, "pos", integer(twister.index())));
            check_status(PyObject_SetAttrString(generator_, "state", listed));
            return true;
        });
    }

    Ref generator_, lock_;
    bool is_twister_ = false;
};

}  // namespace

bool ChosenRows::put_off(int line, PyObject* np, PyObject* model, PyObject* data, PyObject* rows) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || !np || Py_TYPE(data) != reinterpret_cast<PyTypeObject*>(numpy->ndarray) ||
        Py_TYPE(rows) != reinterpret_cast<PyTypeObject*>(numpy->ndarray)) {
        return false;
    }
    if (!is_native_float64(data) || dtype_kind(rows) != 'i' || !inert_model(*numpy, np, model)) {
        drop_ordinary_failure();
        return false;
    }
    Views v(data, rows);
    if (!v.data || !v.rows) return false;
    const Py_buffer& a = *v.data;
    const Py_buffer& r = *v.rows;
    if (a.ndim != 2 || a.shape[1] < 1 || r.ndim != 1 || r.itemsize != sizeof(int64_t) || r.shape[0] < 1) {
        return false;
    }
    const int64_t* picks = static_cast<const int64_t*>(r.buf);
    for (Py_ssize_t k = 0; k < r.shape[0]; ++k) {
        if (picks[k] < 0 || picks[k] >= a.shape[0]) return false;
    }
    line_ = line;
    data_ = Ref::borrow(data);
    rows_ = Ref::borrow(rows);
    return true;
}

Ref ChosenRows::shape() const {
    Views v(data_, rows_);
    if (!v.data || !v.rows) fail();
    return tuple(integer(v.rows->shape[0]).get(), integer(v.data->shape[1]).get());
}

Ref ChosenRows::make() const { return select_rows(data_, rows_); }

bool ChosenRows::draw_and_add(PyObject* low, PyObject* high, Ref& magnitudes, Ref& sample) const {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy) return false;
    Views v(data_, rows_);
    BufferView lo(low, PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
    BufferView hi(high, PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
    if (!v.data || !v.rows || !lo || !hi) return false;
    const Py_buffer& a = *v.data;
    const Py_buffer& r = *v.rows;
    const Py_ssize_t n = r.shape[0], p = a.shape[1];
    if (lo->len < p * 8 || hi->len < p * 8) return false;

    std::unique_ptr<DrawBlock> block;
    try {
        block.reset(new DrawBlock(p, lo.as<double>(), hi.as<double>()));
    } catch (const std::bad_alloc&) { return false; }
    GlobalGenerator generator(*numpy);
    if (!generator) return false;
    // The last scenario's matrices are written anew where nobody else can
    // see them: no fresh pages for a large test's every scenario.
    Ref drawn = MainCall::reused_matrix(0, n, p);
    PyObject* const reused_drawn = drawn.get();
    if (!drawn) drawn = new_matrix(*numpy, n, p);
    Ref summed = drawn ? MainCall::reused_matrix(1, n, p) : Ref();
    PyObject* const reused_summed = summed.get();
    if (drawn && !summed) summed = new_matrix(*numpy, n, p);
    if (!summed) return false;
    BufferView out_drawn(drawn, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    BufferView out_summed(summed, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    double* m = out_drawn.as<double>();
    double* s = out_summed.as<double>();
    // Both are written whole before anything reads them: a new one may have
    // kept pages (a reused one has its own already).
    const bool large = static_cast<size_t>(out_drawn->len) >= pages::least_bytes;
    if (large && drawn.get() != reused_drawn && has_default_allocator(drawn)) {
        pages::fill(m, static_cast<size_t>(out_drawn->len));
    }
    if (large && summed.get() != reused_summed && has_default_allocator(summed)) {
        pages::fill(s, static_cast<size_t>(out_summed->len));
    }

    // The chosen rows go straight into the sum, which the magnitudes are
    // then added to as they are drawn, both outputs written front to back.
    gather_rows<uint64_t>(a, r, n, p, s);
    if (!generator.draw(n, p, *block, m, s)) return false;
    MainCall::keep_matrix(0, drawn);
    MainCall::keep_matrix(1, summed);
    magnitudes = std::move(drawn);
    sample = std::move(summed);
    return true;
}

}  // namespace qf
