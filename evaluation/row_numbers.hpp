// The row-number list of line 44, list(range(R)), kept between the scenarios
// of one call of main.
//
// A large test draws its rows from 200,000 row numbers per scenario, and
// making that many int objects anew each time is a visible share of its run.
// The list may be handed on only when nothing but the standard library's
// random.sample has seen it, which neither keeps nor changes its population.
#pragma once

#include "../module/handle.hpp"

namespace qf {

// random.sample as the random module binds it: Random.sample of its hidden
// global instance.
bool is_standard_sample(PyObject* sample);

class RowNumberCache {
public:
    // Opens the cache for the calls made on this thread until it ends.
    RowNumberCache() noexcept;
    ~RowNumberCache();
    RowNumberCache(const RowNumberCache&) = delete;
    RowNumberCache& operator=(const RowNumberCache&) = delete;

    // list(range(row_count)): the kept list when it fits, else a new one.
    static Ref row_numbers(PyObject* row_count);

    // `yy` went only to `sample`; keep it for the next scenario when `sample`
    // is the standard library's and nobody else holds the list.
    static void hand_on(Ref yy, PyObject* sample);

private:
    RowNumberCache* previous_;
    Ref kept_;
};

}  // namespace qf
