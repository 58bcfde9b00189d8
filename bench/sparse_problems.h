// The test problems of the sparse benchmarks, written once for doubles and actives: the chained
// Rosenbrock function, the Bratu residual, and the Luksan-Vlcek constraints with the chained
// Rosenbrock objective.
#pragma once

#include <korvex/korvex.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

using std::exp;
using std::sin;

/// sum_i 100 (x_{i+1} - x_i^2)^2 + (1 - x_i)^2
template <typename T>
T chained_rosenbrock(const std::vector<T>& x) {
    T f = 0.0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const T d = x[i + 1] - x[i] * x[i];
        const T e = 1.0 - x[i];
        f += 100.0 * d * d + e * e;
    }
    return f;
}

/// F_i = x_{i-1} - 2 x_i + x_{i+1} + h^2 exp(x_i), with x_{-1} = x_n = 0 and h = 1 / (n + 1).
template <typename T>
void bratu(const std::vector<T>& x, std::vector<T>& F) {
    const std::size_t n = x.size();
    const double h = 1.0 / static_cast<double>(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        T r = h * h * exp(x[i]) - 2.0 * x[i];
        if (i > 0) r += x[i - 1];
        if (i + 1 < n) r += x[i + 1];
        F[i] = r;
    }
}

/// The objective (F_0, chained Rosenbrock) and the n - 2 constraints F_{i+1} = 3 x_{i+1}^3 +
/// 2 x_{i+2} - 5 + sin(x_{i+1} - x_{i+2}) sin(x_{i+1} + x_{i+2}) + 4 x_{i+1} - x_i exp(x_i -
/// x_{i+1}) - 3.
template <typename T>
void luksan_vlcek(const std::vector<T>& x, std::vector<T>& F) {
    F[0] = chained_rosenbrock(x);
    for (std::size_t i = 0; i + 2 < x.size(); ++i) {
        const T& a = x[i];
        const T& b = x[i + 1];
        const T& c = x[i + 2];
        F[i + 1] = 3.0 * (b * b * b) + 2.0 * c - 5.0 + sin(b - c) * sin(b + c) + 4.0 * b -
                   a * exp(a - b) - 3.0;
    }
}

/// n values spread over [0.5, 1.5), shifted by shift: a point with no special values.
inline std::vector<double> spread_point(std::size_t n, double shift) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5 + shift + static_cast<double>(i % 97) / 97.0;
    return x;
}

/// Records F: R^n -> R^m (F(x, y) fills y) at x as the tape named tag.
template <typename Function>
void record_vector_function(short tag, const std::vector<double>& x, std::size_t m, Function F) {
    korvex::trace_on(tag);
    std::vector<korvex::adouble> ax(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) ax[j] <<= x[j];
    std::vector<korvex::adouble> ay(m);
    F(ax, ay);
    for (korvex::adouble& y : ay) {
        double value = 0.0;
        y >>= value;
    }
    korvex::trace_off();
}

/// Records the chained Rosenbrock function at x as the tape named tag.
inline void record_rosenbrock(short tag, const std::vector<double>& x) {
    record_vector_function(tag, x, 1,
                           [](const auto& ax, auto& ay) { ay[0] = chained_rosenbrock(ax); });
}

}  // namespace bench
