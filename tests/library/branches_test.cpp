// Branches on a tape: comparisons recorded with their outcome and counted by every driver that
// evaluates the tape at a point, the throwing setting, and the branch-free forms (condassign, fmax,
// fmin) replayed on both sides of their branch against closed forms.
#include <algorithm>
#include <atomic>
#include <thread>
#include <type_traits>

#include "korvex/detail/sparse_rows.h"
#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short scalar_tag = 61;
constexpr short square_tag = 62;

using korvex::badouble;

using Value = std::function<double(const Vector&)>;
using Gradient = std::function<Vector(const Vector&)>;
using Hessian = std::function<Matrix(const Vector&)>;

/// A function with a branch, written with if (or std::max, std::min) and, where it has one, in
/// branch-free form; a point on each side, the comparisons that change between them, and the
/// closed forms of the value, gradient and Hessian of the branch that holds at each point.
struct BranchCase {
    std::string name;
    int n;
    Function branchy;
    std::function<adouble(const std::vector<adouble>&)> branch_free;  // empty where there is none
    Vector one_side;
    Vector other_side;
    int changed;
    Value value;
    Gradient gradient;
    Hessian hessian;
    std::vector<short> codes;  // dependence codes of the branch-free form
};
void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.name; }

/// A generic scalar function of x, for make_function, given as statements that return the result.
#define BRANCHY(statements)                      \
    [](const auto& x) {                          \
        using T = std::decay_t<decltype(x[0])>;  \
        auto result = [&]() -> T { statements }; \
        return std::vector<T>{result()};         \
    }

