// The zero-factor rule (a product with an exactly zero factor contributes zero, even when the other
// factor is infinite or NaN) costs a test in every product. The sweeps run with plain products and
// pay for the rule only where it could matter: where a NaN or an infinity reached a result. This
// is the one place that decides the rerun; each sweep states its own trigger.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "compose/process_group.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Products as a sweep computes them: plain, or with zero factors winning (product_of).
using PlainProducts = std::false_type;
using ZeroFactorsWin = std::true_type;

/// Runs sweep(PlainProducts{}), which returns whether its trigger fired (a NaN or an infinity in a
/// result that a zero factor could have kept finite), and then, only if it did, sweep(
/// ZeroFactorsWin{}) over the same results; the second pass gives the same where the first was
/// right. On a tape that communicates, the second pass runs where the trigger fired on any
/// process of its group (repeat_sweep). Returns whether the second pass ran.
template <typename Sweep>
bool with_zero_factors(const Tape& tape, Sweep&& sweep) {
    if (!repeat_sweep(tape, sweep(PlainProducts{}))) return false;
    sweep(ZeroFactorsWin{});
    return true;
}

/// The triggers: a NaN among the entries (the reverse sweeps, whose adjoints only a NaN can
/// make wrong), or an entry that is not finite (the tangent and second-order sweeps).
inline bool any_nan(const double* x, std::size_t entries) {
    bool nan = false;
    for (std::size_t e = 0; e < entries; ++e) nan |= x[e] != x[e];
    return nan;
}
inline bool any_not_finite(const double* x, std::size_t entries) {
    bool not_finite = false;
    for (std::size_t e = 0; e < entries; ++e) not_finite |= !std::isfinite(x[e]);
    return not_finite;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
