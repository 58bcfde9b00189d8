// Every taped operation's definition (one per operation, in the header of its family), and the
// entry points that reach an operation known only at run time through the one dispatcher.
#pragma once

#include "ops/arithmetic.h"
#include "ops/exp_log.h"
#include "ops/hyperbolic.h"
#include "ops/nonsmooth.h"
#include "ops/power.h"
#include "ops/roots_and_erf.h"
#include "ops/trig.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Computes coefficient k of the result (and auxiliary) of op, given coefficients 0 .. k-1 of
/// them and 0 .. k of the arguments. Independents and constants are set by the sweeps.
KORVEX_KERNEL void forward_coefficient(Op op, int k, const Operands& o) {
    dispatch(op, [&](auto constant)
                     KORVEX_KERNEL_LAMBDA { coefficient_of<decltype(constant)::value>(k, o); });
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