std::vector<BranchCase> branch_cases() {
    const auto free_form = [](auto f) {
        return std::function<adouble(const std::vector<adouble>&)>(f);
    };
    return {
        {"if_against_a_double",
         1,
         make_function("if_against_a_double", 1, 1,
                       BRANCHY(if (x[0] > 0) return x[0] * x[0]; return -3.0 * x[0];)),
         free_form([](const std::vector<adouble>& x) {
             adouble f;
             condassign(f, x[0], x[0] * x[0], -3.0 * x[0]);
             return f;
         }),
         {1.0},
         {-1.0},
         1,
         [](const Vector& x) { return x[0] > 0 ? x[0] * x[0] : -3.0 * x[0]; },
         [](const Vector& x) { return Vector{x[0] > 0 ? 2.0 * x[0] : -3.0}; },
         [](const Vector& x) { return Matrix{{x[0] > 0 ? 2.0 : 0.0}}; },
         {2}},
        {"double_on_the_left",
         1,
         make_function("double_on_the_left", 1, 1,
                       BRANCHY(if (0.5 <= x[0]) return sin(x[0]); return exp(x[0]);)),
         free_form([](const std::vector<adouble>& x) {
             adouble f = exp(x[0]);
             condassign(f, x[0] - 0.5, sin(x[0]));  // at x = 0.5 itself the two forms differ
             return f;
         }),
         {0.2},
         {2.0},
         1,
         [](const Vector& x) { return x[0] > 0.5 ? std::sin(x[0]) : std::exp(x[0]); },
         [](const Vector& x) { return Vector{x[0] > 0.5 ? std::cos(x[0]) : std::exp(x[0])}; },
         [](const Vector& x) { return Matrix{{x[0] > 0.5 ? -std::sin(x[0]) : std::exp(x[0])}}; },
         {4}},
        {"if_against_an_active",
         2,
         make_function("if_against_an_active", 1, 2,
                       BRANCHY(if (x[0] < x[1]) return sin(x[0]) * x[1]; return exp(x[0]) - x[1];)),
         free_form([](const std::vector<adouble>& x) {
             adouble f;
             condassign(f, x[1] - x[0], sin(x[0]) * x[1], exp(x[0]) - x[1]);
             return f;
         }),
         {0.2, 1.0},
         {2.0, 1.0},
         1,
         [](const Vector& x) {
             return x[0] < x[1] ? std::sin(x[0]) * x[1] : std::exp(x[0]) - x[1];
         },
         [](const Vector& x) {
             if (x[0] < x[1]) return Vector{std::cos(x[0]) * x[1], std::sin(x[0])};
             return Vector{std::exp(x[0]), -1.0};
         },
         [](const Vector& x) {
             if (x[0] < x[1])
                 return Matrix{{-std::sin(x[0]) * x[1], std::cos(x[0])}, {std::cos(x[0]), 0.0}};
             return Matrix{{std::exp(x[0]), 0.0}, {0.0, 0.0}};
         },
         {4, 2}},
        {"std_max_with_a_constant",
         1,
         make_function("std_max_with_a_constant", 1, 1,
                       BRANCHY(const T half(0.5); return std::max(x[0], half) * x[0];)),
         free_form([](const std::vector<adouble>& x) { return adouble(fmax(x[0], 0.5) * x[0]); }),
         {1.0},
         {0.2},
         1,
         [](const Vector& x) { return std::max(x[0], 0.5) * x[0]; },
         [](const Vector& x) { return Vector{x[0] > 0.5 ? 2.0 * x[0] : 0.5}; },
         [](const Vector& x) { return Matrix{{x[0] > 0.5 ? 2.0 : 0.0}}; },
         {4}},
        {"std_min_of_two_actives",
         2,
         make_function("std_min_of_two_actives", 1, 2,
                       BRANCHY(return std::min(x[0], x[1]) * x[1];)),
         free_form([](const std::vector<adouble>& x) { return adouble(fmin(x[0], x[1]) * x[1]); }),
         {0.5, 2.0},
         {3.0, 2.0},
         1,
         [](const Vector& x) { return std::min(x[0], x[1]) * x[1]; },
         [](const Vector& x) {
             if (x[0] < x[1]) return Vector{x[1], x[0]};
             return Vector{0.0, 2.0 * x[1]};
         },
         [](const Vector& x) {
             if (x[0] < x[1]) return Matrix{{0.0, 1.0}, {1.0, 0.0}};
             return Matrix{{0.0, 0.0}, {0.0, 2.0}};
         },
         {4, 4}},
        {"fmax_of_a_double_and_an_active",
         2,
         make_function(
             "fmax_of_a_double_and_an_active", 1, 2,
             BRANCHY(if (-1.0 >= x[0] * x[1]) return -1.0 + x[1]; return x[0] * x[1] + x[1];)),
         free_form(
             [](const std::vector<adouble>& x) { return adouble(fmax(-1.0, x[0] * x[1]) + x[1]); }),
         {0.5, 3.0},
         {-0.5, 3.0},
         1,
         [](const Vector& x) { return std::fmax(-1.0, x[0] * x[1]) + x[1]; },
         [](const Vector& x) {
             if (x[0] * x[1] > -1.0) return Vector{x[1], x[0] + 1.0};
             return Vector{0.0, 1.0};
         },
         [](const Vector& x) {
             if (x[0] * x[1] > -1.0) return Matrix{{0.0, 1.0}, {1.0, 0.0}};
             return Matrix{{0.0, 0.0}, {0.0, 0.0}};
         },
         {4, 4}},
        // Both comparisons change at once; == and != are recorded like the orderings.
        {"two_comparisons_equal_and_not_equal",
         2,
         make_function("two_comparisons_equal_and_not_equal", 1, 2,
                       BRANCHY(T f = x[0] * x[1]; if (x[0] != 0.0) f = f / x[0];
                               if (x[1] == x[0]) f = f + 1.0; return f;)),
         {},
         {1.5, 1.5},
         {0.0, 2.0},
         2,
         {},
         {},
         {},
         {}},
        // The integer floor gives is part of the branch taken: another one counts as a change.
        {"floor_times_the_argument",
         1,
         make_function("floor_times_the_argument", 1, 1,
                       BRANCHY(using std::floor; return floor(x[0]) * x[0];)),
         {},
         {1.5},
         {2.5},
         1,
         [](const Vector& x) { return std::floor(x[0]) * x[0]; },
         [](const Vector& x) { return Vector{std::floor(x[0])}; },
         [](const Vector&) { return Matrix{{0.0}}; },
         {}},
    };
}

/// Records the case's branchy form on the scalar tape, and on the square tape as (f(x), x_1, ...,
/// x_(n-1)) for forodec, which needs as many dependents as independents.
void record_branchy(const BranchCase& c, const Vector& x) {
    record(scalar_tag, c.branchy, x);
    const Function square{c.name,
                          c.n,
                          c.n,
                          [&c](const std::vector<adouble>& ax) {
                              std::vector<adouble> y = c.branchy.active(ax);
                              y.insert(y.end(), ax.begin() + 1, ax.end());
                              return y;
                          },
                          {}};
    record(square_tag, square, x);
}

