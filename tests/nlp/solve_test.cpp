// korvex::nlp::solve: HS071 and programs with equality, inequality and bound constraints against
// their optima in closed form, multipliers included; a branch that changes during the solve, with
// and without retape; options; and bad arguments refused without a crash.
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <korvex/nlp.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using korvex::adouble;
using korvex::nlp::bounds;
using korvex::nlp::fg_function;
using korvex::nlp::options;
using korvex::nlp::result;
using Vector = std::vector<double>;

constexpr double inf = std::numeric_limits<double>::infinity();

std::string describe(const result& r) {
    std::string text = "status " + std::to_string(r.status) + " (" + r.status_text + "), x =";
    for (const double v : r.x) text += " " + std::to_string(v);
    return text;
}

void hs071(const std::vector<adouble>& x, std::vector<adouble>& fg) {
    fg[0] = x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2];
    fg[1] = x[0] * x[1] * x[2] * x[3];
    fg[2] = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3];
}

const bounds hs071_bounds{{1, 1, 1, 1}, {5, 5, 5, 5}, {25, 40}, {inf, 40}};

// HS071 reaches its published optimum 17.0140173 at (1, 4.7430, 3.8211, 1.3794), the first
// constraint active at its lower bound and the second an equality; the multipliers satisfy the
// stationarity of the Lagrangian, checked here from the closed-form gradients at the solution.
TEST(Solve, Hs071ReachesItsOptimumWithConsistentMultipliers) {
    const result r = korvex::nlp::solve(4, 2, {1, 5, 5, 1}, hs071_bounds, hs071);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.status_text, "Solve_Succeeded");
    EXPECT_NEAR(r.objective, 17.0140173, 1e-6);
    const Vector expected{1.0, 4.7429996, 3.8211499, 1.3794083};
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(r.x[j], expected[j], 1e-6) << j;
    // Ipopt relaxes every bound by its bound_relax_factor, 1e-8 relative: 2.5e-7 at 25.
    ASSERT_EQ(r.g.size(), 2u);
    EXPECT_NEAR(r.g[0], 25.0, 1e-6);
    EXPECT_NEAR(r.g[1], 40.0, 1e-6);
    ASSERT_EQ(r.lambda.size(), 2u);
    ASSERT_EQ(r.z_lower.size(), 4u);
    ASSERT_EQ(r.z_upper.size(), 4u);
    const Vector& x = r.x;
    const Vector grad_f{x[3] * (2 * x[0] + x[1] + x[2]), x[0] * x[3], x[0] * x[3] + 1.0,
                        x[0] * (x[0] + x[1] + x[2])};
    for (int j = 0; j < 4; ++j) {
        const double grad_g0 = x[0] * x[1] * x[2] * x[3] / x[j];
        const double grad_g1 = 2 * x[j];
        const double stationarity =
            grad_f[j] + r.lambda[0] * grad_g0 + r.lambda[1] * grad_g1 - r.z_lower[j] + r.z_upper[j];
        EXPECT_NEAR(stationarity, 0.0, 1e-6) << j;
    }
    EXPECT_GT(r.z_lower[0], 0.1);  // x0 = 1 holds at its lower bound
    EXPECT_GT(r.iterations, 0);
    EXPECT_EQ(r.stats.recordings, 1);
    EXPECT_EQ(r.stats.jacobian_nonzeros, 8);
    EXPECT_EQ(r.stats.hessian_nonzeros, 10);
    EXPECT_GT(r.stats.evaluations[4], 0);
}

// A tape the program records itself under tag 1 (or 2) is neither replaced nor removed by a solve.
TEST(Solve, LeavesTheProgramsOwnTapesAlone) {
    for (const short tag : {short{1}, short{2}}) {
        korvex::trace_on(tag);
        adouble a;
        a <<= 2.0;
        adouble y = a * a * a;
        double value = 0.0;
        y >>= value;
        korvex::trace_off();
        const result r = korvex::nlp::solve(4, 2, {1, 5, 5, 1}, hs071_bounds, hs071);
        EXPECT_EQ(r.status, 0) << describe(r);
        const double at = 3.0;
        double g = 0.0;
        korvex::gradient(tag, 1, &at, &g);
        EXPECT_EQ(g, 27.0);
        korvex::remove_tape(tag);
    }
}

