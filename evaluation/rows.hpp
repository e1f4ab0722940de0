// array[rows, :] for the sample and time matrices.
#pragma once

#include "../module/handle.hpp"

namespace qf {

// Same result as numpy's `array[rows, :]` (a new C-ordered array of the
// chosen rows).  For a plain 2-D numeric or text array and an int64 row
// vector inside its bounds the rows are copied here, with a loop order that
// suits the transposed sample matrix; anything else goes to numpy.
Ref select_rows(PyObject* array, PyObject* rows);

}  // namespace qf

namespace qf {

// array[rows, :].T.tolist()[0], the first column's values of the chosen rows,
// read straight from a plain 2-D text, float64 or int64 array; empty (nothing
// raised) when numpy must make the rows, including every case in which
// making them fails.
Ref first_column_of_rows(PyObject* array, PyObject* rows);

}  // namespace qf