/// A driver that evaluates a tape at a point, returning its code.
struct PointDriver {
    const char* name;
    std::function<int(int n, const Vector& x)> run;
};

std::vector<PointDriver> point_drivers() {
    return {
        {"forward_values",
         [](int n, const Vector& x) {
             double y = 0.0;
             return korvex::forward(scalar_tag, 1, n, 1, x.data(), &y);
         }},
        // keep = 0 sweeps in storage for the values alive at once: compared values must outlive
        // their last use by an operation.
        {"forward_values_unkept",
         [](int n, const Vector& x) {
             double y = 0.0;
             return korvex::forward(scalar_tag, 1, n, 0, x.data(), &y);
         }},
        {"forward_degree_3_unkept",
         [](int n, const Vector& x) {
             Rows X = line_rows(x, Vector(x.size(), 1.0), 3);
             Rows Y(1, 4);
             return korvex::forward(scalar_tag, 1, n, 3, 0, X, Y);
         }},
        {"forward_degree_0",
         [](int n, const Vector& x) {
             Rows X = line_rows(x, Vector(x.size(), 1.0), 0);
             Rows Y(1, 1);
             return korvex::forward(scalar_tag, 1, n, 0, 1, X, Y);
         }},
        {"forward_degree_3",
         [](int n, const Vector& x) {
             Rows X = line_rows(x, Vector(x.size(), 1.0), 3);
             Rows Y(1, 4);
             return korvex::forward(scalar_tag, 1, n, 3, 4, X, Y);
         }},
        {"gradient",
         [](int n, const Vector& x) {
             Vector g(x.size());
             return korvex::gradient(scalar_tag, n, x.data(), g.data());
         }},
        {"hessian",
         [](int n, const Vector& x) {
             Rows H(x.size(), x.size());
             return korvex::hessian(scalar_tag, n, x.data(), H);
         }},
        {"jacobian",
         [](int n, const Vector& x) {
             Rows J(1, x.size());
             return korvex::jacobian(scalar_tag, 1, n, x.data(), J);
         }},
        {"jac_vec",
         [](int n, const Vector& x) {
             const Vector v(x.size(), 1.0);
             double Jv = 0.0;
             return korvex::jac_vec(scalar_tag, 1, n, x.data(), v.data(), &Jv);
         }},
        {"vec_jac",
         [](int n, const Vector& x) {
             const double u = 1.0;
             Vector uJ(x.size());
             return korvex::vec_jac(scalar_tag, 1, n, x.data(), &u, uJ.data());
         }},
        {"hess_vec",
         [](int n, const Vector& x) {
             const Vector v(x.size(), 1.0);
             Vector Hv(x.size());
             return korvex::hess_vec(scalar_tag, n, x.data(), v.data(), Hv.data());
         }},
        {"hess_mat",
         [](int n, const Vector& x) {
             Rows V(x.size(), 2, 1.0), HV(x.size(), 2);
             return korvex::hess_mat(scalar_tag, n, 2, x.data(), V, HV);
         }},
        {"lagrange_hessian",
         [](int n, const Vector& x) {
             const double w = 2.0;
             Rows H(x.size(), x.size());
             return korvex::lagrange_hessian(scalar_tag, 1, n, x.data(), &w, H);
         }},
        {"lagrange_hess_vec",
         [](int n, const Vector& x) {
             const double w = 2.0;
             const Vector v(x.size(), 1.0);
             Vector Hv(x.size());
             return korvex::lagrange_hess_vec(scalar_tag, 1, n, x.data(), &w, v.data(), Hv.data());
         }},
        {"sparse_jac",
         [](int n, const Vector& x) {
             korvex::sparse_matrix J;
             return korvex::sparse_jac(scalar_tag, 1, n, x.data(), J);
         }},
        // The one dependent is the first: no rows are left, yet the point is checked.
        {"sparse_jac_after_first_row",
         [](int n, const Vector& x) {
             korvex::sparse_matrix J;
             return korvex::detail::sparse_jac_after_first_row(scalar_tag, 1, n, x.data(), J);
         }},
        {"sparse_hess",
         [](int n, const Vector& x) {
             korvex::sparse_matrix H;
             return korvex::sparse_hess(scalar_tag, n, x.data(), H);
         }},
        {"sparse_lagrange_hessian",
         [](int n, const Vector& x) {
             const double w = 2.0;
             korvex::sparse_matrix H;
             return korvex::sparse_lagrange_hessian(scalar_tag, 1, n, x.data(), &w, H);
         }},
        {"forodec",
         [](int n, const Vector& x) {
             Rows X(x.size(), 4);
             for (std::size_t i = 0; i < x.size(); ++i) X[i][0] = x[i];
             return korvex::forodec(square_tag, n, 0.5, 0, 3, X);
         }},
    };
}

