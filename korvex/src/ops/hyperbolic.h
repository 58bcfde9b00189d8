// Hyperbolic functions and their inverses.
#pragma once

#include "ops/trig.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

template <>
struct definition<Op::sinh> : pair_function<Op::sinh, Op::cosh> {};
template <>
struct definition<Op::cosh> : pair_function<Op::cosh, Op::sinh> {};

template <>
struct definition<Op::tanh> : tangent_function<Op::tanh, -1> {};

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
