// Hessian of the product of n = 1000 inputs on a tape recorded once beforehand, beside its closed
// form in plain doubles: H[i][j] = prod / (x_i x_j) for j < i and H[i][i] = 0, the lower triangle
// with the diagonal, which is what the hessian driver writes.
#include <korvex/korvex.h>

#include <cstddef>
#include <vector>

#include "bench_support.h"
#include "product_tape.h"

namespace {

constexpr short product_tag = 1;

/// The lower triangle (with the diagonal) of the Hessian of the product at x.
void closed_form_hessian(const std::vector<double>& x, double* const* H) {
    const double product = bench::plain_product(x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) H[i][j] = product / (x[i] * x[j]);
        H[i][i] = 0.0;
    }
}

/// Whether the lower triangles of H and E agree.
bool same_lower_triangle(std::size_t n, const double* const* H, const double* const* E) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            if (!(bench::relative_difference(H[i][j], E[i][j]) <= 1e-12)) return false;
        }
    }
    return true;
}

void product_hessian(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<korvex::adouble> x(n);
    bench::record_product(product_tag, x, bench::product_point(n, 0.0));
    const std::vector<double> q = bench::product_point(n, 1e-3);
    double** reference = korvex::myalloc2(n, n);
    double** hessian = korvex::myalloc2(n, n);
    bench::compare_with_reference(
        state, 8.0, [&] { closed_form_hessian(q, reference); },
        [&] { korvex::hessian(product_tag, static_cast<int>(n), q.data(), hessian); });
    if (!same_lower_triangle(n, hessian, reference)) state.SkipWithError("the Hessian is wrong");
    korvex::myfree2(hessian);
    korvex::myfree2(reference);
}

}  // namespace

BENCHMARK(product_hessian)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
