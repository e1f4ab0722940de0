// array[rows, :] for the sample and time matrices.
#pragma once

#include <cstdint>

#include "../module/handle.hpp"

namespace qf {

// The rows of the 2-D strided view `a` of 4- or 8-byte cells (Cell of that
// size) at the `count` int64 row numbers of `r`, each inside the rows of
// `a`, into `out`: count rows of `width` cells, C-ordered.
template <class Cell>
void gather_rows(const Py_buffer& a, const Py_buffer& r, Py_ssize_t count, Py_ssize_t width, void* out);

// Same result as numpy's `array[rows, :]` (a new C-ordered array of the
// chosen rows).  For a plain 2-D numeric or text array and an int64 row
// vector inside its bounds the rows are copied here, with a loop order that
// suits the transposed sample matrix; anything else goes to numpy.
Ref select_rows(PyObject* array, PyObject* rows);

}  // namespace qf

namespace qf {

// make_array(row_numbers), for np.array over a list of row numbers: an
// int64 list is written into the vector here when make_array is numpy's
// own np.array; anything else is its call.
Ref row_vector(PyObject* make_array, PyObject* row_numbers);

// What the time stamps of a scenario are made for.
enum class TimeStamps {
    listed,                // the result's list
    unread,                // nobody reads them: None stands in where the list would succeed
    unread_checked_cells,  // the same, of text cells known to hold code points only
};

// array[rows, :].T.tolist()[0], the first column's values of the chosen rows,
// read straight from a plain 2-D text, float64 or int64 array; empty (nothing
// raised) when numpy must make the rows, including every case in which
// making them fails.  For unread stamps None stands in for the list
// wherever the list would be read straight from the array.
Ref first_column_of_rows(PyObject* array, PyObject* rows, TimeStamps use = TimeStamps::listed);

}  // namespace qf
