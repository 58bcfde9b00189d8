// First derivatives: the reverse sweep (weights e_i, and after trace_on with keep 1), the forward
// sweep of degree 1 (directions e_j), products u^T J v both ways, the gradient driver, and central
// differences of the taped function.
#include <gtest/gtest.h>

#include <cmath>

#include "case_runner.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 42;
constexpr short kKeptTag = 43;
constexpr short kSumTag = 44;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
    return s;
}

/// sum_ij |u_i| S_ij |v_j| for the sizes S of the terms of J: the size of those of u^T J v.
double product_scale(const std::vector<double>& u, const Matrix& S, const std::vector<double>& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < S.size(); ++i) {
        for (std::size_t j = 0; j < v.size(); ++j) s += std::fabs(u[i]) * S[i][j] * std::fabs(v[j]);
    }
    return s;
}

TEST(FirstOrder, ReverseAgreesWithForwardAndTheChainRule) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        const Sensitivity chain = output_sensitivity(g, g.x);
        const Matrix& size = chain.absolute;
        const Tape tape = record(kTag, g);
        const Matrix by_forward = forward_jacobian(tape, g.x);
        forward(tape, g.x, 1);
        const Matrix by_reverse = reverse_jacobian(tape);
        report.agree(by_forward, by_reverse, size, {"J by forward e_j vs reverse e_i"});
        report.agree(chain.derivative, by_forward, chain.conditioned,
                     {"J by the chain rule vs forward"});

        Random rnd = check_random(g);
        const std::vector<double> u = random_vector(g.m(), rnd);
        const std::vector<double> v = random_vector(g.n, rnd);
        const double uJ_v = dot(reverse(tape, u), v);
        const double u_Jv = dot(u, jacobian_times(tape, g.x, v));
        report.agree(u_Jv, uJ_v, product_scale(u, size, v), {"u^T (J v) vs (u^T J) v"});

        // Kept while recording: reverse right after trace_off, at the recorded point.
        const Tape kept = record(kKeptTag, g, {Dependents::outputs, false, 1});
        report.agree(by_reverse, reverse_jacobian(kept), size,
                     {"J by reverse after trace_on keep 1"});

        // The gradient of the sum of the dependents is the sum of the Jacobian's rows.
        const Tape sum = record(kSumTag, g, {Dependents::sum, false, 0});
        const std::vector<double> gradient_of_sum = gradient(sum, g.x);
        for (int j = 0; j < g.n; ++j) {
            const std::vector<double> Jj = column(by_forward, j), Sj = column(size, j);
            double row_sum = 0.0, scale = 0.0;
            for (std::size_t i = 0; i < Jj.size(); ++i) {
                row_sum += Jj[i];
                scale += Sj[i];
            }
            report.agree(row_sum, gradient_of_sum[static_cast<std::size_t>(j)], scale,
                         {"gradient of the sum vs sum of J's rows", j});
        }
    });
}

TEST(FirstOrder, AgreesWithCentralDifferences) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        const Matrix size = output_sensitivity(g, g.x).absolute;
        const Tape tape = record(kTag, g);
        forward(tape, g.x, 1);
        const Matrix J = reverse_jacobian(tape);
        const std::vector<double> sizes = rounding_sizes(g, g.x);
        for (int j = 0; j < g.n; ++j) {
            const Difference d =
                central_difference([&](double h) { return forward(tape, moved(g.x, j, h), 0); },
                                   linear_radius(g, g.x, unit(g.n, j)), sizes);
            report.near_difference(column(J, j), d, column(size, j), {"column of J by reverse", j});
        }
        Random rnd = check_random(g);
        const std::vector<double> v = random_vector(g.n, rnd);
        const Difference along_v = central_difference(
            [&](double h) {
                std::vector<double> x = g.x;
                for (std::size_t k = 0; k < x.size(); ++k) x[k] += h * v[k];
                return forward(tape, x, 0);
            },
            linear_radius(g, g.x, v), sizes);
        std::vector<double> scale;
        for (int i = 0; i < g.m(); ++i) scale.push_back(product_scale(unit(g.m(), i), size, v));
        report.near_difference(jacobian_times(tape, g.x, v), along_v, scale, {"J v by forward"});
    });
}

}  // namespace
}  // namespace differential