/// A program with its optimum in closed form.
struct known_program {
    const char* name;
    int n, m;
    Vector x0;
    bounds b;
    fg_function fg;
    Vector x_star;
    double f_star;
    Vector lambda_star;   // empty: not checked
    Vector z_lower_star;  // empty: not checked
    Vector z_upper_star;
};
void PrintTo(const known_program& p, std::ostream* os) { *os << p.name; }

std::vector<known_program> known_programs() {
    const double s5 = std::sqrt(5.0);
    return {
        // min x0^2 + x1^2, x0 + x1 = 1: (1/2, 1/2); 2 x + lambda = 0 gives lambda = -1.
        {"equality",
         2,
         1,
         {3.0, -1.0},
         {{}, {}, {1.0}, {1.0}},
         [](const std::vector<adouble>& x, std::vector<adouble>& fg) {
             fg[0] = x[0] * x[0] + x[1] * x[1];
             fg[1] = x[0] + x[1];
         },
         {0.5, 0.5},
         0.5,
         {-1.0},
         {},
         {}},
        // min (x0 - 2)^2 + (x1 - 1)^2, x0^2 + x1^2 <= 1: the point of the circle nearest (2, 1),
        // (2, 1) / sqrt 5, at distance sqrt 5 - 1; lambda = (sqrt 5 - 1) / 1 = sqrt 5 - 1.
        {"inequality",
         2,
         1,
         {0.1, 0.1},
         {{-1e19, -1e19}, {1e19, 1e19}, {-1e19}, {1.0}},
         [](const std::vector<adouble>& x, std::vector<adouble>& fg) {
             fg[0] = (x[0] - 2.0) * (x[0] - 2.0) + (x[1] - 1.0) * (x[1] - 1.0);
             fg[1] = x[0] * x[0] + x[1] * x[1];
         },
         {2.0 / s5, 1.0 / s5},
         (s5 - 1.0) * (s5 - 1.0),
         {s5 - 1.0},
         {},
         {}},
        // min (x0 - 3)^2 + (x1 + 1)^2 on the box [0, 2]^2: (2, 0), with the gradient (-2, 2) held
        // by z_upper[0] = 2 and z_lower[1] = 2.
        {"bounds",
         2,
         0,
         {1.0, 1.0},
         {{0.0, 0.0}, {2.0, 2.0}, {}, {}},
         [](const std::vector<adouble>& x, std::vector<adouble>& fg) {
             fg[0] = (x[0] - 3.0) * (x[0] - 3.0) + (x[1] + 1.0) * (x[1] + 1.0);
         },
         {2.0, 0.0},
         2.0,
         {},
         {0.0, 2.0},
         {2.0, 0.0}},
        // Rosenbrock's valley, unconstrained: 0 at (1, 1).
        {"unconstrained",
         2,
         0,
         {-1.2, 1.0},
         {},
         [](const std::vector<adouble>& x, std::vector<adouble>& fg) {
             fg[0] =
                 100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1.0 - x[0]) * (1.0 - x[0]);
         },
         {1.0, 1.0},
         0.0,
         {},
         {},
         {}},
        // All three kinds at once: min x0 + x1 + x2, x0 x1 x2 = 8 (equality), x0 + x1 >= 5
        // (inequality), 1 <= x <= 10: x2 as small as x0 x1 allows with x0 + x1 >= 5 and
        // x0 + x1 + 8 / (x0 x1) least: x0 = x1 = 2.5 gives x2 = 1.28 >= 1 and 6.28.
        {"mixed",
         3,
         2,
         {3.0, 3.0, 3.0},
         {{1, 1, 1}, {10, 10, 10}, {8.0, 5.0}, {8.0, inf}},
         [](const std::vector<adouble>& x, std::vector<adouble>& fg) {
             fg[0] = x[0] + x[1] + x[2];
             fg[1] = x[0] * x[1] * x[2];
             fg[2] = x[0] + x[1];
         },
         {2.5, 2.5, 1.28},
         6.28,
         {},
         {},
         {}},
    };
}

