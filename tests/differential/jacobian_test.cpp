// The Jacobian, Hessian-product and sparse drivers against the drivers they generalise: jacobian
// against forward sweeps of degree 1, jac_vec and vec_jac against that Jacobian, the sparsity
// patterns against the dependence codes and the dense values, sparse values (of all rows and of
// the rows after the first) against dense ones, and the Hessian products and Lagrangian Hessians
// against hessian of the sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "case_runner.h"
#include "korvex/detail/sparse_rows.h"
#include "korvex/korvex.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 56;
constexpr short kSumTag = 57;

/// Row pointers into M, for drivers that take a row table.
std::vector<double*> rows_of(Matrix& M) {
    std::vector<double*> rows;
    for (std::vector<double>& row : M) rows.push_back(row.data());
    return rows;
}

/// The sparse matrix as a dense one, zeros outside its pattern.
Matrix dense(const korvex::sparse_matrix& S) {
    Matrix M = zeros(S.rows, S.cols);
    for (std::size_t e = 0; e < S.row.size(); ++e) {
        M[static_cast<std::size_t>(S.row[e])][static_cast<std::size_t>(S.col[e])] = S.value[e];
    }
    return M;
}

/// Where the pattern P has an entry.
std::vector<std::vector<bool>> entries(const korvex::sparse_matrix& P) {
    std::vector<std::vector<bool>> in(static_cast<std::size_t>(P.rows),
                                      std::vector<bool>(static_cast<std::size_t>(P.cols), false));
    for (std::size_t e = 0; e < P.row.size(); ++e) {
        in[static_cast<std::size_t>(P.row[e])][static_cast<std::size_t>(P.col[e])] = true;
    }
    return in;
}

/// M v, and the scale of its terms: |M| |v| with the entry scales of M.
std::vector<double> times(const Matrix& M, const std::vector<double>& v) {
    std::vector<double> product(M.size(), 0.0);
    for (std::size_t i = 0; i < M.size(); ++i) {
        for (std::size_t j = 0; j < v.size(); ++j) product[i] += M[i][j] * v[j];
    }
    return product;
}

std::vector<double> absolute(std::vector<double> v) {
    for (double& entry : v) entry = std::fabs(entry);
    return v;
}

Matrix transposed(const Matrix& M) {
    Matrix T = zeros(static_cast<int>(M.empty() ? 0 : M[0].size()), static_cast<int>(M.size()));
    for (std::size_t i = 0; i < M.size(); ++i) {
        for (std::size_t j = 0; j < M[i].size(); ++j) T[j][i] = M[i][j];
    }
    return T;
}

/// The full symmetric matrix from a lower triangle.
Matrix symmetric(const Matrix& lower) {
    Matrix H = lower;
    for (std::size_t i = 0; i < H.size(); ++i) {
        for (std::size_t j = i + 1; j < H.size(); ++j) H[i][j] = lower[j][i];
    }
    return H;
}

/// The values the pattern does not cover must be zeros: dependences it missed.
void expect_covered(const Matrix& values, const korvex::sparse_matrix& P, bool lower_only,
                    Report& report, const char* what) {
    const std::vector<std::vector<bool>> in = entries(P);
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = 0; j < (lower_only ? i + 1 : values[i].size()); ++j) {
            if (!in[i][j] && values[i][j] != 0.0) {
                report.fail(std::string(what) + ": entry (" + std::to_string(i) + ", " +
                            std::to_string(j) + ") is " + std::to_string(values[i][j]) +
                            " but not in the pattern");
            }
        }
    }
}

/// g recorded, with its Jacobian by forward sweeps of degree 1 along each e_j and the scale of its
/// entries.
struct JacobianCase {
    Tape tape;
    Matrix want;
    Matrix scale;
};

