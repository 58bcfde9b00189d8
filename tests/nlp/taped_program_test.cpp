// The callbacks of korvex::nlp's adapter without the solver: each value and derivative against
// closed forms, and a point where the recorded branches do not hold refused, or recorded again.
#include "taped_program.h"

#include <gtest/gtest.h>

#include <IpSmartPtr.hpp>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "nlp/problems.h"

namespace korvex::nlp::detail {
void PrintTo(callback kind, std::ostream* os) {
    *os << statistics::callback_names[static_cast<int>(kind)];
}
}  // namespace korvex::nlp::detail

namespace {

using Matrix = std::vector<std::vector<double>>;
using korvex::nlp::statistics;
using korvex::nlp::detail::callback;
using korvex::nlp::detail::taped_program;

/// One of nlp_solve's problems as the adapter takes it: fg writes the objective, then the
/// constraints.
korvex::nlp::detail::problem adapted(const nlp::problem& p, bool retape = false) {
    korvex::nlp::detail::problem q;
    q.n = p.n;
    q.m = p.m;
    q.limits = {p.x_lower, p.x_upper, p.g_lower, p.g_upper};
    q.fg = [p](const std::vector<korvex::adouble>& x, std::vector<korvex::adouble>& y) {
        y[0] = p.objective(x.data(), p.n);
        if (p.m > 0) p.constraints(x.data(), p.n, y.data() + 1);
    };
    q.retape = retape;
    return q;
}

/// The adapter on a problem, which it refers to, recorded at the problem's start.
struct adapter {
    explicit adapter(const nlp::problem& p, bool retape = false)
        : problem(adapted(p, retape)), program(new taped_program(problem, p.start, stats)) {}
    korvex::nlp::detail::problem problem;
    statistics stats;
    Ipopt::SmartPtr<taped_program> program;
};

/// HS071's objective x0 x3 (x0 + x1 + x2) + x2 and constraints x0 x1 x2 x3, sum of x_i^2, with
/// their first and second derivatives by hand.
double hs071_f(const double* x) { return x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2]; }

std::vector<double> hs071_grad(const double* x) {
    return {x[3] * (2.0 * x[0] + x[1] + x[2]), x[0] * x[3], x[0] * x[3] + 1.0,
            x[0] * (x[0] + x[1] + x[2])};
}

Matrix hs071_jacobian(const double* x) {
    return {{x[1] * x[2] * x[3], x[0] * x[2] * x[3], x[0] * x[1] * x[3], x[0] * x[1] * x[2]},
            {2.0 * x[0], 2.0 * x[1], 2.0 * x[2], 2.0 * x[3]}};
}

/// sigma * Hessian(f) + lambda_0 * Hessian(g_0) + lambda_1 * Hessian(g_1), all of it.
Matrix hs071_lagrangian_hessian(const double* x, double sigma, const double* lambda) {
    Matrix h(4, std::vector<double>(4, 0.0));
    const double f_hessian[4][4] = {{2.0 * x[3], x[3], x[3], 2.0 * x[0] + x[1] + x[2]},
                                    {x[3], 0.0, 0.0, x[0]},
                                    {x[3], 0.0, 0.0, x[0]},
                                    {2.0 * x[0] + x[1] + x[2], x[0], x[0], 0.0}};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // The product of the two variables other than i and j; none on the diagonal.
            double product = 0.0;
            if (i != j) {
                product = 1.0;
                for (int k = 0; k < 4; ++k) {
                    if (k != i && k != j) product *= x[k];
                }
            }
            h[i][j] =
                sigma * f_hessian[i][j] + lambda[0] * product + (i == j ? 2.0 * lambda[1] : 0.0);
        }
    }
    return h;
}

/// A point, the weights of the Lagrangian there, and the expected values.
struct hs071_case {
    std::vector<double> x;
    double sigma;
    std::vector<double> lambda;
};

void PrintTo(const hs071_case& c, std::ostream* os) {
    *os << "x = (" << c.x[0] << ", " << c.x[1] << ", " << c.x[2] << ", " << c.x[3]
        << "), sigma = " << c.sigma << ", lambda = (" << c.lambda[0] << ", " << c.lambda[1] << ")";
}

class Hs071Callbacks : public ::testing::TestWithParam<hs071_case> {};

