#include "reply_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../module/buffer.hpp"
#include "../module/compat.hpp"
#include "../module/constants.hpp"
#include "keys.hpp"
#include "../module/ops.hpp"
#include "../module/pages.hpp"
#include "../module/standard.hpp"
#include "../module/trace.hpp"
#include "json_scanner.hpp"

namespace qf {

namespace {

using json::Byte;
using json::deepest;
using json::Scanner;
using json::Span;

enum class TimeKind { empty, numbers, texts };

struct TimeShape {
    TimeKind kind = TimeKind::empty;
    Py_ssize_t count = 0;
    Py_ssize_t longest = 0;  // code points, for texts
    bool any_float = false;
    bool plain = true;  // every text plain ASCII (see Scanner::plain_string)
};

// --- the document checked, "ClearData" decoded on the way -----------------------

// A writable view of a new numpy array's data.
struct ArrayData : BufferView {
    explicit ArrayData(PyObject* array) : BufferView(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) {}
    size_t bytes() const { return static_cast<size_t>((*this)->len); }
};

Ref new_array(const NumpyRefs& numpy, PyObject* shape, PyObject* dtype) { return call(numpy.empty, shape, dtype); }

Ref shape_of(Py_ssize_t rows, Py_ssize_t columns) { return tuple(integer(rows).get(), integer(columns).get()); }

// array.resize((rows, columns), refcheck=False): numpy reallocates the data
// of an array that owns it, in place where the allocator can (for large
// arrays a remapping of their pages, not a copy).  The caller holds the
// only reference and no view of the data.
void resize(PyObject* array, Py_ssize_t rows, Py_ssize_t columns) {
    Ref kwargs = new_dict();
    setitem(kwargs, text::refcheck, Py_False);
    call_with(getattr(array, text::resize), tuple(shape_of(rows, columns).get()), kwargs);
}

// The text of the sample rows, handed back to the system as the numbers are
// converted, and written again byte for byte should the decoder decline.
//
// A reply of months of samples is about as large as its matrix, and the
// two side by side were the peak of a test's memory.  Once a number is in
// its cell, its text is read again only if the decoder declines later and
// the statements read the body themselves.  So while every number is one
// its cell and a count of fraction digits spell exactly (an int, or a
// plain decimal whose digits come back from the double, as the cleaning
// service writes its samples) and the gaps between the numbers of a row,
// and between rows, are each always the same, the pages behind the last
// converted number go back.  Only float cells in the matrix of their own
// are given back: they are what a decline writes the text from.
class SampleText {
public:
    explicit SampleText(TextPages* pages)
        : pages_(pages),
          step_(pages ? static_cast<Py_ssize_t>(pages->give_back_step()) : 0),
          // Many looks a step (a number takes two bytes at least), at most
          // one every 1,024 numbers.
          looks_every_(static_cast<int>(std::clamp<Py_ssize_t>(step_ / 1024, 1, 1024))) {}

    bool active() const { return pages_ && spelled_; }

    void begin_row() { row_begins_ = true; }

    // Cell `index` was read from [begin, end) as `n`.
    void note(const Byte* begin, const Byte* end, const json::Number& n, Py_ssize_t index) {
        if (index == 0) {
            first_ = begin;
        } else if (!(row_begins_ ? between_ : within_).same(prev_end_, begin)) {
            spelled_ = false;
            return;
        }
        row_begins_ = false;
        prev_end_ = end;
        uint8_t form;
        if (!n.is_float) {
            const uint64_t magnitude = n.integer < 0 ? 0 - static_cast<uint64_t>(n.integer) : n.integer;
            // "-0" is the int 0, and beyond 2^53 a double cell loses digits.
            if ((n.integer == 0 && *begin == '-') || magnitude > (uint64_t{1} << 53)) {
                spelled_ = false;
                return;
            }
            form = int_form;
        } else if (n.decimal && (n.digits < small_digits || digits_of(n.real, n.fraction) == n.digits)) {
            form = static_cast<uint8_t>(n.fraction);
        } else {
            spelled_ = false;
            return;
        }
        forms_.push_back(form);
    }

