// Sparse derivatives on chained problems, each beside a plain-double reference: Hessian patterns
// beside one gradient call and Jacobian patterns beside one zero-order forward sweep on the same
// tape (a pattern's cost must grow like the tape's), sparse Hessians, Jacobians and Lagrangian
// Hessians at new points with their patterns reused, beside the plain functions.
#include <korvex/korvex.h>

#include <cstddef>
#include <vector>

#include "bench_support.h"
#include "sparse_problems.h"

namespace {

constexpr short rosenbrock_tag = 1;
constexpr short bratu_tag = 2;
constexpr short constraints_tag = 3;

/// The Hessian pattern of the chained Rosenbrock function on a tape recorded anew before each
/// iteration (a tape keeps its pattern), beside one gradient call on that tape.
void rosenbrock_hessian_pattern(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int size = static_cast<int>(n);
    const std::vector<double> x = bench::spread_point(n, 0.0);
    std::vector<double> g(n);
    korvex::sparse_matrix P;
    bench::compare_with_reference(
        state, 20.0, [&] { korvex::gradient(rosenbrock_tag, size, x.data(), g.data()); },
        [&] { korvex::hess_pattern(rosenbrock_tag, size, P); },
        [&] { bench::record_rosenbrock(rosenbrock_tag, x); });
    state.counters["nonzeros"] = static_cast<double>(P.row.size());
    if (P.row.size() != 2 * n - 1) state.SkipWithError("the pattern is not tridiagonal");
}

/// The Jacobian pattern of the Bratu residual on a tape recorded anew before each iteration,
/// beside one zero-order forward sweep on that tape (kept, so that it needs no register map).
void bratu_jacobian_pattern(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int size = static_cast<int>(n);
    const std::vector<double> x = bench::spread_point(n, 0.0);
    std::vector<double> y(n);
    korvex::sparse_matrix P;
    const auto F = [](const auto& ax, auto& ay) { bench::bratu(ax, ay); };
    bench::compare_with_reference(
        state, 20.0, [&] { korvex::forward(bratu_tag, size, size, 1, x.data(), y.data()); },
        [&] { korvex::jac_pattern(bratu_tag, size, size, P); },
        [&] { bench::record_vector_function(bratu_tag, x, n, F); });
    state.counters["nonzeros"] = static_cast<double>(P.row.size());
    if (P.row.size() != 3 * n - 2) state.SkipWithError("the pattern is not tridiagonal");
}

void rosenbrock_sparse_hessian(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    bench::record_rosenbrock(rosenbrock_tag, bench::spread_point(n, 0.0));
    const std::vector<double> x = bench::spread_point(n, 0.125);
    korvex::sparse_matrix H;
    korvex::sparse_hess(rosenbrock_tag, static_cast<int>(n), bench::spread_point(n, 0.25).data(),
                        H);
    double f = 0.0;
    bench::compare_with_reference(
        state, 120.0, [&] { benchmark::DoNotOptimize(f = bench::chained_rosenbrock(x)); },
        [&] { korvex::sparse_hess(rosenbrock_tag, static_cast<int>(n), x.data(), H); });
    state.counters["colors"] = H.colors;
    // The diagonal entry of the first row: 1200 x_0^2 - 400 x_1 + 2.
    if (!(bench::relative_difference(H.value[0], 1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0) <
          1e-12)) {
        state.SkipWithError("the Hessian is wrong");
    }
}

void bratu_sparse_jacobian(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto F = [](const auto& x, auto& y) { bench::bratu(x, y); };
    bench::record_vector_function(bratu_tag, bench::spread_point(n, 0.0), n, F);
    const std::vector<double> x = bench::spread_point(n, 0.125);
    std::vector<double> y(n);
    korvex::sparse_matrix J;
    const int size = static_cast<int>(n);
    korvex::sparse_jac(bratu_tag, size, size, bench::spread_point(n, 0.25).data(), J);
    bench::compare_with_reference(
        state, 15.0, [&] { bench::bratu(x, y); },
        [&] { korvex::sparse_jac(bratu_tag, size, size, x.data(), J); });
    state.counters["colors"] = J.colors;
    // Entry (0, 0): -2 + h^2 exp(x_0).
    const double h = 1.0 / static_cast<double>(n + 1);
    if (!(bench::relative_difference(J.value[0], -2.0 + h * h * std::exp(x[0])) < 1e-12)) {
        state.SkipWithError("the Jacobian is wrong");
    }
}

void luksan_vlcek_lagrangian_hessian(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t m = n - 1;
    const auto F = [](const auto& x, auto& y) { bench::luksan_vlcek(x, y); };
    bench::record_vector_function(constraints_tag, bench::spread_point(n, 0.0), m, F);
    const std::vector<double> x = bench::spread_point(n, 0.125);
    std::vector<double> y(m), w(m);
    for (std::size_t i = 0; i < m; ++i)
        w[i] = i == 0 ? 1.0 : 0.5 + static_cast<double>(i % 7) / 7.0;
    korvex::sparse_matrix H;
    const int rows = static_cast<int>(m), cols = static_cast<int>(n);
    korvex::sparse_lagrange_hessian(constraints_tag, rows, cols,
                                    bench::spread_point(n, 0.25).data(), w.data(), H);
    bench::compare_with_reference(
        state, 30.0, [&] { bench::luksan_vlcek(x, y); },
        [&] {
            korvex::sparse_lagrange_hessian(constraints_tag, rows, cols, x.data(), w.data(), H);
        });
    state.counters["colors"] = H.colors;
    state.counters["nonzeros"] = static_cast<double>(H.row.size());
}

}  // namespace

BENCHMARK(rosenbrock_hessian_pattern)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bratu_jacobian_pattern)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(rosenbrock_sparse_hessian)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bratu_sparse_jacobian)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(luksan_vlcek_lagrangian_hessian)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