TEST_P(Hs071Callbacks, MatchTheClosedForms) {
    const hs071_case& c = GetParam();
    const double* x = c.x.data();
    adapter a(nlp::hs071());
    const Ipopt::SmartPtr<taped_program>& program = a.program;
    Ipopt::Index n = 0, m = 0, nnz_jac = 0, nnz_h = 0;
    Ipopt::TNLP::IndexStyleEnum style;
    ASSERT_TRUE(program->get_nlp_info(n, m, nnz_jac, nnz_h, style));
    ASSERT_EQ(n, 4);
    ASSERT_EQ(m, 2);
    EXPECT_EQ(style, Ipopt::TNLP::C_STYLE);
    // Products of the values, sums of a few: exact up to a few roundings.
    const double tolerance = 1e-12;

    double f = 0.0;
    ASSERT_TRUE(program->eval_f(n, x, true, f));
    EXPECT_NEAR(f, hs071_f(x), tolerance);
    std::vector<double> grad(4);
    ASSERT_TRUE(program->eval_grad_f(n, x, false, grad.data()));
    const std::vector<double> expected_grad = hs071_grad(x);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(grad[j], expected_grad[j], tolerance) << j;
    std::vector<double> g(2);
    ASSERT_TRUE(program->eval_g(n, x, false, m, g.data()));
    EXPECT_NEAR(g[0], x[0] * x[1] * x[2] * x[3], tolerance);
    EXPECT_NEAR(g[1], x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3], tolerance);

    // Every entry of the dense Jacobian is structurally nonzero; each must appear exactly once.
    std::vector<Ipopt::Index> rows(nnz_jac), cols(nnz_jac);
    std::vector<double> values(nnz_jac);
    ASSERT_TRUE(
        program->eval_jac_g(n, nullptr, true, m, nnz_jac, rows.data(), cols.data(), nullptr));
    ASSERT_TRUE(program->eval_jac_g(n, x, false, m, nnz_jac, nullptr, nullptr, values.data()));
    Matrix jacobian(2, std::vector<double>(4, NAN));
    for (Ipopt::Index e = 0; e < nnz_jac; ++e) {
        ASSERT_TRUE(std::isnan(jacobian[rows[e]][cols[e]])) << rows[e] << ", " << cols[e];
        jacobian[rows[e]][cols[e]] = values[e];
    }
    const Matrix expected_jacobian = hs071_jacobian(x);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(jacobian[i][j], expected_jacobian[i][j], tolerance) << i << ", " << j;
        }
    }

    // The Hessian of the Lagrangian is dense too: its lower triangle is 10 entries, each once.
    ASSERT_EQ(nnz_h, 10);
    std::vector<Ipopt::Index> h_rows(nnz_h), h_cols(nnz_h);
    std::vector<double> h_values(nnz_h);
    ASSERT_TRUE(program->eval_h(n, nullptr, true, 1.0, m, nullptr, true, nnz_h, h_rows.data(),
                                h_cols.data(), nullptr));
    ASSERT_TRUE(program->eval_h(n, x, false, c.sigma, m, c.lambda.data(), true, nnz_h, nullptr,
                                nullptr, h_values.data()));
    Matrix hessian(4, std::vector<double>(4, NAN));
    for (Ipopt::Index e = 0; e < nnz_h; ++e) {
        ASSERT_GE(h_rows[e], h_cols[e]);
        ASSERT_TRUE(std::isnan(hessian[h_rows[e]][h_cols[e]])) << h_rows[e] << ", " << h_cols[e];
        hessian[h_rows[e]][h_cols[e]] = h_values[e];
    }
    const Matrix expected_hessian = hs071_lagrangian_hessian(x, c.sigma, c.lambda.data());
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j <= i; ++j) {
            EXPECT_NEAR(hessian[i][j], expected_hessian[i][j], tolerance) << i << ", " << j;
        }
    }
    EXPECT_EQ(program->failure(), "");
    EXPECT_EQ(a.stats.evaluations[static_cast<int>(callback::eval_h)], 1);
    EXPECT_EQ(a.stats.recordings, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Points, Hs071Callbacks,
    ::testing::Values(hs071_case{{1.0, 5.0, 5.0, 1.0}, 1.0, {0.0, 0.0}},
                      hs071_case{{1.5, 4.2, 3.7, 1.3}, 0.7, {-0.4, 2.5}},
                      // Ipopt's restoration phase and derivative checker: no objective term.
                      hs071_case{{4.9, 1.1, 2.2, 3.3}, 0.0, {1.25, -3.0}},
                      hs071_case{{-2.0, 0.5, -1.5, 3.0}, 2.0, {0.0, 1.0}}));

/// One callback in a sequence: which, at which of two points, and for eval_h the weight sigma.
struct step {
    callback kind;
    int point;
    double sigma;
};

