// The gradient of J(x) = sum_i y_i^2 for y = A(x)^{-1} b, A(x) = A0 + diag(x), n = 200: the solve
// as an external function whose adjoints are a transposed solve, beside the same solve recorded
// operation by operation (Gaussian elimination, A0 diagonally dominant so no pivoting). The ratio
// is the external gradient's time over the recorded one's; the goal is 0.1 or less. Both
// gradients are checked to agree to 1e-12 before timing.
#include <memory>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int n = 200;
constexpr short recorded_tag = 1;
constexpr short external_tag = 2;

double a0(int i, int j) { return i == j ? 2.0 * n : 1.0 / (1.0 + i + 2.0 * j); }
double b(int i) { return 1.0 + 0.01 * i; }

/// y = (A0 + diag(x))^{-1} b by elimination, for doubles or actives; transposed solves A^T.
template <typename T, typename X>
std::vector<T> solve(const X& x, std::vector<T> rhs, bool transposed = false) {
    std::vector<T> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            a[i * n + j] = transposed ? a0(j, i) : a0(i, j);
            if (i == j) a[i * n + j] += x[i];
        }
    }
    for (int k = 0; k < n; ++k) {
        for (int i = k + 1; i < n; ++i) {
            const T factor = a[i * n + k] / a[k * n + k];
            for (int j = k + 1; j < n; ++j) a[i * n + j] -= factor * a[k * n + j];
            rhs[i] -= factor * rhs[k];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        for (int j = i + 1; j < n; ++j) rhs[i] -= a[i * n + j] * rhs[j];
        rhs[i] /= a[i * n + i];
    }
    return rhs;
}

std::vector<double> right_hand_side() {
    std::vector<double> r(n);
    for (int i = 0; i < n; ++i) r[i] = b(i);
    return r;
}

/// y = A(x)^{-1} b; y' = -A^{-1} diag(y), so u^T y' = -(A^{-T} u) .* y.
class Solve : public korvex::external_function {
  public:
    const char* name() const override { return "solve"; }
    void evaluate(int, const double* x, int, double* y) override {
        const std::vector<double> xs(x, x + n);
        const std::vector<double> result = solve<double>(xs, right_hand_side());
        std::copy(result.begin(), result.end(), y);
    }
    void adjoints(int, const double* x, int, const double* y, int q, const double* const* U,
                  double* const* Z) override {
        const std::vector<double> xs(x, x + n);
        for (int w = 0; w < q; ++w) {
            const std::vector<double> v =
                solve<double>(xs, std::vector<double>(U[w], U[w] + n), true);
            for (int j = 0; j < n; ++j) Z[w][j] -= v[j] * y[j];
        }
    }
};

std::vector<double> point() {
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.5 + 0.001 * i;
    return x;
}

void record(short tag, bool external) {
    const std::vector<double> x0 = point();
    korvex::trace_on(tag);
    std::vector<korvex::adouble> x(n), y(n);
    for (int i = 0; i < n; ++i) x[i] <<= x0[i];
    if (external) {
        korvex::call_external(std::make_shared<Solve>(), n, x.data(), n, y.data());
    } else {
        std::vector<korvex::adouble> rhs(n);
        for (int i = 0; i < n; ++i) rhs[i] = b(i);
        y = solve<korvex::adouble>(x, rhs);
    }
    korvex::adouble J = 0.0;
    for (const korvex::adouble& yi : y) J += yi * yi;
    double value;
    J >>= value;
    korvex::trace_off();
}

void external_solve_gradient(benchmark::State& state) {
    record(recorded_tag, false);
    record(external_tag, true);
    const std::vector<double> x = point();
    std::vector<double> recorded(n), external(n);
    korvex::gradient(recorded_tag, n, x.data(), recorded.data());
    korvex::gradient(external_tag, n, x.data(), external.data());
    if (!bench::agree(external, recorded, 1e-12)) {
        state.SkipWithError("the external solve's gradient differs from the recorded one");
        return;
    }
    bench::compare_with_reference(
        state, 0.1,
        [&] {
            korvex::gradient(recorded_tag, n, x.data(), recorded.data());
            benchmark::DoNotOptimize(recorded.data());
        },
        [&] {
            korvex::gradient(external_tag, n, x.data(), external.data());
            benchmark::DoNotOptimize(external.data());
        });
    bench::report_tape_size(state, recorded_tag);
}

}  // namespace

BENCHMARK(external_solve_gradient)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
