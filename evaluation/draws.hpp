// The chosen rows of the sample matrix plus their fault magnitudes [56-73],
// in one pass when nothing else reads the rows.
//
// The statements gather the rows (line 56), draw the magnitudes in row-major
// cell order (lines 66-72, one broadcast np.random.uniform where that gives
// the same draws) and add the two (line 73); the gathered rows are read by
// nothing but the shape and the add.  When the sample matrix is a plain
// float64 array, the rows are in bounds and the model's arrays of lines
// 58-61 are made without running any code of the caller's, the gather is
// put off.  Then, when the draws are numpy's legacy global generator's,
// each magnitude is drawn here from the words of its Mersenne Twister as
// RandomState.uniform draws it, low + (high - low) * next_double(), and
// added to its cell of the chosen row: the same magnitudes, the same fault
// sample, the same generator state, without the gathered rows.  Otherwise
// the rows are gathered after all, at line 56's entry.
#pragma once

#include "../module/handle.hpp"

namespace qf {

class ChosenRows {
public:
    // Data_origin[rows, :] at `line`, with the module's `np` and aann's
    // `model`: false when the rows are to be made at once; true when they
    // are put off (see above).
    bool put_off(int line, PyObject* np, PyObject* model, PyObject* data, PyObject* rows);

    explicit operator bool() const { return static_cast<bool>(data_); }
    int line() const { return line_; }

    // The shape of the rows: (len(rows), data.shape[1]).
    Ref shape() const;

    // The rows themselves, made now.
    Ref make() const;

    // The magnitudes drawn for the chosen rows with the checked float64
    // bounds `low` and `high` of length P, and the rows plus the
    // magnitudes; false (nothing raised, the generator untouched) when
    // numpy's generator cannot be reached here.
    bool draw_and_add(PyObject* low, PyObject* high, Ref& magnitudes, Ref& sample) const;

private:
    int line_ = 0;
    Ref data_, rows_;
};

}  // namespace qf
