// Hyperbolic functions and their inverses.
#pragma once

#include "ops/trig.h"
#include "tapeless/partials.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// auxiliary: cosh
template <>
struct definition<Op::sinh> : unary<Op::sinh> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        if (k == 0) {
            o.result[0] = std::sinh(o.arg[0][0]);
            o.auxiliary[0] = tanfwd::partials::sinh(o.arg[0][0], o.result[0]);
        } else {
            pair_coefficient(o.arg[0], o.result, o.auxiliary, k, 1.0);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.auxiliary, 1.0);
    }
};

/// auxiliary: sinh
template <>
struct definition<Op::cosh> : unary<Op::cosh> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        if (k == 0) {
            o.result[0] = std::cosh(o.arg[0][0]);
            o.auxiliary[0] = tanfwd::partials::cosh(o.arg[0][0], o.result[0]);
        } else {
            pair_coefficient(o.arg[0], o.auxiliary, o.result, k, 1.0);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.auxiliary, 1.0);
    }
};

/// auxiliary: 1 - r^2, so that r' = (1 - r^2) a'; at degree 0 written 1 / cosh^2, which keeps its
/// digits where tanh rounds to +-1.
template <>
struct definition<Op::tanh> : unary<Op::tanh> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        double* r = o.result;
        if (k == 0) {
            r[0] = std::tanh(o.arg[0][0]);
            o.auxiliary[0] = tanfwd::partials::tanh(o.arg[0][0], r[0]);
        } else {
            r[k] = scaled_convolution(o.arg[0], o.auxiliary, k, k);
            o.auxiliary[k] = -convolution(r, r, k, 0, k);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.auxiliary, 1.0);
    }
};

/// auxiliary: s = sqrt(1 + a^2), so that s r' = a'
template <>
struct definition<Op::asinh> : inverse_over_root<Op::asinh> {
    KORVEX_KERNEL static void start(double a, double* r, double* s) {
        r[0] = std::asinh(a);
        s[0] = std::hypot(1.0, a);
    }
};

/// auxiliary: s = sqrt(a^2 - 1), so that s r' = a'
template <>
struct definition<Op::acosh> : inverse_over_root<Op::acosh> {
    KORVEX_KERNEL static void start(double a, double* r, double* s) {
        r[0] = std::acosh(a);
        // Two roots, not the root of a product, which overflows beyond 1e154.
        s[0] = std::sqrt(a - 1.0) * std::sqrt(a + 1.0);
    }
};

/// auxiliary: q = 1 - a^2, so that q r' = a'
template <>
struct definition<Op::atanh> : inverse_over_square<Op::atanh> {
    KORVEX_KERNEL static void start(double a, double, double* r, double* q) {
        r[0] = std::atanh(a);
        q[0] = (1.0 - a) * (1.0 + a);
    }
    KORVEX_KERNEL static double numerator(double a_k, double) { return a_k; }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
