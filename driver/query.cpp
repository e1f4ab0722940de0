// The cleaning query [127-166] and isnumber [100-107].
#include "../module/constants.hpp"
#include "keys.hpp"
#include "main.hpp"
#include "steps.hpp"

namespace qf {

namespace {

// [100-107] True when every limit, once its "-" signs are gone, is digits.
PyObject* call_isnumber(Function* self, PyObject* limits) noexcept {
    Frame f = frame_of(self);
    return f.run([&]() -> Ref {
        f.at(101);
        bool flag = true;
        f.at(102);
        Ref items = iterate(limits);
        // The line is set back to 102 before each `next`, so an error from the iterator itself is
        // reported there and not at the last statement of the loop body.
        for (Ref item; (f.at(102), item = next(items));) {
            f.at(103);
            item = call_method(item, text::replace, text::minus, text::empty);
            f.at(104);
            // "-5" becomes "5" and passes; "1.5" fails on its point, and an empty limit fails
            // because `isdigit` is False for an empty string. The first failure ends the loop.
            if (!truth(call_method(item, text::isdigit))) {
                f.at(105);
                flag = false;
                break;
            }
        }
        f.at(107);
        return Ref::borrow(flag ? Py_True : Py_False);
    });
}

const char* const isnumber_parameters[] = {"limits", nullptr};

// [129-136] the test periods of the request, "start,end;start,end;..."
void periods_from_request(Frame& f, MainLocals& v) {
    f.at(130);
    // A request without "time" raises KeyError here, before anything is appended; `build_query`
    // catches it and takes the training periods instead.
    Ref times = call_method(getitem(v.Test_Data, text::time), text::split, text::semicolon);
    f.at(131);
    const Py_ssize_t n = length(times);
    for (Py_ssize_t i = 0; i < n; ++i) {
        f.at(132);
        Ref timess = new_dict();
        f.at(133);
        Ref Eachsampletime = call_method(getitem(times, i), text::split, text::comma);
        f.at(134);
        setitem(timess, text::StartingTime, getitem(Eachsampletime, 0));
        f.at(135);
        // A period with no comma has no item 1, and the resulting IndexError is not a KeyError, so
        // it does not lead to the training periods.
        setitem(timess, text::TerminalTime, getitem(Eachsampletime, 1));
        f.at(136);
        append(v.SamplingTimePeriods, timess);
    }
}

// [137-139] no "time" in the request: the model's training periods instead.
Ref periods_from_training(Frame& f, MainLocals& v) {
    f.at(139);
    // Built apart from `v.SamplingTimePeriods`, which the caller replaces only once this list is
    // complete.
    Ref periods = new_list();
    Ref entries = iterate(getitem(v.res, text::trainTime));
    for (Ref x; (f.at(139), x = next(entries));) {
        f.at(138);
        Ref period = new_dict();
        setitem(period, text::StartingTime, getitem(x, text::st));
        f.at(139);
        setitem(period, text::TerminalTime, getitem(x, text::et));
        f.at(138);
        append(periods, period);
    }
    return periods;
}

// [158-159] "[tag]>low and [tag]<high and "
Ref range_condition(PyObject* tag, PyObject* limits) {
    // Tag "T1" with limits "0" and "10" gives "[T1]>0 and [T1]<10 and "; the trailing " and " lets
    // the next point's range follow directly. `limits` needs at least two entries.
    Ref text_so_far = add(text::open_bracket, tag);
    text_so_far = add(text_so_far, text::close_greater);
    text_so_far = add(text_so_far, getitem(limits, 0));
    text_so_far = add(text_so_far, text::and_);
    text_so_far = add(text_so_far, text::open_bracket);
    text_so_far = add(text_so_far, tag);
    text_so_far = add(text_so_far, text::close_less);
    text_so_far = add(text_so_far, getitem(limits, 1));
    return add(text_so_far, text::and_);
}

}  // namespace

const FunctionSpec isnumber_spec = {
    "isnumber", "isnumber", "quillfern_evaluate.isnumber", 100, isnumber_parameters, call_isnumber, nullptr,
};

// Runs after `load_model`, since it reads `v.res`, and appends to the lists `main_body` created.
void build_query(Frame& f, MainLocals& v) {
    f.at(127);
    v.Test_Data = getitem(v.info, text::Test_Data);
    f.at(128);
    v.points = call_method(getitem(v.Test_Data, text::points), text::split, text::comma);

    except_clause(
        f, builtin::KeyError, [&] { periods_from_request(f, v); },
        [&] { v.SamplingTimePeriods = periods_from_training(f, v); });

    f.at(140);
    v.model = getitem(getitem(v.res, text::para), text::Model_info);
    f.at(141);
    v.condition = getitem(v.info, text::condition);
    // The order counts: the two later replacements work on text whose equals signs this one has
    // already changed.
    v.condition = call_method(v.condition, text::replace, text::equals, text::double_equals);
    v.condition = call_method(v.condition, text::replace, text::greater_equal, text::greater);
    v.condition = call_method(v.condition, text::replace, text::less_equal, text::less);
    f.at(142);
    // `dead`, `limit` and `uplower` are matched to `points` by position, so a list too short for
    // an index read below raises IndexError.
    v.dead = call_method(getitem(v.info, text::dead), text::split, text::comma);
    f.at(143);
    v.limit = call_method(getitem(v.info, text::limit), text::split, text::comma);
    f.at(144);
    v.uplower = call_method(getitem(v.info, text::uplow), text::split, text::semicolon);
    f.at(145);
    Py_ssize_t count = 0;
    f.at(146);
    v.Constraint = Ref::borrow(text::empty);

    f.at(147);
    const Py_ssize_t n = length(v.points);
    for (Py_ssize_t i = 0; i < n; ++i) {
        f.at(148);
        Ref iteminfo = new_dict();
        f.at(149);
        setitem(iteminfo, text::ItemName, getitem(v.points, i));
        f.at(150);
        if (equals(getitem(v.dead, i), text::one)) {
            f.at(151);
            setitem(iteminfo, text::ClearDeadZone, text::true_);
        } else {
            f.at(153);
            setitem(iteminfo, text::ClearDeadZone, text::false_);
        }
        f.at(154);
        if (equals(getitem(v.limit, i), text::one)) {
            f.at(155);
            // Limits are read only for flagged points, yet keep their position: with limit "0,1"
            // and uplow "0,1;5,9", the second point takes "5,9".
            Ref limits = call_method(getitem(v.uplower, i), text::split, text::comma);
            f.at(156);
            Ref isnumber = f.global(text::isnumber);
            // A flagged point whose limits are not numbers is still queried, only without a range.
            if (truth(call(isnumber, limits.get()))) {
                f.at(157);
                count += 1;
                f.at(158);
                v.Constraint = add(v.Constraint, range_condition(getitem(v.points, i), limits));
            }
        }
        f.at(160);
        append(v.ItemsInfo, iteminfo);
    }

    f.at(161);
    if (count != 0) {
        f.at(162);
        // Cuts "and " off the last range but leaves the blank before it: "[T1]>0 and [T1]<10 and "
        // (23 characters) keeps 19.
        Ref keep = integer(length(v.Constraint) - 4);
        v.Constraint = prefix(v.Constraint, keep);
    } else {
        f.at(164);
        // With no range, this gives the " and (" below a left operand, as in "1==1 and (x==2)".
        v.Constraint = Ref::borrow(text::always_true);
    }
    f.at(165);
    // The parentheses keep an "or" in the condition from bypassing the ranges.
    v.Constraint = add(v.Constraint, add(add(text::and_open, v.condition), text::close_paren));
    f.at(166);
    // Done last so that line feeds from the request's condition are replaced too.
    v.Constraint = call_method(v.Constraint, text::replace, text::line_feed, text::blank);
}

}  // namespace qf
