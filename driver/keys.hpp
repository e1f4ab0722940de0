// The keys and texts of main's records: the request, the model record, the
// cleaning query and its reply, the test result; and the service's URL.
#pragma once

#include "../evaluation/keys.hpp"
#include "../module/state.hpp"

// clang-format off: one table, laid out by hand
#define QF_DRIVER_KEYS(X)                                                                 \
    /* request record */                                                                 \
    X(Model_id) X(version) X(Test_Data) X(interval) X(points) X(time) X(condition)       \
    X(dead) X(limit) X(uplow) X(Test_Type) X(Limit_Value) X(number_sample) X(expand)     \
    X(assess) X(number_fault_variable) X(low_f) X(high_f)                                \
    /* model record */                                                                   \
    X(pointInfo) X(lock) X(trainTime) X(st) X(et) X(para) X(Model_info)                  \
    /* cleaning query and reply */                                                       \
    X(StartingTime) X(TerminalTime) X(ItemName) X(ClearDeadZone) X(ClearData)            \
    X(TimeData) X(BeforeCleanSamNum) X(AfterCleanSamNum)                                 \
    /* test result and failure record */                                                 \
    X(amplitude) X(CleanOrNot) X(msg)                                                    \
    /* the time matrix's stand-in */                                                     \
    X(buffer) X(strides)
// clang-format on

// requests' and urllib3's names that the body read uses.
// clang-format off: one table, laid out by hand
#define QF_BODY_TEXTS(X)                                                                  \
    X(stream) X(raw) X(read1) X(decode_content) X(_content) X(_content_consumed)         \
    X(_connection) X(sock) X(settimeout) X(close) X(_pool) X(request) X(send) X(join)  \
    X(chunked) X(length_remaining)
// clang-format on

// clang-format off: one table, laid out by hand
#define QF_DRIVER_LITERALS(X)                                                             \
    X(v_test, "v-test") X(true_, "true") X(false_, "false") X(one, "1")                 \
    X(open_bracket, "[") X(close_greater, "]>") X(close_less, "]<") X(and_, " and ")    \
    X(always_true, "1==1") X(and_open, " and (") X(close_paren, ")") X(http, "http://") \
    X(cleaning_query,                                                                     \
      "/qorwebapi/qortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s"            \
      "&Constraint=%s&SamplingPeriod=%s&DCount=6")                                     \
    X(timed_out, "timed out") X(read_timed_out, "Read timed out.")
// clang-format on

namespace qf {

namespace text {
QF_DRIVER_KEYS(QF_DECLARE_TEXT)
QF_BODY_TEXTS(QF_DECLARE_TEXT)
QF_DRIVER_LITERALS(QF_DECLARE_LITERAL)
}  // namespace text

}  // namespace qf
