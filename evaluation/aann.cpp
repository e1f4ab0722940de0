// aann: one fault scenario, from the sample matrix to the rounded rates.
//
// [42-73] choose the test rows and add a random fault to every cell;
// [75-97] run the detection routine and shape the scenario result.
#include "aann.hpp"

#include <cmath>

#include "draws.hpp"
#include "../module/buffer.hpp"
#include "../module/constants.hpp"
#include "keys.hpp"
#include "../module/standard.hpp"
#include "../module/ops.hpp"
#include "main_call.hpp"
#include "rows.hpp"
#include "sample_rows.hpp"

namespace qf {

namespace {

struct Scenario {
    PyObject* model;
    PyObject* Data_origin;
    PyObject* number_sample;
    PyObject* low_f;
    PyObject* high_f;
    PyObject* time_data;
    PyObject* expand;
    TimeStamps time_stamps;
};

TimeStamps time_stamps_for(const MainCall::Grant& grant, PyObject* time_data) {
    if (!grant.granted) return TimeStamps::listed;
    return time_data == grant.checked_time_data ? TimeStamps::unread_checked_cells : TimeStamps::unread;
}

// np.array(x)
Ref to_array(Frame& f, PyObject* x) {
    Ref array = getattr(f.global(text::np), text::array);
    return call(array, x);
}

// np.array(model[key]), a copy of the kept one where it is the same
Ref model_array(Frame& f, PyObject* model, PyObject* key) {
    Ref array = getattr(f.global(text::np), text::array);
    Ref source = getitem(model, key);
    KeptModelArrays* kept = MainCall::model_arrays();
    if (!kept) return call(array, source);
    if (Ref copy = kept->copy_of(array, source)) return copy;
    Ref made = call(array, source);
    kept->keep(array, source, made);
    return made;
}

// np.array(random.sample(yy, number_sample)); yy, list(range(R)) of line 44,
// is not used after this.
Ref sampled_rows(Frame& f, Ref yy, PyObject* number_sample) {
    Ref array = getattr(f.global(text::np), text::array);
    Ref sample = getattr(f.global(text::random), text::sample);
    if (Ref rows = sampled_row_vector(array, sample, yy, number_sample)) {
        MainCall::hand_on(std::move(yy), sample);
        return rows;
    }
    Ref chosen = call(sample, yy, number_sample);
    MainCall::hand_on(std::move(yy), sample);
    return row_vector(array, chosen);
}

// [51-52, 55-56] the chosen rows of the time and sample matrices.  The time
// rows are only ever read as their first column's values (line 78); where
// that list can be taken straight from the time matrix it is, and the rows
// themselves are not made.
// The sample rows may be put off (draws.hpp).
void choose_rows(Frame& f, int line, const Scenario& in, PyObject* random_row, Ref& time_original, Ref& time_stamp,
                 Ref& Data_origin, ChosenRows& put_off) {
    f.at(line);
    time_stamp = first_column_of_rows(in.time_data, random_row, in.time_stamps);
    if (!time_stamp) time_original = select_rows(MainCall::time_data_for(in.time_data), random_row);
    f.at(line + 1);
    Ref np = try_module_global(f.globals(), text::np);
    if (!put_off.put_off(line + 1, np, in.model, in.Data_origin, random_row)) {
        Data_origin = select_rows(in.Data_origin, random_row);
    }
}

// x rounded to three decimals as numpy's around computes it for float64,
// rint(x * 1000) / 1000; false for what that product could overflow (numpy
// would warn) and for NaN.
bool round_three(double x, double& out) {
    if (!(std::fabs(x) < 1e300)) return false;
    out = std::nearbyint(x * 1000.0) / 1000.0;
    return true;
}

// np.around(value, decimals=3).tolist() made here for an exact float or an
// exact list of exact floats, when np.around is numpy's own: five of them a
// scenario are a visible share of a test of many small scenarios.  Empty
// (nothing raised) for anything else.
Ref rounded_here(PyObject* around, PyObject* value) {
    const NumpyRefs* numpy = numpy_refs();
    if (!numpy || around != numpy->around) return {};
    double r;
    if (PyFloat_CheckExact(value)) {
        return round_three(PyFloat_AS_DOUBLE(value), r) ? check(PyFloat_FromDouble(r)) : Ref();
    }
    if (!PyList_CheckExact(value)) return {};
    const Py_ssize_t n = PyList_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(value, i);
        if (!PyFloat_CheckExact(x) || !round_three(PyFloat_AS_DOUBLE(x), r)) return {};
    }
    Ref out = new_list();
    for (Py_ssize_t i = 0; i < n; ++i) {
        round_three(PyFloat_AS_DOUBLE(PyList_GET_ITEM(value, i)), r);
        append(out, check(PyFloat_FromDouble(r)));
    }
    return out;
}

// np.around(value, decimals=3).tolist()
Ref rounded(Frame& f, PyObject* value) {
    Ref around = getattr(f.global(text::np), text::around);
    if (Ref here = rounded_here(around, value)) return here;
    Ref kwargs = new_dict();
    setitem(kwargs, text::decimals, number::three);
    Ref result = call_with(around, tuple(value), kwargs);
    return call_method(result, text::tolist);
}

// [66-72] one draw of np.random.uniform(low_f[j], high_f[j]) per cell, row
// by row, column by column.
Ref fault_magnitudes_per_cell(Frame& f, PyObject* mm, PyObject* nn, PyObject* low_f, PyObject* high_f) {
    f.at(66);
    Ref fault_magnitude = new_list();
    f.at(67);
    Ref rows = iterate(call(builtin::range, mm));
    for (Ref i; (f.at(67), i = next(rows));) {
        f.at(68);
        Ref magnitude = new_list();
        f.at(69);
        Ref columns = iterate(call(builtin::range, nn));
        for (Ref j; (f.at(69), j = next(columns));) {
            f.at(70);
            Ref uniform = getattr(getattr(f.global(text::np), text::random), text::uniform);
            Ref low = getitem(low_f, j);
            Ref high = getitem(high_f, j);
            append(magnitude, call(uniform, low, high));
        }
        f.at(71);
        append(fault_magnitude, magnitude);
    }
    f.at(72);
    return to_array(f, fault_magnitude);
}

// Every high - low finite, computed as the scalar calls compute it (in C,
// so that no numpy warning is raised on the way).
bool all_ranges_finite(PyObject* low, PyObject* high, Py_ssize_t p) {
    BufferView lo(low, PyBUF_C_CONTIGUOUS), hi(high, PyBUF_C_CONTIGUOUS);
    bool finite = lo->len >= p * 8 && hi->len >= p * 8;
    for (Py_ssize_t j = 0; finite && j < p; ++j) finite = std::isfinite(hi.as<double>()[j] - lo.as<double>()[j]);
    return finite;
}

// The same draws in one call: numpy's legacy global generator gives the very
// values, in the same order, and ends in the same state, for
//     uniform(low[:P], high[:P], size=(n, P))
// as for the n*P scalar calls, as long as every range is finite (the scalar
// calls would stop with OverflowError part way) and the bounds are plain
// numeric vectors of at least P entries.  Only then is it taken: the checked
// bounds, low[:P] and high[:P] as float64 vectors, with the np.random.uniform
// to call; empty means "run the cells".  It never raises where the cells
// would not: any surprise here just falls back.
struct BroadcastDraw {
    Ref uniform, low, high;
    explicit operator bool() const { return static_cast<bool>(uniform); }
};

BroadcastDraw broadcast_draw(Frame& f, PyObject* mm, PyObject* nn, PyObject* low_f, PyObject* high_f) {
    // What cannot be dropped on the way (an interrupt, RecursionError) leaves
    // where the cells would first have met it: the range() of line 67.
    f.at(67);
    return shortcut([&]() -> BroadcastDraw {
        const NumpyRefs* numpy = numpy_refs();
        if (!numpy || !PyLong_CheckExact(mm) || !PyLong_CheckExact(nn)) return {};
        const Py_ssize_t n = PyLong_AsSsize_t(mm);
        const Py_ssize_t p = PyLong_AsSsize_t(nn);
        if (n < 1 || p < 1) {
            fail_if_raised();
            return {};
        }
        Ref np = try_module_global(f.globals(), text::np);
        if (!np || !is_plain_numpy(np)) return {};
        Ref uniform = getattr(getattr(np, text::random), text::uniform);
        if (!is_global_uniform(uniform)) return {};

        Ref columns = integer(p);
        auto first_columns = [&](PyObject* bounds) -> Ref {
            if (!numpy->is_plain_array(bounds)) return {};
            Ref shape = getattr(bounds, text::shape);
            if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 1) return {};
            if (PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), 0)) < p) return {};
            // Widening to float64 is what the scalar calls do to each bound,
            // and it never overflows (longer floats are left to the cells).
            const Py_UCS4 k = dtype_kind(bounds);
            if (k != 'b' && k != 'i' && k != 'u' && k != 'f') return {};
            if (k == 'f' && PyLong_AsSsize_t(getattr(bounds, text::itemsize)) > 8) return {};
            Ref head = prefix(bounds, columns);
            return call_method(head, text::astype, numpy->float64);
        };
        Ref low = first_columns(low_f);
        Ref high = low ? first_columns(high_f) : Ref();
        if (!low || !high) return {};
        if (!all_ranges_finite(low, high, p)) return {};
        BroadcastDraw draw;
        draw.uniform = std::move(uniform);
        draw.low = std::move(low);
        draw.high = std::move(high);
        return draw;
    });
}

