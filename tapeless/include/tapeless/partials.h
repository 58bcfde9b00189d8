// The derivative rules that the forward types share (tanfwd::adouble, with its run-time number of
// directions, and tanfwd::fixed<N>): the zero rule for a partial times a tangent, the first
// partials of every elementary function, and the derivative of each tangent for the two functions
// whose derivatives are not a partial times the tangent under that rule (sqrt at 0, atan where the
// argument's square overflows). Keeping them
// in one place is what makes the two types give the same derivatives at every edge and kink.
//
// Each partial is written in the form that is best conditioned near its edges: expm1's is
// exp(x) (expm1(x) + 1 would lose the digits of a tiny expm1(x) that exp keeps, and both round
// the same way elsewhere), log1p's is 1 / (1 + x), asin's and acos's factor 1 - x^2 so that it
// does not cancel near +-1, tanh's is 1 / cosh^2 (1 - tanh^2 cancels for large arguments).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace tanfwd {
namespace detail {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double ln10 = 2.302585092994045684;
constexpr double ln2 = 0.693147180559945309;
constexpr double two_over_sqrt_pi = 1.128379167095512574;

/// partial * tangent, except that a zero factor makes the contribution exactly 0 even where the
/// other factor is infinite or NaN. The product is tested only when it is NaN.
inline double times(double partial, double tangent) noexcept {
    const double product = partial * tangent;
    if (product != product && (partial == 0.0 || tangent == 0.0)) return 0.0;
    return product;
}

/// tangent / divisor under the same rule: the partial 1 / divisor is 0 for an infinite divisor.
inline double divided(double tangent, double divisor) noexcept {
    const double quotient = tangent / divisor;
    if (quotient != quotient && (tangent == 0.0 || std::isinf(divisor))) return 0.0;
    return quotient;
}

/// The sign of v: 1, -1, 0 at +-0, NaN for NaN.
inline double sign_of(double v) noexcept {
    return v > 0.0 ? 1.0 : v < 0.0 ? -1.0 : v == 0.0 ? 0.0 : v;
}

}  // namespace detail

