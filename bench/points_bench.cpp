// One tape at many points: gradient_points at P points beside the plain function evaluated at the
// same P points, so that the ratio is the cost per point relative to one plain evaluation:
//  - points_rosenbrock/n/P: the chained Rosenbrock function of n inputs;
//  - points_logistic/P: the logistic-regression loss with 2000 samples and 200 weights;
//  - points_product/n/P: the product of n inputs.
// With one_point:1, the same points go through gradient one at a time, for comparison.
//  - points_drivers/driver/P: forward_points (driver 0) and jacobian_points (driver 1) on the
//    Rosenbrock tape of 10^4 inputs, with no goal of their own: they are to stay as fast.
// P runs over 1, 4, 16, 64 and 256. The inputs and gradients take P n doubles each, so Rosenbrock
// and the product run at n = 10^4 (the 10^5 and 10^6 of their one-point benchmarks would need
// gigabytes at P = 256); Rosenbrock runs at n = 10^5 too, at P = 64, the P of the goals.
#include <korvex/korvex.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "bench_support.h"
#include "product_tape.h"
#include "sparse_problems.h"

namespace {

constexpr short points_tag = 1;

/// P points of n inputs each, point p from make(p), and their rows.
struct Points {
    template <typename Make>
    Points(std::size_t P, std::size_t n, Make&& make) : X(P), G(P, std::vector<double>(n)) {
        for (std::size_t p = 0; p < P; ++p) X[p] = make(p);
        for (std::size_t p = 0; p < P; ++p) {
            x_rows.push_back(X[p].data());
            g_rows.push_back(G[p].data());
        }
    }
    int count() const { return static_cast<int>(X.size()); }

