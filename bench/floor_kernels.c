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

/* The generator words the results need, made the fastest way this machine
 * allows: MT19937 a block of 624 at a time (the twist and the tempering
 * each one loop the compiler vectorizes), and, for the magnitudes, each
 * pair of words turned into a double in [0, 1) as numpy's next_double does,
 * written to `out`.  `state` holds 624 words and the index of the next one
 * at state[624].  Built with -O3 -march=native. */

static void twist(uint32_t* mt) {
    enum { N = 624, M = 397 };
    int k;
    for (k = 0; k < N - M; ++k) {
        uint32_t y = (mt[k] & 0x80000000U) | (mt[k + 1] & 0x7fffffffU);
        mt[k] = mt[k + M] ^ (y >> 1) ^ (-(y & 1U) & 0x9908b0dfU);
    }
    for (; k < N - 1; ++k) {
        uint32_t y = (mt[k] & 0x80000000U) | (mt[k + 1] & 0x7fffffffU);
        mt[k] = mt[k + (M - N)] ^ (y >> 1) ^ (-(y & 1U) & 0x9908b0dfU);
    }
    {
        uint32_t y = (mt[N - 1] & 0x80000000U) | (mt[0] & 0x7fffffffU);
        mt[N - 1] = mt[M - 1] ^ (y >> 1) ^ (-(y & 1U) & 0x9908b0dfU);
    }
}

static void words(uint32_t* state, uint32_t* out, size_t count) {
    uint32_t index = state[624];
    while (count) {
        if (index >= 624) {
            twist(state);
            index = 0;
        }
        size_t take = 624 - index;
        if (take > count) take = count;
        for (size_t i = 0; i < take; ++i) {
            uint32_t y = state[index + i];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680U;
            y ^= (y << 15) & 0xefc60000U;
            y ^= y >> 18;
            out[i] = y;
        }
        out += take;
        index += (uint32_t)take;
        count -= take;
    }
    state[624] = index;
}

/* `count` words, discarded (the row choice's), in blocks through `scratch`
 * of 2 * 1024 words. */
void mt_words(uint32_t* state, uint32_t* scratch, size_t count) {
    while (count) {
        size_t take = count < 2048 ? count : 2048;
        words(state, scratch, take);
        count -= take;
    }
}

/* `count` doubles into `out`, through `scratch` of 2 * 1024 words. */
void mt_doubles(uint32_t* state, uint32_t* scratch, double* out, size_t count) {
    while (count) {
        size_t take = count < 1024 ? count : 1024;
        words(state, scratch, 2 * take);
        for (size_t i = 0; i < take; ++i) {
            int32_t a = (int32_t)(scratch[2 * i] >> 5), b = (int32_t)(scratch[2 * i + 1] >> 6);
            out[i] = (a * 67108864.0 + b) / 9007199254740992.0;
        }
        out += take;
        count -= take;
    }
}