class KnownPrograms : public testing::TestWithParam<known_program> {};

TEST_P(KnownPrograms, ReachTheirOptimaInClosedForm) {
    const known_program& p = GetParam();
    for (const bool exact_hessian : {true, false}) {
        SCOPED_TRACE(exact_hessian ? "exact Hessian" : "limited memory");
        options o;
        o.exact_hessian = exact_hessian;
        const result r = korvex::nlp::solve(p.n, p.m, p.x0, p.b, p.fg, o);
        ASSERT_EQ(r.status, 0) << describe(r);
        // Ipopt stops at tol 1e-8 on the scaled optimality error; the points are well
        // conditioned, so the iterate is within about sqrt of that of the optimum.
        for (int j = 0; j < p.n; ++j) EXPECT_NEAR(r.x[j], p.x_star[j], 1e-5) << j;
        EXPECT_NEAR(r.objective, p.f_star, 1e-7);
        for (std::size_t i = 0; i < p.lambda_star.size(); ++i) {
            EXPECT_NEAR(r.lambda[i], p.lambda_star[i], 1e-5) << i;
        }
        for (std::size_t j = 0; j < p.z_lower_star.size(); ++j) {
            EXPECT_NEAR(r.z_lower[j], p.z_lower_star[j], 1e-5) << j;
            EXPECT_NEAR(r.z_upper[j], p.z_upper_star[j], 1e-5) << j;
        }
        EXPECT_EQ(r.stats.hessian_nonzeros > 0, exact_hessian);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, KnownPrograms, testing::ValuesIn(known_programs()),
                         [](const testing::TestParamInfo<known_program>& info) {
                             return std::string(info.param.name);
                         });

/// phi(t) = t^2 + t for t >= 0, t^2 / 2 + t below, continuously differentiable; min over t is
/// at -1 (-1/2). Plus (x1 - 2)^2, plus coupling * t x1 below 0 (a Hessian entry (1, 0) that the
/// branch above has not). Recorded at t = 3, above, while the minimum lies below.
fg_function kinked(double coupling) {
    return [coupling](const std::vector<adouble>& x, std::vector<adouble>& fg) {
        const adouble& t = x[0];
        if (t >= 0.0) {
            fg[0] = t * t + t + (x[1] - 2.0) * (x[1] - 2.0);
        } else {
            fg[0] = 0.5 * t * t + t + (x[1] - 2.0) * (x[1] - 2.0);
            if (coupling != 0.0) fg[0] += coupling * t * x[1];
        }
    };
}

// A branch that changes during the solve: with retape the tape is recorded again where Ipopt
// steps across, and the solve reaches the minimum on the other branch, whether the derivatives
// keep their structure there (coupling 0) or gain an entry (coupling 0.1, so that the solve starts
// again from there). The optimum below: t + 1 + c x1 = 0, 2 (x1 - 2) + c t = 0.
TEST(Solve, ABranchThatChangesIsRecordedAgainWithRetape) {
    for (const double c : {0.0, 0.1}) {
        SCOPED_TRACE("coupling " + std::to_string(c));
        const result r = korvex::nlp::solve(2, 0, {3.0, 0.0}, {}, kinked(c));
        ASSERT_EQ(r.status, 0) << describe(r);
        const double t = -(1.0 + 2.0 * c) / (1.0 - c * c / 2.0);
        const double x1 = 2.0 - c * t / 2.0;
        EXPECT_NEAR(r.x[0], t, 1e-6);
        EXPECT_NEAR(r.x[1], x1, 1e-6);
        EXPECT_NEAR(r.objective, 0.5 * t * t + t + (x1 - 2) * (x1 - 2) + c * t * x1, 1e-10);
        EXPECT_GE(r.stats.recordings, 2);
        EXPECT_EQ(r.stats.hessian_nonzeros, c == 0.0 ? 2 : 3);
    }
}

// Without retape the same solve fails at the first iterate across, with one line that says so.
TEST(Solve, ABranchThatChangesFailsWithoutRetape) {
    options o;
    o.retape = false;
    for (const double c : {0.0, 0.1}) {
        const result r = korvex::nlp::solve(2, 0, {3.0, 0.0}, {}, kinked(c), o);
        EXPECT_EQ(r.status, korvex::nlp::evaluation_failed) << describe(r);
        EXPECT_NE(r.status_text.find("recorded comparison"), std::string::npos) << r.status_text;
        EXPECT_NE(r.status_text.find("retape"), std::string::npos) << r.status_text;
        EXPECT_EQ(r.status_text.find('\n'), std::string::npos) << r.status_text;
        ASSERT_EQ(r.x.size(), 2u);
        EXPECT_LT(r.x[0], 0.0);  // where the branch changed
        EXPECT_EQ(r.stats.recordings, 1);
    }
}

// Options reach Ipopt as the type it declares them with: an iteration limit stops the solve with
// Ipopt's status, a numeric and a string option are taken, and the pairs come after the fields.
TEST(Solve, PassesOptionsToIpopt) {
    options o;
    o.max_iter = 2;
    result r = korvex::nlp::solve(4, 2, {1, 5, 5, 1}, hs071_bounds, hs071, o);
    EXPECT_EQ(r.status, -1) << describe(r);
    EXPECT_EQ(r.status_text, "Maximum_Iterations_Exceeded");
    EXPECT_EQ(r.iterations, 2);

    o.ipopt = {{"max_iter", "100"}, {"mu_strategy", "adaptive"}, {"acceptable_tol", "1e-5"}};
    r = korvex::nlp::solve(4, 2, {1, 5, 5, 1}, hs071_bounds, hs071, o);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NEAR(r.objective, 17.0140173, 1e-6);

    o = options{};
    o.ipopt = {{"derivative_test", "second-order"}};
    r = korvex::nlp::solve(4, 2, {1, 5, 5, 1}, hs071_bounds, hs071, o);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.derivative_check.find("No errors detected by derivative checker."),
              std::string::npos)
        << r.derivative_check;
}

