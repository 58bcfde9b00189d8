// A Taylor-series integrator for autonomous ODEs y' = f(y), the worked example of the guide.
//
// f is recorded once. At each step forodec gives the Taylor coefficients y_0 .. y_d of the solution
// through the current point, the step size h comes from the last two coefficients (where the series
// has fallen to the tolerance), and the step sums the series at h. Two problems with known
// solutions check it: y' = -y^2 from y(0) = 1, whose solution is 1 / (1 + t), and the oscillator
// (u, v)' = (v, -u) from (1, 0), whose solution is (cos t, -sin t). Exits with 1 when a result
// differs from the exact one by more than the bound below.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/tables.h"

namespace {

using State = std::vector<double>;

/// Records y' = f(y) on the tape named tag at the point y: n independents, n dependents.
void record(short tag, const State& y,
            const std::function<void(const std::vector<korvex::adouble>&,
                                     std::vector<korvex::adouble>&)>& f) {
    const std::size_t n = y.size();
    std::vector<korvex::adouble> ay(n);
    std::vector<korvex::adouble> af(n);
    State values(n);
    korvex::trace_on(tag);
    for (std::size_t i = 0; i < n; ++i) ay[i] <<= y[i];
    f(ay, af);
    for (std::size_t i = 0; i < n; ++i) af[i] >>= values[i];
    korvex::trace_off();
}

struct Result {
    State y;
    int steps = 0;
};

/// Integrates the recorded y' = f(y) from y0 at t = 0 to t_end with series of degree d, keeping
/// the size of the last terms of each step's series below tolerance * max(1, |y|).
Result integrate(short tag, State y, double t_end, int d, double tolerance) {
    const int n = static_cast<int>(y.size());
    korvex::table2 X(y.size(), static_cast<std::size_t>(d) + 1);
    Result result;
    double t = 0.0;
    while (t < t_end) {
        for (int i = 0; i < n; ++i) X[i][0] = y[i];
        korvex::forodec(tag, n, 1.0, 0, d, X);

        // The series converges like its terms y_k h^k; the step is the largest h at which both of
        // the last two terms stay below the tolerance, so that a coefficient that happens to
        // vanish (an odd series) does not make the step unbounded.
        double scale = 1.0;
        for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(y[i]));
        const double allowed = tolerance * scale;
        double h = t_end - t;
        for (int k = d - 1; k <= d; ++k) {
            double largest = 0.0;
            for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(X[i][k]));
            if (largest > 0.0) h = std::min(h, std::pow(allowed / largest, 1.0 / k));
        }

        // Horner's rule sums each component's series at h.
        for (int i = 0; i < n; ++i) {
            double sum = X[i][d];
            for (int k = d - 1; k >= 0; --k) sum = sum * h + X[i][k];
            y[i] = sum;
        }
        t += h;
        ++result.steps;
    }
    result.y = y;
    return result;
}

/// Prints the result beside the exact solution; false when they differ by more than bound
/// relative to max(1, |exact|).
bool report(const char* problem, const Result& result, const State& exact, double bound) {
    bool ok = true;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        const double error = std::fabs(result.y[i] - exact[i]);
        const bool close = error <= bound * std::max(1.0, std::fabs(exact[i]));
        std::printf("%-22s y[%zu] = %.15f  exact %.15f  error %.1e%s\n", problem, i, result.y[i],
                    exact[i], error, close ? "" : "  TOO LARGE");
        ok = ok && close;
    }
    std::printf("%-22s %d steps\n", problem, result.steps);
    return ok;
}

}  // namespace

int main() try {
    // Degree 16 with a tolerance of 1e-15 per step: the truncation error of a step is below
    // rounding, so what remains is rounding accumulated over some tens of steps, well below 1e-12.
    constexpr int degree = 16;
    constexpr double tolerance = 1e-15;
    constexpr double bound = 1e-12;
    bool ok = true;

    record(1, {1.0}, [](const auto& y, auto& f) { f[0] = -y[0] * y[0]; });
    const double t_decay = 10.0;
    ok = report("y' = -y^2", integrate(1, {1.0}, t_decay, degree, tolerance),
                {1.0 / (1.0 + t_decay)}, bound) &&
         ok;

    record(2, {1.0, 0.0}, [](const auto& y, auto& f) {
        f[0] = y[1];
        f[1] = -y[0];
    });
    const double t_turn = 2.0 * std::acos(-1.0);
    ok = report("(u, v)' = (v, -u)", integrate(2, {1.0, 0.0}, t_turn, degree, tolerance),
                {std::cos(t_turn), -std::sin(t_turn)}, bound) &&
         ok;

    korvex::remove_tape(1);
    korvex::remove_tape(2);
    return ok ? 0 : 1;
} catch (const std::exception& failure) {
    std::fprintf(stderr, "taylor_integrator: %s\n", failure.what());
    return 2;
}
