// The gradient and hessian drivers against closed forms, central differences of the plain
// function and of the gradient driver, on functions that together use every taped operation,
// at the recorded point and at others.
#include <type_traits>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short tag = 31;

using Gradient = std::function<Vector(const Vector&)>;
using Hessian = std::function<Matrix(const Vector&)>;

/// A scalar function, the points it is differentiated at (it is recorded at the first) and, where
/// known, its gradient and full Hessian in closed form.
struct ScalarCase {
    std::string name;
    Function f;
    std::vector<Vector> points;
    Gradient gradient;
    Hessian hessian;
};
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

template <typename F>
ScalarCase scalar(const char* name, int n, std::vector<Vector> points, F f, Gradient gradient = {},
                  Hessian hessian = {}) {
    return {name, make_function(name, 1, n, f), std::move(points), std::move(gradient),
            std::move(hessian)};
}

std::vector<ScalarCase> all_cases() {
    return {
        scalar(
            "rosenbrock", 2, {{-1.2, 1.0}, {0.5, -0.3}, {2.0, 3.5}},
            SCALAR_OF_X(100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) +
                        (1.0 - x[0]) * (1.0 - x[0])),
            [](const Vector& x) {
                return Vector{-400.0 * x[0] * (x[1] - x[0] * x[0]) - 2.0 * (1.0 - x[0]),
                              200.0 * (x[1] - x[0] * x[0])};
            },
            [](const Vector& x) {
                const double cross = -400.0 * x[0];
                return Matrix{{1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0, cross}, {cross, 200.0}};
            }),
        scalar(
            "product_of_three", 3, {{1.5, -2.0, 0.5}, {0.3, 0.7, -1.1}, {2.0, 2.0, 2.0}},
            SCALAR_OF_X(x[0] * x[1] * x[2]),
            [](const Vector& x) {
                return Vector{x[1] * x[2], x[0] * x[2], x[0] * x[1]};
            },
            [](const Vector& x) {
                return Matrix{{0.0, x[2], x[1]}, {x[2], 0.0, x[0]}, {x[1], x[0], 0.0}};
            }),
        scalar(
            "exp_times_sin", 2, {{0.3, 1.1}, {-0.8, 2.5}, {1.2, -0.4}},
            SCALAR_OF_X(exp(x[0]) * sin(x[1])),
            [](const Vector& x) {
                return Vector{std::exp(x[0]) * std::sin(x[1]), std::exp(x[0]) * std::cos(x[1])};
            },
            [](const Vector& x) {
                const double e = std::exp(x[0]), s = std::sin(x[1]), c = std::cos(x[1]);
                return Matrix{{e * s, e * c}, {e * c, -e * s}};
            }),
        scalar(
            "square_over_plus_log", 2, {{1.3, 0.7}, {-0.6, 2.2}, {2.5, 1.5}},
            SCALAR_OF_X(x[0] * x[0] / x[1] + log(x[1])),
            [](const Vector& x) {
                return Vector{2.0 * x[0] / x[1], -x[0] * x[0] / (x[1] * x[1]) + 1.0 / x[1]};
            },
            [](const Vector& x) {
                const double cross = -2.0 * x[0] / (x[1] * x[1]);
                return Matrix{
                    {2.0 / x[1], cross},
                    {cross, 2.0 * x[0] * x[0] / (x[1] * x[1] * x[1]) - 1.0 / (x[1] * x[1])}};
            }),
        scalar("trigonometric", 3, {{0.4, 0.9, 0.3}, {-0.7, 0.2, 0.6}, {1.1, -0.5, -0.4}},
               SCALAR_OF_X(cos(x[0]) * tan(x[1]) + asin(x[2]) - acos(x[0] * x[2]) +
                           atan(x[1] / x[2]))),
        scalar("powers", 2, {{1.4, 0.6}, {0.8, 1.9}, {2.6, 0.8}},
               SCALAR_OF_X(pow(x[0], 3.5) + pow(x[1], -2.0) + pow(2.0, x[0] * x[1]) +
                           pow(x[0], x[1]) + sqrt(x[0] + x[1]) + fabs(x[0] - 3.0 * x[1]))),
        scalar("arithmetic_forms", 3, {{0.9, 1.7, 2.4}, {-1.3, 0.4, 1.6}, {2.1, -0.8, 0.9}},
               [](const auto& x) {
                   using T = std::decay_t<decltype(x[0])>;
                   T a = (x[0] + 1.5) * (2.5 - x[1]) / (x[2] - 0.5);
                   a += 3.0 / x[2] - x[1] / 4.0 - (-x[0]) * 2.0;
                   a -= x[0] - 0.25;
                   a *= x[1];
                   a /= x[2];
                   T b = +x[1];
                   b *= 0.5;
                   b /= 3.0;
                   b -= 1.0;
                   b += x[0] * x[2];
                   return std::vector<T>{a * b};
               }),
        scalar("log_of_exp_sum", 3, {{0.2, -0.9, 1.3}, {1.5, 0.4, -0.7}, {-1.0, 1.2, 0.1}},
               SCALAR_OF_X(log(exp(x[0]) + x[1] * x[1]) / sqrt(1.0 + x[2] * x[2]))),
        // Independents that no path reaches have zero rows and columns.
        scalar(
            "middle_unused", 3, {{1.5, 2.0, -0.5}, {-1.0, 7.0, 3.0}}, SCALAR_OF_X(x[0] * x[2]),
            [](const Vector& x) {
                return Vector{x[2], 0.0, x[0]};
            },
            [](const Vector&) {
                return Matrix{{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
            }),
        scalar(
            "an_independent_itself", 2, {{0.5, 2.0}, {3.0, -1.0}}, SCALAR_OF_X(x[1]),
            [](const Vector&) {
                return Vector{0.0, 1.0};
            },
            [](const Vector&) {
                return Matrix{{0.0, 0.0}, {0.0, 0.0}};
            }),
        scalar(
            "constant", 2, {{0.5, 2.0}, {3.0, -1.0}}, SCALAR_OF_X(T(2.5)),
            [](const Vector&) {
                return Vector{0.0, 0.0};
            },
            [](const Vector&) {
                return Matrix{{0.0, 0.0}, {0.0, 0.0}};
            }),
    };
}
std::vector<ScalarCase> closed_form_cases() {
    std::vector<ScalarCase> cases;
    for (ScalarCase& c : all_cases()) {
        if (c.gradient) cases.push_back(std::move(c));
    }
    return cases;
}

class ScalarDrivers : public testing::TestWithParam<ScalarCase> {
  protected:
    void SetUp() override {
        const ScalarCase& c = GetParam();
        record(tag, c.f, c.points.front());
        n_ = c.f.n;
    }

    Vector gradient_at(const Vector& x) const {
        Vector g(n_);
        korvex::gradient(tag, n_, x.data(), g.data());
        return g;
    }

    Rows hessian_at(const Vector& x) const {
        Rows H(n_, n_);
        korvex::hessian(tag, n_, x.data(), H);
        return H;
    }

    int n_ = 0;
};

class ClosedForms : public ScalarDrivers {};

// Both sides are a few dozen roundings away from the exact value, on terms no larger than a few
// hundred times the result (the cancelling terms of rosenbrock): 1e-12 of (1 + |want|) bounds that.
TEST_P(ClosedForms, GradientAndHessianMatchEverywhere) {
    const ScalarCase& c = GetParam();
    for (const Vector& x : c.points) {
        const Vector g = gradient_at(x);
        const Vector want_g = c.gradient(x);
        const Rows H = hessian_at(x);
        const Matrix want_H = c.hessian(x);
        for (int i = 0; i < n_; ++i) {
            EXPECT_NEAR(g[i], want_g[i], 1e-12 * (1.0 + std::fabs(want_g[i]))) << "g" << i;
            for (int j = 0; j <= i; ++j) {
                EXPECT_NEAR(H[i][j], want_H[i][j], 1e-12 * (1.0 + std::fabs(want_H[i][j])))
                    << "H" << i << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Known, ClosedForms, testing::ValuesIn(closed_form_cases()),
                         case_name<ScalarCase>);

// The points keep every function's derivatives of order <= 4 below 1e3 (1 + |derivative|); the
// nearest singularity (a pole of 1 / (x2 - 0.5) at distance 0.4) sets that bound.
//
// Central differences of the plain function with step h = 1e-5 are off by h^2 / 6 times a third
// derivative plus about eps |f| / h: below 2e-8 (1 + |g|), under the 1e-7 allowed, while a wrong
// derivative term would be off by far more.
TEST_P(ScalarDrivers, GradientMatchesCentralDifferences) {
    const ScalarCase& c = GetParam();
    const auto f = weighted(c.f, {1.0});
    for (const Vector& x : c.points) {
        const Vector g = gradient_at(x);
        const Vector want = central_gradient(f, x, 1e-5);
        for (int i = 0; i < n_; ++i) {
            EXPECT_NEAR(g[i], want[i], 1e-7 * (1.0 + std::fabs(want[i]))) << "g" << i;
        }
    }
}

// Second central differences with h = 1e-4 are off by about h^2 / 6 times fourth derivatives plus
// eps |f| / h^2: below 2e-6 (1 + |H|), under the 1e-5 allowed.
TEST_P(ScalarDrivers, HessianMatchesSecondDifferences) {
    const ScalarCase& c = GetParam();
    const auto f = weighted(c.f, {1.0});
    constexpr double h = 1e-4;
    for (const Vector& x : c.points) {
        const Rows H = hessian_at(x);
        for (int j = 0; j < n_; ++j) {
            const auto column = [&](const Vector& y) { return central_difference(f, y, j, h); };
            for (int i = j; i < n_; ++i) {
                const double want = central_difference(column, x, i, h);
                EXPECT_NEAR(H[i][j], want, 1e-5 * (1.0 + std::fabs(want))) << "H" << i << j;
            }
        }
    }
}

// The gradient driver differenced with h = 1e-5: off by h^2 / 6 times a fourth derivative plus
// eps |g| / h, below 2e-8 (1 + |H|), under the 1e-7 allowed.
TEST_P(ScalarDrivers, HessianMatchesDifferencedGradient) {
    const ScalarCase& c = GetParam();
    constexpr double h = 1e-5;
    for (const Vector& x : c.points) {
        const Rows H = hessian_at(x);
        for (int j = 0; j < n_; ++j) {
            Vector y = x;
            y[j] = x[j] + h;
            const Vector up = gradient_at(y);
            y[j] = x[j] - h;
            const Vector down = gradient_at(y);
            for (int i = j; i < n_; ++i) {
                const double want = (up[i] - down[i]) / (2 * h);
                EXPECT_NEAR(H[i][j], want, 1e-7 * (1.0 + std::fabs(want))) << "H" << i << j;
            }
        }
    }
}

// Only entries (i, j) with j <= i are written; the entries above the diagonal keep what they held.
TEST_P(ScalarDrivers, HessianWritesOnlyTheLowerTriangle) {
    constexpr double sentinel = -7.25e300;
    const Rows H(n_, n_, sentinel);
    korvex::hessian(tag, n_, GetParam().points.back().data(), H);
    for (int i = 0; i < n_; ++i) {
        for (int j = 0; j < n_; ++j) {
            if (j > i) {
                EXPECT_EQ(H[i][j], sentinel) << "H" << i << j;
            } else {
                EXPECT_NE(H[i][j], sentinel) << "H" << i << j;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, ScalarDrivers, testing::ValuesIn(all_cases()),
                         case_name<ScalarCase>);

// At a kink of fabs hessian takes the right derivative +1 (the gradient takes 0), so it agrees
// with a pair of degree-1 sweeps along x + t e_j wherever the argument of fabs grows along e_j:
// for |x0| x1 at (0, 2) column 0 is (0, 1), for x0 |x0| at 0 it is 2, and fabs(x) fabs(x) = x^2
// and cos(fabs(x)) = cos(x) get their true second derivatives, 2 and -1.
TEST(HessianAtKink, TakesTheRightDerivativeLikeSweepPairsAlongPlusE) {
    struct KinkCase {
        Function f;
        Vector x;
        Matrix from_hessian;      // lower triangle
        Matrix from_sweep_pairs;  // column j along +e_j, rows i >= j
    };
    const KinkCase cases[] = {
        {make_function("fabs_times", 1, 2, SCALAR_OF_X(fabs(x[0]) * x[1])),
         {0.0, 2.0},
         {{0.0, 0.0}, {1.0, 0.0}},
         {{0.0, 0.0}, {1.0, 0.0}}},
        {make_function("times_fabs", 1, 1, SCALAR_OF_X(x[0] * fabs(x[0]))),
         {0.0},
         {{2.0}},
         {{2.0}}},
        {make_function("fabs_squared", 1, 1, SCALAR_OF_X(fabs(x[0]) * fabs(x[0]))),
         {0.0},
         {{2.0}},
         {{2.0}}},
        {make_function("cos_of_fabs", 1, 1, SCALAR_OF_X(cos(fabs(x[0])))),
         {0.0},
         {{-1.0}},
         {{-1.0}}},
    };
    for (const KinkCase& c : cases) {
        SCOPED_TRACE(c.f.name);
        record(tag, c.f, c.x);
        const Rows H(c.f.n, c.f.n);
        korvex::hessian(tag, c.f.n, c.x.data(), H);
        for (int j = 0; j < c.f.n; ++j) {
            const Rows X = line_rows(c.x, unit(c.f.n, j), 1);
            const Rows Y(1, 2);
            korvex::forward(tag, 1, c.f.n, 1, 2, X, Y);
            const Rows Z(c.f.n, 2);
            const double weight = 1.0;
            korvex::reverse(tag, 1, c.f.n, 1, &weight, Z);
            for (int i = j; i < c.f.n; ++i) {
                EXPECT_EQ(H[i][j], c.from_hessian[i][j]) << "H" << i << j;
                EXPECT_EQ(Z[i][1], c.from_sweep_pairs[i][j]) << "Z" << i << j;
            }
        }
    }
}

// A quadratic form of 40 variables recorded as 40000 products, some 120000 locations: enough that
// the Hessian is swept in several blocks of directions. Its Hessian is the sum of the
// coefficients of each pair; the sums are formed in another order, so they agree to 1e-12.
TEST(LargeTape, HessianOfAQuadraticFormWithManyTerms) {
    constexpr int n = 40, terms = 40000;
    auto pair_of = [](int r) { return std::pair<int, int>{r % n, (7 * r + 3) % n}; };
    auto coefficient = [](int r) { return 1.0 + 0.25 * (r % 5); };
    const Function form = make_function("form", 1, n, [&](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        T sum = 0.0;
        for (int r = 0; r < terms; ++r) {
            const auto [a, b] = pair_of(r);
            sum += coefficient(r) * (x[a] * x[b]);
        }
        return std::vector<T>{sum};
    });
    Vector x(n);
    for (int j = 0; j < n; ++j) x[j] = 0.1 * (j - 17);
    record(tag, form, x);
    Matrix want(n, Vector(n, 0.0));
    for (int r = 0; r < terms; ++r) {
        const auto [a, b] = pair_of(r);
        want[a][b] += coefficient(r);
        want[b][a] += coefficient(r);
    }
    const Rows H(n, n);
    korvex::hessian(tag, n, x.data(), H);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            EXPECT_NEAR(H[i][j], want[i][j], 1e-12 * std::fabs(want[i][j]))
                << "H" << i << ", " << j;
        }
    }
}

#undef SCALAR_OF_X

// On a tape too long for forward-over-reverse to keep every location within the sweep budget,
// hessian carries second derivatives forward in the storage of the values alive at once. Against
// the closed form of f = sum_i sin(x0 + i x1), and against Hessian-vector products, which still
// run forward-over-reverse.
TEST(Drivers, HessianOfALongTapeWithFewIndependents) {
    constexpr short tag = 73;
    constexpr int terms = 700000;  // about 3.5 million locations
    const double x[2] = {0.3, 1e-5};
    korvex::trace_on(tag);
    {
        adouble x0, x1, sum = 0.0;
        x0 <<= x[0];
        x1 <<= x[1];
        for (int i = 0; i < terms; ++i) sum += sin(x0 + static_cast<double>(i) * x1);
        double value;
        sum >>= value;
    }
    korvex::trace_off();
    long double h00 = 0, h10 = 0, h11 = 0, magnitude = 0;
    for (int i = 0; i < terms; ++i) {
        const long double s =
            std::sin(static_cast<long double>(x[0]) + i * static_cast<long double>(x[1]));
        h00 -= s;
        h10 -= i * s;
        h11 -= static_cast<long double>(i) * i * s;
        magnitude += static_cast<long double>(i) * i * std::fabs(s);
    }
    Rows H{2, 2};
    EXPECT_EQ(korvex::hessian(tag, 2, x, H), 0);
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    EXPECT_LT(stats[korvex::stat_workspace_bytes], std::size_t{1} << 20);
    // Each entry sums `terms` rounded terms: a relative error of a few thousand epsilons of the
    // sum of magnitudes bounds it.
    const double tolerance = 1e-12 * static_cast<double>(magnitude);
    EXPECT_NEAR(H[0][0], static_cast<double>(h00), tolerance);
    EXPECT_NEAR(H[1][0], static_cast<double>(h10), tolerance);
    EXPECT_NEAR(H[1][1], static_cast<double>(h11), tolerance);
    for (int j = 0; j < 2; ++j) {
        const double v[2] = {j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0};
        double Hv[2];
        korvex::hess_vec(tag, 2, x, v, Hv);
        EXPECT_NEAR(Hv[1 - j], H[1][0], tolerance);
        EXPECT_NEAR(Hv[j], H[j][j], tolerance);
    }
    korvex::remove_tape(tag);
}

// The sweep chosen for a long tape with few independents follows the same rules as the others: a
// changed comparison is counted, and an infinite partial met by a zero tangent (sqrt at x1 - x1 =
// 0) adds nothing. Padding with terms scaled by 0 makes the tape long without changing the Hessian,
// so the short tape, swept by forward-over-reverse, gives the expected values.
TEST(Drivers, LongTapeHessianCountsComparisonsAndLetsZeroFactorsWin) {
    constexpr short long_tag = 74, short_tag = 75;
    const double recorded[2] = {0.3, 0.7};
    for (const short tag : {long_tag, short_tag}) {
        korvex::trace_on(tag);
        adouble x0, x1;
        x0 <<= recorded[0];
        x1 <<= recorded[1];
        adouble f = x0 > 0 ? x0 * x0 * x1 : -x0 * x1;
        f += sqrt(x1 - x1);
        if (tag == long_tag) {
            for (int i = 0; i < 700000; ++i) f += 0.0 * sin(x0 + static_cast<double>(i) * x1);
        }
        double value;
        f >>= value;
        korvex::trace_off();
    }
    const struct {
        double x[2];
        int changed;
    } cases[] = {{{0.3, 0.7}, 0}, {{0.5, -1.5}, 0}, {{-0.3, 0.7}, 1}};
    for (const auto& c : cases) {
        Rows expected{2, 2}, H{2, 2};
        EXPECT_EQ(korvex::hessian(short_tag, 2, c.x, expected), c.changed);
        EXPECT_EQ(korvex::hessian(long_tag, 2, c.x, H), c.changed);
        std::size_t stats[korvex::stat_count];
        korvex::tapestats(long_tag, stats);
        EXPECT_LT(stats[korvex::stat_workspace_bytes],
                  std::size_t{1} << 20);  // the forward sweep's
        // Recorded branch: H = [[2 x1, 2 x0], [2 x0, 0]].
        EXPECT_DOUBLE_EQ(expected[0][0], 2 * c.x[1]);
        EXPECT_DOUBLE_EQ(expected[1][0], 2 * c.x[0]);
        EXPECT_EQ(expected[1][1], 0.0);
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j <= i; ++j) EXPECT_DOUBLE_EQ(H[i][j], expected[i][j]) << i << j;
        }
    }
    korvex::remove_tape(long_tag);
    korvex::remove_tape(short_tag);
}

// The Hessian products follow hessian's rule where an infinite partial meets a zero tangent:
// sqrt at x1 - x1 = 0 adds nothing, so every product is that of x0 * x0 * x1's Hessian.
TEST(Drivers, HessianProductsLetZeroFactorsWinAsHessianDoes) {
    constexpr short tag = 76;
    korvex::trace_on(tag);
    {
        adouble x0, x1;
        x0 <<= 0.3;
        x1 <<= 0.7;
        adouble f = x0 * x0 * x1 + sqrt(x1 - x1);
        double value;
        f >>= value;
    }
    korvex::trace_off();
    const double x[2] = {0.5, -1.5};
    const double expected[2][2] = {{2 * x[1], 2 * x[0]}, {2 * x[0], 0.0}};
    Rows H{2, 2};
    korvex::hessian(tag, 2, x, H);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j <= i; ++j) EXPECT_DOUBLE_EQ(H[i][j], expected[i][j]);
    }
    const double v[2] = {1.0, 2.0};
    const double expected_Hv[2] = {expected[0][0] + 2 * expected[0][1],
                                   expected[1][0] + 2 * expected[1][1]};
    double Hv[2];
    korvex::hess_vec(tag, 2, x, v, Hv);
    const double weight = 1.0;
    double weighted_Hv[2];
    korvex::lagrange_hess_vec(tag, 1, 2, x, &weight, v, weighted_Hv);
    Rows V{2, 1}, HV{2, 1};
    V[0][0] = v[0];
    V[1][0] = v[1];
    korvex::hess_mat(tag, 2, 1, x, V, HV);
    for (int i = 0; i < 2; ++i) {
        EXPECT_DOUBLE_EQ(Hv[i], expected_Hv[i]) << i;
        EXPECT_DOUBLE_EQ(weighted_Hv[i], expected_Hv[i]) << i;
        EXPECT_DOUBLE_EQ(HV[i][0], expected_Hv[i]) << i;
    }
    korvex::sparse_matrix S;
    korvex::sparse_hess(tag, 2, x, S);
    for (std::size_t e = 0; e < S.value.size(); ++e) {
        EXPECT_DOUBLE_EQ(S.value[e], expected[S.row[e]][S.col[e]]) << S.row[e] << S.col[e];
    }
    korvex::remove_tape(tag);
}

// jac_vec takes the rule of the Taylor forward sweep: a zero tangent through sqrt at 0 stays 0.
TEST(Drivers, JacobianTimesVectorLetsZeroFactorsWinAsForwardDoes) {
    constexpr short tag = 77;
    korvex::trace_on(tag);
    {
        adouble x0, x1;
        x0 <<= 0.3;
        x1 <<= 0.7;
        adouble f = x0 + sqrt(x1 - x1);
        double value;
        f >>= value;
    }
    korvex::trace_off();
    const double x[2] = {0.5, 1.5}, v[2] = {1.0, 1.0};
    double Jv = 0.0;
    korvex::jac_vec(tag, 1, 2, x, v, &Jv);
    Rows X{2, 2}, Y{1, 2};
    for (int j = 0; j < 2; ++j) {
        X[j][0] = x[j];
        X[j][1] = v[j];
    }
    korvex::forward(tag, 1, 2, 1, 0, X, Y);
    EXPECT_EQ(Y[0][1], 1.0);
    EXPECT_EQ(Jv, Y[0][1]);
    korvex::remove_tape(tag);
}

// Each driver, with its own trigger for the pass with zero factors winning, at points with
// x0 = x2 = 0 where a root has an infinite partial. For the first-order drivers the roots are of
// x0 x2, whose partials are both 0 there: a reverse sweep meets an infinite adjoint times a zero
// partial, a forward one a zero tangent times an infinite partial. For the second-order ones they
// are of x2 - x2, whose tangent is exactly 0 along every direction. Either way the derivatives
// are those of x0 x1 and x1 + x2^2 alone. Every driver here but the two reverse sweeps on the
// coefficients of a first-order forward sweep needs its second pass for that.
struct ZeroFactorDriver {
    std::string name;
    Vector got;
    Vector want;
};

/// Records x0 x1 + sqrt(a) and x1 + x2^2 + cbrt(b) with a = x0 x2, b = x0 x2 (first order) or
/// a = x2 - x2, b = x0 - x0 (second order), as two dependents or as their sum.
void record_poles(short tag, bool second_order, bool summed) {
    korvex::trace_on(tag);
    adouble x[3];
    const double at[3] = {0.3, 0.7, 0.2};
    for (int j = 0; j < 3; ++j) x[j] <<= at[j];
    adouble a = second_order ? x[2] - x[2] : x[0] * x[2];
    adouble b = second_order ? x[0] - x[0] : x[0] * x[2];
    adouble f0 = x[0] * x[1] + sqrt(a);
    adouble f1 = x[1] + x[2] * x[2] + cbrt(b);
    double value;
    if (summed) {
        adouble f = f0 + f1;
        f >>= value;
    } else {
        f0 >>= value;
        f1 >>= value;
    }
    korvex::trace_off();
}

TEST(Drivers, EveryDriverLetsZeroFactorsWin) {
    constexpr short vector_tag = 78, scalar_tag = 79, vector_tag2 = 80, scalar_tag2 = 81;
    record_poles(vector_tag, false, false);
    record_poles(scalar_tag, false, true);
    record_poles(vector_tag2, true, false);
    record_poles(scalar_tag2, true, true);
    const double x1s[3] = {2.0, -1.0, 0.5};
    const double x[3] = {0.0, x1s[0], 0.0};
    // Closed forms at x: J = [[x1, x0, 0], [0, 1, 2 x2]]; the Hessian of the sum, whose gradient
    // is (x1, x0 + 1, 2 x2), is [[0, 1, 0], [1, 0, 0], [0, 0, 2]].
    const Vector J_want = {x[1], 0.0, 0.0, 0.0, 1.0, 0.0};
    const Vector H_want = {0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 2.0};
    const Vector lower_want = {0.0, 1.0, 0.0, 0.0, 0.0, 2.0};  // by rows, j <= i
    const double v[3] = {1.0, 1.0, 1.0}, u[2] = {1.0, 1.0};
    const Vector Hv_want = {1.0, 1.0, 2.0};
    std::vector<ZeroFactorDriver> drivers;
    const auto flat = [](const Rows& rows, int m, int n) {
        Vector out;
        for (int i = 0; i < m; ++i) out.insert(out.end(), rows[i], rows[i] + n);
        return out;
    };
    const auto lower = [](const Rows& H) {
        Vector out;
        for (int i = 0; i < 3; ++i) out.insert(out.end(), H[i], H[i] + i + 1);
        return out;
    };
    // The values of a sparse matrix in a dense one, for either triangle's entries.
    const auto dense = [](const korvex::sparse_matrix& S, int m, int n, bool symmetric) {
        Vector out(static_cast<std::size_t>(m * n), 0.0);
        for (std::size_t e = 0; e < S.value.size(); ++e) {
            out[static_cast<std::size_t>(S.row[e] * n + S.col[e])] = S.value[e];
            if (symmetric) out[static_cast<std::size_t>(S.col[e] * n + S.row[e])] = S.value[e];
        }
        return out;
    };

    Rows J(2, 3);
    korvex::jacobian(vector_tag, 2, 3, x, J);  // by rows: two weight vectors at once
    drivers.push_back({"jacobian", flat(J, 2, 3), J_want});
    Vector Jv(2), uJ(3);
    korvex::jac_vec(vector_tag, 2, 3, x, v, Jv.data());
    drivers.push_back({"jac_vec", Jv, {x[1], 1.0}});
    korvex::vec_jac(vector_tag, 2, 3, x, u, uJ.data());
    drivers.push_back({"vec_jac", uJ, {x[1], 1.0, 0.0}});
    // Reverse sweeps on the coefficients of a first-order forward sweep: a stride of 2.
    Rows X(3, 2), Y(2, 2);
    for (int j = 0; j < 3; ++j) X[j][0] = x[j];
    korvex::forward(vector_tag, 2, 3, 1, 1, X, Y);
    Vector z(3);
    korvex::reverse(vector_tag, 2, 3, 0, u, z.data());
    drivers.push_back({"reverse, one weight vector", z, {x[1], 1.0, 0.0}});
    Cube Z(2, 3, 1);
    korvex::reverse(vector_tag, 2, 3, 0, Z, nullptr);
    Vector rows;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) rows.push_back(Z[i][j][0]);
    }
    drivers.push_back({"reverse, a weight vector per dependent", rows, J_want});
    Rows W(3, 3);
    korvex::lagrange_hessian(vector_tag2, 2, 3, x, u, W);
    drivers.push_back({"lagrange_hessian", lower(W), lower_want});
    Vector Wv(3);
    korvex::lagrange_hess_vec(vector_tag2, 2, 3, x, u, v, Wv.data());
    drivers.push_back({"lagrange_hess_vec", Wv, Hv_want});
    korvex::sparse_matrix S;
    korvex::sparse_jac(vector_tag, 2, 3, x, S);
    drivers.push_back({"sparse_jac", dense(S, 2, 3, false), J_want});
    korvex::sparse_lagrange_hessian(vector_tag2, 2, 3, x, u, S);
    drivers.push_back({"sparse_lagrange_hessian", dense(S, 3, 3, true), H_want});

    Vector g(3);
    korvex::gradient(scalar_tag, 3, x, g.data());
    drivers.push_back({"gradient", g, {x[1], 1.0, 0.0}});
    Rows H(3, 3);
    korvex::hessian(scalar_tag2, 3, x, H);
    drivers.push_back({"hessian", lower(H), lower_want});
    Vector Hv(3);
    korvex::hess_vec(scalar_tag2, 3, x, v, Hv.data());
    drivers.push_back({"hess_vec", Hv, Hv_want});
    Rows V(3, 2), HV(3, 2);
    for (int j = 0; j < 3; ++j) V[j][0] = v[j];
    V[2][1] = 1.0;  // the second direction e2: column 2 of the Hessian
    korvex::hess_mat(scalar_tag2, 3, 2, x, V, HV);
    drivers.push_back({"hess_mat", flat(HV, 3, 2), {1.0, 0.0, 1.0, 0.0, 2.0, 2.0}});
    korvex::sparse_hess(scalar_tag2, 3, x, S);
    drivers.push_back({"sparse_hess", dense(S, 3, 3, true), H_want});

    // Three points, so that they sweep as a block: each with x0 = x2 = 0.
    Rows P(3, 3), G(3, 3);
    for (int p = 0; p < 3; ++p) P[p][1] = x1s[p];
    korvex::gradient_points(scalar_tag, 3, 3, P, G);
    Cube JP(3, 2, 3);
    korvex::jacobian_points(vector_tag, 2, 3, 3, P, JP);
    for (int p = 0; p < 3; ++p) {
        const std::string at = " at point " + std::to_string(p);
        drivers.push_back({"gradient_points" + at, Vector(G[p], G[p] + 3), {x1s[p], 1.0, 0.0}});
        Vector Jp;
        for (int i = 0; i < 2; ++i) Jp.insert(Jp.end(), JP[p][i], JP[p][i] + 3);
        drivers.push_back({"jacobian_points" + at, Jp, {x1s[p], 0.0, 0.0, 0.0, 1.0, 0.0}});
    }

    for (const ZeroFactorDriver& d : drivers) EXPECT_EQ(d.got, d.want) << d.name;
    for (const short tag : {vector_tag, scalar_tag, vector_tag2, scalar_tag2}) {
        korvex::remove_tape(tag);
    }
}

}  // namespace
}  // namespace korvex_test
