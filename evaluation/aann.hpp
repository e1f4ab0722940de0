// The fault-scenario evaluation `aann`.
#pragma once

#include "../module/function.hpp"

namespace qf {

extern const FunctionSpec aann_spec;  // aann(model, ..., expand=True, sort_data=False), line 39

}  // namespace qf