class Branches : public testing::TestWithParam<BranchCase> {
  protected:
    void TearDown() override {
        korvex::set_branch_check(scalar_tag, korvex::branch_check::count);
        korvex::set_branch_check(square_tag, korvex::branch_check::count);
    }
};

TEST_P(Branches, EveryDriverCountsTheComparisonsThatChange) {
    const BranchCase& c = GetParam();
    const std::pair<Vector, Vector> sides[] = {{c.one_side, c.other_side},
                                               {c.other_side, c.one_side}};
    for (const auto& [recorded, other] : sides) {
        record_branchy(c, recorded);
        std::size_t stats[korvex::stat_count];
        korvex::tapestats(scalar_tag, stats);
        EXPECT_GE(stats[korvex::stat_comparisons], static_cast<std::size_t>(c.changed));
        for (const PointDriver& driver : point_drivers()) {
            SCOPED_TRACE(driver.name);
            EXPECT_EQ(driver.run(c.n, recorded), 0);
            EXPECT_EQ(driver.run(c.n, other), c.changed);
            EXPECT_EQ(driver.run(c.n, recorded), 0);
        }
    }
}

TEST_P(Branches, ThrowingSettingNamesTheTapeAndKeepsNothing) {
    const BranchCase& c = GetParam();
    record_branchy(c, c.one_side);
    korvex::set_branch_check(scalar_tag, korvex::branch_check::raise);
    korvex::set_branch_check(square_tag, korvex::branch_check::raise);
    for (const PointDriver& driver : point_drivers()) {
        SCOPED_TRACE(driver.name);
        EXPECT_EQ(driver.run(c.n, c.one_side), 0);
        try {
            driver.run(c.n, c.other_side);
            ADD_FAILURE() << "no branch_changed";
        } catch (const korvex::branch_changed& e) {
            const short tag = std::string(driver.name) == "forodec" ? square_tag : scalar_tag;
            EXPECT_EQ(e.tag(), tag);
            EXPECT_EQ(e.changed(), c.changed);
            const std::string message = e.what();
            EXPECT_NE(message.find("tape " + std::to_string(tag) + ":"), std::string::npos)
                << message;
            EXPECT_NE(message.find(std::to_string(c.changed) + " recorded comparison"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("after operation " + std::to_string(e.first_position())),
                      std::string::npos)
                << message;
            // The failed sweep keeps nothing that a reverse sweep could take for its point.
            Vector u(1, 1.0), z(static_cast<std::size_t>(c.n));
            EXPECT_THROW(korvex::reverse(scalar_tag, 1, c.n, 0, u.data(), z.data()),
                         korvex::sweep_order_error);
        }
    }
}

/// Checks the value, gradient, Hessian, Taylor coefficients to degree 2 and the reverse sweeps of
/// degree 1 (scalar and vector, with dependence codes) of the branch-free tape at x against the
/// closed forms, and that every driver returns 0.
void check_branch_free(const BranchCase& c, const Vector& x) {
    const int n = c.n;
    const std::size_t size = static_cast<std::size_t>(n);
    const double value = c.value(x);
    const Vector g = c.gradient(x);
    const Matrix H = c.hessian(x);
    const double tolerance = 1e-13 * (1.0 + std::fabs(value));
    double y = 0.0;
    EXPECT_EQ(korvex::forward(scalar_tag, 1, n, 1, x.data(), &y), 0);
    EXPECT_NEAR(y, value, tolerance);
    Vector gradient(size);
    EXPECT_EQ(korvex::gradient(scalar_tag, n, x.data(), gradient.data()), 0);
    Rows hessian(size, size);
    EXPECT_EQ(korvex::hessian(scalar_tag, n, x.data(), hessian), 0);
    for (std::size_t i = 0; i < size; ++i) {
        EXPECT_NEAR(gradient[i], g[i], tolerance) << "gradient " << i;
        for (std::size_t j = 0; j <= i; ++j)
            EXPECT_NEAR(hessian[i][j], H[i][j], tolerance) << "H " << i << j;
    }
    // Along x + t v the coefficients are f, g.v and v'Hv / 2.
    Vector v(size);
    for (std::size_t j = 0; j < size; ++j) v[j] = 0.5 + 0.25 * static_cast<double>(j);
    Vector Hv(size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = 0; j < size; ++j) Hv[i] += H[i][j] * v[j];
    }
    constexpr int d = 2;
    Rows X = line_rows(x, v, d);
    Rows Y(1, d + 1);
    EXPECT_EQ(korvex::forward(scalar_tag, 1, n, d, d + 1, X, Y), 0);
    EXPECT_NEAR(Y[0][0], value, tolerance);
    EXPECT_NEAR(Y[0][1], dot(g, v), tolerance);
    EXPECT_NEAR(Y[0][2], dot(v, Hv) / 2.0, tolerance);
    // Reverse of degree 1 on that path: the gradient, then H v; scalar and vector forms agree.
    const double u = 1.0;
    Rows Z(size, 2);
    EXPECT_EQ(korvex::reverse(scalar_tag, 1, n, 1, &u, Z), 0);
    Cube Zv(1, size, 2);
    Codes codes(1, size);
    EXPECT_EQ(korvex::reverse(scalar_tag, 1, n, 1, Zv, codes), 0);
    for (std::size_t j = 0; j < size; ++j) {
        EXPECT_NEAR(Z[j][0], g[j], tolerance) << "reverse " << j;
        EXPECT_NEAR(Z[j][1], Hv[j], tolerance) << "reverse " << j;
        EXPECT_EQ(Zv[0][j][0], Z[j][0]);
        EXPECT_EQ(Zv[0][j][1], Z[j][1]);
    }
    EXPECT_EQ(codes.table()[0], c.codes);
}

