// The class-wide state of the tapeless scalar, defined once here so that every program linking
// korvex shares one mode, one number of directions and one live count.
#include "tapeless/adouble.h"

namespace tanfwd {

Mode adouble::forward_mode = MODE_VALUES | MODE_TANGENTS;
std::size_t adouble::numDir = 1;
std::size_t refcounter::refcnt = 0;

}  // namespace tanfwd
