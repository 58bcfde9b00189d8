// The reverse sweep of degree d after a forward sweep of degree d kept (taylor-notes: Z[j][k] is
// coefficient k of sum_i u_i dF_i/dx_j along the path), checked two ways:
//  - against the forward coefficients: d/dt F(x(t)) = F'(x(t)) x'(t), so
//    sum_i u_i k Y_ik = sum_j sum_(l=1..k) l x_jl Z[j][k-l], for k = 1 .. d;
//  - against forward sweeps along paths with x_j0 moved by +-h: dY_k/dx_j0 is coefficient k of
//    dF/dx_j along the path, so central differences of u . Y_k in x_j0 give Z[j][k];
// and Z[j][0] against the first-order reverse sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "case_runner.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 50;
constexpr short kEveryTag = 51;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// As in the TaylorForward test: the differences of Taylor coefficients of a dependent computed
// through an argument known only this inexactly relative to its singular point are noise.
constexpr double kInexactPosition = 1e-12;

TEST(HigherOrderReverse, AgreesWithForwardCoefficientsAndPerturbedPaths) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        Random rnd = check_random(g);
        const int d = rnd.below(4);
        const std::size_t D = static_cast<std::size_t>(d), N = static_cast<std::size_t>(g.n);
        const Matrix X = random_path(g.x, d, rnd);
        const std::vector<double> u = random_vector(g.m(), rnd);
        const Matrix sizes = taylor_sizes(kEveryTag, g, X);
        const Matrix& first = output_sensitivity(g, g.x).absolute;
        const std::vector<double> proximity = singular_proximity(g, g.x);
        const std::vector<bool> unstable_power = through_integer_power_near_zero(g, g.x);

        // Weights for the differences: without the dependents they cannot be trusted on.
        std::vector<double> differenced_u = u;
        for (std::size_t i = 0; i < u.size(); ++i) {
            if (unstable_power[i]) {
                differenced_u[i] = 0.0;
                report.skip_unstable_power();
            } else if (kEpsilon * proximity[i] > kInexactPosition) {
                differenced_u[i] = 0.0;
                report.skip_ill_conditioned();
            }
        }

        // Sizes of the terms of u . Y_k, and of Z[j][k] (as for coefficients, plus the first-order
        // terms of Z[j][0]).
        const auto weighted = [&](const std::vector<double>& w, std::size_t k, std::size_t j) {
            double s = 0.0;
            for (std::size_t i = 0; i < w.size(); ++i)
                s += std::fabs(w[i]) * (sizes[i][k] + first[i][j]);
            return s;
        };

        const Tape tape = record(kTag, g);
        const Matrix Y = forward(tape, X, d + 1);
        const Matrix Z = reverse(tape, d, u);
        const Matrix differenced_Z = reverse(tape, d, differenced_u);

        for (std::size_t k = 1; k <= D; ++k) {
            double forward_side = 0.0, reverse_side = 0.0, scale = 0.0;
            for (std::size_t i = 0; i < u.size(); ++i) {
                forward_side += u[i] * static_cast<double>(k) * Y[i][k];
                scale += std::fabs(u[i]) * static_cast<double>(k) * sizes[i][k];
            }
            for (std::size_t j = 0; j < N; ++j) {
                for (std::size_t l = 1; l <= k; ++l) {
                    const double rate = static_cast<double>(l) * X[j][l];
                    reverse_side += rate * Z[j][k - l];
                    scale += std::fabs(rate) * (std::fabs(Z[j][k - l]) + weighted(u, k - l, j));
                }
            }
            report.agree(
                forward_side, reverse_side, scale,
                {"u . k Y_k vs coefficient k-1 of u^T F'(x(t)) x'(t)", static_cast<int>(k)});
        }

        forward(tape, g.x, 1);
        const std::vector<double> gradient = reverse(tape, u);
        for (std::size_t j = 0; j < N; ++j) {
            report.agree(gradient[j], Z[j][0], weighted(u, 0, j),
                         {"first-order reverse vs Z[j][0]", static_cast<int>(j)});
        }

        for (int j = 0; j < g.n; ++j) {
            std::vector<double> f_sizes, scale;
            for (std::size_t k = 0; k <= D; ++k) {
                f_sizes.push_back(weighted(differenced_u, k, static_cast<std::size_t>(j)));
                scale.push_back(f_sizes.back());
            }
            const Difference difference = central_difference(
                [&](double h) {
                    Matrix moved_path = X;
                    moved_path[static_cast<std::size_t>(j)][0] += h;
                    const Matrix Yh = forward(tape, moved_path, 0);
                    std::vector<double> weighted_Y(D + 1, 0.0);
                    for (std::size_t i = 0; i < Yh.size(); ++i) {
                        for (std::size_t k = 0; k <= D; ++k)
                            weighted_Y[k] += differenced_u[i] * Yh[i][k];
                    }
                    return weighted_Y;
                },
                linear_radius(g, g.x, unit(g.n, j)) / (d + 1), f_sizes);
            report.near_difference(differenced_Z[static_cast<std::size_t>(j)], difference, scale,
                                   {"Z[j][k] vs d/dx_j0 of u . Y_k", j});
        }
    });
}

}  // namespace
}  // namespace differential
