#include "constants.hpp"

namespace qf {

namespace text {
QF_MODULE_TEXTS(QF_DEFINE_TEXT)
QF_MODULE_LITERALS(QF_DEFINE_LITERAL)
}  // namespace text

}  // namespace qf