class BranchFree : public testing::TestWithParam<BranchCase> {};

TEST_P(BranchFree, RightOnBothSidesWhereverRecorded) {
    const BranchCase& c = GetParam();
    const Function branch_free{
        c.name,
        1,
        c.n,
        [&c](const std::vector<adouble>& x) { return std::vector<adouble>{c.branch_free(x)}; },
        {}};
    for (const Vector& recorded : {c.one_side, c.other_side}) {
        record(scalar_tag, branch_free, recorded);
        std::size_t stats[korvex::stat_count];
        korvex::tapestats(scalar_tag, stats);
        EXPECT_EQ(stats[korvex::stat_comparisons], 0u);
        for (const Vector& x : {c.one_side, c.other_side}) {
            SCOPED_TRACE(testing::Message()
                         << "recorded at " << recorded[0] << ", evaluated at " << x[0]);
            check_branch_free(c, x);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Branches, testing::ValuesIn(branch_cases()), case_name<BranchCase>);

std::vector<BranchCase> cases_with_branch_free_forms() {
    std::vector<BranchCase> cases = branch_cases();
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [](const BranchCase& c) { return !c.branch_free; }),
                cases.end());
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Table, BranchFree, testing::ValuesIn(cases_with_branch_free_forms()),
                         case_name<BranchCase>);

/// The value of a one-input tape at x after recording f at the recorded point.
template <typename F>
double recorded_then_evaluated(F f, double recorded, double x) {
    korvex::trace_on(scalar_tag);
    adouble a;
    a <<= recorded;
    adouble r = f(a);
    double y = 0.0;
    r >>= y;
    korvex::trace_off();
    EXPECT_EQ(korvex::forward(scalar_tag, 1, 1, 0, &x, &y), 0);
    return y;
}

