// Powers: a^c, c^a, and the last step of a^b = exp(b log a).
#pragma once

#include "ops/definition.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// r = a^c
template <>
struct definition<Op::pow_const> : unary<Op::pow_const> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = power_coefficient(o.arg[0], o.constant, o.result, k);
    }
    // c u^(c-1): exact at u = 0 for natural c, and free of the division by u for the lowest
    // natural powers, whose derivatives are plain products.
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        const double* a = o.arg[0];
        const double c = o.constant;
        if (is_natural(c) && c == 0.0) {
            fill_constant(f, d, 0.0);
        } else if (a[0] == 0.0 || (is_natural(c) && c <= 3.0)) {
            // at u = 0 only one-sided limits exist for fractional c: no division by u
            for (int k = 0; k <= d; ++k) f[k] = power_coefficient(a, c - 1.0, f, k);
            for (int k = 0; k <= d; ++k) f[k] *= c;
        } else {  // c v / u
            fill_quotient(
                f, d, [&](int k) { return c * o.result[k]; }, a, a[0]);
        }
    }
};

/// r = c^a, log(c) r' = r a'
template <>
struct definition<Op::const_pow> : unary<Op::const_pow> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k == 0 ? std::pow(o.constant, o.arg[0][0])
                             : derivative_product(std::log(o.constant),
                                                  scaled_convolution(o.arg[0], o.result, k, k));
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.result, std::log(o.constant));
    }
};

/// r = exp(w) with the value pow(x, y): arg 0 = y log x, arg 1 = x, arg 2 = y
template <>
struct definition<Op::pow_exp> : unary<Op::pow_exp> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k == 0 ? std::pow(o.arg[1][0], o.arg[2][0])
                             : scaled_convolution(o.arg[0], o.result, k, k);
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.result, 1.0);
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
