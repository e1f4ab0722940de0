// The 32-bit Mersenne Twister (MT19937), as both CPython's _random.Random
// and numpy's MT19937 bit generator run it: 624 words of state and the
// index of the next word to hand out; a block of 624 new words is made when
// the index reaches the end.
#pragma once

#include <cstdint>

namespace qf {

class Twister {
public:
    static constexpr int words = 624;

    uint32_t* state() { return mt_; }
    const uint32_t* state() const { return mt_; }
    int index() const { return index_; }
    void set_index(int index) { index_ = index; }

    // The next tempered word.
    uint32_t next() {
        if (index_ >= words) refill();
        uint32_t y = mt_[index_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= y >> 18;
        return y;
    }

    // Random._randbelow(n) for 1 <= n < 2**32: getrandbits(n.bit_length())
    // until it falls below n; getrandbits(b) of b <= 32 bits is the top b
    // bits of one word.
    uint32_t below(uint32_t n) {
        int bits = 0;
        while (bits < 32 && (uint64_t{1} << bits) <= n) ++bits;
        uint32_t r;
        do {
            r = next() >> (32 - bits);
        } while (r >= n);
        return r;
    }

    // numpy's next_double of MT19937: 53 bits from two words, in [0, 1).
    double next_double() {
        const int32_t a = static_cast<int32_t>(next() >> 5);
        const int32_t b = static_cast<int32_t>(next() >> 6);
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

private:
    void refill() {
        constexpr int m = 397;
        constexpr uint32_t matrix_a = 0x9908b0dfU, upper = 0x80000000U, lower = 0x7fffffffU;
        auto twist = [](uint32_t a, uint32_t b, uint32_t far) {
            const uint32_t y = (a & upper) | (b & lower);
            return far ^ (y >> 1) ^ ((y & 1U) ? matrix_a : 0U);
        };
        int kk = 0;
        for (; kk < words - m; ++kk) mt_[kk] = twist(mt_[kk], mt_[kk + 1], mt_[kk + m]);
        for (; kk < words - 1; ++kk) mt_[kk] = twist(mt_[kk], mt_[kk + 1], mt_[kk + (m - words)]);
        mt_[words - 1] = twist(mt_[words - 1], mt_[0], mt_[m - 1]);
        index_ = 0;
    }

    uint32_t mt_[words];
    int index_ = words;
};

}  // namespace qf