Ref fault_magnitudes_broadcast(Frame& f, const BroadcastDraw& draw, PyObject* mm, PyObject* nn) {
    return shortcut([&]() -> Ref {
        Ref kwargs = new_dict();
        setitem(kwargs, text::size, tuple(mm, nn));
        f.at(70);
        return call_with(draw.uniform, tuple(draw.low.get(), draw.high.get()), kwargs);
    });
}

// [66-73] the magnitudes and the fault sample; rows that were put off are
// added to their draws here, or made now when the draws are not the
// broadcast ones.
void fault_sample_of(Frame& f, PyObject* mm, PyObject* nn, PyObject* low_f, PyObject* high_f, const ChosenRows& put_off,
                     Ref& Data_origin, Ref& fault_magnitude, Ref& fault_sample) {
    BroadcastDraw draw = broadcast_draw(f, mm, nn, low_f, high_f);
    if (put_off) {
        f.at(70);
        if (draw && put_off.draw_and_add(draw.low, draw.high, fault_magnitude, fault_sample)) return;
        f.at(put_off.line());
        Data_origin = put_off.make();
    }
    if (draw) fault_magnitude = fault_magnitudes_broadcast(f, draw, mm, nn);
    if (!fault_magnitude) fault_magnitude = fault_magnitudes_per_cell(f, mm, nn, low_f, high_f);
    f.at(73);
    fault_sample = add(Data_origin, fault_magnitude);
}

