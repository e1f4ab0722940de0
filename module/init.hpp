// The module's initialisation entry, called once by the import machinery.
#pragma once

#include "compat.hpp"

QF_EXPORTED_INIT PyInit_quillfern_evaluate(void);

namespace qf {

// Runs the start-up sequence; the new module, or null with an exception set.
PyObject* init_module() noexcept;

}  // namespace qf
