// Dense Jacobians and Hessian products beside the calls they replace: jacobian of a dense 200 x 200
// function beside 200 vec_jac and beside 200 jac_vec calls; the vector reverse sweep with m weight
// vectors beside m scalar reverse sweeps; hess_vec beside one gradient call on the same tape and
// point.
#include <korvex/korvex.h>

#include <cstddef>
#include <vector>

#include "bench_support.h"
#include "sparse_problems.h"

namespace {

constexpr short dense_tag = 1;
constexpr short rosenbrock_tag = 2;

/// y_i = x_i sum_j x_j^2 / (1 + i + j): every output depends on every input.
template <typename T>
void dense_function(const std::vector<T>& x, std::vector<T>& y) {
    std::vector<T> squares(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) squares[j] = x[j] * x[j];
    for (std::size_t i = 0; i < y.size(); ++i) {
        T sum = squares[0] / (1.0 + static_cast<double>(i));
        for (std::size_t j = 1; j < x.size(); ++j) {
            sum += squares[j] * (1.0 / (1.0 + static_cast<double>(i + j)));
        }
        y[i] = x[i % x.size()] * sum;
    }
}

void record_dense(std::size_t m, std::size_t n) {
    const auto F = [](const auto& x, auto& y) { dense_function(x, y); };
    bench::record_vector_function(dense_tag, bench::spread_point(n, 0.0), m, F);
}

/// One row table (rows x cols) from the library's allocator.
struct Table {
    Table(std::size_t rows, std::size_t cols) : rows(korvex::myalloc2(rows, cols)) {}
    ~Table() { korvex::myfree2(rows); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    double** rows;
};

/// The Jacobian beside the m x n unit products it replaces: rows by vec_jac (by_rows) or columns
/// by jac_vec.
void jacobian_beside_products(benchmark::State& state, bool by_rows) {
    const std::size_t n = 200, m = 200;
    record_dense(m, n);
    const std::vector<double> x = bench::spread_point(n, 0.125);
    Table J(m, n), products(by_rows ? m : n, by_rows ? n : m);
    std::vector<double> unit(by_rows ? m : n, 0.0);
    const int rows = static_cast<int>(m), cols = static_cast<int>(n);
    bench::compare_with_reference(
        state, 1.0,
        [&] {
            for (std::size_t k = 0; k < unit.size(); ++k) {
                unit[k] = 1.0;
                if (by_rows) {
                    korvex::vec_jac(dense_tag, rows, cols, x.data(), unit.data(), products.rows[k]);
                } else {
                    korvex::jac_vec(dense_tag, rows, cols, x.data(), unit.data(), products.rows[k]);
                }
                unit[k] = 0.0;
            }
        },
        [&] { korvex::jacobian(dense_tag, rows, cols, x.data(), J.rows); });
    const double from_products = by_rows ? products.rows[7][3] : products.rows[3][7];
    if (!(bench::relative_difference(J.rows[7][3], from_products) < 1e-12)) {
        state.SkipWithError("the Jacobian differs from the products");
    }
}

void jacobian_beside_vec_jac(benchmark::State& state) { jacobian_beside_products(state, true); }
void jacobian_beside_jac_vec(benchmark::State& state) { jacobian_beside_products(state, false); }

/// The vector reverse sweep with its m dependents as weight vectors, beside m first-order reverse
/// sweeps after the same forward sweep.
void vector_reverse_beside_scalar_reverses(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t m = 20;
    record_dense(m, n);
    const std::vector<double> x = bench::spread_point(n, 0.125);
    std::vector<double> y(m), u(m, 0.0);
    const int rows = static_cast<int>(m), cols = static_cast<int>(n);
    korvex::forward(dense_tag, rows, cols, 1, x.data(), y.data());
    double*** Z = korvex::myalloc3(m, n, 1);
    Table scalar(m, n);
    bench::compare_with_reference(
        state, 1.0,
        [&] {
            for (std::size_t i = 0; i < m; ++i) {
                u[i] = 1.0;
                korvex::reverse(dense_tag, rows, cols, 0, u.data(), scalar.rows[i]);
                u[i] = 0.0;
            }
        },
        [&] { korvex::reverse(dense_tag, rows, cols, 0, Z, nullptr); });
    if (!(bench::relative_difference(Z[m - 1][n / 2][0], scalar.rows[m - 1][n / 2]) < 1e-12)) {
        state.SkipWithError("the vector reverse sweep differs from the scalar ones");
    }
    korvex::myfree3(Z);
}

/// hess_vec of the chained Rosenbrock function beside gradient on the same tape and point.
void hess_vec_beside_gradient(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    bench::record_rosenbrock(rosenbrock_tag, bench::spread_point(n, 0.0));
    const std::vector<double> x = bench::spread_point(n, 0.125);
    const std::vector<double> v = bench::spread_point(n, -0.5);
    std::vector<double> g(n), Hv(n);
    const int size = static_cast<int>(n);
    bench::compare_with_reference(
        state, 4.0, [&] { korvex::gradient(rosenbrock_tag, size, x.data(), g.data()); },
        [&] { korvex::hess_vec(rosenbrock_tag, size, x.data(), v.data(), Hv.data()); });
    // Row 0 of the Hessian: (1200 x_0^2 - 400 x_1 + 2) v_0 - 400 x_0 v_1.
    const double want = (1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0) * v[0] - 400.0 * x[0] * v[1];
    if (!(bench::relative_difference(Hv[0], want) < 1e-12)) state.SkipWithError("Hv is wrong");
}

}  // namespace

BENCHMARK(jacobian_beside_vec_jac)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(jacobian_beside_jac_vec)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(vector_reverse_beside_scalar_reverses)
    ->Arg(50)
    ->Arg(500)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(hess_vec_beside_gradient)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