/// The case of g, after checking jacobian and sparse_jac against its forward Jacobian.
JacobianCase jacobian_case(const Graph& g, Report& report) {
    JacobianCase c{record(kTag, g), {}, output_sensitivity(g, g.x).absolute};
    const int m = c.tape.m, n = c.tape.n;
    c.want = forward_jacobian(c.tape, g.x);
    Matrix J = zeros(m, n);
    std::vector<double*> J_rows = rows_of(J);
    korvex::jacobian(kTag, m, n, g.x.data(), J_rows.data());
    report.agree(c.want, J, c.scale, {"jacobian vs forward sweeps of degree 1"});
    korvex::sparse_matrix S;
    korvex::sparse_jac(kTag, m, n, g.x.data(), S);
    report.agree(c.want, dense(S), c.scale, {"sparse_jac vs forward sweeps of degree 1"});
    if (m > 1) {
        korvex::sparse_matrix later;
        korvex::detail::sparse_jac_after_first_row(kTag, m, n, g.x.data(), later);
        report.agree(Matrix(c.want.begin() + 1, c.want.end()), dense(later),
                     Matrix(c.scale.begin() + 1, c.scale.end()),
                     {"sparse_jac_after_first_row vs forward sweeps of degree 1"});
    }
    return c;
}

TEST(JacobianDrivers, AgreeWithForwardSweepsAndTheirPatterns) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        Random rnd = check_random(g);
        const JacobianCase c = jacobian_case(g, report);
        const Tape& tape = c.tape;
        const Matrix &want = c.want, &scale = c.scale;
        const int m = tape.m, n = tape.n;

        const std::vector<double> v = random_vector(n, rnd), u = random_vector(m, rnd);
        std::vector<double> Jv(static_cast<std::size_t>(m)), uJ(static_cast<std::size_t>(n));
        korvex::jac_vec(kTag, m, n, g.x.data(), v.data(), Jv.data());
        korvex::vec_jac(kTag, m, n, g.x.data(), u.data(), uJ.data());
        report.agree({times(want, v)}, {Jv}, {times(scale, absolute(v))}, {"jac_vec vs J v"});
        report.agree({times(transposed(want), u)}, {uJ}, {times(transposed(scale), absolute(u))},
                     {"vec_jac vs u^T J"});

        korvex::sparse_matrix P;
        korvex::jac_pattern(kTag, m, n, P);
        expect_covered(want, P, false, report, "jac_pattern");
        // Where a path leads, the dependence codes of the vector reverse sweep say so too.
        forward(tape, random_path(g.x, 0, rnd), 1);
        std::vector<std::vector<short>> classes;
        reverse(tape, 0, classes);
        const std::vector<std::vector<bool>> in = entries(P);
        for (std::size_t i = 0; i < classes.size(); ++i) {
            for (std::size_t j = 0; j < classes[i].size(); ++j) {
                if (in[i][j] != (classes[i][j] != 0)) {
                    report.fail("jac_pattern entry (" + std::to_string(i) + ", " +
                                std::to_string(j) + ") disagrees with the dependence code " +
                                std::to_string(classes[i][j]));
                }
            }
        }
    });
}

// At a kink (fabs at 0, a tie of fmax or fmin) a tangent takes its side from its direction, as a
// forward sweep of degree 1 along it does: J v is no longer linear in v, and column j of the
// Jacobian is the tangent along e_j, whichever way the drivers sweep.
TEST(JacobianDrivers, FollowForwardSweepsOfDegreeOneAtKinks) {
    for_each_case(Family::kinks, [](const Graph& g, Report& report) {
        Random rnd = check_random(g);
        const JacobianCase c = jacobian_case(g, report);
        const int m = c.tape.m, n = c.tape.n;
        // A direction and its opposite: on a kink they see different sides.
        const std::vector<double> v = random_vector(n, rnd);
        for (const double sign : {1.0, -1.0}) {
            std::vector<double> direction = v;
            for (double& entry : direction) entry *= sign;
            std::vector<double> Jv(static_cast<std::size_t>(m));
            korvex::jac_vec(kTag, m, n, g.x.data(), direction.data(), Jv.data());
            report.agree({jacobian_times(c.tape, g.x, direction)}, {Jv},
                         {times(c.scale, absolute(direction))},
                         {"jac_vec vs a forward sweep of degree 1 along v times", int(sign)});
        }
    });
}

