/* The one-pass parse that the benchmark's physical floor is timed with.
 *
 * One pass over a cleaning reply: every number becomes a double in `numbers`
 * (plain decimals of up to 2^53 over a power of ten by one exact division,
 * anything else by strtod), every string's characters become 4-byte code
 * units in `text` (the width of a numpy text array).  No validation, no
 * objects: the least work that turns the bytes into the arrays.
 *
 * Built by bench/run.py with the system C compiler and loaded with ctypes.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

static const double powers_of_ten[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

/* Returns the count of numbers written, or -1 when a buffer is too small. */
long long parse_reply(const char* body, size_t length, double* numbers, size_t number_room,
                      uint32_t* text, size_t text_room) {
    const char* p = body;
    const char* end = body + length;
    size_t count = 0, chars = 0;
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            ++p;
            while (p < end && *p != '"') {
                if (chars == text_room) return -1;
                text[chars++] = (unsigned char)*p++;
            }
            ++p;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const char* start = p;
            int negative = c == '-';
            if (negative) ++p;
            uint64_t mantissa = 0;
            int digits = 0, fraction = 0;
            while (p < end && *p >= '0' && *p <= '9') {
                mantissa = mantissa * 10 + (uint64_t)(*p++ - '0');
                ++digits;
            }
            if (p < end && *p == '.') {
                ++p;
                while (p < end && *p >= '0' && *p <= '9') {
                    mantissa = mantissa * 10 + (uint64_t)(*p++ - '0');
                    ++digits;
                    ++fraction;
                }
            }
            double value;
            if (p < end && (*p == 'e' || *p == 'E')) {
                char* stop;
                value = strtod(start, &stop);
                p = stop;
            } else if (digits <= 19 && mantissa <= (UINT64_C(1) << 53) && fraction <= 22) {
                value = (double)mantissa / powers_of_ten[fraction];
                if (negative) value = -value;
            } else {
                char* stop;
                value = strtod(start, &stop);
                p = stop;
            }
            if (count == number_room) return -1;
            numbers[count++] = value;
        } else {
            ++p;
        }
    }
    return (long long)count;
}
