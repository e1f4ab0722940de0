// random.sample(list(range(n)), k) of the standard generator, in C.
//
// A large test spends a third of its time choosing rows through the
// interpreter's random.sample.  When that is the standard library's own
// sample of the random module's hidden instance, and the instance still
// draws through the standard getrandbits of _random.Random, the rows are
// chosen here with the very algorithm of Lib/random.py (its pool and set
// branches, each randbelow drawn as getrandbits(n.bit_length()) with
// rejection) on a copy of the Mersenne Twister's state, which is written
// back afterwards: same rows, same order, same generator state.
#pragma once

#include "../module/handle.hpp"

namespace qf {

// np.array(sample(population, k)) for a population known to be
// list(range(len(population))), as an int64 vector; empty (nothing raised,
// the generator untouched) whenever the statements must run: another
// sample, random or getrandbits, another np.array, a k that is not a plain
// int within 1..len(population), or a population past 2**31 rows.
Ref sampled_row_vector(PyObject* make_array, PyObject* sample, PyObject* population, PyObject* k);

}  // namespace qf