    std::vector<std::vector<double>> X, G;
    std::vector<const double*> x_rows;
    std::vector<double*> g_rows;
};

/// Times gradient_points at the points against plain(x) at each of them, or with one_point (the
/// benchmark's last argument) gradient at each point, for comparison: the summary lists only the
/// former beside its goal. Checks the gradient at every point against gradient
/// there, bit for bit.
template <typename Plain>
void compare_points(benchmark::State& state, double goal, bool one_point, Points& points,
                    Plain&& plain) {
    const int n = static_cast<int>(points.G[0].size());
    double sum = 0.0;
    bench::compare_with_reference(
        state, goal,
        [&] {
            for (const std::vector<double>& x : points.X) sum += plain(x);
            benchmark::DoNotOptimize(sum);
        },
        [&] {
            if (one_point) {
                for (int p = 0; p < points.count(); ++p)
                    korvex::gradient(points_tag, n, points.x_rows[p], points.g_rows[p]);
            } else {
                korvex::gradient_points(points_tag, n, points.count(), points.x_rows.data(),
                                        points.g_rows.data());
            }
        });
    if (one_point) state.counters.erase("goal");
    std::vector<double> g(static_cast<std::size_t>(n));
    for (std::size_t p = 0; p < points.X.size(); ++p) {
        korvex::gradient(points_tag, n, points.X[p].data(), g.data());
        if (g != points.G[p]) state.SkipWithError("gradient_points differs from gradient");
    }
    state.counters["points"] = static_cast<double>(points.X.size());
}

/// The Rosenbrock tape of n inputs, and P points near the one it was recorded at.
Points rosenbrock_points(std::size_t n, std::size_t P) {
    std::vector<korvex::adouble> x(n);
    korvex::trace_on(points_tag);
    for (std::size_t i = 0; i < n; ++i) x[i] <<= std::cos(0.1 * static_cast<double>(i));
    double value = 0.0;
    bench::chained_rosenbrock(x) >>= value;
    korvex::trace_off();
    return Points(P, n, [n](std::size_t p) {
        std::vector<double> at(n);
        for (std::size_t i = 0; i < n; ++i) {
            at[i] = std::cos(0.1 * static_cast<double>(i) + 0.01 * static_cast<double>(p + 1));
        }
        return at;
    });
}

void points_drivers(benchmark::State& state) {
    const bool jacobian = state.range(0) != 0;
    const auto n = static_cast<std::size_t>(10000);
    const auto P = static_cast<std::size_t>(state.range(1));
    Points points = rosenbrock_points(n, P);
    const int N = static_cast<int>(n);
    std::vector<double> y(P);
    std::vector<double*> y_rows(P), J_tables(P);
    for (std::size_t p = 0; p < P; ++p) y_rows[p] = &y[p];
    for (std::size_t p = 0; p < P; ++p) J_tables[p] = points.g_rows[p];
    std::vector<double* const*> J(P);
    for (std::size_t p = 0; p < P; ++p) J[p] = &J_tables[p];
    double sum = 0.0;
    bench::compare_with_reference(
        state, 0.0,
        [&] {
            for (const std::vector<double>& x : points.X) sum += bench::chained_rosenbrock(x);
            benchmark::DoNotOptimize(sum);
        },
        [&] {
            if (jacobian) {
                korvex::jacobian_points(points_tag, 1, N, points.count(), points.x_rows.data(),
                                        J.data());
            } else {
                korvex::forward_points(points_tag, 1, N, points.count(), points.x_rows.data(),
                                       y_rows.data());
            }
        });
    state.counters.erase("goal");
    // Checked against the one-point drivers, bit for bit.
    std::vector<double> g(n);
    double value = 0.0;
    for (std::size_t p = 0; p < P; ++p) {
        if (jacobian) {
            korvex::gradient(points_tag, N, points.X[p].data(), g.data());
            if (g != points.G[p]) state.SkipWithError("jacobian_points differs from gradient");
        } else {
            korvex::forward(points_tag, 1, N, 0, points.X[p].data(), &value);
            if (value != y[p]) state.SkipWithError("forward_points differs from forward");
        }
    }
}

void points_rosenbrock(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto P = static_cast<std::size_t>(state.range(1));
    Points points = rosenbrock_points(n, P);
    compare_points(state, 8.0, state.range(2) != 0, points,
                   [](const std::vector<double>& at) { return bench::chained_rosenbrock(at); });
}

constexpr std::size_t samples = 2000;
constexpr std::size_t weights = 200;

/// The logistic-regression loss of logistic_bench.cpp: X_ij uniform in [-1, 1], labels in {0, 1}.
struct Logistic {
    Logistic() : X(samples * weights), y(samples) {
        std::mt19937_64 generator(20261222);
        std::uniform_real_distribution<double> entry(-1.0, 1.0);
        for (double& x : X) x = entry(generator);
        for (double& label : y) label = static_cast<double>(generator() & 1u);
    }
    template <typename Scalar>
    Scalar loss(const std::vector<Scalar>& w) const {
        using std::exp;
        using std::log;
        Scalar f = 0.0;
        for (std::size_t i = 0; i < samples; ++i) {
            const double* row = X.data() + i * weights;
            Scalar z = 0.0;
            for (std::size_t j = 0; j < weights; ++j) z += row[j] * w[j];
            f += log(1.0 + exp(z)) - y[i] * z;
        }
        return f;
    }
    std::vector<double> X, y;
};

std::vector<double> weight_point(double shift) {
    std::vector<double> w(weights);
    for (std::size_t j = 0; j < weights; ++j)
        w[j] = 0.05 * std::sin(static_cast<double>(j) + shift);
    return w;
}

void points_logistic(benchmark::State& state) {
    const auto P = static_cast<std::size_t>(state.range(0));
    const Logistic data;
    std::vector<korvex::adouble> w(weights);
    korvex::trace_on(points_tag);
    const std::vector<double> w0 = weight_point(0.0);
    for (std::size_t j = 0; j < weights; ++j) w[j] <<= w0[j];
    double value = 0.0;
    data.loss(w) >>= value;
    korvex::trace_off();
    Points points(P, weights,
                  [](std::size_t p) { return weight_point(0.5 + 0.01 * static_cast<double>(p)); });
    compare_points(state, 4.0, state.range(1) != 0, points,
                   [&data](const std::vector<double>& at) { return data.loss(at); });
}

void points_product(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto P = static_cast<std::size_t>(state.range(1));
    std::vector<korvex::adouble> x(n);
    bench::record_product(points_tag, x, bench::product_point(n, 0.0));
    Points points(P, n, [n](std::size_t p) {
        return bench::product_point(n, 1e-3 * static_cast<double>(p + 1));
    });
    compare_points(state, 4.0, state.range(2) != 0, points, bench::plain_product);
}

}  // namespace

BENCHMARK(points_rosenbrock)
    ->ArgNames({"n", "P", "one_point"})
    ->ArgsProduct({{10000}, {1, 4, 16, 64, 256}, {0}})
    ->Args({100000, 64, 0})
    ->Args({10000, 64, 1})
    ->Args({100000, 64, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(points_drivers)
    ->ArgNames({"driver", "P"})
    ->ArgsProduct({{0, 1}, {16, 64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(points_logistic)
    ->ArgNames({"P", "one_point"})
    ->ArgsProduct({{1, 4, 16, 64, 256}, {0}})
    ->Args({64, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(points_product)
    ->ArgNames({"n", "P", "one_point"})
    ->ArgsProduct({{10000}, {1, 4, 16, 64, 256}, {0}})
    ->Args({10000, 64, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