    // Whether to look at giving back after this cell: once every so many.
    bool due() { return --until_due_ == 0; }

    // Hands back the text up to the end of cell `index` (the last noted,
    // ending at `end`) when a step of it has been converted since the last
    // time.  `may`: the cells so far are float64 in the matrix's own array,
    // in rows as long as the first.
    void give_back(const Byte* end, Py_ssize_t index, bool may) {
        until_due_ = looks_every_;
        if (!may || end - (given_to_ ? given_to_ : first_) < step_) return;
        pages_->give_back(reinterpret_cast<const char*>(first_), reinterpret_cast<const char*>(end));
        given_cells_ = index + 1;
        given_to_ = end;
    }

    bool given_back() const { return given_cells_ > 0; }

    // Writes the text handed back again, from the float cells in text order;
    // false if it does not end where it began to be handed back (a fault
    // of this code, never of the reply).  Once written, nothing is handed
    // back any more.
    bool rebuild(const double* cells, Py_ssize_t columns) {
        if (!given_back()) return true;
        if (static_cast<size_t>(given_cells_) > forms_.size()) return false;
        Byte* out = reinterpret_cast<Byte*>(pages_->writable(reinterpret_cast<const char*>(first_)));
        const Byte* const end = out + (given_to_ - first_);
        for (Py_ssize_t c = 0; c < given_cells_; ++c) {
            if (c > 0) {
                const Gap& gap = c % columns == 0 ? between_ : within_;
                if (end - out < gap.size) return false;
                std::memcpy(out, gap.bytes, gap.size);
                out += gap.size;
            }
            Byte number[32];
            const size_t n = spell(number, cells[c], forms_[static_cast<size_t>(c)]);
            if (end - out < static_cast<Py_ssize_t>(n)) return false;
            std::memcpy(out, number, n);
            out += n;
        }
        if (out != end) return false;
        given_cells_ = 0;
        spelled_ = false;
        return true;
    }

private:
    static constexpr uint8_t int_form = 0xFF;
    // Digits below 2^40 always come back from their nearest double: it and
    // its product with the power of ten are within 2^-11 of them.  Larger
    // ones are checked (and the check waits for the division).
    static constexpr uint64_t small_digits = uint64_t{1} << 40;

    // The decimal digits of |value| with `fraction` of them after the point:
    // the nearest integer to |value| * 10^fraction, while that is below
    // 2^52 (where adding a half is exact); none above.
    static uint64_t digits_of(double value, int fraction) {
        const double scaled = std::fabs(value) * json::exact_powers_of_ten[fraction];
        if (!(scaled < 4503599627370496.0)) return UINT64_MAX;
        return static_cast<uint64_t>(static_cast<int64_t>(scaled + 0.5));
    }

    // The gaps of one kind are all the first one.
    struct Gap {
        Byte bytes[16];
        Py_ssize_t size = 0;

        bool same(const Byte* from, const Byte* to) {
            const Py_ssize_t n = to - from;
            if (n == size) {
                // ", " (json.dumps' own), at one compare.
                if (n == 2) {
                    uint16_t have, want;
                    std::memcpy(&have, from, 2);
                    std::memcpy(&want, bytes, 2);
                    return have == want;
                }
                return n > 0 && std::memcmp(from, bytes, static_cast<size_t>(n)) == 0;
            }
            if (size != 0 || n == 0 || n > static_cast<Py_ssize_t>(sizeof bytes)) return false;
            std::memcpy(bytes, from, static_cast<size_t>(n));
            size = n;
            return true;
        }
    };

    // The text of a cell: an int, or its digits with the point before the
    // last `form` of them (at least one digit before it).
    static size_t spell(Byte* out, double value, uint8_t form) {
        Byte* p = out;
        if (std::signbit(value)) *p++ = '-';
        const int fraction = form == int_form ? 0 : form;
        uint64_t digits = form == int_form ? static_cast<uint64_t>(std::fabs(value)) : digits_of(value, fraction);
        Byte reversed[24];
        int k = 0;
        do {
            reversed[k++] = static_cast<Byte>('0' + digits % 10);
            digits /= 10;
        } while (digits != 0 || k < fraction + 1);
        while (k > 0) {
            if (k == fraction && fraction > 0) *p++ = '.';
            *p++ = reversed[--k];
        }
        return static_cast<size_t>(p - out);
    }

