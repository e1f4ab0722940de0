// main(info): one model test, from the request record to the test result.
//
// The whole body runs under one guard [110/211]: an exception of the
// Exception family becomes the failure record
//     [{"CleanOrNot": False, "msg": traceback.format_exc()}]
// with main's entry (at the failing statement) at the head of "msg".
// Anything else (KeyboardInterrupt, SystemExit) leaves with the entry added.
#include "main.hpp"

#include "../evaluation/main_call.hpp"
#include "../module/constants.hpp"
#include "keys.hpp"
#include "steps.hpp"

namespace qf {

namespace {

Ref main_body(Frame& f, PyObject* info) {
    MainCall this_call;
    MainLocals v{};
    v.info = info;
    v.this_call = &this_call;
    f.at(111);
    v.ItemsInfo = new_list();
    v.SamplingTimePeriods = new_list();
    load_model(f, v);
    build_query(f, v);
    fetch_cleaned_data(f, v);
    Ref result = assess(f, v);
    this_call.keep_pages(v.data);
    return result;
}

// [211-213] the handler: the caught exception is the handled one while the
// failure record is built, so format_exc() reports it.
Ref failure_record(Frame& f) {
    f.at(212);
    Ref traceback_module = f.global(text::traceback);
    Ref msg = call_method(traceback_module, text::format_exc);
    f.at(213);
    Ref record = new_dict();
    setitem(record, text::CleanOrNot, Py_False);
    setitem(record, text::msg, msg);
    Ref wrapped = new_list();
    append(wrapped, record);
    return wrapped;
}

PyObject* call_main(Function* self, PyObject* info) noexcept {
    Frame f = frame_of(self);
    return f.run([&]() -> Ref {
        return except_clause(f, PyExc_Exception, [&] { return main_body(f, info); }, [&] { return failure_record(f); });
    });
}

PyObject* call_start_time_key(Function* self, PyObject* x) noexcept {
    Frame f = frame_of(self);
    return f.run([&]() -> Ref {
        f.at(202);
        return getitem(x, text::st);
    });
}

const char* const main_parameters[] = {"info", nullptr};
const char* const lambda_parameters[] = {"x", nullptr};

}  // namespace

const FunctionSpec main_spec = {
    "main", "main", "quillfern_evaluate.main", 109, main_parameters, call_main, nullptr,
};

const FunctionSpec main_lambda_spec = {
    "<lambda>", "main.<locals>.<lambda>", "quillfern_evaluate.main.lambda", 202, lambda_parameters, call_start_time_key,
    nullptr,
};

Ref start_time_key(PyObject* globals) { return new_function(&main_lambda_spec, globals, nullptr); }

}  // namespace qf
