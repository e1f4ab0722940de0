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

/* The next word of the generator, as genrand_uint32 gives it. */
static uint32_t next_word(uint32_t* state) {
    if (state[624] >= 624) {
        twist(state);
        state[624] = 0;
    }
    uint32_t y = state[state[624]++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

/* randbelow(n) of Lib/random.py: getrandbits(n.bit_length()), drawn again
 * while it is n or more (n below 2^32). */
static uint32_t below(uint32_t* state, uint32_t n) {
    int bits = 0;
    while (bits < 32 && (UINT64_C(1) << bits) <= n) ++bits;
    uint32_t r;
    do {
        r = next_word(state) >> (32 - bits);
    } while (r >= n);
    return r;
}

/* random.sample(range(n), k) on the generator's own words, the rows into
 * `out`: the pool branch (`pool`, n entries) when `use_pool`, else the set
 * branch with the set as a bitset (`seen`, (n + 63) / 64 words, cleared
 * here).  The same rows, in the same order, from the same words as the
 * library's; no objects. */
void sample_rows(uint32_t* state, size_t n, size_t k, int use_pool, int64_t* out, int64_t* pool, uint64_t* seen) {
    if (use_pool) {
        for (size_t i = 0; i < n; ++i) pool[i] = (int64_t)i;
        for (size_t i = 0; i < k; ++i) {
            const uint32_t j = below(state, (uint32_t)(n - i));
            out[i] = pool[j];
            pool[j] = pool[n - i - 1];
        }
        return;
    }
    for (size_t w = 0; w < (n + 63) / 64; ++w) seen[w] = 0;
    for (size_t i = 0; i < k; ++i) {
        uint32_t j;
        do {
            j = below(state, (uint32_t)n);
        } while (seen[j >> 6] >> (j & 63) & 1U);
        seen[j >> 6] |= UINT64_C(1) << (j & 63);
        out[i] = j;
    }
}

/* The chosen rows of the column-major (points x rows) matrix plus their
 * magnitudes, `out[i][j] = matrix[j][picks[i]] + magnitudes[i][j]`: the
 * rows copied to their places first, the matrix read in ascending row
 * order so that each column streams forward through memory (as fast as
 * pick order with the cells fetched ahead, and steadier), then the
 * magnitudes added in one pass in memory order (faster than adding each
 * row's as it is copied, which reads them at random).  The picks are
 * marked in a bitset (`seen`, (rows + 63) / 64 words) with their places
 * (`place`, rows entries), and the set bits are walked in order. */
void gather_add_in_order(const double* matrix, size_t rows, size_t points, const int64_t* picks, size_t k,
                         const double* magnitudes, double* out, uint64_t* seen, uint32_t* place) {
    const size_t words = (rows + 63) / 64;
    for (size_t w = 0; w < words; ++w) seen[w] = 0;
    for (size_t i = 0; i < k; ++i) {
        const int64_t r = picks[i];
        seen[r >> 6] |= UINT64_C(1) << (r & 63);
        place[r] = (uint32_t)i;
    }
    for (size_t w = 0; w < words; ++w) {
        uint64_t bits = seen[w];
        while (bits) {
            const size_t r = w * 64 + (size_t)__builtin_ctzll(bits);
            bits &= bits - 1;
            double* o = out + (size_t)place[r] * points;
            for (size_t j = 0; j < points; ++j) o[j] = matrix[j * rows + r];
        }
    }
    for (size_t c = 0; c < k * points; ++c) out[c] += magnitudes[c];
}
