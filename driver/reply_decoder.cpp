#include "reply_decoder.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "../module/buffer.hpp"
#include "../module/compat.hpp"
#include "../module/constants.hpp"
#include "keys.hpp"
#include "../module/ops.hpp"
#include "../module/trace.hpp"
#include "json_scanner.hpp"

namespace qf {

namespace {

using json::Byte;
using json::Scanner;
using json::Span;
using json::deepest;

// What the first pass learns about "ClearData": P lists of N numbers.
struct MatrixShape {
    Py_ssize_t rows = 0;     // P
    Py_ssize_t columns = 0;  // N
    bool any_float = false;
};

enum class TimeKind { empty, numbers, texts };

struct TimeShape {
    TimeKind kind = TimeKind::empty;
    Py_ssize_t count = 0;
    Py_ssize_t longest = 0;  // code points, for texts
    bool any_float = false;
};

// --- first pass: check the document and learn the shapes ---------------------

bool scan_matrix(Scanner& s, MatrixShape& shape) {
    if (!s.take('[') || s.peek(']')) return false;
    do {
        if (!s.take('[') || s.peek(']')) return false;
        Py_ssize_t n = 0;
        do {
            Span token;
            bool is_float;
            if (!s.number(token, is_float)) return false;
            shape.any_float |= is_float;
            ++n;
        } while (s.take(','));
        if (!s.take(']')) return false;
        if (shape.rows == 0) shape.columns = n;
        if (n != shape.columns) return false;
        ++shape.rows;
    } while (s.take(','));
    return s.take(']');
}

bool scan_times(Scanner& s, TimeShape& shape) {
    if (!s.take('[')) return false;
    if (s.take(']')) return true;
    do {
        const bool text = s.peek('"');
        const TimeKind kind = text ? TimeKind::texts : TimeKind::numbers;
        if (shape.count > 0 && kind != shape.kind) return false;
        shape.kind = kind;
        if (text) {
            Py_ssize_t length = 0;
            if (!s.decode_string([&](uint32_t) { ++length; })) return false;
            if (length > shape.longest) shape.longest = length;
        } else {
            Span token;
            bool is_float;
            if (!s.number(token, is_float)) return false;
            shape.any_float |= is_float;
        }
        ++shape.count;
    } while (s.take(','));
    return s.take(']');
}

// json.loads spends one level of the interpreter's recursion budget per
// array or object it enters, and a few more on its own calls before it
// reads the first byte; a reply nested deeper than what is left of the
// budget here, less that margin, is left to it (and its RecursionError).
constexpr int json_call_levels = 30;

// The reply's members that the statements read, and what the direct path
// makes of each.  `content` of the direct path is not the whole reply: it
// holds the counts only (the members read as `content[key]` after line
// 172, json.loads of their own text), because nothing else reads it.  The
// arrays go where lines 171 and 172 put them, and every other member is
// checked and skipped.  A member twice declines (json.loads keeps the last).
enum class Use {
    samples,  // [171] data = np.array(list(content[key])).T
    stamps,   // [172] the time array np.array(list(content[key]))
    count,    // [203, 204] content[key], a value of any kind
};

struct Field {
    const char* key;
    Use use;
    const Text* text;  // the key as a str, for content
};

const Field reply_fields[] = {
    {"ClearData", Use::samples, nullptr},
    {"TimeData", Use::stamps, nullptr},
    {"BeforeCleanSamNum", Use::count, &text::BeforeCleanSamNum},
    {"AfterCleanSamNum", Use::count, &text::AfterCleanSamNum},
};
constexpr size_t field_count = sizeof reply_fields / sizeof reply_fields[0];

bool key_is(const std::u32string& key, const char* name) {
    const size_t n = std::strlen(name);
    if (key.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (key[i] != static_cast<unsigned char>(name[i])) return false;
    }
    return true;
}

// The field of a member's key, or null for a member nobody reads.
const Field* field_of(const std::u32string& key) {
    for (const Field& field : reply_fields) {
        if (key_is(key, field.key)) return &field;
    }
    return nullptr;
}

struct Layout {
    Span spans[field_count];  // each field's value text, where present
    MatrixShape matrix;
    TimeShape time;

