// The 32-bit Mersenne Twister (MT19937), as both CPython's _random.Random
// and numpy's MT19937 bit generator run it: 624 words of state and the
// index of the next word to hand out; a block of 624 new words is made when
// the index reaches the end.
#pragma once

#include <cstddef>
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
        return temper(mt_[index_++]);
    }

    // The next `count` tempered words, as that many calls of next() give
    // them and leaving the same state: each stretch up to the end of a
    // block tempered in one loop without a test per word.
    void fill(uint32_t* out, size_t count) {
        while (count > 0) {
            if (index_ >= words) refill();
            const size_t left = static_cast<size_t>(words - index_);
            const size_t take = count < left ? count : left;
            const uint32_t* from = mt_ + index_;
            for (size_t i = 0; i < take; ++i) out[i] = temper(from[i]);
            index_ += static_cast<int>(take);
            out += take;
            count -= take;
        }
    }

    // Random._randbelow(n) for 1 <= n < 2**32: getrandbits(n.bit_length())
    // until it falls below n; getrandbits(b) of b <= 32 bits is the top b
    // bits of one word.
    uint32_t below(uint32_t n) {
        const int bits = n ? 32 - __builtin_clz(n) : 0;
        uint32_t r;
        do { r = next() >> (32 - bits); } while (r >= n);
        return r;
    }

    // numpy's next_double of MT19937: 53 bits from two words, in [0, 1).
    double next_double() {
        const uint32_t a = next();
        return to_double(a, next());
    }

    // The double numpy's next_double makes of the words a, then b.  Both
    // steps are exact (an integer below 2**53, then a power of two), so
    // the order of the operations cannot change a bit.
    static double to_double(uint32_t a, uint32_t b) {
        const int32_t high = static_cast<int32_t>(a >> 5);
        const int32_t low = static_cast<int32_t>(b >> 6);
        return (high * 67108864.0 + low) * (1.0 / 9007199254740992.0);
    }

private:
    static uint32_t temper(uint32_t y) {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= y >> 18;
        return y;
    }

    // The next block of 624 words.  In the first stretch each word mixes
    // words not yet renewed; in the second the far word is one renewed 227
    // places before, so both loops run several words at a time.
    void refill() {
        constexpr int m = 397;
        constexpr uint32_t matrix_a = 0x9908b0dfU, upper = 0x80000000U, lower = 0x7fffffffU;
        auto twist = [](uint32_t a, uint32_t b, uint32_t far) {
            const uint32_t y = (a & upper) | (b & lower);
            return far ^ (y >> 1) ^ (-(y & 1U) & matrix_a);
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
