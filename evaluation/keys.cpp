#include "keys.hpp"

namespace qf {

namespace text {
QF_EVALUATION_KEYS(QF_DEFINE_TEXT)
QF_EVALUATION_LITERALS(QF_DEFINE_LITERAL)
}  // namespace text

}  // namespace qf
