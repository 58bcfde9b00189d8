// Taylor arithmetic of every taped operation: coefficient k of a result from the coefficients of
// its arguments (forward), and the Taylor series of its partial derivatives (reverse).
//
// A location's coefficients are contiguous: x[0] is the value, x[k] the k-th Taylor coefficient.
#pragma once

#include <cmath>
#include <limits>

#include "korvex/detail/operations.h"

// The sweeps instantiate these kernels for a fixed degree 0 as well as for any degree; inlined,
// the zero-order instances fold to plain value arithmetic.
#if defined(__GNUC__)
#define KORVEX_KERNEL inline __attribute__((always_inline))
#else
#define KORVEX_KERNEL inline
#endif

namespace korvex::detail {

/// Where one operation's result, auxiliary, arguments and constant live during a sweep.
struct Operands {
    double* result;
    double* auxiliary;
    const double* arg[3];
    double constant;
};

/// sum_{j=from}^{to} x[j] * y[k - j]. The sum starts from its first term, not from 0.0, so that
/// a single product keeps its sign when it is -0, as the plain product does.
inline double convolution(const double* x, const double* y, int k, int from, int to) {
    if (from > to) return 0.0;
    double sum = x[from] * y[k - from];
    for (int j = from + 1; j <= to; ++j) sum += x[j] * y[k - j];
    return sum;
}

/// sum_{j=1}^{k} j * x[j] * y[k - j]: coefficient k - 1 of x' y, times k.
inline double weighted_convolution(const double* x, const double* y, int k, int to) {
    double sum = 0.0;
    for (int j = 1; j <= to; ++j) sum += j * x[j] * y[k - j];
    return sum;
}

/// Coefficient k of q = p / b, given q[0 .. k-1].
inline double quotient_coefficient(double p_k, const double* q, const double* b, int k) {
    return (p_k - convolution(q, b, k, 0, k - 1)) / b[0];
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

inline bool is_natural(double r) { return r >= 0 && std::floor(r) == r && r < 2147483648.0; }

/// Coefficient k of v = u^r, given v[0 .. k-1]. Where u[0] = 0 and r is a natural number the
/// leading zeros of u are factored out, u = t^m w, so that v = t^(m r) w^r is exact; for other
/// r at u[0] = 0 the recurrence divides by zero, as the power has no Taylor series there.
inline double power_coefficient(const double* u, double r, const double* v, int k) {
    if (k == 0) return std::pow(u[0], r);
    // The recurrence divides by u[0] and loses digits where u[0] is small beside the higher
    // coefficients; the lowest natural powers are plain products instead.
    if (r == 0.0) return 0.0;
    if (r == 1.0) return u[k];
    if (r == 2.0) return convolution(u, u, k, 0, k);
    if (u[0] != 0.0 || !is_natural(r)) {
        double sum = 0.0;
        for (int j = 0; j < k; ++j) sum += (r * (k - j) - j) * u[k - j] * v[j];
        return sum / (k * u[0]);
    }
    int m = 1;
    while (m <= k && u[m] == 0.0) ++m;
    const long long shift = static_cast<long long>(m) * static_cast<long long>(r);
    if (m > k || k < shift) return 0.0;
    const int j = k - static_cast<int>(shift);  // r >= 1, so m + j <= k: w[0 .. j] lies in u
    const double* w = u + m;
    const double* vw = v + shift;  // coefficients of w^r
    if (j == 0) return std::pow(w[0], r);
    double sum = 0.0;
    for (int i = 0; i < j && m + j - i <= k; ++i) sum += (r * (j - i) - i) * w[j - i] * vw[i];
    return sum / (j * w[0]);
}

/// Computes coefficient k of the result (and auxiliary) of op, given coefficients 0 .. k-1 of
/// them and 0 .. k of the arguments. Independents and constants are set by the sweeps.
KORVEX_KERNEL void forward_coefficient(Op op, int k, const Operands& o) {
    double* r = o.result;
    double* aux = o.auxiliary;
    const double* a = o.arg[0];
    const double* b = o.arg[1];
    const double c = o.constant;
    switch (op) {
        case Op::independent:
        case Op::constant:
        case Op::count:
            break;
        case Op::add:
            r[k] = a[k] + b[k];
            break;
        case Op::sub:
            r[k] = a[k] - b[k];
            break;
        case Op::mul:
            r[k] = convolution(a, b, k, 0, k);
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
            r[k] = c * a[k];
            break;
        case Op::div_const:
            r[k] = a[k] / c;
            break;
        case Op::const_div:
            r[k] = k == 0 ? c / a[0] : quotient_coefficient(0.0, r, a, k);
            break;
        case Op::neg:
            r[k] = -a[k];
            break;
        case Op::add_scaled:
            r[k] = a[k] + c * b[k];
            break;
        case Op::exp:
            r[k] = k == 0 ? std::exp(a[0]) : weighted_convolution(a, r, k, k) / k;
            break;
        case Op::log:
            r[k] = k == 0 ? std::log(a[0])
                          : (a[k] - weighted_convolution(r, a, k, k - 1) / k) / a[0];
            break;
        case Op::sqrt:
            r[k] = k == 0 ? std::sqrt(a[0]) : (a[k] - convolution(r, r, k, 1, k - 1)) / (2 * r[0]);
            break;
        case Op::sin:  // auxiliary: cos
            if (k == 0) {
                r[0] = std::sin(a[0]);
                aux[0] = std::cos(a[0]);
            } else {
                r[k] = weighted_convolution(a, aux, k, k) / k;
                aux[k] = -weighted_convolution(a, r, k, k) / k;
            }
            break;
        case Op::cos:  // auxiliary: sin
            if (k == 0) {
                r[0] = std::cos(a[0]);
                aux[0] = std::sin(a[0]);
            } else {
                aux[k] = weighted_convolution(a, r, k, k) / k;
                r[k] = -weighted_convolution(a, aux, k, k) / k;
            }
            break;
        case Op::tan:  // auxiliary: 1 + r^2, so that r' = (1 + r^2) a'
            if (k == 0) {
                r[0] = std::tan(a[0]);
                aux[0] = 1.0 + r[0] * r[0];
            } else {
                r[k] = weighted_convolution(a, aux, k, k) / k;
                aux[k] = convolution(r, r, k, 0, k);
            }
            break;
        case Op::asin:  // auxiliary: s = sqrt(1 - a^2), so that s r' = a'
        case Op::acos:  // auxiliary: s = sqrt(1 - a^2), so that s r' = -a'
            if (k == 0) {
                r[0] = op == Op::asin ? std::asin(a[0]) : std::acos(a[0]);
                aux[0] = std::sqrt((1.0 - a[0]) * (1.0 + a[0]));
            } else {
                aux[k] = (-convolution(a, a, k, 0, k) - convolution(aux, aux, k, 1, k - 1)) /
                         (2 * aux[0]);
                const double a_k = op == Op::asin ? a[k] : -a[k];
                const double rest = weighted_convolution(r, aux, k, k - 1) / k;
                r[k] = (a_k - rest) / aux[0];
            }
            break;
        case Op::atan:  // auxiliary: q = 1 + a^2, so that q r' = a'
            if (k == 0) {
                r[0] = std::atan(a[0]);
                aux[0] = 1.0 + a[0] * a[0];
            } else {
                aux[k] = convolution(a, a, k, 0, k);
                r[k] = (a[k] - weighted_convolution(r, aux, k, k - 1) / k) / aux[0];
            }
            break;
        case Op::fabs:
            r[k] = k == 0 ? std::fabs(a[0]) : path_sign(a, k) * a[k];
            break;
        case Op::pow_const:
            r[k] = power_coefficient(a, c, r, k);
            break;
        case Op::const_pow:
            r[k] = k == 0 ? std::pow(c, a[0]) : std::log(c) * weighted_convolution(a, r, k, k) / k;
            break;
        case Op::pow_exp:  // arg 0 = y log x, arg 1 = x, arg 2 = y
            r[k] = k == 0 ? std::pow(o.arg[1][0], o.arg[2][0])
                          : weighted_convolution(a, r, k, k) / k;
            break;
    }
}

/// Fills f[0 .. d] with the Taylor series of d r / d a for a unary op (for pow_exp: d r / d w),
/// from the coefficients kept by the forward sweep.
KORVEX_KERNEL void derivative_series(Op op, int d, const Operands& o, double* f) {
    const double* r = o.result;
    const double* aux = o.auxiliary;
    const double* a = o.arg[0];
    const double c = o.constant;
    auto fill_constant = [&](double value) {
        f[0] = value;
        for (int k = 1; k <= d; ++k) f[k] = 0.0;
    };
    // f = p / q, p given coefficient by coefficient
    auto fill_quotient = [&](auto p, const double* q) {
        for (int k = 0; k <= d; ++k) f[k] = k == 0 ? p(0) / q[0] : quotient_coefficient(p(k), f, q, k);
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
            fill_quotient([&](int k) { return -r[k]; }, a);
            break;
        case Op::exp:
        case Op::pow_exp:
            for (int k = 0; k <= d; ++k) f[k] = r[k];
            break;
        case Op::log:  // 1 / a
            fill_quotient([](int k) { return k == 0 ? 1.0 : 0.0; }, a);
            break;
        case Op::sqrt:  // 1 / (2 r)
            fill_quotient([](int k) { return k == 0 ? 0.5 : 0.0; }, r);
            break;
        case Op::sin:
        case Op::tan:
            for (int k = 0; k <= d; ++k) f[k] = aux[k];
            break;
        case Op::cos:
            for (int k = 0; k <= d; ++k) f[k] = -aux[k];
            break;
        case Op::asin:
        case Op::atan:  // 1 / aux
            fill_quotient([](int k) { return k == 0 ? 1.0 : 0.0; }, aux);
            break;
        case Op::acos:  // -1 / aux
            fill_quotient([](int k) { return k == 0 ? -1.0 : 0.0; }, aux);
            break;
        case Op::fabs:
            fill_constant(path_sign(a, d));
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
            } else {  // r v / u
                fill_quotient([&](int k) { return c * r[k]; }, a);
            }
            break;
        case Op::const_pow:  // log(c) v
            for (int k = 0; k <= d; ++k) f[k] = std::log(c) * r[k];
            break;
        case Op::independent:
        case Op::constant:
        case Op::add:
        case Op::sub:
        case Op::mul:
        case Op::div:
        case Op::add_scaled:
        case Op::count:
            fill_constant(std::numeric_limits<double>::quiet_NaN());  // not unary; never asked
            break;
    }
}

}  // namespace korvex::detail
