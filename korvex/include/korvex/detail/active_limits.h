// std::numeric_limits for an active scalar type: those of double, with the values as actives.
//
// Generic code asks numeric_limits whether a type is signed, what its epsilon is and so on; left
// unspecialised, an active type would answer is_signed == false and min() == 0, and code that takes
// absolute values or tolerances from there (linear algebra libraries do) would compute with the
// wrong ones. Each active type's header specialises std::numeric_limits with this base, so that
// every translation unit that sees the type sees the same answers.
#pragma once

#include <limits>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// numeric_limits<double>, with every function returning an Active that is a constant. They are
/// neither constexpr nor noexcept: making an active counts it, and a tapeless scalar may allocate.
template <class Active>
struct active_limits : std::numeric_limits<double> {
    static Active min() { return Active(std::numeric_limits<double>::min()); }
    static Active max() { return Active(std::numeric_limits<double>::max()); }
    static Active lowest() { return Active(std::numeric_limits<double>::lowest()); }
    static Active epsilon() { return Active(std::numeric_limits<double>::epsilon()); }
    static Active round_error() { return Active(std::numeric_limits<double>::round_error()); }
    static Active infinity() { return Active(std::numeric_limits<double>::infinity()); }
    static Active quiet_NaN() { return Active(std::numeric_limits<double>::quiet_NaN()); }
    static Active signaling_NaN() { return Active(std::numeric_limits<double>::signaling_NaN()); }
    static Active denorm_min() { return Active(std::numeric_limits<double>::denorm_min()); }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
