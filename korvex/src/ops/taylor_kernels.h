// Taylor arithmetic of every taped operation: coefficient k of a result from the coefficients of
// its arguments (forward), and the Taylor series of its partial derivatives (reverse).
//
// A location's coefficients are contiguous: x[0] is the value, x[k] the k-th Taylor coefficient.
#pragma once

#include <cmath>
#include <limits>

#include "internal_assert.h"
#include "korvex/detail/operations.h"

// The sweeps instantiate these kernels for a fixed degree 0 as well as for any degree; inlined,
// the zero-order instances fold to plain value arithmetic.
#if defined(__GNUC__)
#define KORVEX_KERNEL inline __attribute__((always_inline))
#else
#define KORVEX_KERNEL inline
#endif

namespace korvex {
inline namespace abi_v1 {
namespace detail {

inline constexpr double ln_10 = 2.302585092994045684017991454684364208;
inline constexpr double two_over_sqrt_pi = 1.128379167095512573896158903121545172;

/// 2 / sqrt(pi) exp(-a^2), the derivative of erf, with the rounding error e of a^2 put back as
/// exp(-e) = 1 - e: a rounded square would cost a^2 ulp of the result (600 at a = 25).
inline double erf_derivative(double a) {
    const double square = a * a;
    if (!(square < 746.0)) return two_over_sqrt_pi * std::exp(-square);  // 0 (or NaN)
    return two_over_sqrt_pi * std::exp(-square) * (1.0 - std::fma(a, a, -square));
}

/// Where one operation's result, auxiliary, arguments and constant live during a sweep.
struct Operands {
    double* result;
    double* auxiliary;
    const double* arg[3];
    double constant;
};

/// x * y where the product carries a derivative (a Taylor coefficient of degree >= 1, an adjoint,
/// a tangent): a factor that is exactly zero makes it zero, even against an infinite or NaN
/// factor, so that an infinite partial times a zero tangent is no NaN. A select, not a branch, so
/// that loops of these still vectorise.
KORVEX_KERNEL double derivative_product(double x, double y) {
    const double product = x * y;
    return product != product && (x == 0.0 || y == 0.0) ? 0.0 : product;
}

/// x * y, plain or (with ZeroFactors) as derivative_product: sweeps run plain and again with zero
/// factors winning only where a NaN reached a result, so that their loops carry no test.
template <bool ZeroFactors>
KORVEX_KERNEL double product_of(double x, double y) {
    if constexpr (ZeroFactors) {
        return derivative_product(x, y);
    } else {
        return x * y;
    }
}

/// x / c for a constant divisor c, where x carries a derivative: 1 / c is the partial, so a zero
/// x gives zero even when c is 0.
KORVEX_KERNEL double derivative_quotient(double x, double c) {
    const double quotient = x / c;
    return quotient != quotient && x == 0.0 ? 0.0 : quotient;
}

/// term(from) + ... + term(to), from <= to: the slow path of a sum of products that came out NaN,
/// recomputed with derivative_product terms; out of line, so that the sweeps' loops stay small.
template <typename Term>
[[gnu::cold, gnu::noinline]] double sum_with_zero_factors(int from, int to, Term term) {
    double sum = term(from);
    for (int j = from + 1; j <= to; ++j) sum += term(j);
    return sum;
}

/// sum_{j=from}^{to} x[j] * y[k - j] for k >= 1, where each product carries a derivative. The
/// sum starts from its first term, not from 0.0, so that a single product keeps its sign when it
/// is -0, as the plain product does. Only a NaN sum looks again at the terms for zero factors.
KORVEX_KERNEL double convolution(const double* x, const double* y, int k, int from, int to) {
    if (from > to) return 0.0;
    double sum = x[from] * y[k - from];
    for (int j = from + 1; j <= to; ++j) sum += x[j] * y[k - j];
    if (sum == sum) return sum;
    return sum_with_zero_factors(from, to,
                                 [=](int j) { return derivative_product(x[j], y[k - j]); });
}

/// (1 / k) sum_{j=1}^{to} j * x[j] * y[k - j]: coefficient k - 1 of x' y, over k. Each term is
/// scaled by j / k before it meets y, so no intermediate exceeds the term itself: the series of
/// exp(708 t) stays finite as far as its true coefficients are.
inline double scaled_convolution(const double* x, const double* y, int k, int to) {
    const double inverse = 1.0 / k;
    double sum = 0.0;
    for (int j = 1; j <= to; ++j) sum += (j * inverse * x[j]) * y[k - j];
    if (sum == sum || to < 1) return sum;
    return sum_with_zero_factors(
        1, to, [=](int j) { return derivative_product(j * inverse * x[j], y[k - j]); });
}

/// Coefficient k of q = p / b, given q[0 .. k-1], with b's leading coefficient b_0 (which the
/// series b may hold shifted, as 1 + a does for log1p).
inline double quotient_coefficient(double p_k, const double* q, const double* b, int k,
                                   double b_0) {
    return (p_k - convolution(q, b, k, 0, k - 1)) / b_0;
}

/// Coefficient k of q = p / b, given q[0 .. k-1].
inline double quotient_coefficient(double p_k, const double* q, const double* b, int k) {
    return quotient_coefficient(p_k, q, b, k, b[0]);
}

/// Coefficient k >= 1 of r where w r' = n': (n_k - (1 / k) sum_{j=1}^{k-1} j r_j w_{k-j}) / w_0,
/// the form of log, the inverse trigonometric and hyperbolic functions and cbrt.
inline double inverse_chain_coefficient(double n_k, const double* r, const double* w, int k,
                                        double w_0) {
    return (n_k - scaled_convolution(r, w, k, k - 1)) / w_0;
}

/// Coefficient k >= 1 of s = sqrt(sign a^2 + constant), given s[0 .. k-1]: the companion series of
/// asin, acos (sign -1), asinh and acosh (sign 1).
inline double root_coefficient(const double* a, const double* s, int k, double sign) {
    return (sign * convolution(a, a, k, 0, k) - convolution(s, s, k, 1, k - 1)) / (2 * s[0]);
}

/// Coefficient k >= 1 of p and of q, where p' = q a' and q' = sign p a': sin with cos (sign -1),
/// sinh with cosh (sign 1).
inline void pair_coefficient(const double* a, double* p, double* q, int k, double sign) {
    p[k] = scaled_convolution(a, q, k, k);
    q[k] = sign * scaled_convolution(a, p, k, k);
}

/// Coefficient k >= 1 of v = sqrt(s), s = a^2 + b^2 (b null: s = a^2 plus a constant), given
/// v[0 .. k-1]. Where v[0] = 0 the function is taken as flat (see hypot in adouble.h).
inline double hypot_coefficient(const double* a, const double* b, const double* v, int k) {
    if (v[0] == 0.0) return 0.0;
    const double s_k =
        convolution(a, a, k, 0, k) + (b != nullptr ? convolution(b, b, k, 0, k) : 0.0);
    return (s_k - convolution(v, v, k, 1, k - 1)) / (2 * v[0]);
}

/// The sign of a series along its path: that of its first nonzero coefficient among x[0 .. k],
/// 0 when they are all zero (NaN when that coefficient is NaN).
inline double path_sign(const double* x, int k) {
    for (int j = 0; j <= k; ++j) {
        if (x[j] > 0) return 1.0;
        if (x[j] < 0) return -1.0;
        if (x[j] != x[j]) return x[j];
    }
    return 0.0;
}

/// (1 / k) sum_{j=0}^{k-1} (r (k - j) - j) u[k - j] v[j], with u v' = r u' v behind it; each
/// weight is scaled by 1 / k before it meets the coefficients, as in scaled_convolution.
inline double power_sum(const double* u, double r, const double* v, int k) {
    const double inverse = 1.0 / k;
    double sum = 0.0;
    for (int j = 0; j < k; ++j) sum += ((r * (k - j) - j) * inverse * u[k - j]) * v[j];
    if (sum == sum) return sum;
    return sum_with_zero_factors(0, k - 1, [=](int j) {
        return derivative_product((r * (k - j) - j) * inverse * u[k - j], v[j]);
    });
}

/// path_sign of a - b, without forming the difference series.
inline double difference_sign(const double* a, const double* b, int k) {
    for (int j = 0; j <= k; ++j) {
        const double difference = a[j] - b[j];
        if (difference > 0) return 1.0;
        if (difference < 0) return -1.0;
        if (difference != difference) return difference;
    }
    return 0.0;
}

/// d r / d a for r = fmax(a, b) (larger = 1) or fmin(a, b) (larger = -1), along a path whose
/// coefficients 0 .. k are given: (1 + larger * sigma) / 2, sigma the path sign of a - b, as fabs
/// has it; d r / d b is 1 minus this.
inline double extremum_weight(double larger, const double* a, const double* b, int k) {
    return 0.5 * (1.0 + larger * difference_sign(a, b, k));
}

inline bool is_natural(double r) { return r >= 0 && std::floor(r) == r && r < 2147483648.0; }

/// Coefficient k >= 1 of u^r for a fractional r along a path that starts at u[0] = 0. With u = t^m
/// w (w[0] != 0), u^r = t^(m r) w^r has no Taylor series: coefficient k is the one-sided limit of
/// its k-th derivative over k! as t -> 0+, which is 0 below the power m r, that of w^r where m r is
/// a whole number, and infinite (with the sign of the falling factorial) above it; NaN where w[0] <
/// 0, whose root is not real.
inline double fractional_power_at_zero(const double* u, double r, const double* v, int k) {
    int m = 1;
    while (m <= k && u[m] == 0.0) ++m;
    if (m > k) return r > 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    const double* w = u + m;
    if (w[0] < 0.0) return std::numeric_limits<double>::quiet_NaN();
    const double power = m * r;
    if (k < power) return 0.0;
    if (std::floor(power) == power) {
        const int shift = static_cast<int>(power);
        const int j = k - shift;
        // Below r = 1 the coefficient depends on coefficients of u beyond k.
        if (j > 0 && m + j > k) return std::numeric_limits<double>::quiet_NaN();
        return j == 0 ? std::pow(w[0], r) : power_sum(w, r, v + shift, j) / w[0];
    }
    double sign = 1.0;
    for (int i = 0; i < k; ++i) sign *= power - i < 0 ? -1.0 : 1.0;
    return sign * std::numeric_limits<double>::infinity();
}

/// Coefficient k of v = u^r, given v[0 .. k-1]. Where u[0] = 0 and r is a natural number the
/// leading zeros of u are factored out, u = t^m w, so that v = t^(m r) w^r is exact; fractional
/// powers there have no Taylor series and take one-sided limits (fractional_power_at_zero).
inline double power_coefficient(const double* u, double r, const double* v, int k) {
    if (k == 0) return std::pow(u[0], r);
    // The recurrence divides by u[0] and loses digits where u[0] is small beside the higher
    // coefficients; the lowest natural powers are plain products instead.
    if (r == 0.0) return 0.0;
    if (r == 1.0) return u[k];
    if (r == 2.0) return convolution(u, u, k, 0, k);
    if (u[0] != 0.0) return power_sum(u, r, v, k) / u[0];
    if (std::floor(r) != r) return fractional_power_at_zero(u, r, v, k);
    if (!is_natural(r)) return power_sum(u, r, v, k) / u[0];
    int m = 1;
    while (m <= k && u[m] == 0.0) ++m;
    const long long shift = static_cast<long long>(m) * static_cast<long long>(r);
    if (m > k || k < shift || shift < m) return 0.0;  // shift >= m as r >= 1; bounds w below
    const int j = k - static_cast<int>(shift);        // r >= 1, so m + j <= k: w[0 .. j] lies in u
    const double* w = u + m;
    const double* vw = v + shift;  // coefficients of w^r
    if (j == 0) return std::pow(w[0], r);
    return power_sum(w, r, vw, j) / w[0];
}

/// Coefficient k of op by its recurrence alone (see forward_coefficient).
KORVEX_KERNEL void recurrence_coefficient(Op op, int k, const Operands& o) {
    double* r = o.result;
    double* aux = o.auxiliary;
    const double* a = o.arg[0];
    const double* b = o.arg[1];
    const double c = o.constant;
    switch (op) {
        case Op::independent:
        case Op::constant:
        case Op::external:  // the sweeps call the function instead
        case Op::count:
            break;
        case Op::add:
            r[k] = a[k] + b[k];
            break;
        case Op::sub:
            r[k] = a[k] - b[k];
            break;
        case Op::mul:
            r[k] = k == 0 ? a[0] * b[0] : convolution(a, b, k, 0, k);
            break;
        case Op::div:
            r[k] = k == 0 ? a[0] / b[0] : quotient_coefficient(a[k], r, b, k);
            break;
        case Op::add_const:
            r[k] = k == 0 ? a[0] + c : a[k];
            break;
        case Op::sub_const:
            r[k] = k == 0 ? a[0] - c : a[k];
            break;
        case Op::const_sub:
            r[k] = k == 0 ? c - a[0] : -a[k];
            break;
        case Op::mul_const:
            r[k] = k == 0 ? c * a[0] : derivative_product(c, a[k]);
            break;
        case Op::div_const:
            r[k] = k == 0 ? a[0] / c : derivative_quotient(a[k], c);
            break;
        case Op::const_div:
            r[k] = k == 0 ? c / a[0] : quotient_coefficient(0.0, r, a, k);
            break;
        case Op::neg:
            r[k] = -a[k];
            break;
        case Op::add_scaled:
            r[k] = a[k] + (k == 0 ? c * b[0] : derivative_product(c, b[k]));
            break;
        case Op::exp:
            r[k] = k == 0 ? std::exp(a[0]) : scaled_convolution(a, r, k, k);
            break;
        case Op::log:
            r[k] = k == 0 ? std::log(a[0]) : inverse_chain_coefficient(a[k], r, a, k, a[0]);
            break;
        case Op::sqrt:
            r[k] = k == 0 ? std::sqrt(a[0]) : (a[k] - convolution(r, r, k, 1, k - 1)) / (2 * r[0]);
            break;
        case Op::sin:  // auxiliary: cos
            if (k == 0) {
                r[0] = std::sin(a[0]);
                aux[0] = std::cos(a[0]);
            } else {
                pair_coefficient(a, r, aux, k, -1.0);
            }
            break;
        case Op::cos:  // auxiliary: sin
            if (k == 0) {
                r[0] = std::cos(a[0]);
                aux[0] = std::sin(a[0]);
            } else {
                pair_coefficient(a, aux, r, k, -1.0);
            }
            break;
        case Op::tan:  // auxiliary: 1 + r^2, so that r' = (1 + r^2) a'
            if (k == 0) {
                r[0] = std::tan(a[0]);
                aux[0] = 1.0 + r[0] * r[0];
            } else {
                r[k] = scaled_convolution(a, aux, k, k);
                aux[k] = convolution(r, r, k, 0, k);
            }
            break;
        case Op::asin:   // auxiliary: s = sqrt(1 - a^2), so that s r' = a'
        case Op::acos:   // auxiliary: s = sqrt(1 - a^2), so that s r' = -a'
        case Op::asinh:  // auxiliary: s = sqrt(1 + a^2), so that s r' = a'
        case Op::acosh:  // auxiliary: s = sqrt(a^2 - 1), so that s r' = a'
            if (k == 0) {
                if (op == Op::asin) {
                    r[0] = std::asin(a[0]);
                    aux[0] = std::sqrt((1.0 - a[0]) * (1.0 + a[0]));
                } else if (op == Op::acos) {
                    r[0] = std::acos(a[0]);
                    aux[0] = std::sqrt((1.0 - a[0]) * (1.0 + a[0]));
                } else if (op == Op::asinh) {
                    r[0] = std::asinh(a[0]);
                    aux[0] = std::hypot(1.0, a[0]);
                } else {
                    r[0] = std::acosh(a[0]);
                    // Two roots, not the root of a product, which overflows beyond 1e154.
                    aux[0] = std::sqrt(a[0] - 1.0) * std::sqrt(a[0] + 1.0);
                }
            } else {
                const bool circular = op == Op::asin || op == Op::acos;
                aux[k] = root_coefficient(a, aux, k, circular ? -1.0 : 1.0);
                r[k] = inverse_chain_coefficient(op == Op::acos ? -a[k] : a[k], r, aux, k, aux[0]);
            }
            break;
        case Op::atan:         // auxiliary: q = 1 + a^2, so that q r' = a'
        case Op::atanh:        // auxiliary: q = 1 - a^2, so that q r' = a'
        case Op::atan2_const:  // auxiliary: q = a^2 + c^2, so that q r' = c a'
        case Op::const_atan2:  // auxiliary: q = c^2 + a^2, so that q r' = -c a'
            if (k == 0) {
                if (op == Op::atan) {
                    r[0] = std::atan(a[0]);
                    aux[0] = 1.0 + a[0] * a[0];
                } else if (op == Op::atanh) {
                    r[0] = std::atanh(a[0]);
                    aux[0] = (1.0 - a[0]) * (1.0 + a[0]);
                } else if (op == Op::atan2_const) {
                    r[0] = std::atan2(a[0], c);
                    aux[0] = a[0] * a[0] + c * c;
                } else {
                    r[0] = std::atan2(c, a[0]);
                    aux[0] = c * c + a[0] * a[0];
                }
            } else {
                aux[k] = op == Op::atanh ? -convolution(a, a, k, 0, k) : convolution(a, a, k, 0, k);
                const double n_k = op == Op::atan || op == Op::atanh ? a[k]
                                   : op == Op::atan2_const           ? derivative_product(c, a[k])
                                                                     : derivative_product(-c, a[k]);
                r[k] = inverse_chain_coefficient(n_k, r, aux, k, aux[0]);
            }
            break;
        case Op::sinh:  // auxiliary: cosh
            if (k == 0) {
                r[0] = std::sinh(a[0]);
                aux[0] = std::cosh(a[0]);
            } else {
                pair_coefficient(a, r, aux, k, 1.0);
            }
            break;
        case Op::cosh:  // auxiliary: sinh
            if (k == 0) {
                r[0] = std::cosh(a[0]);
                aux[0] = std::sinh(a[0]);
            } else {
                pair_coefficient(a, aux, r, k, 1.0);
            }
            break;
        case Op::tanh:  // auxiliary: 1 - r^2, so that r' = (1 - r^2) a'
            if (k == 0) {
                r[0] = std::tanh(a[0]);
                // 1 / cosh^2 keeps its digits where tanh rounds to +-1.
                const double cosh_a = std::cosh(a[0]);
                aux[0] = 1.0 / (cosh_a * cosh_a);
            } else {
                r[k] = scaled_convolution(a, aux, k, k);
                aux[k] = -convolution(r, r, k, 0, k);
            }
            break;
        case Op::log10:  // a r' = a' / ln 10
            r[k] =
                k == 0 ? std::log10(a[0]) : inverse_chain_coefficient(a[k] / ln_10, r, a, k, a[0]);
            break;
        case Op::log1p:  // (1 + a) r' = a'
            r[k] = k == 0 ? std::log1p(a[0]) : inverse_chain_coefficient(a[k], r, a, k, 1.0 + a[0]);
            break;
        case Op::expm1:  // auxiliary: e = exp(a), so that r' = e a' = e'
            // r + 1 would lose the digits of e where r rounds to -1; beyond degree 0 the two
            // series agree.
            if (k == 0) {
                r[0] = std::expm1(a[0]);
                aux[0] = std::exp(a[0]);
            } else {
                aux[k] = scaled_convolution(a, aux, k, k);
                r[k] = aux[k];
            }
            break;
        case Op::cbrt:  // auxiliary: q = r^2, so that q r' = a' / 3
            if (k == 0) {
                r[0] = std::cbrt(a[0]);
                aux[0] = r[0] * r[0];
            } else {
                r[k] = inverse_chain_coefficient(a[k] / 3.0, r, aux, k, aux[0]);
                aux[k] = convolution(r, r, k, 0, k);
            }
            break;
        case Op::erf:   // auxiliary: w = 2 / sqrt(pi) exp(-a^2), r' = w a', w' = -2 a r'
        case Op::erfc:  // auxiliary: the same w, r' = -w a', w' = 2 a r'
            if (k == 0) {
                r[0] = op == Op::erf ? std::erf(a[0]) : std::erfc(a[0]);
                aux[0] = erf_derivative(a[0]);
            } else {
                const double sign = op == Op::erf ? 1.0 : -1.0;
                r[k] = sign * scaled_convolution(a, aux, k, k);
                aux[k] = -2.0 * sign * scaled_convolution(r, a, k, k);
            }
            break;
        case Op::floor:
            r[k] = k == 0 ? std::floor(a[0]) : 0.0;
            break;
        case Op::ceil:
            r[k] = k == 0 ? std::ceil(a[0]) : 0.0;
            break;
        case Op::atan2:  // auxiliary: q = a^2 + b^2, so that q r' = b a' - a b'
            if (k == 0) {
                r[0] = std::atan2(a[0], b[0]);
                aux[0] = a[0] * a[0] + b[0] * b[0];
            } else {
                aux[k] = convolution(a, a, k, 0, k) + convolution(b, b, k, 0, k);
                r[k] = inverse_chain_coefficient(
                    scaled_convolution(a, b, k, k) - scaled_convolution(b, a, k, k), r, aux, k,
                    aux[0]);
            }
            break;
        case Op::hypot:
            r[k] = k == 0 ? std::hypot(a[0], b[0]) : hypot_coefficient(a, b, r, k);
            break;
        case Op::hypot_const:
            r[k] = k == 0 ? std::hypot(a[0], c) : hypot_coefficient(a, nullptr, r, k);
            break;
        case Op::fabs:
            r[k] = k == 0 ? std::fabs(a[0]) : derivative_product(path_sign(a, k), a[k]);
            break;
        case Op::pow_const:
            r[k] = power_coefficient(a, c, r, k);
            break;
        case Op::const_pow:
            r[k] = k == 0 ? std::pow(c, a[0])
                          : derivative_product(std::log(c), scaled_convolution(a, r, k, k));
            break;
        case Op::pow_exp:  // arg 0 = y log x, arg 1 = x, arg 2 = y
            r[k] = k == 0 ? std::pow(o.arg[1][0], o.arg[2][0]) : scaled_convolution(a, r, k, k);
            break;
        case Op::cond_assign:  // arg 2 = the condition
            r[k] = o.arg[2][0] > 0 ? a[k] : b[k];
            break;
        case Op::fmax:
        case Op::fmin:
            if (k == 0) {
                r[0] = op == Op::fmax ? max_value(a[0], b[0]) : min_value(a[0], b[0]);
            } else {
                // The weights are 1 and 0 off a tie, and where a and b agree to degree k so do
                // their coefficients k; the weighted sum adds nothing then but keeps NaNs.
                const double weight = extremum_weight(op == Op::fmax ? 1.0 : -1.0, a, b, k);
                r[k] = weight == 1.0   ? a[k]
                       : weight == 0.0 ? b[k]
                                       : weight * a[k] + (1.0 - weight) * b[k];
            }
            break;
    }
}

/// Whether the arguments that derivatives flow into have zero coefficients 1 .. k.
inline bool arguments_stand_still(Op op, int k, const Operands& o) {
    for (int i = 0; i < info(op).differentiable_arguments; ++i) {
        for (int j = 1; j <= k; ++j) {
            if (o.arg[i][j] != 0.0) return false;
        }
    }
    return true;
}

/// Computes coefficient k of the result (and auxiliary) of op, given coefficients 0 .. k-1 of
/// them and 0 .. k of the arguments. Independents and constants are set by the sweeps.
KORVEX_KERNEL void forward_coefficient(Op op, int k, const Operands& o) {
    KORVEX_ASSERT(k >= 0);
    recurrence_coefficient(op, k, o);
    // A zero tangent times an infinite partial is zero: where the arguments stand still along the
    // path, so does the result, though the recurrence divides 0 by 0 (sqrt at 0, acosh at 1).
    if (k > 0 && o.result[k] != o.result[k] && arguments_stand_still(op, k, o)) {
        o.result[k] = 0.0;
        if (info(op).auxiliaries != 0) o.auxiliary[k] = 0.0;
    }
}

/// Fills f[0 .. d] with the Taylor series of d r / d a for a unary op (for pow_exp: d r / d w),
/// from the coefficients kept by the forward sweep.
KORVEX_KERNEL void derivative_series(Op op, int d, const Operands& o, double* f) {
    KORVEX_ASSERT(d >= 0);
    const double* r = o.result;
    const double* aux = o.auxiliary;
    const double* a = o.arg[0];
    const double c = o.constant;
    auto fill_constant = [&](double value) {
        f[0] = value;
        for (int k = 1; k <= d; ++k) f[k] = 0.0;
    };
    auto fill_copy = [&](const double* series, double scale) {
        for (int k = 0; k <= d; ++k) f[k] = derivative_product(scale, series[k]);
    };
    // f = p / q, p given coefficient by coefficient, q with leading coefficient q_0
    auto fill_quotient = [&](auto p, const double* q, double q_0) {
        for (int k = 0; k <= d; ++k) f[k] = quotient_coefficient(p(k), f, q, k, q_0);
    };
    // f = scale / q
    auto fill_reciprocal = [&](double scale, const double* q, double q_0) {
        fill_quotient([scale](int k) { return k == 0 ? scale : 0.0; }, q, q_0);
    };
    switch (op) {
        case Op::neg:
        case Op::const_sub:
            fill_constant(-1.0);
            break;
        case Op::add_const:
        case Op::sub_const:
            fill_constant(1.0);
            break;
        case Op::mul_const:
            fill_constant(c);
            break;
        case Op::div_const:
            fill_constant(1.0 / c);
            break;
        case Op::const_div:  // -r / a
            fill_quotient([&](int k) { return -r[k]; }, a, a[0]);
            break;
        case Op::exp:
        case Op::pow_exp:
            fill_copy(r, 1.0);
            break;
        case Op::log:  // 1 / a
            fill_reciprocal(1.0, a, a[0]);
            break;
        case Op::log10:  // 1 / (a ln 10)
            fill_reciprocal(1.0 / ln_10, a, a[0]);
            break;
        case Op::log1p:  // 1 / (1 + a)
            fill_reciprocal(1.0, a, 1.0 + a[0]);
            break;
        case Op::sqrt:  // 1 / (2 r)
            fill_reciprocal(0.5, r, r[0]);
            break;
        case Op::cbrt:  // 1 / (3 r^2)
            fill_reciprocal(1.0 / 3.0, aux, aux[0]);
            break;
        case Op::expm1:
        case Op::sin:
        case Op::tan:
        case Op::sinh:
        case Op::cosh:
        case Op::tanh:
        case Op::erf:
            fill_copy(aux, 1.0);
            break;
        case Op::cos:
        case Op::erfc:
            fill_copy(aux, -1.0);
            break;
        case Op::asin:
        case Op::atan:
        case Op::asinh:
        case Op::acosh:
        case Op::atanh:  // 1 / aux
            fill_reciprocal(1.0, aux, aux[0]);
            break;
        case Op::acos:  // -1 / aux
            fill_reciprocal(-1.0, aux, aux[0]);
            break;
        case Op::atan2_const:  // c / aux
            fill_reciprocal(c, aux, aux[0]);
            break;
        case Op::const_atan2:  // -c / aux
            fill_reciprocal(-c, aux, aux[0]);
            break;
        case Op::hypot_const:  // a / r, taken as 0 where r = 0
            if (r[0] == 0.0) {
                fill_constant(0.0);
            } else {
                fill_quotient([&](int k) { return a[k]; }, r, r[0]);
            }
            break;
        case Op::fabs:
            fill_constant(path_sign(a, d));
            break;
        case Op::floor:
        case Op::ceil:
            fill_constant(0.0);
            break;
        case Op::pow_const:
            // r u^(r-1): exact at u = 0 for natural r, and free of the division by u for the
            // lowest natural powers, whose derivatives are plain products.
            if (is_natural(c) && (a[0] == 0.0 || c <= 3.0)) {
                if (c == 0.0) {
                    fill_constant(0.0);
                } else {
                    for (int k = 0; k <= d; ++k) f[k] = power_coefficient(a, c - 1.0, f, k);
                    for (int k = 0; k <= d; ++k) f[k] *= c;
                }
            } else if (a[0] == 0.0) {  // no division by u: at 0 only one-sided limits exist
                for (int k = 0; k <= d; ++k) f[k] = power_coefficient(a, c - 1.0, f, k);
                for (int k = 0; k <= d; ++k) f[k] *= c;
            } else {  // r v / u
                fill_quotient([&](int k) { return c * r[k]; }, a, a[0]);
            }
            break;
        case Op::const_pow:  // log(c) v
            fill_copy(r, std::log(c));
            break;
        case Op::independent:
        case Op::constant:
        case Op::add:
        case Op::sub:
        case Op::mul:
        case Op::div:
        case Op::atan2:
        case Op::hypot:
        case Op::cond_assign:
        case Op::fmax:
        case Op::fmin:
        case Op::add_scaled:
        case Op::external:  // the sweeps call the function instead
        case Op::count:
            fill_constant(std::numeric_limits<double>::quiet_NaN());  // not unary; never asked
            break;
    }
}

/// Fills f[0 .. d] and g[0 .. d] with the Taylor series of d r / d a and d r / d b for the binary
/// operations whose partials are not plain coefficients (div, atan2, hypot).
KORVEX_KERNEL void binary_derivative_series(Op op, int d, const Operands& o, double* f, double* g) {
    const double* r = o.result;
    const double* a = o.arg[0];
    const double* b = o.arg[1];
    if (op == Op::div) {  // 1 / b and -r / b
        for (int k = 0; k <= d; ++k) {
            f[k] = quotient_coefficient(k == 0 ? 1.0 : 0.0, f, b, k);
            g[k] = quotient_coefficient(-r[k], g, b, k);
        }
    } else if (op == Op::atan2) {  // b / q and -a / q, q = a^2 + b^2 the auxiliary
        for (int k = 0; k <= d; ++k) {
            f[k] = quotient_coefficient(b[k], f, o.auxiliary, k);
            g[k] = quotient_coefficient(-a[k], g, o.auxiliary, k);
        }
    } else {  // hypot: a / r and b / r, taken as 0 where r = 0
        for (int k = 0; k <= d; ++k) {
            f[k] = r[0] == 0.0 ? 0.0 : quotient_coefficient(a[k], f, r, k);
            g[k] = r[0] == 0.0 ? 0.0 : quotient_coefficient(b[k], g, r, k);
        }
    }
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