Ref aann_body(Frame& f, const Scenario& in) {
    f.at(42);
    Ref low_f = to_array(f, in.low_f);
    f.at(43);
    Ref high_f = to_array(f, in.high_f);
    f.at(44);
    Ref row_count = getitem(getattr(in.Data_origin, text::shape), 0);
    Ref yy = MainCall::row_numbers(row_count);

    Ref random_row, time_original, time_stamp, Data_origin;
    ChosenRows put_off;
    f.at(46);
    if (truth(in.expand)) {
        f.at(47);
        if (length(yy) < 1000) {
            f.at(48);
            random_row = to_array(f, yy);
        } else {
            f.at(50);
            random_row = sampled_rows(f, std::move(yy), in.number_sample);
        }
        choose_rows(f, 51, in, random_row, time_original, time_stamp, Data_origin, put_off);
    } else {
        f.at(54);
        random_row = sampled_rows(f, std::move(yy), in.number_sample);
        choose_rows(f, 55, in, random_row, time_original, time_stamp, Data_origin, put_off);
    }

    f.at(58);
    Ref v1 = model_array(f, in.model, text::v1);
    f.at(59);
    Ref v2 = model_array(f, in.model, text::v2);
    f.at(60);
    Ref w1 = model_array(f, in.model, text::w1);
    f.at(61);
    Ref w2 = model_array(f, in.model, text::w2);
    f.at(62);
    Ref sigma = getitem(in.model, text::sigma);
    f.at(63);
    Ref mindata = getitem(in.model, text::mindata);
    f.at(64);
    Ref maxdata = getitem(in.model, text::maxdata);

    f.at(65);
    Ref dims[2];
    unpack(put_off ? put_off.shape() : getattr(Data_origin, text::shape), 2, dims);
    Ref& mm = dims[0];
    Ref& nn = dims[1];

    Ref fault_magnitude, fault_sample;
    fault_sample_of(f, mm, nn, low_f, high_f, put_off, Data_origin, fault_magnitude, fault_sample);

    f.at(75);
    Ref routine = f.global(text::AANN_SF_SBSRB);
    Ref outcome[8];
    unpack(call(routine, fault_sample, fault_magnitude, v1, v2, w1, w2, sigma, mindata, maxdata), 8, outcome);
    Ref& delt_ff = outcome[0];
    Ref& fdr = outcome[1];
    Ref& far = outcome[2];
    Ref& fdr_variable = outcome[3];
    Ref& far_variable = outcome[4];
    Ref& Reconstruction_precision = outcome[5];
    Ref& spe = outcome[6];
    Ref& ReconRes = outcome[7];

    f.at(77);
    PyObject* max_recon = text::empty;
    f.at(78);
    if (!time_stamp) time_stamp = getitem(call_method(getattr(time_original, text::T), text::tolist), 0);
    f.at(79);
    Ref train_mean = getitem(in.model, text::Train_X_mean);
    f.at(80);
    Ref train_std = getitem(in.model, text::Train_X_std);

    f.at(82);
    Ref items = new_list();
    auto pair = [&](PyObject* key, PyObject* value) { append(items, tuple(key, value)); };
    f.at(83);
    pair(text::fdr, rounded(f, fdr));
    f.at(84);
    pair(text::far, rounded(f, far));
    f.at(85);
    pair(text::fdr_variable, rounded(f, fdr_variable));
    f.at(86);
    pair(text::far_variable, rounded(f, far_variable));
    f.at(87);
    pair(text::Reconstruction_precision, rounded(f, Reconstruction_precision));
    f.at(88);
    pair(text::error_data, delt_ff);
    f.at(89);
    pair(text::test_data, fault_sample);
    f.at(90);
    pair(text::ReconRes, ReconRes);
    f.at(91);
    pair(text::original_line, spe);
    f.at(92);
    pair(text::time_stamp, time_stamp);
    f.at(93);
    pair(text::max_recon, max_recon);
    f.at(94);
    pair(text::mean, train_mean);
    f.at(95);
    pair(text::std_, train_std);
    f.at(97);
    return call(reinterpret_cast<PyObject*>(&PyDict_Type), items);
}

