#include "sample_rows.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "../module/buffer.hpp"
#include "../module/standard.hpp"
#include "../module/ops.hpp"
#include "../module/trace.hpp"
#include "main_call.hpp"
#include "twister.hpp"

namespace qf {

namespace {

// The generator's words from getstate() of _random.Random (624 words, then
// the index of the next one); false (nothing raised) when `state` is not
// such a list.
bool read_state(PyObject* state, Twister& twister) {
    constexpr int words = Twister::words;
    if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != words + 1) return false;
    for (int i = 0; i <= words; ++i) {
        PyObject* item = PyTuple_GET_ITEM(state, i);
        if (!PyLong_CheckExact(item)) return false;
        const unsigned long v = PyLong_AsUnsignedLong(item);
        if (PyErr_Occurred() || (i < words && v > UINT32_MAX) || (i == words && v > words)) {
            drop_ordinary_failure();
            return false;
        }
        if (i < words) {
            twister.state()[i] = static_cast<uint32_t>(v);
        } else {
            twister.set_index(static_cast<int>(v));
        }
    }
    return true;
}

// The same list for setstate().
Ref state_of(const Twister& twister) {
    constexpr int words = Twister::words;
    Ref out = check(PyTuple_New(words + 1));
    for (int i = 0; i < words; ++i) {
        PyTuple_SET_ITEM(out.get(), i, check(PyLong_FromUnsignedLong(twister.state()[i])).release());
    }
    PyTuple_SET_ITEM(out.get(), words, check(PyLong_FromLong(twister.index())).release());
    return out;
}

// A new reference to o.name, or null with nothing raised.
PyObject* attribute(PyObject* o, const char* name) {
    PyObject* value = o ? PyObject_GetAttrString(o, name) : nullptr;
    if (!value) drop_ordinary_failure();
    return value;
}

// The hidden instance of the random module when `sample` is its standard
// sample and every method that sample reaches on it is the standard one,
// with the getstate and setstate of _random.Random to reach its words;
// false (nothing raised) otherwise.
struct StandardGenerator {
    Ref instance, getstate, setstate;
};

bool standard_generator(PyObject* sample, StandardGenerator& out) {
    if (!is_standard_sample(sample)) return false;
    PyObject* random = PyDict_GetItemString(PyImport_GetModuleDict(), "random");
    PyObject* base_module = PyDict_GetItemString(PyImport_GetModuleDict(), "_random");
    if (!random || !base_module || !PyModule_Check(random)) return false;
    Ref instance = Ref::steal(attribute(random, "_inst"));
    Ref cls = Ref::steal(attribute(random, "Random"));
    Ref base = Ref::steal(attribute(base_module, "Random"));
    if (!instance || !cls || !base || reinterpret_cast<PyObject*>(Py_TYPE(instance.get())) != cls.get()) return false;

    // Nothing set on the instance itself stands in for a method.
    Ref own = Ref::steal(attribute(instance, "__dict__"));
    if (!own || !PyDict_CheckExact(own.get())) return false;
    for (const char* name : {"_randbelow", "getrandbits", "random"}) {
        if (PyDict_GetItemString(own, name)) return false;
    }
    // getrandbits and random as _random.Random defines them.
    for (const char* name : {"getrandbits", "random"}) {
        Ref mine = Ref::steal(attribute(cls, name));
        Ref standard = Ref::steal(attribute(base, name));
        if (!mine || mine.get() != standard.get()) return false;
    }
    // _randbelow as Lib/random.py defines it: from 3.9 on the name is bound
    // to _randbelow_with_getrandbits; before, it is one function of that
    // module that takes getrandbits while random is the built-in one.
    Ref randbelow = Ref::steal(attribute(cls, "_randbelow"));
    if (!randbelow || !PyFunction_Check(randbelow.get())) return false;
    if (PyFunction_GET_GLOBALS(randbelow.get()) != PyModule_GetDict(random)) return false;
    Ref with_bits = Ref::steal(attribute(cls, "_randbelow_with_getrandbits"));
    if (with_bits ? with_bits.get() != randbelow.get() : PY_VERSION_HEX >= 0x03090000) return false;
    if (!with_bits) {
        Ref name = Ref::steal(attribute(randbelow, "__name__"));
        if (!name || !PyUnicode_Check(name.get()) || PyUnicode_CompareWithASCIIString(name, "_randbelow") != 0) {
            drop_ordinary_failure();
            return false;
        }
    }

    out.getstate = Ref::steal(attribute(base, "getstate"));
    out.setstate = Ref::steal(attribute(base, "setstate"));
    if (!out.getstate || !out.setstate) return false;
    out.instance = std::move(instance);
    return true;
}

// The words of the hidden instance in its own memory: CPython's
// _random.Random object is its head, the index of the next word and the 624
// words (the same from 3.6 to 3.13).  Taken only for an instance whose
// getstate() gave exactly these words and index once in this call of main,
// so that a different layout is never read as words; setstate() of the
// same words and index is a copy into the same places.
struct RandomObject {
    PyObject head;
    int index;
    uint32_t state[Twister::words];
};

class OwnWords {
public:
    explicit OwnWords(const StandardGenerator& generator) {
        PyObject* base = PyDict_GetItemString(PyImport_GetModuleDict(), "_random");
        Ref base_type = Ref::steal(attribute(base, "Random"));
        if (!base_type || !PyType_Check(base_type.get()) ||
            reinterpret_cast<PyTypeObject*>(base_type.get())->tp_basicsize != sizeof(RandomObject) ||
            !PyObject_TypeCheck(generator.instance.get(), reinterpret_cast<PyTypeObject*>(base_type.get()))) {
            return;
        }
        auto* own = reinterpret_cast<RandomObject*>(generator.instance.get());
        if (own->index < 0 || own->index > Twister::words) return;
        if (!MainCall::words_checked(generator.instance)) {
            Twister listed;
            if (!read_state(call(generator.getstate, generator.instance.get()), listed)) return;
            if (listed.index() != own->index || std::memcmp(listed.state(), own->state, sizeof own->state) != 0) return;
            MainCall::note_words_checked(generator.instance);
        }
        own_ = own;
    }