    const Span& of(Use use) const {
        for (size_t i = 0; i < field_count; ++i) {
            if (reply_fields[i].use == use) return spans[i];
        }
        static const Span none;
        return none;
    }
};

bool scan_member(Scanner& s, Layout& layout, const Field* field) {
    if (!field) return s.skip_value(1);
    Span& span = layout.spans[field - reply_fields];
    if (span) return false;
    s.skip_space();
    const Byte* start = s.position();
    bool ok = false;
    switch (field->use) {
        case Use::samples: ok = scan_matrix(s, layout.matrix); break;
        case Use::stamps: ok = scan_times(s, layout.time); break;
        case Use::count: ok = s.skip_value(1); break;
    }
    if (ok) span = Span{start, s.position()};
    return ok;
}

bool scan_document(Scanner& s, Layout& layout) {
    // The rows of ClearData are the deepest arrays the layout has.
    if (!s.allows_depth(2) || !s.take('{')) return false;
    if (!s.take('}')) {
        do {
            std::u32string key;
            if (!s.peek('"') || !s.decode_string([&](uint32_t cp) { key.push_back(cp); }) || !s.take(':')) {
                return false;
            }
            if (!scan_member(s, layout, field_of(key))) return false;
        } while (s.take(','));
        if (!s.take('}')) return false;
    }
    s.skip_space();
    return s.at_end() && layout.of(Use::samples) && layout.of(Use::stamps);
}

// --- second pass: the arrays ----------------------------------------------------

// A writable view of a new numpy array's data.
struct ArrayData : BufferView {
    explicit ArrayData(PyObject* array) : BufferView(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) {}
    size_t bytes() const { return static_cast<size_t>((*this)->len); }
};

Ref new_array(const NumpyRefs& numpy, PyObject* shape, PyObject* dtype) { return call(numpy.empty, shape, dtype); }

// np.array(list(ClearData)).T; empty when a number declines.
Ref build_matrix(const NumpyRefs& numpy, const Layout& layout) {
    const MatrixShape& m = layout.matrix;
    Ref shape = tuple(integer(m.rows).get(), integer(m.columns).get());
    Ref array = new_array(numpy, shape, m.any_float ? numpy.float64 : numpy.int_);
    {
        ArrayData out(array);
        Scanner s(layout.of(Use::samples).begin, layout.of(Use::samples).end);
        s.take('[');
        for (Py_ssize_t r = 0; r < m.rows; ++r) {
            if (r) s.take(',');
            s.take('[');
            for (Py_ssize_t c = 0; c < m.columns; ++c) {
                if (c) s.take(',');
                const size_t at = static_cast<size_t>(r * m.columns + c);
                const bool ok = m.any_float ? store_number(s, out.as<double>() + at)
                                            : store_number(s, out.as<int64_t>() + at);
                if (!ok) return {};
            }
            s.take(']');
        }
    }
    return getattr(array, text::T);
}

// np.array(list(TimeData)); empty when a value declines.
Ref build_times(const NumpyRefs& numpy, const Layout& layout) {
    const TimeShape& t = layout.time;
    Ref shape = tuple(integer(t.count).get());
    if (t.kind == TimeKind::empty) return new_array(numpy, shape, numpy.float64);
    Scanner s(layout.of(Use::stamps).begin, layout.of(Use::stamps).end);
    s.take('[');
    if (t.kind == TimeKind::numbers) {
        Ref times = new_array(numpy, shape, t.any_float ? numpy.float64 : numpy.int_);
        ArrayData out(times);
        for (Py_ssize_t i = 0; i < t.count; ++i) {
            if (i) s.take(',');
            const bool ok = t.any_float ? store_number(s, out.as<double>() + i)
                                        : store_number(s, out.as<int64_t>() + i);
            if (!ok) return {};
        }
        return times;
    }
    // numpy sizes a text array by its longest text, one code point at least.
    const Py_ssize_t width = t.longest > 0 ? t.longest : 1;
    Ref dtype = check(PyUnicode_FromFormat("<U%zd", width));
    Ref times = new_array(numpy, shape, dtype);
    ArrayData out(times);
    uint32_t* cells = out.as<uint32_t>();
    std::memset(cells, 0, out.bytes());
    for (Py_ssize_t i = 0; i < t.count; ++i) {
        if (i) s.take(',');
        uint32_t* cell = cells + i * width;
        if (!s.decode_string([&](uint32_t cp) { *cell++ = cp; })) return {};
    }
    return times;
}

// json.loads of one value's own text, decoded as the body is.
Ref loads_value(PyObject* loads, const Span& span) {
    Ref value_text = check(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(span.begin), span.end - span.begin,
                                                "replace"));
    return call(loads, value_text);
}

}  // namespace

DecodedReply decode_reply(Frame& f, const char* text, size_t size, const NumpyRefs& numpy, PyObject* loads) {
    const Byte* begin = reinterpret_cast<const Byte*>(text);
    Layout layout;
    {
        const int budget = recursion_budget() - json_call_levels;
        Scanner s(begin, begin + size, int_digit_limit(), budget < deepest ? budget : deepest);
        if (!scan_document(s, layout)) return {};
    }
    return shortcut([&]() -> DecodedReply {
        DecodedReply decoded;
        decoded.content = new_dict();
        for (size_t i = 0; i < field_count; ++i) {
            if (reply_fields[i].use == Use::count && layout.spans[i]) {
                setitem(decoded.content, *reply_fields[i].text, loads_value(loads, layout.spans[i]));
            }
        }
        f.at(171);
        decoded.data = build_matrix(numpy, layout);
        if (!decoded.data) return {};
        f.at(172);
        decoded.time_array = build_times(numpy, layout);
        if (!decoded.time_array) return {};
        return decoded;
    });
}

}  // namespace qf
