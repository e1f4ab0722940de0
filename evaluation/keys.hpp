// The keys aann reads from the model information and writes into the
// scenario result (main reads three of them back, and writes far_variable
// and fdr_variable into its own result).
#pragma once

#include "../module/state.hpp"

// clang-format off: one table, laid out by hand
#define QF_EVALUATION_KEYS(X)                                                             \
    /* model information */                                                              \
    X(v1) X(v2) X(w1) X(w2) X(sigma) X(mindata) X(maxdata) X(Train_X_mean) X(Train_X_std) \
    /* scenario result */                                                                \
    X(fdr) X(far) X(fdr_variable) X(far_variable) X(Reconstruction_precision)           \
    X(error_data) X(test_data) X(ReconRes) X(original_line) X(time_stamp) X(max_recon)   \
    X(mean)
// clang-format on

// clang-format off: one table, laid out by hand
#define QF_EVALUATION_LITERALS(X) X(std_, "std")
// clang-format on

namespace qf {

namespace text {
QF_EVALUATION_KEYS(QF_DECLARE_TEXT)
QF_EVALUATION_LITERALS(QF_DECLARE_LITERAL)
}  // namespace text

}  // namespace qf