    TextPages* pages_;
    Py_ssize_t step_;
    int looks_every_;
    int until_due_ = 1;
    bool spelled_ = true;  // every number so far spelled by its cell and form
    bool row_begins_ = false;
    const Byte* first_ = nullptr;     // the first number's text
    const Byte* prev_end_ = nullptr;  // the end of the last number's
    Gap within_, between_;            // the gap in a row, and from row to row
    std::vector<uint8_t> forms_;      // per cell: fraction digits, or int_form
    Py_ssize_t given_cells_ = 0;      // cells whose text (and gaps) went back
    const Byte* given_to_ = nullptr;  // where that text ends
};

// The rows of "ClearData" (P lists of N numbers), each number converted as
// the scan reads it and written where np.array(list(ClearData)) has it: in
// a C-ordered (P, N) array, int64 while every token so far is an int and
// float64 from the first float token on (the ints before it then become
// their nearest doubles, as numpy makes them).
//
// N is known at the end of the first row, which waits in a buffer of its
// own; P only at the end.  The array is made, when the second row begins,
// with the rows the rest of the text would hold at the first row's length
// (one more, for rows a little shorter); it is resized to more when the
// text holds more, and to P at the end.  So its memory is P rows plus what
// the text after "ClearData" would make of rows, never more than the rest
// of the text could hold.
class SampleCells {
public:
    SampleCells(const NumpyRefs& numpy, const Byte* text_end, TextPages* pages)
        : numpy_(numpy), text_end_(text_end), text_(pages) {}
    ~SampleCells() { PyMem_RawFree(first_row_); }
    SampleCells(const SampleCells&) = delete;
    SampleCells& operator=(const SampleCells&) = delete;

    // `at`: just inside the row's bracket.
    void begin_row(const Byte* at) {
        if (rows_ == 0) {
            first_row_at_ = at;
        } else if (!array_) {
            make_array(at);
        }
        row_start_ = stored();
        text_.begin_row();
    }

    bool add(Scanner& s) {
        s.skip_space();
        const Byte* begin = s.position();
        json::Number n;
        if (!s.number_value(n)) return false;
        if (next_ == limit_) grow(s.position());
        if (floats_) {
            put(n.is_float ? n.real : static_cast<double>(n.integer));
        } else if (!n.is_float) {
            put(n.integer);
        } else {
            to_floats();
            put(n.real);
        }
        if (text_.active()) {
            text_.note(begin, s.position(), n, stored() - 1);
            // Rows are given back while they are as long as the first: the
            // text is written again a whole row of cells at a time.
            if (text_.active() && text_.due()) {
                text_.give_back(s.position(), stored() - 1, floats_ && array_ && stored() - row_start_ <= columns_);
            }
        }
        return true;
    }

    // The text handed back written again (see SampleText); false if that
    // went wrong.  The cells are where the scan left them: in its view of
    // the array, or, once that is let go, in the array.
    bool rebuild_text() {
        if (!text_.given_back()) return true;
        if (view_) return text_.rebuild(reinterpret_cast<const double*>(base_), columns_);
        BufferView cells(array_, PyBUF_C_CONTIGUOUS, BufferView::OnRefusal::fall_back);
        return cells && text_.rebuild(cells.as<const double>(), columns_);
    }

    bool end_row() {
        const Py_ssize_t n = stored() - row_start_;
        if (rows_ == 0) columns_ = n;
        if (n != columns_) return false;
        ++rows_;
        return true;
    }

    // np.array(list(ClearData)).T, once the whole document is read.
    Ref transposed() {
        if (!array_) take_first_row(rows_);
        view_.reset();
        if (capacity_ != rows_) resize(array_, rows_, columns_);
        return getattr(array_, text::T);
    }

private:
    static constexpr Py_ssize_t cell = 8;  // int64 or float64

