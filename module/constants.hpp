// The texts the module's own plumbing and its statements share: the module
// globals the callables read, the attributes and methods of the objects
// they call, and plain punctuation.  The keys of the records and replies
// live beside the code that reads them (driver/keys.hpp, evaluation/keys.hpp).
#pragma once

#include "state.hpp"

// Texts whose spelling is a C++ identifier.
// clang-format off: one table, laid out by hand
#define QF_MODULE_TEXTS(X)                                                                \
    /* module-level names read by the callables */                                       \
    X(np) X(random) X(json) X(requests) X(traceback) X(config) X(PCA_Test)               \
    X(AANN_SF_SBSRB) X(aann) X(isnumber)                                                 \
    /* attributes and methods */                                                         \
    X(get_model_by_ID) X(get_model_by_id_and_version) X(format_exc) X(_CLEAN_IP)        \
    X(_CLEAN_TIMEOUT) X(get) X(text) X(loads) X(array) X(T) X(reshape) X(shape)          \
    X(nonzero) X(around) X(tolist) X(uniform) X(sample) X(split) X(replace) X(index)     \
    X(isdigit) X(timeout) X(decimals) X(key) X(dtype) X(astype) X(itemsize) X(size)      \
    X(encoding) X(content) X(decode)                                                     \
    X(resize) X(refcheck)
// clang-format on

// Other texts.
// clang-format off: one table, laid out by hand
#define QF_MODULE_LITERALS(X)                                                             \
    X(comma, ",") X(semicolon, ";") X(equals, "=") X(double_equals, "==")               \
    X(greater_equal, ">=") X(greater, ">") X(less_equal, "<=") X(less, "<")             \
    X(line_feed, "\n") X(blank, " ") X(minus, "-") X(empty, "") X(utf_8, "utf-8")
// clang-format on

namespace qf {

namespace text {
QF_MODULE_TEXTS(QF_DECLARE_TEXT)
QF_MODULE_LITERALS(QF_DECLARE_LITERAL)
}  // namespace text

}  // namespace qf