/// A call of solve that must be refused with a korvex::error.
struct refusal {
    const char* name;
    int n, m;
    Vector x0;
    bounds b;
    options o;
    bool empty_fg;
    const char* says;  // in the message
};
void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

options with_ipopt(std::string name, std::string value) {
    options o;
    o.ipopt = {{std::move(name), std::move(value)}};
    return o;
}

options with_tolerance(double tol) {
    options o;
    o.tol = tol;
    return o;
}

std::vector<refusal> refusals() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"no_variables", 0, 0, {}, {}, {}, false, "n = 0"},
        {"negative_m", 1, -1, {1.0}, {}, {}, false, "m = -1"},
        {"short_x0", 2, 0, {1.0}, {}, {}, false, "x0 has 1"},
        {"nan_x0", 1, 0, {nan}, {}, {}, false, "x0[0]"},
        {"infinite_x0", 1, 0, {inf}, {}, {}, false, "x0[0]"},
        {"short_x_lower", 2, 0, {1.0, 1.0}, {{0.0}, {}, {}, {}}, {}, false, "x_lower has 1"},
        {"long_g_upper", 1, 1, {1.0}, {{}, {}, {0.0}, {1.0, 2.0}}, {}, false, "g_upper has 2"},
        {"crossed_x_bounds",
         2,
         0,
         {1.0, 1.0},
         {{0.0, 3.0}, {2.0, 2.0}, {}, {}},
         {},
         false,
         "x_lower[1]"},
        {"crossed_g_bounds", 1, 1, {1.0}, {{}, {}, {1.0}, {0.0}}, {}, false, "g_lower[0]"},
        {"nan_bound", 1, 0, {1.0}, {{nan}, {}, {}, {}}, {}, false, "x_lower[0] is NaN"},
        {"empty_fg", 1, 0, {1.0}, {}, {}, true, "fg is empty"},
        {"unknown_option",
         1,
         0,
         {1.0},
         {},
         with_ipopt("no_such_option", "1"),
         false,
         "no option 'no_such_option'"},
        {"number_not_a_number",
         1,
         0,
         {1.0},
         {},
         with_ipopt("acceptable_tol", "small"),
         false,
         "'small'"},
        {"integer_not_an_integer", 1, 0, {1.0}, {}, with_ipopt("max_iter", "2.5"), false, "'2.5'"},
        {"string_not_a_setting",
         1,
         0,
         {1.0},
         {},
         with_ipopt("mu_strategy", "sideways"),
         false,
         "'sideways'"},
        {"negative_tolerance", 1, 0, {1.0}, {}, with_tolerance(-1.0), false, "'tol'"},
    };
}

