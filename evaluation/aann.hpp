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
    // `checked_time_data`, when not null, is a time matrix whose text cells
    // are known to hold code points only (none past U+10FFFF), so that the
    // stamps need not be looked at to know that listing them would succeed.
    RatesOnlyCall(PyObject* aann, PyObject* checked_time_data) noexcept;
    ~RatesOnlyCall();
    RatesOnlyCall(const RatesOnlyCall&) = delete;
    RatesOnlyCall& operator=(const RatesOnlyCall&) = delete;

    struct Grant {
        bool granted = false;
        PyObject* checked_time_data = nullptr;  // borrowed, for an identity test only
    };
    // The grant of the call now entering aann, if any; takes it.
    static Grant take() noexcept;
};

}  // namespace qf