    explicit operator bool() const { return own_ != nullptr; }

    void read(Twister& twister) const {
        std::memcpy(twister.state(), own_->state, sizeof own_->state);
        twister.set_index(own_->index);
    }

    void write(const Twister& twister) const {
        std::memcpy(own_->state, twister.state(), sizeof own_->state);
        own_->index = twister.index();
    }

private:
    RandomObject* own_ = nullptr;
};

// setsize of Random.sample: 21, plus 4 ** ceil(log(k * 3, 4)) for k > 5,
// computed as math.log computes it (the two logarithms divided).
double set_size(int64_t k) {
    double size = 21;
    if (k > 5) {
        volatile double base = 4.0;  // the library's log, not a folded constant
        const double exponent = std::ceil(std::log(static_cast<double>(k * 3)) / std::log(base));
        size += std::pow(4.0, exponent);  // exact: a power of two
    }
    return size;
}

// Random.sample's two branches over population j -> j, in `scratch`'s
// vectors.
void choose(Twister& twister, int64_t n, int64_t k, int64_t* result, RowChoiceScratch& scratch) {
    if (static_cast<double>(n) <= set_size(k)) {
        // An n-length pool, the chosen one replaced by the last unchosen.
        std::vector<int64_t>& pool = scratch.pool;
        if (pool.size() < static_cast<size_t>(n)) pool.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) pool[i] = i;
        for (int64_t i = 0; i < k; ++i) {
            const int64_t j = twister.below(static_cast<uint32_t>(n - i));
            result[i] = pool[j];
            pool[j] = pool[n - i - 1];
        }
        return;
    }
    // Draws over the whole range, a repeated one drawn again.
    const bool dense = n <= (int64_t{1} << 27);
    std::vector<uint64_t>& seen = scratch.seen;
    if (dense) seen.assign(static_cast<size_t>((n + 63) / 64), 0);
    std::unordered_set<int64_t> sparse;
    for (int64_t i = 0; i < k; ++i) {
        int64_t j;
        if (dense) {
            do { j = twister.below(static_cast<uint32_t>(n)); } while (seen[j >> 6] >> (j & 63) & 1U);
            seen[j >> 6] |= uint64_t{1} << (j & 63);
        } else {
            do { j = twister.below(static_cast<uint32_t>(n)); } while (!sparse.insert(j).second);
        }
        result[i] = j;
    }
}

}  // namespace

Ref sampled_row_vector(PyObject* make_array, PyObject* sample, PyObject* population, PyObject* k) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || make_array != numpy->array || !PyList_CheckExact(population) || !PyLong_CheckExact(k)) return {};
    const int64_t n = PyList_GET_SIZE(population);
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(k, &overflow);
    if (overflow || count < 1 || count > n || n > (int64_t{1} << 31)) {
        drop_ordinary_failure();
        return {};
    }
    StandardGenerator generator;
    if (!standard_generator(sample, generator)) return {};
    try {
        Twister twister;
        OwnWords own(generator);
        if (own) {
            own.read(twister);
        } else if (!read_state(call(generator.getstate, generator.instance.get()), twister)) {
            return {};
        }
        Ref vector = call(numpy->empty, integer(count).get(), numpy->int_);
        {
            BufferView target(vector, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
            if (target->itemsize != sizeof(int64_t)) return {};
            RowChoiceScratch* kept = MainCall::row_choice_scratch();
            RowChoiceScratch own_scratch;
            RowChoiceScratch& scratch = kept ? *kept : own_scratch;
            try {
                choose(twister, n, count, target.as<int64_t>(), scratch);
            } catch (const std::bad_alloc&) {
                scratch = RowChoiceScratch();
                return {};
            }
            scratch.trim();
        }
        if (own) {
            own.write(twister);
        } else {
            call(generator.setstate, generator.instance.get(), state_of(twister).get());
        }
        return vector;
    } catch (const PyFailure&) {
        drop_ordinary_failure();
        return {};
    }
}

}  // namespace qf
