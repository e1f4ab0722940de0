#include "keys.hpp"

namespace qf {

namespace text {
QF_DRIVER_KEYS(QF_DEFINE_TEXT)
QF_BODY_TEXTS(QF_DEFINE_TEXT)
QF_DRIVER_LITERALS(QF_DEFINE_LITERAL)
}  // namespace text

}  // namespace qf
