// A scanner of JSON text by the grammar json.loads reads, for the reply
// decoder: it checks and skips values, reads number tokens and decodes
// strings to code points, all without making Python objects.  Every reader
// returns false where the text leaves the grammar, or where the standard
// library's reading would depend on something the scanner does not decide
// (integer tokens longer than the interpreter allows, invalid UTF-8 or lone
// surrogates in a decoded string, nesting deeper than its bound).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "../module/handle.hpp"

namespace qf {

namespace json {

// Deeper nesting than this is left to the standard library, which has its
// own recursion limit and error for it: walking it here would take C stack
// that the interpreter does not know about.
constexpr int deepest = 200;

using Byte = unsigned char;

// The powers of ten that are exact doubles.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

struct Span {
    const Byte* begin = nullptr;
    const Byte* end = nullptr;
    explicit operator bool() const { return begin != nullptr; }
};

// A number token's value as the standard library makes it: an int or a float.
struct Number {
    bool is_float;
    int64_t integer;  // when not is_float
    double real;      // when is_float
    // A plain decimal (no exponent) converted from its digits: they make
    // the integer `digits`, `fraction` of them after the point.
    bool decimal = false;
    uint64_t digits = 0;
    int fraction = 0;
};

class Scanner {
public:
    // `max_int_digits`: the interpreter's limit on the digits of an int made
    // from text (0 for none); json.loads refuses longer integer tokens.
    // `max_int_digits`: see above.  `max_depth`: how deep the arrays and
    // objects of a skipped value may nest, the document itself being level 0.
    Scanner(const Byte* begin, const Byte* end, Py_ssize_t max_int_digits = 0, int max_depth = deepest)
        : p_(begin), end_(end), max_int_digits_(max_int_digits), max_depth_(max_depth) {}

    bool allows_depth(int depth) const { return depth <= max_depth_; }

    const Byte* position() const { return p_; }
    bool at_end() const { return p_ == end_; }

    void skip_space() {
        while (p_ != end_ && *p_ <= ' ' && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool take(Byte c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool peek(Byte c) {
        skip_space();
        return p_ != end_ && *p_ == c;
    }

    // A number token by the JSON grammar; `is_float` when it has a fraction
    // or an exponent (the standard library makes those floats, the rest ints).
    bool number(Span& token, bool& is_float) {
        NoDigits digits;
        return read_number(token, is_float, digits);
    }

    // A number token and its value, read together: an int token as int64
    // (declined beyond), a float token as its nearest double (declined
    // where it overflows, see to_double).  Plain decimals, as the cleaning
    // service writes its samples, are converted from the digits as they are
    // read, without a second look at the token.
    bool number_value(Number& out);

    // A string, checked (no raw control characters, known escapes) but not
    // decoded.  Bytes beyond ASCII are let through: whatever they decode to,
    // they stay inside the string.
    bool skip_string() {
        return read_string<false>([](uint32_t) {});
    }

    // A string of printable ASCII without escapes (a time stamp, say): read,
    // with `content` its text between the quotes, which is its code points.
    // Anything else, or what is not a string, is left unread.
    bool plain_string(Span& content) {
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        const Byte* q = p_ + 1;
        // Eight bytes at a time while every one is plain: below 0x80, and
        // its seven bits t with t + 0x60 >= 0x80 (not a control character)
        // and (t ^ c) + 0x7f >= 0x80 (not the quote or backslash c), sums
        // that never carry into the next byte.
        constexpr uint64_t ones = 0x0101010101010101u, highs = ones * 0x80;
        while (end_ - q >= 8) {
            uint64_t w;
            std::memcpy(&w, q, 8);
            const uint64_t t = w & ~highs;
            const uint64_t plain = ~w & (t + ones * 0x60) & ((t ^ (ones * '"')) + ones * 0x7f) &
                                   ((t ^ (ones * '\\')) + ones * 0x7f) & highs;
            if (plain != highs) break;
            q += 8;
        }
        while (q != end_ && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
        if (q == end_ || *q != '"') return false;
        content = Span{p_ + 1, q};
        p_ = q + 1;
        return true;
    }

    // A string decoded to code points.  Declines invalid UTF-8 and lone
    // surrogates, whose text form would depend on error handling.
    template <class Sink>
    bool decode_string(Sink&& sink) {
        return read_string<true>(sink);
    }

    // Any JSON value, checked and skipped.
    bool skip_value(int depth) {
        if (depth > max_depth_) return false;
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': return skip_string();
            case '{': {
                ++p_;
                if (take('}')) return true;
                do {
                    if (!skip_string() || !take(':') || !skip_value(depth + 1)) return false;
                } while (take(','));
                return take('}');
            }
            case '[': {
                ++p_;
                if (take(']')) return true;
                do {
                    if (!skip_value(depth + 1)) return false;
                } while (take(','));
                return take(']');
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                Span token;
                bool is_float;
                return number(token, is_float);
            }
        }
    }

private:
    // What read_number does with the digits it passes: nothing, or make
    // them one decimal integer (the whole part's digits, then the
    // fraction's), counting them.
    struct NoDigits {
        void take(Byte) {}
        void take_fraction(Byte) {}
    };
    struct Mantissa {
        uint64_t value = 0;  // wraps beyond 19 digits, which the count tells
        Py_ssize_t count = 0;
        Py_ssize_t fraction = 0;
        void take(Byte c) {
            value = value * 10 + (c - '0');
            ++count;
        }
        void take_fraction(Byte c) {
            take(c);
            ++fraction;
        }
    };

    template <class Digits>
    bool read_number(Span& token, bool& is_float, Digits& mantissa, bool* exponent = nullptr) {
        skip_space();
        const Byte* start = p_;
        is_float = false;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        const Byte* digits_start = p_;
        if (*p_ == '0') {
            mantissa.take(*p_++);
        } else if (*p_ >= '1' && *p_ <= '9') {
            do { mantissa.take(*p_++); } while (p_ != end_ && is_digit(*p_));
        } else {
            return false;
        }
        const Py_ssize_t int_digits = p_ - digits_start;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            do { mantissa.take_fraction(*p_++); } while (p_ != end_ && is_digit(*p_));
            is_float = true;
        }
        const bool has_exponent = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
        if (has_exponent) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            is_float = true;
        }
        if (exponent) *exponent = has_exponent;
        if (!is_float && max_int_digits_ > 0 && int_digits > max_int_digits_) return false;
        token.begin = start;
        token.end = p_;
        return true;
    }

    // The string grammar, once for both readers: `decode` also hands each
    // code point to `sink` and holds UTF-8 and surrogates to the rules.
    template <bool decode, class Sink>
    bool read_string(Sink&& sink) {
        if (!take('"')) return false;
        while (p_ != end_) {
            const Byte c = *p_++;
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (p_ == end_) return false;
                const Byte e = *p_++;
                if (e == 'u') {
                    uint32_t unit;
                    if (!hex4(unit)) return false;
                    if constexpr (decode) {
                        if (unit >= 0xD800 && unit <= 0xDBFF) {
                            uint32_t low;
                            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                            p_ += 2;
                            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                            return false;
                        }
                        sink(unit);
                    }
                } else if (is_simple_escape(e)) {
                    if constexpr (decode) sink(simple_escape(e));
                } else {
                    return false;
                }
            } else if constexpr (decode) {
                if (c < 0x80) {
                    sink(c);
                } else {
                    uint32_t cp;
                    if (!utf8_sequence(c, cp)) return false;
                    sink(cp);
                }
            }
        }
        return false;
    }

