// The monomial loop of forward and reverse sweeps, for n = 64 and 256: x^n recorded once by
// recursive squaring (x^n = (x^(n/2))^2, n a power of two), then for i = 0 .. n + 1
//     forward(tag, 1, 1, i, i + 1, X, Y);  reverse(tag, 1, 1, i, u, Z);
// along the path x + t, with u = 1.
//
// The reference does the same Taylor arithmetic by hand, in plain doubles, for the same degrees.
// With s = log2 n squarings, for each degree d = 0 .. n + 1:
//  - forward: v_0 = (x, 1, 0, ..., 0), d + 1 coefficients; for each squaring,
//    v_{s+1}[k] = sum_{j=0..k} v_s[j] v_s[k-j], k = 0 .. d: the convolution of a product of two
//    series, taken whole (the symmetry of a square is not used, as it is not for y = y * y);
//  - reverse: the adjoint bar v_S = (0, ..., 0, u); for each squaring from the last,
//    bar v_s[j] = sum_{k=j..d} bar v_{s+1}[k] v_s[k-j], j = 0 .. d, added once for each of the
//    two factors of the product;
//  - results: Y = v_S (the coefficients of x^n), Z[k] = bar v_0[d - k] (those of n x^(n-1)).
// Its storage is made once, as the library keeps its own between calls.
#include <korvex/korvex.h>

#include <cstddef>
#include <vector>

#include "bench_support.h"

namespace {

constexpr short monomial_tag = 1;
constexpr double base = 0.75;

/// x^n for n a power of two, by recursive squaring.
korvex::adouble power_by_squaring(const korvex::adouble& x, int n) {
    if (n == 1) return x;
    const korvex::adouble half = power_by_squaring(x, n / 2);
    return half * half;
}

void record_monomial(int n) {
    korvex::trace_on(monomial_tag);
    korvex::adouble x;
    x <<= base;
    korvex::adouble y = power_by_squaring(x, n);
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
}

// The two kernels of the reference stay out of line: inlined into the benchmark body, they
// compile to slower loops than the same code alone (values spilled to the stack in the inner loop).

/// w[k] = sum_{j=0..k} a[j] b[k-j], k = 0 .. d.
[[gnu::noinline]] void product_series(const double* a, const double* b, double* w, int d) {
    for (int k = 0; k <= d; ++k) {
        double sum = 0.0;
        for (int j = 0; j <= k; ++j) sum += a[j] * b[k - j];
        w[k] = sum;
    }
}

/// bar_a[j] += sum_{k=j..d} bar_w[k] b[k-j], j = 0 .. d: the adjoint of factor a of w = a b.
[[gnu::noinline]] void add_factor_adjoint(double* bar_a, const double* bar_w, const double* b,
                                          int d) {
    for (int j = 0; j <= d; ++j) {
        double sum = 0.0;
        for (int k = j; k <= d; ++k) sum += bar_w[k] * b[k - j];
        bar_a[j] += sum;
    }
}

/// The loop's Taylor arithmetic written out, as the comment at the top of this file says.
class HandMonomial {
  public:
    HandMonomial(int n, std::size_t coefficients) {
        int squarings = 0;
        while ((1 << squarings) < n) ++squarings;
        series_.assign(squarings + 1, std::vector<double>(coefficients, 0.0));
        adjoints_ = series_;
    }

    /// Forward and reverse of degree d at x; Y and Z as the drivers fill them.
    void sweep(const double* x, int d, double u, double* y, double* z) {
        const std::size_t last = series_.size() - 1;
        for (int k = 0; k <= d; ++k) series_[0][k] = x[k];
        for (std::size_t s = 0; s < last; ++s) {
            product_series(series_[s].data(), series_[s].data(), series_[s + 1].data(), d);
        }
        for (std::vector<double>& adjoint : adjoints_) {
            for (int k = 0; k <= d; ++k) adjoint[k] = 0.0;
        }
        adjoints_[last][d] = u;
        for (std::size_t s = last; s-- > 0;) {
            for (int factor = 0; factor < 2; ++factor) {
                add_factor_adjoint(adjoints_[s].data(), adjoints_[s + 1].data(), series_[s].data(),
                                   d);
            }
        }
        for (int k = 0; k <= d; ++k) {
            y[k] = series_[last][k];
            z[k] = adjoints_[0][d - k];
        }
    }

  private:
    std::vector<std::vector<double>> series_;    // v_0 .. v_S
    std::vector<std::vector<double>> adjoints_;  // bar v_0 .. bar v_S
};

void monomial_sweeps(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const auto coefficients = static_cast<std::size_t>(n) + 2;
    record_monomial(n);
    double** X = korvex::myalloc2(1, coefficients);
    double** Y = korvex::myalloc2(1, coefficients);
    double** Z = korvex::myalloc2(1, coefficients);
    for (std::size_t k = 0; k < coefficients; ++k) X[0][k] = k == 0 ? base : k == 1 ? 1.0 : 0.0;
    HandMonomial hand(n, coefficients);
    std::vector<double> hand_y(coefficients);
    std::vector<double> hand_z(coefficients);
    const double u = 1.0;
    bench::compare_with_reference(
        state, 3.0,
        [&] {
            for (int i = 0; i <= n + 1; ++i) hand.sweep(X[0], i, u, hand_y.data(), hand_z.data());
        },
        [&] {
            for (int i = 0; i <= n + 1; ++i) {
                korvex::forward(monomial_tag, 1, 1, i, i + 1, X, Y);
                korvex::reverse(monomial_tag, 1, 1, i, &u, Z);
            }
        });
    const std::vector<double> y(Y[0], Y[0] + coefficients);
    const std::vector<double> z(Z[0], Z[0] + coefficients);
    if (!bench::agree(y, hand_y, 1e-12) || !bench::agree(z, hand_z, 1e-12)) {
        state.SkipWithError("the sweeps disagree with the reference");
    }
    korvex::myfree2(Z);
    korvex::myfree2(Y);
    korvex::myfree2(X);
}

}  // namespace

BENCHMARK(monomial_sweeps)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
