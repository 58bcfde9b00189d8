// The callbacks of nlp_solve's problem class without the solver: each value and derivative against
// closed forms, and a point where the recorded branches do not hold refused, not answered.
#include "nlp/taped_nlp.h"

#include <gtest/gtest.h>

#include <IpSmartPtr.hpp>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "nlp/problems.h"

namespace nlp {
void PrintTo(callback kind, std::ostream* os) { *os << callback_names[static_cast<int>(kind)]; }
}  // namespace nlp

namespace {

using Matrix = std::vector<std::vector<double>>;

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
    nlp::korvex_clock clock;
    Ipopt::SmartPtr<nlp::taped_nlp> program = new nlp::taped_nlp(nlp::hs071(), true, clock);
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
    EXPECT_EQ(clock.calls[static_cast<int>(nlp::callback::eval_h)], 1);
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
    nlp::callback kind;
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
    nlp::korvex_clock clock;
    Ipopt::SmartPtr<nlp::taped_nlp> program = new nlp::taped_nlp(nlp::hs071(), true, clock);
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
            case nlp::callback::eval_f:
                ASSERT_TRUE(program->eval_f(n, x, true, f));
                EXPECT_NEAR(f, hs071_f(x), 1e-12);
                break;
            case nlp::callback::eval_grad_f: {
                ASSERT_TRUE(program->eval_grad_f(n, x, true, out.data()));
                const std::vector<double> expected = hs071_grad(x);
                for (int j = 0; j < n; ++j) EXPECT_NEAR(out[j], expected[j], 1e-12) << j;
                break;
            }
            case nlp::callback::eval_g:
                ASSERT_TRUE(program->eval_g(n, x, true, m, out.data()));
                break;
            case nlp::callback::eval_jac_g:
                ASSERT_TRUE(program->eval_jac_g(n, x, true, m, 8, nullptr, nullptr, out.data()));
                break;
            case nlp::callback::eval_h:
                ASSERT_TRUE(program->eval_h(n, x, true, s.sigma, m, lambda, true, nnz_h, nullptr,
                                            nullptr, out.data()));
                break;
        }
    }
}

using nlp::callback;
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
bool call(nlp::taped_nlp& program, nlp::callback kind, const std::vector<double>& x) {
    const Ipopt::Index n = 2, m = 1;
    double f = 0.0;
    std::vector<double> out(2);
    Ipopt::Index rows[3], cols[3];
    const double lambda = 1.0;
    switch (kind) {
        case nlp::callback::eval_f:
            return program.eval_f(n, x.data(), true, f);
        case nlp::callback::eval_grad_f:
            return program.eval_grad_f(n, x.data(), true, out.data());
        case nlp::callback::eval_g:
            return program.eval_g(n, x.data(), true, m, out.data());
        case nlp::callback::eval_jac_g:
            return program.eval_jac_g(n, nullptr, true, m, 2, rows, cols, nullptr) &&
                   program.eval_jac_g(n, x.data(), true, m, 2, nullptr, nullptr, out.data());
        case nlp::callback::eval_h: {
            double h[3];
            return program.eval_h(n, nullptr, true, 1.0, m, nullptr, true, 3, rows, cols,
                                  nullptr) &&
                   program.eval_h(n, x.data(), true, 1.0, m, &lambda, true, 3, nullptr, nullptr, h);
        }
    }
    return false;
}

class BranchyCallbacks : public ::testing::TestWithParam<nlp::callback> {};

TEST_P(BranchyCallbacks, RefuseAPointOnAnotherBranchAndStayRefusing) {
    const nlp::callback kind = GetParam();
    const std::string name = nlp::callback_names[static_cast<int>(kind)];
    const bool on_objective = kind == nlp::callback::eval_f || kind == nlp::callback::eval_grad_f ||
                              kind == nlp::callback::eval_h;
    const bool on_constraint = kind == nlp::callback::eval_g || kind == nlp::callback::eval_jac_g ||
                               kind == nlp::callback::eval_h;
    const std::vector<double> recorded_branches{3.0, 1.5};
    // x0 = 0.5 leaves the objective's branch, x1 = 0.5 the constraint's.
    for (const std::vector<double>& x :
         {recorded_branches, std::vector<double>{0.5, 0.5}, std::vector<double>{3.0, 0.5},
          std::vector<double>{0.5, 3.0}}) {
        SCOPED_TRACE(std::to_string(x[0]) + ", " + std::to_string(x[1]));
        const bool leaves = (on_objective && x[0] <= 1.0) || (on_constraint && x[1] <= 1.0);
        nlp::korvex_clock clock;
        Ipopt::SmartPtr<nlp::taped_nlp> program =
            new nlp::taped_nlp(branchy_problem(), true, clock);
        EXPECT_EQ(call(*program, kind, x), !leaves);
        if (!leaves) {
            EXPECT_EQ(program->failure(), "");
            continue;
        }
        EXPECT_EQ(program->failure().rfind(name + ": ", 0), 0u) << program->failure();
        EXPECT_NE(program->failure().find("recorded comparison"), std::string::npos)
            << program->failure();
        // Once refused, every callback fails, even on the recorded branches: the solve must stop.
        EXPECT_FALSE(call(*program, kind, recorded_branches));
        EXPECT_FALSE(call(*program, nlp::callback::eval_f, recorded_branches));
        EXPECT_FALSE(program->intermediate_callback(Ipopt::RegularMode, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, nullptr, nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(EachCallback, BranchyCallbacks,
                         ::testing::Values(nlp::callback::eval_f, nlp::callback::eval_grad_f,
                                           nlp::callback::eval_g, nlp::callback::eval_jac_g,
                                           nlp::callback::eval_h),
                         [](const ::testing::TestParamInfo<nlp::callback>& info) {
                             return std::string(nlp::callback_names[static_cast<int>(info.param)]);
                         });

}  // namespace
