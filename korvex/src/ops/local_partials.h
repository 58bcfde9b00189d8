// Local first and second partial derivatives of every taped operation at a point: what the
// first- and second-order sweeps that work on values (not on Taylor series) propagate.
#pragma once

#include "ops/taylor_kernels.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// r = phi(a, b) near the point, to first order: dr = a_ da + b_ db.
struct FirstPartials {
    double a = 0.0, b = 0.0;
};

/// fmax and fmin are (a + b + s fabs(a - b)) / 2 with s = +-1: the operands fabs sees in them, so
/// that their partials are those of fabs at a - b by the chain rule, and their rule at a tie is
/// that of fabs at 0.
struct DifferenceOperands {
    double difference[1];
    double magnitude[1];
    double half_sign;  // s / 2

    DifferenceOperands(Op op, const Operands& values)
        : difference{values.arg[0][0] - values.arg[1][0]},
          magnitude{std::fabs(difference[0])},
          half_sign(op == Op::fmax ? 0.5 : -0.5) {}
    Operands operands() {
        return {magnitude, magnitude, {difference, difference, difference}, 0.0};
    }
};

/// The first partial of a unary operation: the degree-0 series of its Taylor kernel.
KORVEX_KERNEL double unary_first_partial(Op op, const Operands& values) {
    double first[1] = {0.0};
    derivative_series(op, 0, values, first);
    return first[0];
}

/// First partials from the values of the operands (Operands of stride 1 suffice); unary
/// operations take them from the degree-0 series of their Taylor kernels.
KORVEX_KERNEL FirstPartials first_partials(Op op, const Operands& values) {
    const double b = values.arg[1][0];
    switch (op) {
        case Op::independent:
        case Op::constant:
        case Op::external:  // the sweeps call the function instead
        case Op::count:
            return {};
        case Op::add:
            return {1.0, 1.0};
        case Op::sub:
            return {1.0, -1.0};
        case Op::mul:
            return {b, values.arg[0][0]};
        case Op::div:
            return {1.0 / b, -values.result[0] / b};
        case Op::atan2:
        case Op::hypot: {
            double f[1] = {0.0}, g[1] = {0.0};
            binary_derivative_series(op, 0, values, f, g);
            return {f[0], g[0]};
        }
        case Op::cond_assign:
            return values.arg[2][0] > 0 ? FirstPartials{1.0, 0.0} : FirstPartials{0.0, 1.0};
        case Op::fmax:
        case Op::fmin: {
            DifferenceOperands at(op, values);
            const double weight = at.half_sign * unary_first_partial(Op::fabs, at.operands());
            return {0.5 + weight, 0.5 - weight};
        }
        case Op::add_scaled:
            return {1.0, values.constant};
        case Op::add_const:
        case Op::sub_const:
        case Op::const_sub:
        case Op::mul_const:
        case Op::div_const:
        case Op::neg:
        case Op::const_div:
        case Op::exp:
        case Op::pow_exp:
        case Op::log:
        case Op::log10:
        case Op::log1p:
        case Op::expm1:
        case Op::sqrt:
        case Op::cbrt:
        case Op::sin:
        case Op::cos:
        case Op::tan:
        case Op::asin:
        case Op::acos:
        case Op::atan:
        case Op::sinh:
        case Op::cosh:
        case Op::tanh:
        case Op::asinh:
        case Op::acosh:
        case Op::atanh:
        case Op::erf:
        case Op::erfc:
        case Op::floor:
        case Op::ceil:
        case Op::atan2_const:
        case Op::const_atan2:
        case Op::hypot_const:
        case Op::pow_const:
        case Op::const_pow:
        case Op::fabs:
            return {unary_first_partial(op, values), 0.0};
    }
    return {};  // not reached: the switch names every operation
}

/// r = phi(a, b) near the point: dr = a_ da + b_ db + (aa da^2 + 2 ab da db + bb db^2) / 2.
struct LocalPartials {
    double a = 0.0, b = 0.0, aa = 0.0, ab = 0.0, bb = 0.0;
};