TEST(BranchFreeRules, ValuesFollowTheDocumentedChoices) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // condassign: c = 0 chooses b, NaN chooses b; the two-argument form keeps r.
    const auto choose = [](const adouble& a) {
        adouble r = 7.0 * a;
        condassign(r, a, 2.0 * a);
        return r;
    };
    EXPECT_EQ(recorded_then_evaluated(choose, 1.0, 3.0), 6.0);
    EXPECT_EQ(recorded_then_evaluated(choose, 1.0, 0.0), 0.0);
    EXPECT_EQ(recorded_then_evaluated(choose, 1.0, -2.0), -14.0);
    EXPECT_TRUE(std::isnan(recorded_then_evaluated(choose, 1.0, nan)));
    const auto with_doubles = [](const adouble& a) {
        adouble r;
        condassign(r, a - 1.0, 4.0, -4.0);
        return r;
    };
    EXPECT_EQ(recorded_then_evaluated(with_doubles, 2.0, 0.5), -4.0);
    EXPECT_EQ(recorded_then_evaluated(with_doubles, 0.5, 2.0), 4.0);
    EXPECT_EQ(recorded_then_evaluated(with_doubles, 0.5, 1.0), -4.0);
    // fmax and fmin have the values of std::fmax and std::fmin, NaN operands included.
    for (const double x : {-2.0, 0.0, 1.0, 3.0, nan}) {
        EXPECT_EQ(
            recorded_then_evaluated([](const adouble& a) { return adouble(fmax(a, 1.0)); }, 5.0, x),
            std::fmax(x, 1.0));
        EXPECT_EQ(
            recorded_then_evaluated([](const adouble& a) { return adouble(fmin(1.0, a)); }, 5.0, x),
            std::fmin(1.0, x));
    }
}

TEST(BranchFreeRules, AtATieTheDerivativesAreThoseOfFabsAtZero) {
    // fmax(x, y) = (x + y + fabs(x - y)) / 2: at x = y the gradient is (1/2, 1/2) and the Hessian
    // 0; along a path that leaves the tie the sweeps follow the larger argument.
    korvex::trace_on(scalar_tag);
    std::vector<adouble> x(2);
    x[0] <<= 1.0;
    x[1] <<= 2.0;
    adouble r = fmax(x[0], x[1]) + 3.0 * fmin(x[0], x[1]);
    double y = 0.0;
    r >>= y;
    korvex::trace_off();
    const Vector tie{1.5, 1.5};
    Vector g(2);
    EXPECT_EQ(korvex::gradient(scalar_tag, 2, tie.data(), g.data()), 0);
    EXPECT_EQ(g, (Vector{2.0, 2.0}));
    Rows H(2, 2, 9.0);
    EXPECT_EQ(korvex::hessian(scalar_tag, 2, tie.data(), H), 0);
    EXPECT_EQ(H[0][0], 0.0);
    EXPECT_EQ(H[1][0], 0.0);
    EXPECT_EQ(H[1][1], 0.0);
    // x(t) = (1.5 + t, 1.5 - t): x is the larger for t > 0, so r = x + 3 y along it.
    Rows X = line_rows(tie, {1.0, -1.0}, 2);
    Rows Y(1, 3);
    EXPECT_EQ(korvex::forward(scalar_tag, 1, 2, 2, 3, X, Y), 0);
    EXPECT_EQ(Y[0][1], 1.0 - 3.0);
    EXPECT_EQ(Y[0][2], 0.0);
    const double u = 1.0;
    Rows Z(2, 3);
    EXPECT_EQ(korvex::reverse(scalar_tag, 1, 2, 2, &u, Z), 0);
    EXPECT_EQ(Z[0][0], 1.0);
    EXPECT_EQ(Z[1][0], 3.0);
}