    static bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
    static int hex_value(Byte c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static bool is_simple_escape(Byte e) {
        return e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't';
    }
    static uint32_t simple_escape(Byte e) {
        switch (e) {
            case 'b': return '\b';
            case 'f': return '\f';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            default: return e;
        }
    }

    bool digits() {
        const Byte* start = p_;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        return p_ != start;
    }

    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    bool hex4(uint32_t& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(p_[i]);
            if (h < 0) return false;
            value = value * 16 + static_cast<uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // The rest of a UTF-8 sequence led by `lead` (RFC 3629: no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    bool utf8_sequence(Byte lead, uint32_t& cp) {
        int extra;
        uint32_t min;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, cp = lead & 0x1F, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, cp = lead & 0x0F, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, cp = lead & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (end_ - p_ < extra) return false;
        for (int i = 0; i < extra; ++i) {
            const Byte c = *p_++;
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }

    const Byte* p_;
    const Byte* end_;
    Py_ssize_t max_int_digits_;
    int max_depth_;
};

// Token to value, as the standard library makes it: an int token is an
// int64 (out of range declines), a float token its nearest double
// (overflow to infinity, or underflow of a non-zero to zero, declines).
inline bool to_int64(const Span& t, int64_t& out) {
    auto r = std::from_chars(reinterpret_cast<const char*>(t.begin), reinterpret_cast<const char*>(t.end), out);
    return r.ec == std::errc() && r.ptr == reinterpret_cast<const char*>(t.end);
}

inline bool to_double(const Span& t, double& out) {
    auto r = std::from_chars(reinterpret_cast<const char*>(t.begin), reinterpret_cast<const char*>(t.end), out);
    return r.ec == std::errc() && r.ptr == reinterpret_cast<const char*>(t.end);
}

inline bool Scanner::number_value(Number& out) {
    Span token;
    Mantissa digits;
    bool exponent;
    if (!read_number(token, out.is_float, digits, &exponent)) return false;
    const bool negative = *token.begin == '-';
    if (!out.is_float) {
        // Up to 18 digits always fit; longer ones are checked by from_chars.
        if (digits.count <= 18) {
            const int64_t magnitude = static_cast<int64_t>(digits.value);
            out.integer = negative ? -magnitude : magnitude;
            return true;
        }
        return to_int64(token, out.integer);
    }
    // A plain decimal (no exponent) whose digits make an integer of at most
    // 2^53 and that has at most 22 digits after the point is that integer
    // over a power of ten, both exact doubles, and one correctly rounded
    // division gives the nearest double (Clinger's fast path).  The cleaning
    // service writes its samples this way; anything else goes to from_chars.
    if (!exponent && digits.count <= 19 && digits.value <= (uint64_t{1} << 53) && digits.fraction <= 22) {
        const double value = static_cast<double>(digits.value) / exact_powers_of_ten[digits.fraction];
        out.real = negative ? -value : value;
        out.decimal = true;
        out.digits = digits.value;
        out.fraction = static_cast<int>(digits.fraction);
        return true;
    }
    return to_double(token, out.real);
}

}  // namespace json

}  // namespace qf