// aann's parameters, in order: their names and the places of their values.
// clang-format off: one table, laid out by hand
#define QF_AANN_PARAMETERS(X)                                                                           \
    X(model) X(LockVariable) X(Data_origin) X(number_sample) X(number_fault_variable) X(low_f) X(high_f) \
    X(Test_type) X(Limit_value) X(time_data) X(spe_recon) X(expand) X(sort_data)
// clang-format on

enum class Parameter {
#define QF_PARAMETER_PLACE(name) name,
    QF_AANN_PARAMETERS(QF_PARAMETER_PLACE)
#undef QF_PARAMETER_PLACE
        count
};

const char* const aann_parameters[] = {
#define QF_PARAMETER_NAME(name) #name,
    QF_AANN_PARAMETERS(QF_PARAMETER_NAME)
#undef QF_PARAMETER_NAME
        nullptr,
};

// The values of one call, held for its duration.
struct Arguments {
    Ref held[static_cast<int>(Parameter::count)];
    PyObject* operator[](Parameter p) const { return held[static_cast<int>(p)]; }
};

PyObject* call_aann(Function* self, PyObject* args, PyObject* kwargs) noexcept {
    const MainCall::Grant grant = MainCall::take_grant();
    Frame f = frame_of(self);
    return f.run([&]() -> Ref {
        PyObject* given[static_cast<int>(Parameter::count)];
        match_arguments(self, args, kwargs, given);
        Arguments a;
        for (int i = 0; i < static_cast<int>(Parameter::count); ++i) a.held[i] = Ref::borrow(given[i]);
        // LockVariable, number_fault_variable, Test_type, Limit_value,
        // spe_recon and sort_data are accepted and not used.
        using P = Parameter;
        Scenario in{a[P::model],  a[P::Data_origin], a[P::number_sample], a[P::low_f],
                    a[P::high_f], a[P::time_data],   a[P::expand],        time_stamps_for(grant, a[P::time_data])};
        return aann_body(f, in);
    });
}

}  // namespace

const FunctionSpec aann_spec = {
    "aann", "aann", "quillfern_evaluate.aann", 39, aann_parameters, nullptr, call_aann,
};

}  // namespace qf