/// A sequence of callbacks in which every gradient is checked; eval_f's kept sweep may serve a
/// gradient only at its own point and only while no other sweep of the objective tape came between.
struct gradient_sequence {
    const char* name;
    std::vector<step> steps;
};
void PrintTo(const gradient_sequence& s, std::ostream* os) { *os << s.name; }

class Hs071GradientAfterOtherCallbacks : public ::testing::TestWithParam<gradient_sequence> {};

TEST_P(Hs071GradientAfterOtherCallbacks, IsTheGradientAtItsOwnPoint) {
    const std::vector<double> points[2] = {{1.5, 4.2, 3.7, 1.3}, {4.9, 1.1, 2.2, 3.3}};
    adapter a(nlp::hs071());
    const Ipopt::SmartPtr<taped_program>& program = a.program;
    const Ipopt::Index n = 4, m = 2, nnz_h = 10;
    std::vector<Ipopt::Index> rows(nnz_h), cols(nnz_h);
    ASSERT_TRUE(program->eval_h(n, nullptr, true, 1.0, m, nullptr, true, nnz_h, rows.data(),
                                cols.data(), nullptr));
    const double lambda[2] = {0.5, -1.0};
    for (std::size_t k = 0; k < GetParam().steps.size(); ++k) {
        const step& s = GetParam().steps[k];
        const double* x = points[s.point].data();
        SCOPED_TRACE("step " + std::to_string(k));
        double f = 0.0;
        std::vector<double> out(nnz_h);
        switch (s.kind) {
            case callback::eval_f:
                ASSERT_TRUE(program->eval_f(n, x, true, f));
                EXPECT_NEAR(f, hs071_f(x), 1e-12);
                break;
            case callback::eval_grad_f: {
                ASSERT_TRUE(program->eval_grad_f(n, x, true, out.data()));
                const std::vector<double> expected = hs071_grad(x);
                for (int j = 0; j < n; ++j) EXPECT_NEAR(out[j], expected[j], 1e-12) << j;
                break;
            }
            case callback::eval_g:
                ASSERT_TRUE(program->eval_g(n, x, true, m, out.data()));
                break;
            case callback::eval_jac_g:
                ASSERT_TRUE(program->eval_jac_g(n, x, true, m, 8, nullptr, nullptr, out.data()));
                break;
            case callback::eval_h:
                ASSERT_TRUE(program->eval_h(n, x, true, s.sigma, m, lambda, true, nnz_h, nullptr,
                                            nullptr, out.data()));
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Hs071GradientAfterOtherCallbacks,
    ::testing::Values(
        gradient_sequence{"at_the_point_of_f",
                          {{callback::eval_f, 0, 0}, {callback::eval_grad_f, 0, 0}}},
        gradient_sequence{"at_another_point_than_f",
                          {{callback::eval_f, 0, 0}, {callback::eval_grad_f, 1, 0}}},
        gradient_sequence{"twice_at_the_point_of_f",
                          {{callback::eval_f, 0, 0},
                           {callback::eval_grad_f, 0, 0},
                           {callback::eval_grad_f, 0, 0}}},
        gradient_sequence{"at_the_point_of_f_after_a_gradient_elsewhere",
                          {{callback::eval_f, 0, 0},
                           {callback::eval_grad_f, 1, 0},
                           {callback::eval_grad_f, 0, 0}}},
        // The Hessian sweeps the objective tape at its own point, unless sigma is 0.
        gradient_sequence{
            "at_the_point_of_f_after_a_hessian_elsewhere",
            {{callback::eval_f, 0, 0}, {callback::eval_h, 1, 1.0}, {callback::eval_grad_f, 0, 0}}},
        gradient_sequence{
            "at_the_point_of_f_after_a_constraint_hessian_elsewhere",
            {{callback::eval_f, 0, 0}, {callback::eval_h, 1, 0.0}, {callback::eval_grad_f, 0, 0}}},
        // The constraint tape's sweeps leave the objective tape's alone.
        gradient_sequence{"at_the_point_of_f_after_the_constraints_elsewhere",
                          {{callback::eval_f, 0, 0},
                           {callback::eval_g, 1, 0},
                           {callback::eval_jac_g, 1, 0},
                           {callback::eval_grad_f, 0, 0}}}),
    [](const ::testing::TestParamInfo<gradient_sequence>& info) {
        return std::string(info.param.name);
    });

/// Branches on both tapes: the objective x0^2 x1 where x0 > 1, else x0 x1; the constraint
/// x0 x1^2 where x1 > 1, else x0 + x1. Recorded at (2, 2).
nlp::problem branchy_problem() {
    nlp::problem p;
    p.n = 2;
    p.m = 1;
    p.x_lower.assign(2, -nlp::unbounded);
    p.x_upper.assign(2, nlp::unbounded);
    p.g_lower = {0.0};
    p.g_upper = {0.0};
    p.start = {2.0, 2.0};
    p.objective = [](const korvex::adouble* x, int) -> korvex::adouble {
        if (x[0] > 1.0) return x[0] * x[0] * x[1];
        return x[0] * x[1];
    };
    p.constraints = [](const korvex::adouble* x, int, korvex::adouble* g) {
        if (x[1] > 1.0) {
            g[0] = x[0] * x[1] * x[1];
        } else {
            g[0] = x[0] + x[1];
        }
    };
    return p;
}

/// Calls one callback at x, as the solver would after asking for the structures.
bool call(taped_program& program, callback kind, const std::vector<double>& x) {
    const Ipopt::Index n = 2, m = 1;
    double f = 0.0;
    std::vector<double> out(2);
    Ipopt::Index rows[3], cols[3];
    const double lambda = 1.0;
    switch (kind) {
        case callback::eval_f:
            return program.eval_f(n, x.data(), true, f);
        case callback::eval_grad_f:
            return program.eval_grad_f(n, x.data(), true, out.data());
        case callback::eval_g:
            return program.eval_g(n, x.data(), true, m, out.data());
        case callback::eval_jac_g:
            return program.eval_jac_g(n, nullptr, true, m, 2, rows, cols, nullptr) &&
                   program.eval_jac_g(n, x.data(), true, m, 2, nullptr, nullptr, out.data());
        case callback::eval_h: {
            double h[3];
            return program.eval_h(n, nullptr, true, 1.0, m, nullptr, true, 3, rows, cols,
                                  nullptr) &&
                   program.eval_h(n, x.data(), true, 1.0, m, &lambda, true, 3, nullptr, nullptr, h);
        }
    }
    return false;
}

/// Whether the callback sweeps the objective's or the constraint's part of the tape at a point
/// that leaves its recorded branch: x0 <= 1 leaves the objective's, x1 <= 1 the constraint's.
/// The tape holds both, so a forward sweep (eval_f, eval_g, eval_grad_f, eval_jac_g) meets every
/// comparison; only the branches' parts differ in what they need.
bool leaves_branch(const std::vector<double>& x) { return x[0] <= 1.0 || x[1] <= 1.0; }

const std::vector<std::vector<double>> branch_points = {
    {3.0, 1.5}, {0.5, 0.5}, {3.0, 0.5}, {0.5, 3.0}};

class BranchyCallbacks : public ::testing::TestWithParam<callback> {};

// Without retape, a point off the recorded branches is refused with one line, and every callback
// after it fails, even on the recorded branches: the solve must stop.
TEST_P(BranchyCallbacks, RefuseAPointOnAnotherBranchAndStayRefusing) {
    const callback kind = GetParam();
    const std::string name = statistics::callback_names[static_cast<int>(kind)];
    const std::vector<double>& recorded_branches = branch_points[0];
    for (const std::vector<double>& x : branch_points) {
        SCOPED_TRACE(std::to_string(x[0]) + ", " + std::to_string(x[1]));
        const bool leaves = leaves_branch(x);
        adapter a(branchy_problem());
        taped_program& program = *a.program;
        EXPECT_EQ(call(program, kind, x), !leaves);
        if (!leaves) {
            EXPECT_EQ(program.failure(), "");
            continue;
        }
        EXPECT_EQ(program.failure().rfind(name + ": ", 0), 0u) << program.failure();
        EXPECT_NE(program.failure().find("recorded comparison"), std::string::npos)
            << program.failure();
        EXPECT_EQ(program.failure().find('\n'), std::string::npos) << program.failure();
        EXPECT_FALSE(program.restart_requested());
        EXPECT_FALSE(call(program, kind, recorded_branches));
        EXPECT_FALSE(call(program, callback::eval_f, recorded_branches));
        EXPECT_FALSE(program.intermediate_callback(Ipopt::RegularMode, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   nullptr, nullptr));
    }
}

// With retape, fg is recorded again at such a point. The branches of branchy_problem have
// derivatives of other structures, which Ipopt cannot take in the middle of a solve: the callback
// stops the solve and asks for it to start again from that point, with no failure.
TEST_P(BranchyCallbacks, RecordAgainAndAskToRestartWhereTheStructureChanges) {
    const callback kind = GetParam();
    for (const std::vector<double>& x : branch_points) {
        SCOPED_TRACE(std::to_string(x[0]) + ", " + std::to_string(x[1]));
        adapter a(branchy_problem(), true);
        taped_program& program = *a.program;
        EXPECT_EQ(call(program, kind, x), !leaves_branch(x));
        EXPECT_EQ(program.failure(), "");
        EXPECT_EQ(a.stats.recordings, leaves_branch(x) ? 2 : 1);
        EXPECT_EQ(program.restart_requested(), leaves_branch(x));
        if (leaves_branch(x)) {
            EXPECT_EQ(program.restart_point(), x);
            EXPECT_FALSE(program.intermediate_callback(Ipopt::RegularMode, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, nullptr, nullptr));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachCallback, BranchyCallbacks,
                         ::testing::Values(callback::eval_f, callback::eval_grad_f,
                                           callback::eval_g, callback::eval_jac_g,
                                           callback::eval_h),
                         [](const ::testing::TestParamInfo<callback>& info) {
                             return std::string(
                                 statistics::callback_names[static_cast<int>(info.param)]);
                         });

/// Branches with derivatives of one structure: the objective x0^2 x1 where x0 > 1, else
/// 3 x0^2 x1 - x0 x1; the constraint x0 x1 where x1 > 1, else x0 x1 + x0 + x1. Recorded at (2, 2).
nlp::problem same_structure_problem() {
    nlp::problem p = branchy_problem();
    p.objective = [](const korvex::adouble* x, int) -> korvex::adouble {
        if (x[0] > 1.0) return x[0] * x[0] * x[1];
        return 3.0 * x[0] * x[0] * x[1] - x[0] * x[1];
    };
    p.constraints = [](const korvex::adouble* x, int, korvex::adouble* g) {
        if (x[1] > 1.0) {
            g[0] = x[0] * x[1];
        } else {
            g[0] = x[0] * x[1] + x[0] + x[1];
        }
    };
    return p;
}

// Where the structure stays, the callback records fg again and answers from the new tape: the
// values and derivatives of the branch at the point, by closed forms.
TEST(SameStructureBranches, AreRecordedAgainAndAnsweredThere) {
    adapter a(same_structure_problem(), true);
    taped_program& program = *a.program;
    const std::vector<double> x{0.5, 0.5};
    const Ipopt::Index n = 2, m = 1;
    double f = 0.0;
    ASSERT_TRUE(program.eval_f(n, x.data(), true, f));
    EXPECT_DOUBLE_EQ(f, 3 * 0.25 * 0.5 - 0.25);
    EXPECT_EQ(a.stats.recordings, 2);
    std::vector<double> grad(2), g(1), jac(2);
    ASSERT_TRUE(program.eval_grad_f(n, x.data(), false, grad.data()));
    EXPECT_DOUBLE_EQ(grad[0], 6 * 0.5 * 0.5 - 0.5);  // 6 x0 x1 - x1
    EXPECT_DOUBLE_EQ(grad[1], 3 * 0.25 - 0.5);       // 3 x0^2 - x0
    ASSERT_TRUE(program.eval_g(n, x.data(), false, m, g.data()));
    EXPECT_DOUBLE_EQ(g[0], 0.25 + 1.0);
    Ipopt::Index rows[3], cols[3];
    ASSERT_TRUE(program.eval_jac_g(n, nullptr, true, m, 2, rows, cols, nullptr));
    ASSERT_TRUE(program.eval_jac_g(n, x.data(), false, m, 2, nullptr, nullptr, jac.data()));
    EXPECT_DOUBLE_EQ(jac[0], 1.5);  // x1 + 1 and x0 + 1
    EXPECT_DOUBLE_EQ(jac[1], 1.5);
    // Lower triangle of sigma (6 x1, 6 x0 - 1; ., 0) + lambda (0, 1; ., 0).
    const Ipopt::Index nnz_h = 2;
    ASSERT_TRUE(
        program.eval_h(n, nullptr, true, 1.0, m, nullptr, true, nnz_h, rows, cols, nullptr));
    const double lambda = 2.0;
    double h[2];
    ASSERT_TRUE(
        program.eval_h(n, x.data(), false, 1.0, m, &lambda, true, nnz_h, nullptr, nullptr, h));
    for (int e = 0; e < nnz_h; ++e) {
        EXPECT_DOUBLE_EQ(h[e], rows[e] == cols[e] ? 3.0 : 2.0 + 2.0) << rows[e] << ", " << cols[e];
    }
    EXPECT_EQ(program.failure(), "");
    EXPECT_FALSE(program.restart_requested());
    EXPECT_EQ(a.stats.recordings, 2);  // the new tape holds at every later point on its branch
}

}  // namespace
