// The model test driver `main`, its key function and `isnumber`.
#pragma once

#include "../module/function.hpp"

namespace qf {

extern const FunctionSpec main_spec;         // main(info), line 109
extern const FunctionSpec main_lambda_spec;  // key of the start-time sort, line 202
extern const FunctionSpec isnumber_spec;     // isnumber(limits), line 100

}  // namespace qf
