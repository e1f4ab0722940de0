// The assessment runs and the test result [173-210].
#include "../evaluation/aann.hpp"
#include "../module/function.hpp"
#include "../module/constants.hpp"
#include "keys.hpp"
#include "steps.hpp"

namespace qf {

namespace {

// [188, 189] [float(x) for x in bounds.split(",")]
Ref fault_bounds(PyObject* bounds_text) {
    // Keeps the order of the text, so "0,0.5" gives [0.0, 0.5]. The loop ends when next hands back
    // an empty Ref.
    Ref bounds = new_list();
    Ref pieces = iterate(call_method(bounds_text, text::split, text::comma));
    for (Ref piece; (piece = next(pieces));) append(bounds, to_float(piece));
    return bounds;
}

// [176-179] try: expand = info["expand"]  except KeyError: expand = True
Ref expand_flag(Frame& f, MainLocals& v) {
    // The first lambda is the try body and the second the handler, entered for KeyError. The f.at
    // numbers follow the bracketed line ranges, so keep each one ahead of the calls it covers.
    return except_clause(
        f, builtin::KeyError,
        [&] {
            f.at(177);
            return getitem(v.info, text::expand);
        },
        [&] {
            f.at(179);
            return Ref::borrow(Py_True);
        });
}

// [198-202] the start of the first test period as written, or the earliest
// training start when the request names no test period.
void start_time(Frame& f, MainLocals& v, PyObject* result) {
    // Both lookups and the slice sit in the guarded body, so a missing Test_Data time leads to the
    // fallback. A time without a comma raises ValueError instead, which this clause does not name.
    except_clause(
        f, builtin::KeyError,
        [&] {
            f.at(199);
            Ref index = call_method(getitem(v.Test_Data, text::time), text::index, text::comma);
            f.at(200);
            setitem(result, text::time, prefix(getitem(v.Test_Data, text::time), index));
        },
        [&] {
            f.at(202);
            Ref train_time = getitem(v.res, text::trainTime);
            Ref kwargs = new_dict();
            setitem(kwargs, text::key, start_time_key(f.globals()));
            // sorted builds a new list, so the order of trainTime in `v.res` is untouched. With no
            // training periods, taking item 0 fails with IndexError.
            Ref in_order = call_with(builtin::sorted, tuple(train_time.get()), kwargs);
            setitem(result, text::time, getitem(getitem(in_order, 0), text::st));
        });
}

}  // namespace

// Reads the settings once, runs aann for each entry of `assess`, then gathers everything into one
// dict. A missing key other than `expand` or the test time is not caught here.
Ref assess(Frame& f, MainLocals& v) {
    f.at(173);
    Ref test_type = getitem(v.info, text::Test_Type);
    f.at(174);
    Ref limit_value = getitem(v.info, text::Limit_Value);
    f.at(175);
    Ref number_sample = getitem(v.info, text::number_sample);
    Ref expand = expand_flag(f, v);
    PyObject* spe_recon = Py_False;

    f.at(183);
    // These lists and `recon` grow by one item per entry, so the same index in each refers to the
    // same assessment.
    Ref far = new_list();
    Ref fdr = new_list();
    Ref amplitude = new_list();
    f.at(184);
    Ref recon = new_list();
    f.at(185);
    Ref result = new_dict();

    f.at(186);
    Ref entries = iterate(getitem(v.info, text::assess));
    // The comma expression sets the line back to 186 before each next, because the body has moved
    // it on.
    for (Ref ass; (f.at(186), ass = next(entries));) {
        f.at(187);
        Ref number_fault_variable = getitem(ass, text::number_fault_variable);
        f.at(188);
        Ref low_f = fault_bounds(getitem(ass, text::low_f));
        f.at(189);
        Ref high_f = fault_bounds(getitem(ass, text::high_f));

        f.at(191);
        // Looked up afresh for each entry, so a global rebound between runs takes effect.
        Ref aann = f.global(text::aann);
        // Any other aann reads the stamps.
        if (!is_function_over(aann, &aann_spec)) v.time_data = MainCall::time_data_for(v.time_data);
        // Made after the statement above, which may replace `v.time_data`, so it sees the current
        // object. It stays in force until the end of this pass, beyond the call itself.
        MainCall::RatesOnly rates_only(*v.this_call, aann, v.time_data_decoded ? v.time_data.get() : nullptr);
        Ref result_temp = call(aann, v.model, v.lock, v.data, number_sample, number_fault_variable, low_f, high_f,
                               test_type, limit_value, v.time_data, spe_recon, expand);

        f.at(193);
        append(far, getitem(result_temp, text::far));
        f.at(194);
        append(fdr, getitem(result_temp, text::fdr));
        f.at(195);
        append(recon, getitem(result_temp, text::Reconstruction_precision));

        f.at(196);
        // nonzero gives a tuple of index arrays, and [0][0] is the first non-zero position. For
        // high_f [0.0, 0.0, 0.3] that is 2, so the amplitude is 0.3. Bounds that are all zero
        // leave nothing to index and raise IndexError.
        Ref nonzero = getattr(f.global(text::np), text::nonzero);
        Ref t_index = getitem(getitem(call(nonzero, high_f), 0), 0);
        f.at(197);
        append(amplitude, getitem(high_f, t_index));
    }

    // Runs before the other keys are set, so `time` comes first in the dict's insertion order.
    start_time(f, v, result);

    f.at(203);
    setitem(result, text::BeforeCleanSamNum, getitem(v.content, text::BeforeCleanSamNum));
    f.at(204);
    setitem(result, text::AfterCleanSamNum, getitem(v.content, text::AfterCleanSamNum));
    f.at(205);
    setitem(result, text::amplitude, amplitude);
    f.at(206);
    setitem(result, text::CleanOrNot, Py_True);
    f.at(207);
    setitem(result, text::far_variable, far);
    f.at(208);
    setitem(result, text::fdr_variable, fdr);
    f.at(209);
    setitem(result, text::Reconstruction_precision, recon);
    f.at(210);
    return result;
}

}  // namespace qf
