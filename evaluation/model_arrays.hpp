// np.array(model[key]) of lines 58-61, kept between the scenarios of one
// call of main.
//
// Every scenario makes the model's four arrays anew from the same lists of
// floats; numpy's conversion of a nested list is a visible share of a test of
// many small scenarios.  The arrays themselves go to the detection routine,
// which may keep or change them, so they are never handed out twice: a
// private copy of the first one is kept with its source list, and a later
// scenario gets a new copy of it, which is what np.array would make, as
// long as the source is still the same list holding the very same floats
// (checked cell by cell, bit for bit) and np.array is numpy's own.
#pragma once

#include <vector>

#include "../module/handle.hpp"

namespace qf {

class KeptModelArrays {
public:
    // make_array(source) as a copy of what was kept for `source`; empty
    // (nothing raised) when nothing is kept for it or it has changed.
    Ref copy_of(PyObject* make_array, PyObject* source);

    // `array`, just made as make_array(source), kept when the source is a
    // plain list of floats, or of equally long such lists.
    void keep(PyObject* make_array, PyObject* source, PyObject* array);

private:
    struct Kept {
        Ref source, array;
    };
    // The four arrays of a model, and room for a model read again.
    static constexpr size_t most = 8;
    std::vector<Kept> kept_;
};

}  // namespace qf
