// The fault-scenario evaluation `aann`.
#pragma once

#include "../module/function.hpp"

namespace qf {

extern const FunctionSpec aann_spec;  // aann(model, ..., expand=True, sort_data=False), line 39

// main reads three rates of each scenario result and drops the rest.  While
// one of these is open over this module's own aann, the next call entering
// that aann takes the grant (so a call made from inside the detection
// routine still gets a whole result) and leaves the time-stamp list of
// line 78 unmade wherever making it could not fail: listing tens of
// thousands of stamps per scenario that nobody reads is a visible share of
// a large test.  Such a result holds None under "time_stamp".
class RatesOnlyCall {
public:
    explicit RatesOnlyCall(PyObject* aann) noexcept;
    ~RatesOnlyCall();
    RatesOnlyCall(const RatesOnlyCall&) = delete;
    RatesOnlyCall& operator=(const RatesOnlyCall&) = delete;

    // Whether the call now entering aann holds the grant; takes it.
    static bool take() noexcept;
};

}  // namespace qf
