#include "row_numbers.hpp"

#include "../module/constants.hpp"
#include "../module/ops.hpp"
#include "../module/standard.hpp"
#include "../module/trace.hpp"

namespace qf {

namespace {

thread_local RowNumberCache* open_cache = nullptr;

}  // namespace

RowNumberCache::RowNumberCache() noexcept : previous_(open_cache) { open_cache = this; }

RowNumberCache::~RowNumberCache() { open_cache = previous_; }

Ref RowNumberCache::row_numbers(PyObject* row_count) {
    RowNumberCache* cache = open_cache;
    if (cache && cache->kept_ && exact_size(row_count) == PyList_GET_SIZE(cache->kept_.get())) {
        return std::move(cache->kept_);
    }
    return list_of(call(builtin::range, row_count));
}

void RowNumberCache::hand_on(Ref yy, PyObject* sample) {
    RowNumberCache* cache = open_cache;
    if (!cache || !PyList_CheckExact(yy.get()) || !is_sole_reference(yy) || !is_standard_sample(sample)) return;
    cache->kept_ = std::move(yy);
}

}  // namespace qf
