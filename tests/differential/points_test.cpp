// The drivers at many points against the one-point drivers at each of them, bit for bit: values,
// gradients of the sum and Jacobians, and the count of points whose comparisons changed. The
// points are the recorded one, the second point and points between and beyond them, so that some
// cross a recorded comparison or leave a function's domain.
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "case_runner.h"
#include "korvex/korvex.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 58;
constexpr short kSumTag = 59;

/// Nineteen points, a full block of the drivers (sixteen) and three: x, x2 and x + t (x2 - x) for
/// random t in [-1, 2], every coordinate with a t of its own in half of them.
Matrix points_of(const Graph& g, Random& rnd) {
    Matrix X{g.x, g.x2};
    while (X.size() < 19) {
        const bool per_coordinate = rnd.chance(0.5);
        double t = rnd.uniform(-1.0, 2.0);
        std::vector<double> x = g.x;
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (per_coordinate) t = rnd.uniform(-1.0, 2.0);
            x[j] += t * (g.x2[j] - g.x[j]);
        }
        X.push_back(x);
    }
    return X;
}

std::vector<const double*> rows_of(const Matrix& M) {
    std::vector<const double*> rows;
    for (const std::vector<double>& row : M) rows.push_back(row.data());
    return rows;
}

std::vector<double*> rows_of(Matrix& M) {
    std::vector<double*> rows;
    for (std::vector<double>& row : M) rows.push_back(row.data());
    return rows;
}

// The kinks family puts fabs, fmax and fmin exactly on their kinks at the recorded point, where
// jacobian follows the direction of each column.
TEST(PointDrivers, EqualTheOnePointDriversBitwise) {
    for (const Family family : {Family::all, Family::kinks}) {
        for_each_case(family, [](const Graph& g, Report& report) {
            Random rnd = check_random(g);
            const Tape tape = record(kTag, g);
            record(kSumTag, g, {Dependents::sum});
            const int m = tape.m, n = tape.n;
            // All nineteen, or thirteen: blocks of eight and four and a single point.
            Matrix X = points_of(g, rnd);
            if (rnd.chance(0.5)) X.resize(13);
            const int P = static_cast<int>(X.size());
            const std::vector<const double*> X_rows = rows_of(std::as_const(X));

            Matrix Y = zeros(P, m), G = zeros(P, n);
            std::vector<Matrix> J(X.size(), zeros(m, n));
            std::vector<double*> Y_rows = rows_of(Y), G_rows = rows_of(G);
            std::vector<std::vector<double*>> J_rows;
            std::vector<double* const*> J_tables;
            for (Matrix& jacobian : J) J_rows.push_back(rows_of(jacobian));
            for (const std::vector<double*>& rows : J_rows) J_tables.push_back(rows.data());
            const int forward_count =
                korvex::forward_points(kTag, m, n, P, X_rows.data(), Y_rows.data());
            const int gradient_count =
                korvex::gradient_points(kSumTag, n, P, X_rows.data(), G_rows.data());
            const int jacobian_count =
                korvex::jacobian_points(kTag, m, n, P, X_rows.data(), J_tables.data());

            int changed_points = 0;
            for (int p = 0; p < P; ++p) {
                const std::size_t q = static_cast<std::size_t>(p);
                std::vector<double> y(static_cast<std::size_t>(m)),
                    gradient(static_cast<std::size_t>(n));
                const int changed = korvex::forward(kTag, m, n, 0, X[q].data(), y.data());
                changed_points += changed != 0 ? 1 : 0;
                korvex::gradient(kSumTag, n, X[q].data(), gradient.data());
                Matrix want = zeros(m, n);
                std::vector<double*> want_rows = rows_of(want);
                korvex::jacobian(kTag, m, n, X[q].data(), want_rows.data());
                for (int i = 0; i < m; ++i) {
                    const std::size_t r = static_cast<std::size_t>(i);
                    report.same_bits(y[r], Y[q][r], {"forward_points, point and dependent", p, i});
                    for (int j = 0; j < n; ++j) {
                        report.same_bits(want[r][static_cast<std::size_t>(j)],
                                         J[q][r][static_cast<std::size_t>(j)],
                                         {"jacobian_points, point and entry", p, i, j});
                    }
                }
                for (int j = 0; j < n; ++j) {
                    const std::size_t c = static_cast<std::size_t>(j);
                    report.same_bits(gradient[c], G[q][c],
                                     {"gradient_points, point and entry", p, j});
                }
            }
            report.same_number(changed_points, forward_count, {"forward_points, changed points"});
            report.same_number(changed_points, gradient_count, {"gradient_points, changed points"});
            report.same_number(changed_points, jacobian_count, {"jacobian_points, changed points"});
        });
    }
}

}  // namespace
}  // namespace differential