/// The Hessian products and Lagrangian Hessians of g against hessian of the sum.
void check_hessian_products(const Graph& g, Report& report) {
    {
        Random rnd = check_random(g);
        const Tape tape = record(kTag, g);
        const Tape sum = record(kSumTag, g, {Dependents::sum, false, 0});
        const int m = tape.m, n = tape.n;
        const std::size_t N = static_cast<std::size_t>(n);
        const Matrix H = symmetric(hessian_lower(sum, g.x));
        const Matrix size = hessian_size(g, g.x);
        const std::vector<double> v = random_vector(n, rnd);

        std::vector<double> Hv(N);
        korvex::hess_vec(kSumTag, n, g.x.data(), v.data(), Hv.data());
        report.agree({times(H, v)}, {Hv}, {times(size, absolute(v))}, {"hess_vec vs H v"});
        const int p = 3;
        Matrix V = zeros(n, p), HV = zeros(n, p);
        for (std::vector<double>& row : V) row = random_vector(p, rnd);
        std::vector<double*> V_rows = rows_of(V), HV_rows = rows_of(HV);
        korvex::hess_mat(kSumTag, n, p, g.x.data(), V_rows.data(), HV_rows.data());
        for (int k = 0; k < p; ++k) {
            const std::vector<double> direction = column(V, k);
            report.agree({times(H, direction)}, {column(HV, k)}, {times(size, absolute(direction))},
                         {"hess_mat vs H V, column", k});
        }

        // Weights in [0.5, 1.5]: the terms of the weighted sum are at most 1.5 times those of the
        // plain sum.
        std::vector<double> w(static_cast<std::size_t>(m));
        for (double& weight : w) weight = 1.0 + 0.5 * rnd.uniform(-1.0, 1.0);
        Matrix weighted_size = size;
        for (std::vector<double>& row : weighted_size) {
            for (double& entry : row) entry *= 1.5;
        }
        const std::vector<double> ones(static_cast<std::size_t>(m), 1.0);
        Matrix L = zeros(n, n), W = zeros(n, n);
        std::vector<double*> L_rows = rows_of(L), W_rows = rows_of(W);
        korvex::lagrange_hessian(kTag, m, n, g.x.data(), ones.data(), L_rows.data());
        korvex::lagrange_hessian(kTag, m, n, g.x.data(), w.data(), W_rows.data());
        const Matrix weighted = symmetric(W);
        report.agree(H, symmetric(L), size,
                     {"lagrange_hessian with unit weights vs hessian of the sum"});
        std::vector<double> Wv(N);
        korvex::lagrange_hess_vec(kTag, m, n, g.x.data(), w.data(), v.data(), Wv.data());
        report.agree({times(weighted, v)}, {Wv}, {times(weighted_size, absolute(v))},
                     {"lagrange_hess_vec vs lagrange_hessian times v"});

        korvex::sparse_matrix P, S, SW;
        korvex::hess_pattern(kTag, n, P);
        korvex::sparse_hess(kSumTag, n, g.x.data(), S);
        korvex::sparse_lagrange_hessian(kTag, m, n, g.x.data(), w.data(), SW);
        expect_covered(H, P, true, report, "hess_pattern");
        expect_covered(weighted, P, true, report, "hess_pattern, weighted");
        // hessian leaves the entries above the diagonal untouched (NaN); lagrange_hessian left
        // the zeros W started with there.
        Matrix lower_only = hessian_lower(sum, g.x);
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = i + 1; j < N; ++j) lower_only[i][j] = 0.0;
        }
        report.agree(lower_only, dense(S), size, {"sparse_hess vs hessian"});
        report.agree(W, dense(SW), weighted_size, {"sparse_lagrange_hessian vs lagrange_hessian"});
    }
}

TEST(HessianProducts, AgreeWithTheHessianOfTheSum) {
    for_each_case(Family::all, check_hessian_products);
}

// Every second-order driver takes hessian's rule at a kink (the right derivative of fabs), so the
// products stay those of the one matrix there.
TEST(HessianProducts, AgreeWithTheHessianOfTheSumAtKinks) {
    for_each_case(Family::kinks, check_hessian_products);
}

}  // namespace
}  // namespace differential
