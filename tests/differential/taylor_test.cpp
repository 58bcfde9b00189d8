// Taylor coefficients of the forward sweep: along a polynomial path x(t), the coefficients of
// y(t + h) in t are those of the sweep along the shifted path x(t + h), and d/dh of coefficient
// k - 1 at h = 0 is k Y_k; central differences over h check every degree against the one below.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "case_runner.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 48;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr short kEveryTag = 49;

// A dependent computed through an operation whose argument's position relative to a singular
// point is known only to a relative 1e-12 or worse (see singular_proximity) is badly conditioned
// for this check: coefficient k - 1 moves with that position by about k times its relative error
// (asin(u) with 1 + u = 1e-7 known to 1e-16: 1e-9), and the steps must be far shorter than the
// distance to the singularity, so that the differences are noise. Its coefficients are still
// compared sweep against sweep (HigherOrderReverse, VectorReverse).
constexpr double kInexactPosition = 1e-12;

TEST(TaylorForward, CoefficientsAreDerivativesAlongThePath) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        Random rnd = check_random(g);
        const int d = 1 + rnd.below(4);
        const Matrix X = random_path(g.x, d, rnd);
        const Matrix sizes = taylor_sizes(kEveryTag, g, X);
        const Tape tape = record(kTag, g);
        const Matrix Y = forward(tape, X, 0);
        const std::vector<double> proximity = singular_proximity(g, g.x);
        const std::vector<bool> unstable_power = through_integer_power_near_zero(g, g.x);
        std::vector<double> k_Yk, differenced_sizes, scale;
        std::vector<std::size_t> compared;
        for (int i = 0; i < g.m(); ++i) {
            const std::size_t row = static_cast<std::size_t>(i);
            if (kEpsilon * proximity[row] > kInexactPosition) {
                report.skip_ill_conditioned();
                continue;
            }
            if (unstable_power[row]) {
                report.skip_unstable_power();
                continue;
            }
            compared.push_back(row);
            for (int k = 1; k <= d; ++k) {
                const std::size_t r = static_cast<std::size_t>(i), c = static_cast<std::size_t>(k);
                k_Yk.push_back(k * Y[r][c]);
                differenced_sizes.push_back(sizes[r][c - 1]);
                scale.push_back(k * sizes[r][c]);
            }
        }
        const Difference difference = central_difference(
            [&](double h) {
                std::vector<double> below;
                const Matrix shifted = forward(tape, shifted_path(X, h), 0);
                for (std::size_t row : compared)
                    below.insert(below.end(), shifted[row].begin(), shifted[row].end() - 1);
                return below;
            },
            linear_radius(g, g.x, path_speed(X)) / (d + 1), differenced_sizes);
        report.near_difference(
            k_Yk, difference, scale,
            {"k Y_k (entries compared dependent, k-1) vs d/dh Y_(k-1) along x(t + h)"});
    });
}

}  // namespace
}  // namespace differential