class Refusals : public testing::TestWithParam<refusal> {};

TEST_P(Refusals, ThrowAKorvexErrorNamingTheProblem) {
    const refusal& c = GetParam();
    const fg_function fg =
        c.empty_fg ? fg_function{} : [](const std::vector<adouble>& x, std::vector<adouble>& fg) {
            fg[0] = x[0] * x[0];
        };
    try {
        korvex::nlp::solve(c.n, c.m, c.x0, c.b, fg, c.o);
        ADD_FAILURE() << "no error";
    } catch (const korvex::error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("nlp::solve: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(BadArguments, Refusals, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<refusal>& info) {
                             return std::string(info.param.name);
                         });

// What fg does wrong while being recorded, at the start or at an iterate, ends the solve with
// evaluation_failed and one line that says what, never a crash.
TEST(Solve, AFailingFgEndsTheSolveWithAStatus) {
    struct not_a_std_exception {};
    const std::vector<std::pair<fg_function, std::string>> cases = {
        {[](const std::vector<adouble>&, std::vector<adouble>&) {
             throw std::runtime_error("no model here");
         },
         "no model here"},
        {[](const std::vector<adouble>&, std::vector<adouble>&) { throw not_a_std_exception{}; },
         "not a std::exception"},
        {[](const std::vector<adouble>& x, std::vector<adouble>& fg) {
             fg.push_back(x[0]);
             fg[0] = x[0] * x[0];
         },
         "fg left 2 entries"},
        // At x0 = 3 it records; once Ipopt steps below 0 the branch changes and the recording
        // there throws.
        {[](const std::vector<adouble>& x, std::vector<adouble>& fg) {
             if (x[0] < 0.0) throw std::domain_error("x0 below 0");
             fg[0] = x[0] * x[0] + 2.0 * x[0];
         },
         "x0 below 0"},
    };
    for (const auto& [fg, says] : cases) {
        const result r = korvex::nlp::solve(1, 0, {3.0}, {}, fg);
        EXPECT_EQ(r.status, korvex::nlp::evaluation_failed) << describe(r);
        EXPECT_NE(r.status_text.find(says), std::string::npos) << r.status_text;
        EXPECT_EQ(r.status_text.find('\n'), std::string::npos) << r.status_text;
        EXPECT_EQ(r.x.size(), 1u);
    }
    // The library is still usable.
    const result r = korvex::nlp::solve(4, 2, {1, 5, 5, 1}, hs071_bounds, hs071);
    EXPECT_EQ(r.status, 0) << describe(r);
}

}  // namespace
