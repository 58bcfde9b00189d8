// Roots, the error functions and hypot.
#pragma once

#include "ops/arithmetic.h"
#include "tapeless/partials.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

template <>
struct definition<Op::sqrt> : unary<Op::sqrt> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        double* r = o.result;
        r[k] = k == 0 ? std::sqrt(o.arg[0][0])
                      : (o.arg[0][k] - convolution(r, r, k, 1, k - 1)) / (2 * r[0]);
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_reciprocal(f, d, 0.5, o.result, o.result[0]);  // 1 / (2 r)
    }
};

/// auxiliary: q = r^2, so that q r' = a' / 3
template <>
struct definition<Op::cbrt> : unary<Op::cbrt> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        double* r = o.result;
        double* q = o.auxiliary;
        if (k == 0) {
            r[0] = std::cbrt(o.arg[0][0]);
            q[0] = r[0] * r[0];
        } else {
            r[k] = inverse_chain_coefficient(o.arg[0][k] / 3.0, r, q, k, q[0]);
            q[k] = convolution(r, r, k, 0, k);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_reciprocal(f, d, 1.0 / 3.0, o.auxiliary, o.auxiliary[0]);  // 1 / (3 r^2)
    }
};

/// erf (Sign 1) and erfc (Sign -1); auxiliary: w = 2 / sqrt(pi) exp(-a^2), r' = Sign w a',
/// w' = -2 Sign a r'.
template <Op O, int Sign>
struct error_function : unary<O> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        if (k == 0) {
            o.result[0] = O == Op::erf ? std::erf(a[0]) : std::erfc(a[0]);
            o.auxiliary[0] = tanfwd::partials::erf(a[0], o.result[0]);
        } else {
            o.result[k] = Sign * scaled_convolution(a, o.auxiliary, k, k);
            o.auxiliary[k] = -2.0 * Sign * scaled_convolution(o.result, a, k, k);
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.auxiliary, Sign);
    }
};

template <>
struct definition<Op::erf> : error_function<Op::erf, 1> {};
template <>
struct definition<Op::erfc> : error_function<Op::erfc, -1> {};

/// r = hypot(a, c) = hypot(c, a)
template <>
struct definition<Op::hypot_const> : unary<Op::hypot_const> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k == 0 ? std::hypot(o.arg[0][0], o.constant)
                             : hypot_coefficient(o.arg[0], nullptr, o.result, k);
    }
    // a / r, taken as 0 where r = 0
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        if (o.result[0] == 0.0) {
            fill_constant(f, d, 0.0);
        } else {
            fill_quotient(
                f, d, [&](int k) { return o.arg[0][k]; }, o.result, o.result[0]);
        }
    }
};

/// r = hypot(a, b), flat where r = 0 (see hypot in adouble.h)
template <>
struct definition<Op::hypot> : binary<Op::hypot> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k == 0 ? std::hypot(o.arg[0][0], o.arg[1][0])
                             : hypot_coefficient(o.arg[0], o.arg[1], o.result, k);
    }
    // a / r and b / r
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f, double* g) {
        const double* r = o.result;
        for (int k = 0; k <= d; ++k) {
            f[k] = r[0] == 0.0 ? 0.0 : quotient_coefficient(o.arg[0][k], f, r, k);
            g[k] = r[0] == 0.0 ? 0.0 : quotient_coefficient(o.arg[1][k], g, r, k);
        }
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
