// The statements of `main`, in the order they run, split by what they do.
// Each step reads and writes the locals of one call of `main`.
#pragma once

#include "../evaluation/main_call.hpp"
#include "../module/ops.hpp"
#include "../module/trace.hpp"

namespace qf {

struct MainLocals {
    PyObject* info;       // the request record (borrowed from the caller)
    MainCall* this_call;  // what the aann calls of this run share with it

    // request and model records [111-126]
    Ref ItemsInfo, SamplingTimePeriods;
    Ref model_id, version, res, lock, point_info, interval;

    // cleaning query [127-166]
    Ref Test_Data, points, model, condition, dead, limit, uplower, Constraint;

    // cleaned data [167-172]
    Ref url, response, content, data, time_data;
    // time_data is a view of the array the reply decoder wrote from decoded
    // JSON strings, so its text cells hold code points only.
    bool time_data_decoded = false;
};

// [111-126] model record and lock list
void load_model(Frame& f, MainLocals& v);
// [127-166] ItemsInfo, SamplingTimePeriods, Constraint, model
void build_query(Frame& f, MainLocals& v);
// [167-172] the service call and the two matrices
void fetch_cleaned_data(Frame& f, MainLocals& v);
// [173-210] the assessment runs; returns the test result
Ref assess(Frame& f, MainLocals& v);

// The function object of `key=lambda x: x["st"]` [202], made anew per use.
Ref start_time_key(PyObject* globals);

}  // namespace qf
