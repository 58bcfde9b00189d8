// Local first and second partial derivatives of every taped operation at a point: what the
// first- and second-order sweeps that work on values (not on Taylor series) propagate, each read
// from the operation's definition.
#pragma once

#include "ops/taylor_kernels.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// First partials from the values of the operands (Operands of stride 1 suffice).
KORVEX_KERNEL FirstPartials first_partials(Op op, const Operands& values) {
    return dispatch(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
        return definition_of<decltype(constant)>::first(values);
    });
}

/// Local partials from the values of the operands.
KORVEX_KERNEL LocalPartials local_partials(Op op, const Operands& values) {
    return dispatch(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
        return definition_of<decltype(constant)>::local(values);
    });
}

/// First partials at a kink, out of line: the sweeps that meet one are rare.
template <Op O>
[[gnu::noinline]] FirstPartials first_partials_at_kink(const Operands& values) {
    const LocalPartials p = definition<O>::local(values);
    return {p.a, p.b};
}

/// First partials of O as the second-order sweeps take them: at the kink of fabs, and so at a tie
/// of fmax and fmin, the right derivative, as its local partials have it (see fabs in
/// nonsmooth.h), where the gradient takes 0.
template <Op O>
KORVEX_KERNEL FirstPartials second_order_first_partials(const Operands& values) {
    if constexpr (definition<O>::has_kink) {
        if (definition<O>::at_kink(values)) return first_partials_at_kink<O>(values);
    }
    return definition<O>::first(values);
}

/// Whether the operation sits on a kink at these values: fabs at 0, a tie of fmax or fmin.
KORVEX_KERNEL bool at_kink(Op op, const Operands& values) {
    return dispatch(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
        using D = definition_of<decltype(constant)>;
        if constexpr (D::has_kink) {
            return D::at_kink(values);
        } else {
            return false;
        }
    });
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
