// Second derivatives of a scalar function (the sum of the graph's dependents): the Hessian driver's
// lower triangle against the one of a tape with the independents in reverse order (which computes
// the other triangle), against Hessian-vector products by forward and reverse sweeps of degree 1,
// and against central differences of the gradient driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "case_runner.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 46;
constexpr short kReversedTag = 47;

std::vector<double> reversed(std::vector<double> v) { return {v.rbegin(), v.rend()}; }

TEST(Hessian, IsSymmetricAndAgreesWithProductsAndGradients) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        const int n = g.n;
        const std::size_t N = static_cast<std::size_t>(n);
        const Tape tape = record(kTag, g, {Dependents::sum, false, 0});
        const Tape reversed_tape = record(kReversedTag, g, {Dependents::sum, true, 0});
        const Matrix lower = hessian_lower(tape, g.x);
        const Matrix other = hessian_lower(reversed_tape, reversed(g.x));
        // Reversed-tape entry (n-1-i, n-1-j) is H[i][j]; its lower triangle is H's upper one.
        Matrix H = zeros(n, n), transposed = zeros(n, n);
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = 0; j <= i; ++j) {
                if (!std::isnan(lower[j][i]) && i != j)
                    report.fail("hessian wrote above the diagonal");
                H[i][j] = lower[i][j];
                H[j][i] = other[N - 1 - j][N - 1 - i];
                transposed[j][i] = lower[i][j];
                transposed[i][j] = other[N - 1 - j][N - 1 - i];
            }
        }

        // Hessian-vector products: forward of degree 1 along x + t e_j, kept, then reverse of
        // degree 1 with weight 1: Z[i][1] = H[i][j].
        Matrix by_products = zeros(n, n);
        for (int j = 0; j < n; ++j) {
            Matrix X;
            for (int k = 0; k < n; ++k)
                X.push_back({g.x[static_cast<std::size_t>(k)], k == j ? 1.0 : 0.0});
            forward(tape, X, 2);
            const Matrix Z = reverse(tape, 1, {1.0});
            for (std::size_t i = 0; i < N; ++i)
                by_products[i][static_cast<std::size_t>(j)] = Z[i][1];
        }

        const std::vector<bool> unstable_power = through_integer_power_near_zero(g, g.x);
        if (std::find(unstable_power.begin(), unstable_power.end(), true) != unstable_power.end()) {
            // Ill-conditioned Taylor coefficients, see through_integer_power_near_zero.
            report.skip_unstable_power();
            return;
        }
        const Matrix size = hessian_size(g, g.x);
        report.agree(H, transposed, size, {"H[i][j] vs H[j][i] (hessian of the reversed tape)"});
        report.agree(H, by_products, size, {"hessian vs forward and reverse of degree 1"});

        const std::vector<double> sizes = gradient_rounding_sizes(g, g.x);
        for (int j = 0; j < n; ++j) {
            const Difference d =
                central_difference([&](double h) { return gradient(tape, moved(g.x, j, h)); },
                                   linear_radius(g, g.x, unit(n, j)) / 2, sizes);
            report.near_difference(column(H, j), d, column(size, j),
                                   {"column of the Hessian vs differenced gradients", j});
        }
    });
}

}  // namespace
}  // namespace differential