    template <class T>
    void put(T value) {
        static_assert(sizeof(T) == cell, "the cells are 8 bytes");
        std::memcpy(next_, &value, cell);
        next_ += cell;
    }

    Py_ssize_t stored() const { return (next_ - base_) / cell; }

    void point_at(Byte* base, Py_ssize_t stored, Py_ssize_t room) {
        base_ = base;
        next_ = base + stored * cell;
        limit_ = base + room * cell;
    }

    void point_at_array(Py_ssize_t stored) {
        view_.emplace(array_);
        point_at(view_->as<Byte>(), stored, capacity_ * columns_);
    }

    // A (rows, N) array of the current dtype, with nothing stored in it yet.
    void allocate(Py_ssize_t rows) {
        view_.reset();
        array_ = new_array(numpy_, shape_of(rows, columns_), floats_ ? numpy_.float64 : numpy_.int_);
        capacity_ = rows;
        point_at_array(0);
        // Every cell is written before it is read: kept pages will do.
        if (static_cast<size_t>(limit_ - base_) >= pages::least_bytes && has_default_allocator(array_)) {
            pages::fill(base_, static_cast<size_t>(limit_ - base_));
        }
    }

    void take_first_row(Py_ssize_t rows) {
        const Byte* row = first_row_;
        allocate(rows);
        std::memcpy(base_, row, static_cast<size_t>(columns_ * cell));
        next_ = base_ + columns_ * cell;
        PyMem_RawFree(first_row_);
        first_row_ = nullptr;
    }

    // `at`: just inside the second row's bracket.
    void make_array(const Byte* at) {
        const Py_ssize_t stride = at - first_row_at_;  // the first row and its separator
        take_first_row(2 + (text_end_ - at) / stride);
    }

    // More room, at `at` in the text.
    void grow(const Byte* at) {
        const Py_ssize_t count = stored();
        if (!array_) {
            const Py_ssize_t room = count ? 2 * count : 1024;
            void* more = PyMem_RawRealloc(first_row_, static_cast<size_t>(room * cell));
            if (!more) {
                PyErr_NoMemory();
                fail();
            }
            first_row_ = static_cast<Byte*>(more);
            point_at(first_row_, count, room);
            return;
        }
        // The rows begun so far, then the rest of the text at the rows'
        // length so far and a row more, but half as many rows again at
        // least (each resize may move the data); never more than the rest
        // of the text could hold.
        const Py_ssize_t begun = count / columns_ + 1;
        const Py_ssize_t left = text_end_ - at;
        const Py_ssize_t stride = std::max<Py_ssize_t>(1, (at - first_row_at_) / rows_);
        Py_ssize_t rows = std::max(begun + left / stride + 1, capacity_ + capacity_ / 2 + 1);
        rows = std::min(rows, begun + left / (2 * columns_ + 2));
        view_.reset();
        resize(array_, rows, columns_);
        capacity_ = rows;
        point_at_array(count);
    }

    // From the first float token on the cells are float64.  numpy cannot
    // retype an array in place: a float64 one takes over, made after the
    // int64 one is cut down to the rows begun.
    void to_floats() {
        const Py_ssize_t count = stored();
        floats_ = true;
        if (!array_) {
            for (Byte* c = base_; c != next_; c += cell) {
                int64_t i;
                std::memcpy(&i, c, cell);
                const double d = static_cast<double>(i);
                std::memcpy(c, &d, cell);
            }
            return;
        }
        view_.reset();
        Ref ints = std::move(array_);
        resize(ints, std::min(capacity_, count / columns_ + 1), columns_);
        allocate(capacity_);
        ArrayData old(ints);
        const Byte* from = old.as<Byte>();
        for (Py_ssize_t k = 0; k < count; ++k, from += cell) {
            int64_t i;
            std::memcpy(&i, from, cell);
            put(static_cast<double>(i));
        }
    }