TEST(BranchFreeRules, TheArgumentNotChosenMayBeNaN) {
    // f = x^4 on x <= 0, written with sqrt(x) on the other side: at x = -1 that argument is NaN
    // with NaN derivatives, and none of it may reach a sweep's results.
    korvex::trace_on(scalar_tag);
    adouble x;
    x <<= 1.0;
    adouble f;
    condassign(f, x, sqrt(x), -x * x);
    adouble r = f * f;
    double y = 0.0;
    r >>= y;
    korvex::trace_off();
    const double p = -1.0;
    EXPECT_EQ(korvex::forward(scalar_tag, 1, 1, 0, &p, &y), 0);
    EXPECT_EQ(y, 1.0);
    double g = 0.0;
    EXPECT_EQ(korvex::gradient(scalar_tag, 1, &p, &g), 0);
    EXPECT_EQ(g, -4.0);
    Rows H(1, 1);
    EXPECT_EQ(korvex::hessian(scalar_tag, 1, &p, H), 0);
    EXPECT_EQ(H[0][0], 12.0);
    Rows X = line_rows({p}, {1.0}, 2);
    Rows Y(1, 3);
    EXPECT_EQ(korvex::forward(scalar_tag, 1, 1, 2, 3, X, Y), 0);
    EXPECT_EQ(Y[0][1], -4.0);
    EXPECT_EQ(Y[0][2], 6.0);
    const double u = 1.0;
    Rows Z(1, 2);
    EXPECT_EQ(korvex::reverse(scalar_tag, 1, 1, 1, &u, Z), 0);
    EXPECT_EQ(Z[0][0], -4.0);
    EXPECT_EQ(Z[0][1], 12.0);
}

TEST(Comparisons, OnlyThoseWithAnOperandOnTheTapeAreRecorded) {
    adouble before = 2.0;       // not on the tape: a constant of it
    EXPECT_TRUE(before > 1.0);  // not recording: nothing to record
    korvex::trace_on(scalar_tag);
    adouble x;
    x <<= 1.0;
    EXPECT_TRUE(before > x);
    EXPECT_TRUE(before > 1.5);  // constants alone: not recorded
    EXPECT_FALSE(x == 3.0);
    EXPECT_TRUE(3.0 != x);
    double y = 0.0;
    x >>= y;
    korvex::trace_off();
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(scalar_tag, stats);
    EXPECT_EQ(stats[korvex::stat_comparisons], 3u);
    // At x = 3 all three change; at x = 2.5 only the first (2 > x no longer holds).
    for (const auto& [point, changed] :
         {std::pair{3.0, 3}, std::pair{2.5, 1}, std::pair{-4.0, 0}}) {
        EXPECT_EQ(korvex::forward(scalar_tag, 1, 1, 0, &point, &y), changed) << point;
    }
}

TEST(Comparisons, TheSettingHoldsForTapesRecordedLaterUnderTheTag) {
    constexpr short tag = 63;
    korvex::set_branch_check(tag, korvex::branch_check::raise);
    const auto record_sign = [] {
        korvex::trace_on(tag);
        adouble x;
        x <<= 1.0;
        adouble r = x > 0 ? x : -x;
        double y = 0.0;
        r >>= y;
        korvex::trace_off();
    };
    record_sign();
    const double other = -1.0;
    double y = 0.0;
    EXPECT_THROW(korvex::forward(tag, 1, 1, 0, &other, &y), korvex::branch_changed);
    record_sign();
    EXPECT_THROW(korvex::forward(tag, 1, 1, 0, &other, &y), korvex::branch_changed);
    korvex::set_branch_check(tag, korvex::branch_check::count);
    EXPECT_EQ(korvex::forward(tag, 1, 1, 0, &other, &y), 1);
    EXPECT_EQ(y, -1.0);  // the recorded branch: r = x
    korvex::remove_tape(tag);
}

TEST(Comparisons, ChangingTheSettingWhileAnotherThreadSweeps) {
    // Every sweep follows one setting whole: it returns the count, or throws with the count.
    constexpr short tag = 64;
    korvex::trace_on(tag);
    adouble x;
    x <<= 1.0;
    adouble r = x > 0 ? x : -x;
    double y = 0.0;
    r >>= y;
    korvex::trace_off();
    std::atomic<bool> done{false};
    int unexpected = 0;
    std::thread sweeper([&] {
        const double other = -1.0;
        double value = 0.0;
        while (!done.load()) {
            try {
                if (korvex::forward(tag, 1, 1, 0, &other, &value) != 1 || value != -1.0)
                    ++unexpected;
            } catch (const korvex::branch_changed& e) {
                if (e.changed() != 1 || e.tag() != tag) ++unexpected;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        korvex::set_branch_check(
            tag, i % 2 == 0 ? korvex::branch_check::raise : korvex::branch_check::count);
    }
    done.store(true);
    sweeper.join();
    EXPECT_EQ(unexpected, 0);
    korvex::set_branch_check(tag, korvex::branch_check::count);
    korvex::remove_tape(tag);
}

}  // namespace
}  // namespace korvex_test
