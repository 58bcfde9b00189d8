// Trigonometric functions and their inverses, atan2 among them.
#pragma once

#include "ops/arithmetic.h"
#include "tapeless/partials.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// One of a pair p, q with p' = q a' and q' = sign p a' (sin and cos, sign -1; sinh and cosh,
/// sign 1): O with its partner Partner in the auxiliary, so that O's derivative series is a copy
/// of the auxiliary, negated for cos.
template <Op O, Op Partner>
struct pair_function : unary<O> {
    static constexpr bool circular = O == Op::sin || O == Op::cos;
    static constexpr bool first_of_pair = O == Op::sin || O == Op::sinh;
    // cos' = -sin: its partial is minus its auxiliary
    static constexpr double partial_sign = O == Op::cos ? -1.0 : 1.0;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double a = o.arg[0][0];
        if (k == 0) {
            o.result[0] = value(O, a);
            o.auxiliary[0] = value(Partner, a);
        } else if (first_of_pair) {
            pair_coefficient(o.arg[0], o.result, o.auxiliary, k, circular ? -1.0 : 1.0);
        } else {
            pair_coefficient(o.arg[0], o.auxiliary, o.result, k, circular ? -1.0 : 1.0);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.auxiliary, partial_sign);
    }
    KORVEX_KERNEL static double value(Op op, double a) {
        return op == Op::sin    ? std::sin(a)
               : op == Op::cos  ? std::cos(a)
               : op == Op::sinh ? std::sinh(a)
                                : std::cosh(a);
    }
};

template <>
struct definition<Op::sin> : pair_function<Op::sin, Op::cos> {};
template <>
struct definition<Op::cos> : pair_function<Op::cos, Op::sin> {};

/// tan (Sign 1) and tanh (Sign -1); auxiliary: q = 1 + Sign r^2, so that r' = q a'. Its value
/// at degree 0 is the tapeless partial: for tanh 1 / cosh^2, which keeps its digits where tanh
/// rounds to +-1.
template <Op O, int Sign>
struct tangent_function : unary<O> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        double* r = o.result;
        const double a = o.arg[0][0];
        if (k == 0) {
            r[0] = Sign > 0 ? std::tan(a) : std::tanh(a);
            o.auxiliary[0] =
                Sign > 0 ? tanfwd::partials::tan(a, r[0]) : tanfwd::partials::tanh(a, r[0]);
        } else {
            r[k] = scaled_convolution(o.arg[0], o.auxiliary, k, k);
            o.auxiliary[k] = Sign > 0 ? convolution(r, r, k, 0, k) : -convolution(r, r, k, 0, k);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.auxiliary, 1.0);
    }
};

template <>
struct definition<Op::tan> : tangent_function<Op::tan, 1> {};

/// An inverse function whose auxiliary s is a root, s = sqrt(sign a^2 + constant), so that
/// s r' = scale a': asin, acos (sign -1) and asinh, acosh (sign 1). definition<O>::start sets the
/// value and the root.
template <Op O>
struct inverse_over_root : unary<O> {
    static constexpr bool circular = O == Op::asin || O == Op::acos;
    static constexpr double scale = O == Op::acos ? -1.0 : 1.0;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        if (k == 0) {
            definition<O>::start(a[0], o.result, o.auxiliary);
        } else {
            o.auxiliary[k] = root_coefficient(a, o.auxiliary, k, circular ? -1.0 : 1.0);
            o.result[k] =
                inverse_chain_coefficient(scale * a[k], o.result, o.auxiliary, k, o.auxiliary[0]);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_reciprocal(f, d, scale, o.auxiliary, o.auxiliary[0]);  // scale / s
    }
};

/// auxiliary: s = sqrt(1 - a^2), so that s r' = a'
template <>
struct definition<Op::asin> : inverse_over_root<Op::asin> {
    KORVEX_KERNEL static void start(double a, double* r, double* s) {
        r[0] = std::asin(a);
        s[0] = std::sqrt((1.0 - a) * (1.0 + a));
    }
};

/// auxiliary: s = sqrt(1 - a^2), so that s r' = -a'
template <>
struct definition<Op::acos> : inverse_over_root<Op::acos> {
    KORVEX_KERNEL static void start(double a, double* r, double* s) {
        r[0] = std::acos(a);
        s[0] = std::sqrt((1.0 - a) * (1.0 + a));
    }
};

/// An inverse function whose auxiliary q is a sum of squares, so that q r' = n': atan, atanh
/// (sign -1: q = 1 - a^2), atan2_const and const_atan2. definition<O>::start sets the value and q,
/// definition<O>::numerator the coefficient n_k.
template <Op O>
struct inverse_over_square : unary<O> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        if (k == 0) {
            definition<O>::start(a[0], o.constant, o.result, o.auxiliary);
        } else {
            o.auxiliary[k] =
                O == Op::atanh ? -convolution(a, a, k, 0, k) : convolution(a, a, k, 0, k);
            o.result[k] = inverse_chain_coefficient(definition<O>::numerator(a[k], o.constant),
                                                    o.result, o.auxiliary, k, o.auxiliary[0]);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        // numerator(1) / q
        fill_reciprocal(f, d, definition<O>::numerator(1.0, o.constant), o.auxiliary,
                        o.auxiliary[0]);
    }
};

/// auxiliary: q = 1 + a^2
template <>
struct definition<Op::atan> : inverse_over_square<Op::atan> {
    KORVEX_KERNEL static void start(double a, double, double* r, double* q) {
        r[0] = std::atan(a);
        q[0] = 1.0 + a * a;
    }
    KORVEX_KERNEL static double numerator(double a_k, double) { return a_k; }
};

/// atan2 with a constant operand: r = atan2(a, c) (atan2_const), auxiliary q = a^2 + c^2, so
/// that q r' = c a'; r = atan2(c, a) (const_atan2), the same q, and q r' = -c a'.
template <Op O>
struct angle_with_constant : inverse_over_square<O> {
    static constexpr bool constant_second = O == Op::atan2_const;
    KORVEX_KERNEL static void start(double a, double c, double* r, double* q) {
        r[0] = constant_second ? std::atan2(a, c) : std::atan2(c, a);
        q[0] = constant_second ? a * a + c * c : c * c + a * a;
    }
    KORVEX_KERNEL static double numerator(double a_k, double c) {
        return derivative_product(constant_second ? c : -c, a_k);
    }
};

template <>
struct definition<Op::atan2_const> : angle_with_constant<Op::atan2_const> {};
template <>
struct definition<Op::const_atan2> : angle_with_constant<Op::const_atan2> {};

/// r = atan2(a, b), auxiliary: q = a^2 + b^2, so that q r' = b a' - a b'
template <>
struct definition<Op::atan2> : binary<Op::atan2> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        const double* b = o.arg[1];
        double* q = o.auxiliary;
        if (k == 0) {
            o.result[0] = std::atan2(a[0], b[0]);
            q[0] = a[0] * a[0] + b[0] * b[0];
        } else {
            q[k] = convolution(a, a, k, 0, k) + convolution(b, b, k, 0, k);
            o.result[k] = inverse_chain_coefficient(
                scaled_convolution(a, b, k, k) - scaled_convolution(b, a, k, k), o.result, q, k,
                q[0]);
        }
    }
    // b / q and -a / q
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f, double* g) {
        for (int k = 0; k <= d; ++k) {
            f[k] = quotient_coefficient(o.arg[1][k], f, o.auxiliary, k);
            g[k] = quotient_coefficient(-o.arg[0][k], g, o.auxiliary, k);
        }
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