    const NumpyRefs& numpy_;
    const Byte* text_end_;
    const Byte* first_row_at_ = nullptr;
    Byte* first_row_ = nullptr;  // the first row's cells, until the array is made
    Ref array_;
    std::optional<ArrayData> view_;
    Byte* base_ = nullptr;
    Byte* next_ = nullptr;
    Byte* limit_ = nullptr;
    Py_ssize_t capacity_ = 0;  // rows of the array
    Py_ssize_t rows_ = 0;
    Py_ssize_t columns_ = 0;
    Py_ssize_t row_start_ = 0;
    bool floats_ = false;
    SampleText text_;
};

// The same check of "ClearData" without the numbers' values.
class SampleShape {
public:
    void begin_row(const Byte*) { in_row_ = 0; }
    bool add(Scanner& s) {
        Span token;
        bool is_float;
        ++in_row_;
        return s.number(token, is_float);
    }
    bool end_row() {
        if (columns_ < 0) columns_ = in_row_;
        return in_row_ == columns_;
    }

private:
    Py_ssize_t columns_ = -1;
    Py_ssize_t in_row_ = 0;
};

// P lists of N numbers, N the same for all and neither P nor N zero.
template <class Cells>
bool scan_matrix(Scanner& s, Cells& cells) {
    if (!s.take('[') || s.peek(']')) return false;
    do {
        if (!s.take('[') || s.peek(']')) return false;
        cells.begin_row(s.position());
        do {
            if (!cells.add(s)) return false;
        } while (s.take(','));
        if (!s.take(']') || !cells.end_row()) return false;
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
            Span plain;
            if (s.plain_string(plain)) {
                length = plain.end - plain.begin;
            } else {
                shape.plain = false;
                if (!s.decode_string([&](uint32_t) { ++length; })) return false;
            }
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
    TimeShape time;

    const Span& of(Use use) const {
        for (size_t i = 0; i < field_count; ++i) {
            if (reply_fields[i].use == use) return spans[i];
        }
        static const Span none;
        return none;
    }
};

template <class Cells>
bool scan_member(Scanner& s, Layout& layout, Cells& cells, const Field* field) {
    if (!field) return s.skip_value(1);
    Span& span = layout.spans[field - reply_fields];
    if (span) return false;
    s.skip_space();
    const Byte* start = s.position();
    bool ok = false;
    switch (field->use) {
        case Use::samples: ok = scan_matrix(s, cells); break;
        case Use::stamps: ok = scan_times(s, layout.time); break;
        case Use::count: ok = s.skip_value(1); break;
    }
    if (ok) span = Span{start, s.position()};
    return ok;
}

// The document by the grammar, and the fields' texts in `layout`; the rows
// of "ClearData" go to `cells`.
template <class Cells>
bool scan_document(Scanner& s, Layout& layout, Cells& cells) {
    // The rows of ClearData are the deepest arrays the layout has.
    if (!s.allows_depth(2) || !s.take('{')) return false;
    if (!s.take('}')) {
        do {
            std::u32string key;
            if (!s.peek('"') || !s.decode_string([&](uint32_t cp) { key.push_back(cp); }) || !s.take(':')) {
                return false;
            }
            if (!scan_member(s, layout, cells, field_of(key))) return false;
        } while (s.take(','));
        if (!s.take('}')) return false;
    }
    s.skip_space();
    return s.at_end() && layout.of(Use::samples) && layout.of(Use::stamps);
}

// --- the time array, from the text of "TimeData" -----------------------------

// np.array(list(TimeData)) of `count` plain strings, the scanned text of
// "TimeData" from `begin` to `end`, in cells `width` code points wide.
Ref plain_times(const NumpyRefs& numpy, const Byte* begin, const Byte* end, Py_ssize_t count, Py_ssize_t width) {
    Ref dtype = check(PyUnicode_FromFormat("<U%zd", width));
    Ref times = new_array(numpy, tuple(integer(count).get()), dtype);
    ArrayData out(times);
    uint32_t* cells = out.as<uint32_t>();
    Scanner s(begin, end);
    s.take('[');
    // Each cell written once: the text's bytes widened, then zeros.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i) s.take(',');
        Span plain;
        s.plain_string(plain);
        uint32_t* cell = cells + i * width;
        const Py_ssize_t n = plain.end - plain.begin;
        for (Py_ssize_t k = 0; k < n; ++k) cell[k] = plain.begin[k];
        std::fill(cell + n, cell + width, 0u);
    }
    return times;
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
            json::Number n;
            if (!s.number_value(n)) return {};
            if (t.any_float) {
                out.as<double>()[i] = n.is_float ? n.real : static_cast<double>(n.integer);
            } else {
                out.as<int64_t>()[i] = n.integer;
            }
        }
        return times;
    }
    // numpy sizes a text array by its longest text, one code point at least.
    const Py_ssize_t width = t.longest > 0 ? t.longest : 1;
    if (t.plain) return plain_times(numpy, layout.of(Use::stamps).begin, layout.of(Use::stamps).end, t.count, width);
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
    Ref value_text =
        check(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(span.begin), span.end - span.begin, "replace"));
    return call(loads, value_text);
}

}  // namespace