/// Local partials of a unary operation, from its Taylor kernels, so that each elementary function
/// is differentiated in one place only. Kept apart from local_partials, which calls it for fmax and
/// fmin too: a kernel that called itself could not be inlined always.
KORVEX_KERNEL LocalPartials unary_local_partials(Op op, const Operands& values) {
    const double a = values.arg[0][0];
    if (op == Op::fabs && a == 0.0) {
        // At the kink the second-order sweeps take the right derivative, +1: a function of
        // fabs(a) that is smooth there, such as fabs(a) * fabs(a), then gets its true second
        // derivatives, which the gradient's 0 would lose.
        return {1.0, 0.0, 0.0, 0.0, 0.0};
    }
    // Along the path a + t, coefficient 1 of the derivative series is phi''(a). The first partial
    // comes from the degree-0 series, which is what the gradient uses at a kink.
    double argument[2] = {a, 1.0};
    double result[2] = {values.result[0], 0.0};
    // The auxiliary location exists only for operations that have one.
    double auxiliary[2] = {info(op).auxiliaries != 0 ? values.auxiliary[0] : 0.0, 0.0};
    const Operands path{
        result, auxiliary, {argument, values.arg[1], values.arg[2]}, values.constant};
    forward_coefficient(op, 1, path);
    double series[2] = {0.0, 0.0};
    derivative_series(op, 1, path, series);
    return {unary_first_partial(op, values), 0.0, series[1], 0.0, 0.0};
}

/// Local partials from the values of the operands; unary operations take them from their Taylor
/// kernels (unary_local_partials).
KORVEX_KERNEL LocalPartials local_partials(Op op, const Operands& values) {
    const double a = values.arg[0][0];
    const double b = values.arg[1][0];
    const double r = values.result[0];
    switch (op) {
        case Op::independent:
        case Op::constant:
        case Op::external:  // the sweeps call the function instead
        case Op::count:
            return {};
        case Op::add:
            return {1.0, 1.0, 0.0, 0.0, 0.0};
        case Op::sub:
            return {1.0, -1.0, 0.0, 0.0, 0.0};
        case Op::mul:
            return {b, a, 0.0, 1.0, 0.0};
        case Op::div:
            return {1.0 / b, -r / b, 0.0, -1.0 / (b * b), 2.0 * r / (b * b)};
        case Op::atan2: {  // q = a^2 + b^2
            const double q = values.auxiliary[0];
            const double qq = q * q;
            return {b / q, -a / q, -2.0 * a * b / qq, (a - b) * (a + b) / qq, 2.0 * a * b / qq};
        }
        case Op::hypot: {  // flat where r = 0, as its derivative series are
            if (r == 0.0) return {};
            const double rrr = r * r * r;
            return {a / r, b / r, b * b / rrr, -a * b / rrr, a * a / rrr};
        }
        case Op::cond_assign: {
            const FirstPartials p = first_partials(op, values);
            return {p.a, p.b, 0.0, 0.0, 0.0};
        }
        case Op::fmax:
        case Op::fmin: {
            DifferenceOperands at(op, values);
            const LocalPartials f = unary_local_partials(Op::fabs, at.operands());
            const double s = at.half_sign;
            return {0.5 + s * f.a, 0.5 - s * f.a, s * f.aa, -s * f.aa, s * f.aa};
        }
        case Op::add_scaled:
            return {1.0, values.constant, 0.0, 0.0, 0.0};
        case Op::fabs:
        case Op::add_const:
        case Op::sub_const:
        case Op::const_sub:
        case Op::mul_const:
        case Op::div_const:
        case Op::neg:
        case Op::const_div:
        case Op::exp:
        case Op::pow_exp:
        case Op::log:
        case Op::log10:
        case Op::log1p:
        case Op::expm1:
        case Op::sqrt:
        case Op::cbrt:
        case Op::sin:
        case Op::cos:
        case Op::tan:
        case Op::asin:
        case Op::acos:
        case Op::atan:
        case Op::sinh:
        case Op::cosh:
        case Op::tanh:
        case Op::asinh:
        case Op::acosh:
        case Op::atanh:
        case Op::erf:
        case Op::erfc:
        case Op::floor:
        case Op::ceil:
        case Op::atan2_const:
        case Op::const_atan2:
        case Op::hypot_const:
        case Op::pow_const:
        case Op::const_pow:
            return unary_local_partials(op, values);
    }
    return {};  // not reached: the switch names every operation
}

/// First partials at a kink, out of line: the sweeps that meet one are rare.
[[gnu::noinline]] inline FirstPartials first_partials_at_kink(Op op, const Operands& values) {
    const LocalPartials p = local_partials(op, values);
    return {p.a, p.b};
}

/// Whether the operation sits on a kink at these values: fabs at 0, a tie of fmax or fmin.
KORVEX_KERNEL bool at_kink(Op op, const Operands& values) {
    return op == Op::fabs                     ? values.arg[0][0] == 0.0
           : op == Op::fmax || op == Op::fmin ? values.arg[0][0] == values.arg[1][0]
                                              : false;
}

/// First partials as the second-order sweeps take them: at the kink of fabs, and so at a tie of
/// fmax and fmin, the right derivative, as local_partials has it (see there), where the gradient
/// takes 0.
KORVEX_KERNEL FirstPartials second_order_first_partials(Op op, const Operands& values) {
    if (!at_kink(op, values)) return first_partials(op, values);
    return first_partials_at_kink(op, values);
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
