// The arithmetic of Taylor series that the operations' definitions (the family headers beside this
// one) are written in: products under the zero-factor rule, convolutions, quotients and the
// recurrences that several operations share.
//
// A location's coefficients are contiguous: x[0] is the value, x[k] the k-th Taylor coefficient.
#pragma once

#include <cmath>
#include <limits>

#include "internal_assert.h"
#include "korvex/detail/operations.h"
#include "tapeless/partials.h"

// The sweeps instantiate these kernels (and the definitions written in them) for a fixed degree 0
// as well as for any degree; inlined, the zero-order instances fold to plain value arithmetic.
// Under the address sanitizer, forcing every kernel into the point drivers' block sweeps makes
// functions that take g++ more than a quarter of an hour to compile; the sanitizer checks the
// same code whether or not it is inlined.
#if defined(__SANITIZE_ADDRESS__) && !defined(KORVEX_NO_FORCED_INLINING)
#define KORVEX_NO_FORCED_INLINING
#endif
#if defined(__GNUC__) && !defined(KORVEX_NO_FORCED_INLINING)
#define KORVEX_KERNEL inline __attribute__((always_inline))
#define KORVEX_KERNEL_LAMBDA __attribute__((always_inline))
#else
#define KORVEX_KERNEL inline
#define KORVEX_KERNEL_LAMBDA
#endif

namespace korvex {
inline namespace abi_v1 {
namespace detail {

// The constants the tapeless scalars' partials use, so that both give the same derivatives.
inline constexpr double ln_10 = tanfwd::detail::ln10;
inline constexpr double ln_2 = tanfwd::detail::ln2;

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

/// f[0 .. d] = value, 0, ..., 0: the series of a constant partial.
KORVEX_KERNEL void fill_constant(double* f, int d, double value) {
    f[0] = value;
    for (int k = 1; k <= d; ++k) f[k] = 0.0;
}

/// f[0 .. d] = scale * series[0 .. d], each product under the zero-factor rule.
KORVEX_KERNEL void fill_copy(double* f, int d, const double* series, double scale) {
    for (int k = 0; k <= d; ++k) f[k] = derivative_product(scale, series[k]);
}

/// f[0 .. d] = p / q, p given coefficient by coefficient, q with leading coefficient q_0.
template <typename Numerator>
KORVEX_KERNEL void fill_quotient(double* f, int d, Numerator p, const double* q, double q_0) {
    for (int k = 0; k <= d; ++k) f[k] = quotient_coefficient(p(k), f, q, k, q_0);
}

/// f[0 .. d] = scale / q.
KORVEX_KERNEL void fill_reciprocal(double* f, int d, double scale, const double* q, double q_0) {
    fill_quotient(
        f, d, [scale](int k) { return k == 0 ? scale : 0.0; }, q, q_0);
}

/// r = phi(a, b) near the point, to first order: dr = a_ da + b_ db.
struct FirstPartials {
    double a = 0.0, b = 0.0;
};

/// r = phi(a, b) near the point: dr = a_ da + b_ db + (aa da^2 + 2 ab da db + bb db^2) / 2.
struct LocalPartials {
    double a = 0.0, b = 0.0, aa = 0.0, ab = 0.0, bb = 0.0;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