/// The first partial of each function of one argument, as a function of the argument x and the
/// function's value v there; of each function of two, both partials. The edge values are those
/// documented in tapeless/adouble.h.
namespace partials {

inline double exp(double, double v) noexcept { return v; }
inline double log(double x, double) noexcept { return x == 0.0 ? detail::infinity : 1.0 / x; }
inline double log10(double x, double) noexcept {
    return x == 0.0 ? detail::infinity : 1.0 / (x * detail::ln10);
}
inline double exp2(double, double v) noexcept { return detail::ln2 * v; }
inline double log2(double x, double) noexcept {
    return x == 0.0 ? detail::infinity : 1.0 / (x * detail::ln2);
}
inline double log1p(double x, double) noexcept { return 1.0 / (1.0 + x); }
inline double expm1(double x, double) noexcept { return std::exp(x); }
inline double cbrt(double, double v) noexcept { return 1.0 / (3.0 * v * v); }
inline double sin(double x, double) noexcept { return std::cos(x); }
inline double cos(double x, double) noexcept { return -std::sin(x); }
inline double tan(double, double v) noexcept { return 1.0 + v * v; }
inline double asin(double x, double) noexcept { return 1.0 / std::sqrt((1.0 - x) * (1.0 + x)); }
inline double acos(double x, double) noexcept { return -1.0 / std::sqrt((1.0 - x) * (1.0 + x)); }
inline double sinh(double x, double) noexcept { return std::cosh(x); }
inline double cosh(double x, double) noexcept { return std::sinh(x); }
inline double tanh(double x, double) noexcept { return 1.0 / (std::cosh(x) * std::cosh(x)); }
inline double asinh(double x, double) noexcept { return 1.0 / std::hypot(x, 1.0); }
inline double acosh(double x, double) noexcept {
    return 1.0 / (std::sqrt(x - 1.0) * std::sqrt(x + 1.0));
}
inline double atanh(double x, double) noexcept { return 1.0 / ((1.0 - x) * (1.0 + x)); }
/// 2 / sqrt(pi) exp(-x^2), the derivative of erf, with the rounding error e of x^2 put back as
/// exp(-e) = 1 - e: a rounded square would cost x^2 ulp of the result (600 at x = 25).
inline double erf(double x, double) noexcept {
    const double square = x * x;
    if (!(square < 746.0)) return detail::two_over_sqrt_pi * std::exp(-square);  // 0 (or NaN)
    return detail::two_over_sqrt_pi * std::exp(-square) * (1.0 - std::fma(x, x, -square));
}
inline double erfc(double x, double v) noexcept { return -erf(x, v); }
inline double fabs(double x, double) noexcept { return detail::sign_of(x); }
inline double floor(double, double) noexcept { return 0.0; }
inline double ceil(double, double) noexcept { return 0.0; }

/// x^y: y x^(y-1) and log(x) x^y, each product under the zero rule.
inline void pow(double x, double y, double v, double& dx, double& dy) noexcept {
    dx = detail::times(y, std::pow(x, y - 1.0));
    dy = detail::times(std::log(x), v);
}
/// atan2(y, x): x / (x^2 + y^2) and -y / (x^2 + y^2).
inline void atan2(double y, double x, double, double& dy, double& dx) noexcept {
    const double square = x * x + y * y;
    dy = x / square;
    dx = -y / square;
}
/// hypot(a, b) = v: a / v and b / v, taken as 0 where v = 0.
inline void hypot(double a, double b, double v, double& da, double& db) noexcept {
    da = v == 0.0 ? 0.0 : a / v;
    db = v == 0.0 ? 0.0 : b / v;
}
/// The partials of (a + b + sign * fabs(a - b)) / 2, sign 1 for fmax and -1 for fmin: 1 and 0
/// for the argument that is taken, a half each at a tie; a NaN argument yields the other one, as
/// std::fmax and std::fmin do, and two NaNs give NaN partials.
inline void extremum(double a, double b, double sign, double& da, double& db) noexcept {
    if (a != a || b != b) {
        da = a != a ? (b != b ? a : 0.0) : 1.0;
        db = b != b ? (a != a ? b : 0.0) : 1.0;
        return;
    }
    const double s = sign * (a > b ? 1.0 : a < b ? -1.0 : 0.0);
    da = 0.5 + 0.5 * s;
    db = 0.5 - 0.5 * s;
}
inline void fmax(double a, double b, double, double& da, double& db) noexcept {
    extremum(a, b, 1.0, da, db);
}
inline void fmin(double a, double b, double, double& da, double& db) noexcept {
    extremum(a, b, -1.0, da, db);
}

/// The derivative of sqrt at x (twice_root = 2 sqrt(x)) along the tangent t: t / twice_root for
/// x > 0; at
/// x = 0, +-infinity along a nonzero direction (a NaN one counts as nonzero and gives +infinity)
/// and a quiet NaN along a zero one; at a negative or NaN x, a quiet NaN.
inline double sqrt_tangent(double x, double twice_root, double t) noexcept {
    if (x > 0.0) return t / twice_root;
    if (x == 0.0) return t != 0.0 ? (t < 0.0 ? -1.0 : 1.0) * detail::infinity : detail::quiet_nan;
    return detail::quiet_nan;
}

/// The partial of atan at x, 1 / (x^2 + 1): 0 where x^2 overflows.
inline double atan_partial(double x) noexcept { return 1.0 / (x * x + 1.0); }
/// The derivative of atan along the tangent t, given its partial d: d t, and exactly 0 where d is
/// 0 (0 * inf or 0 * NaN would not be the 0 that the limit is).
inline double atan_tangent(double d, double t) noexcept { return d == 0.0 ? 0.0 : d * t; }

// The same rules over n directions. Each loop is written once per case, so that the compiler
// knows the case inside it and drops the test from the loop.
inline void sqrt_tangents(double x, double root, const double* t, double* __restrict out,
                          std::size_t n) noexcept {
    const double twice_root = root * 2.0;
    if (x > 0.0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = sqrt_tangent(x, twice_root, t[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = sqrt_tangent(x, twice_root, t[i]);
    }
}
inline void atan_tangents(double x, const double* t, double* __restrict out,
                          std::size_t n) noexcept {
    const double d = atan_partial(x);
    if (d == 0.0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = atan_tangent(0.0, t[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = atan_tangent(d, t[i]);
    }
}

}  // namespace partials
}  // namespace tanfwd
