// Texts and built-ins the callables use, made once at module start-up.
#pragma once

#include "handle.hpp"

// Texts whose spelling is a C++ identifier.
#define QF_IDENTIFIER_TEXTS(X)                                                            \
    /* module-level names read by the callables */                                       \
    X(np) X(random) X(json) X(requests) X(traceback) X(config) X(PCA_Test)               \
    X(AANN_SF_SBSRB) X(aann) X(isnumber)                                                 \
    /* attributes and methods */                                                         \
    X(get_model_by_ID) X(get_model_by_id_and_version) X(format_exc) X(_CLEAN_IP)        \
    X(_CLEAN_TIMEOUT) X(get) X(text) X(loads) X(array) X(T) X(reshape) X(shape)          \
    X(nonzero) X(around) X(tolist) X(uniform) X(sample) X(split) X(replace) X(index)     \
    X(isdigit) X(timeout) X(decimals) X(key)                                             \
    /* fast paths */                                                                     \
    X(dtype) X(kind) X(astype) X(itemsize) X(size) X(encoding) X(content) X(decode)                                             \
    /* request record */                                                                 \
    X(Model_id) X(version) X(Test_Data) X(interval) X(points) X(time) X(condition)       \
    X(dead) X(limit) X(uplow) X(Test_Type) X(Limit_Value) X(number_sample) X(expand)     \
    X(assess) X(number_fault_variable) X(low_f) X(high_f)                                \
    /* model record */                                                                   \
    X(pointInfo) X(lock) X(trainTime) X(st) X(et) X(para) X(Model_info) X(v1) X(v2)      \
    X(w1) X(w2) X(sigma) X(mindata) X(maxdata) X(Train_X_mean) X(Train_X_std)            \
    /* query, reply, results */                                                          \
    X(StartingTime) X(TerminalTime) X(ItemName) X(ClearDeadZone) X(ClearData)            \
    X(TimeData) X(BeforeCleanSamNum) X(AfterCleanSamNum) X(far) X(fdr)                   \
    X(Reconstruction_precision) X(amplitude) X(CleanOrNot) X(far_variable)               \
    X(fdr_variable) X(msg) X(error_data) X(test_data) X(ReconRes) X(original_line)       \
    X(time_stamp) X(max_recon) X(mean)                                                   \
    /* parameter names */                                                                \
    X(info) X(limits) X(model) X(LockVariable) X(Data_origin) X(Test_type)               \
    X(Limit_value) X(time_data) X(spe_recon) X(sort_data)

// Other texts.
#define QF_LITERAL_TEXTS(X)                                                               \
    X(v_test, "v-test") X(true_, "true") X(false_, "false") X(one, "1") X(comma, ",")   \
    X(semicolon, ";") X(equals, "=") X(double_equals, "==") X(greater_equal, ">=")      \
    X(greater, ">") X(less_equal, "<=") X(less, "<") X(line_feed, "\n") X(blank, " ")   \
    X(minus, "-") X(empty, "") X(open_bracket, "[") X(close_greater, "]>")              \
    X(close_less, "]<") X(and_, " and ") X(always_true, "1==1") X(and_open, " and (")   \
    X(close_paren, ")") X(http, "http://") X(std_, "std") X(dunder_name, "__name__") X(utf_8, "utf-8")                               \
    X(cleaning_query,                                                                     \
      "/qorwebapi/qortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s"            \
      "&Constraint=%s&SamplingPeriod=%s&DCount=6")

namespace qf {

namespace text {
#define QF_DECLARE_IDENTIFIER(name) extern PyObject* name;
#define QF_DECLARE_LITERAL(name, literal) extern PyObject* name;
QF_IDENTIFIER_TEXTS(QF_DECLARE_IDENTIFIER)
QF_LITERAL_TEXTS(QF_DECLARE_LITERAL)
#undef QF_DECLARE_IDENTIFIER
#undef QF_DECLARE_LITERAL
}  // namespace text

namespace number {
extern PyObject* minus_one;
extern PyObject* three;
extern PyObject* default_timeout;  // (10, 300): connect and read limits in seconds
}  // namespace number

// Built-ins held since start-up.  `module` is the built-ins module itself,
// the fallback of every name lookup.
namespace builtin {
extern PyObject* module;
extern PyObject* range;
extern PyObject* KeyError;
extern PyObject* enumerate;
extern PyObject* sorted;
}  // namespace builtin

// Start-up steps 3 and 4.  Each returns false with an exception set.
bool make_constants() noexcept;
bool resolve_builtins(PyObject* builtins_module) noexcept;

}  // namespace qf