Ref PendingTimes::make(const NumpyRefs& numpy) const {
    const Byte* begin = reinterpret_cast<const Byte*>(text.data());
    return plain_times(numpy, begin, begin + text.size(), count, width);
}

DecodedReply decode_reply(Frame& f, const char* text, size_t size, const NumpyRefs& numpy, PyObject* loads,
                          bool stamps_unread, TextPages* pages) {
    const Byte* begin = reinterpret_cast<const Byte*>(text);
    const Byte* end = begin + size;
    const int budget = recursion_budget() - json_call_levels;
    const Py_ssize_t digit_limit = int_digit_limit();
    const int depth = budget < deepest ? budget : deepest;
    // Outside the shortcut: should it decline, the text its numbers handed
    // back is written again from them.
    SampleCells cells(numpy, end, pages);
    DecodedReply decoded = shortcut([&]() -> DecodedReply {
        Layout layout;
        bool scanned;
        try {
            Scanner s(begin, end, digit_limit, depth);
            scanned = scan_document(s, layout, cells);
        } catch (...) {
            settle_cpp_exception();
            if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyFailure{};
            // No memory for the sample matrix: the statements get that far,
            // to fail at its line, only with a document the scan accepts.
            RaisedException no_memory = RaisedException::take();
            if (!cells.rebuild_text()) return {};
            Layout again;
            SampleShape shape;
            Scanner s(begin, end, digit_limit, depth);
            if (!scan_document(s, again, shape)) return {};
            f.at(171);
            no_memory.restore();
            throw PyFailure{};
        }
        if (!scanned) return {};
        DecodedReply decoded;
        decoded.content = new_dict();
        for (size_t i = 0; i < field_count; ++i) {
            if (reply_fields[i].use == Use::count && layout.spans[i]) {
                setitem(decoded.content, *reply_fields[i].text, loads_value(loads, layout.spans[i]));
            }
        }
        f.at(171);
        decoded.data = cells.transposed();
        f.at(172);
        const TimeShape& t = layout.time;
        if (stamps_unread && t.kind == TimeKind::texts && t.plain && t.count > 0) {
            // Their text is a small part of the body and under a third of
            // the array's size; it is kept, and the body can go.
            const Span& span = layout.of(Use::stamps);
            try {
                auto pending = std::make_shared<PendingTimes>();
                pending->text.assign(reinterpret_cast<const char*>(span.begin),
                                     static_cast<size_t>(span.end - span.begin));
                pending->count = t.count;
                pending->width = t.longest > 0 ? t.longest : 1;
                decoded.pending_times = std::move(pending);
                return decoded;
            } catch (const std::bad_alloc&) {}
        }
        decoded.time_array = build_times(numpy, layout);
        if (!decoded.time_array) return {};
        return decoded;
    });
    if (!decoded && !cells.rebuild_text()) pages->lose();
    return decoded;
}

}  // namespace qf
