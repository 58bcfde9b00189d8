// forodec and accodec: Taylor coefficients of ODE solutions and their total derivatives, on linear
// systems with closed forms, a chain of integrators, differences of the modified Robertson system,
// and the structural codes accodec leaves.
#include <type_traits>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short tag = 51;

Matrix product(const Matrix& a, const Matrix& b) {
    Matrix c(a.size(), Vector(b[0].size(), 0.0));
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t l = 0; l < b.size(); ++l) {
            for (std::size_t j = 0; j < b[0].size(); ++j) c[i][j] += a[i][l] * b[l][j];
        }
    }
    return c;
}

Matrix identity(std::size_t n) {
    Matrix e(n, Vector(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) e[i][i] = 1.0;
    return e;
}

Matrix absolute(Matrix a) {
    for (Vector& row : a) {
        for (double& entry : row) entry = std::fabs(entry);
    }
    return a;
}

/// x' = M x, recorded as sums of constant multiples of the entries that are not zero (so that the
/// tape has the structure of M).
Function linear_system(const Matrix& M) {
    const int n = static_cast<int>(M.size());
    return make_function("linear", n, n, [M](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        std::vector<T> y;
        for (const Vector& row : M) {
            T sum = 0.0;
            for (std::size_t j = 0; j < row.size(); ++j) {
                if (row[j] != 0.0) sum += row[j] * x[j];
            }
            y.push_back(sum);
        }
        return y;
    });
}

/// Rows for forodec of degree d: the start in column 0, the rest zero.
Rows start_rows(const Vector& x0, int d) {
    Rows X(x0.size(), static_cast<std::size_t>(d) + 1);
    for (std::size_t i = 0; i < x0.size(); ++i) X[i][0] = x0[i];
    return X;
}

/// The partials of the last forodec of degree d (a vector reverse of degree d - 1), its codes, and
/// the totals accodec makes of them.
struct Totals {
    Totals(int n, int d) : A(n, n, d), B(n, n, d), nz(n, n, -9) {}
    Cube A;
    Cube B;
    Codes nz;
};

Totals totals_after_forodec(int n, double tau, int d) {
    Totals t(n, d);
    korvex::reverse(tag, n, n, d - 1, t.A, t.nz);
    korvex::accodec(n, tau, d - 1, t.A, t.B, t.nz);
    return t;
}

struct LinearCase {
    std::string name;
    Matrix M;
    Vector x0;
    double tau;
};
void PrintTo(const LinearCase& c, std::ostream* os) { *os << c.name; }

class LinearOde : public testing::TestWithParam<LinearCase> {};

constexpr int ode_degree = 10;

// x_k = tau^k M^k x_0 / k! and B_k = tau^(k+1) M^(k+1) / (k+1)!. Each entry is k sums of n
// products away from exact in both computations, so it is compared within 8 eps (k + 1) n of the
// same expression with |M| for M and |x_0| for x_0, which bounds the size of every term summed.
TEST_P(LinearOde, CoefficientsAndTotalsArePowersOfTheMatrix) {
    const LinearCase& c = GetParam();
    const std::size_t n = c.M.size();
    const int size = static_cast<int>(n);
    record(tag, linear_system(c.M), c.x0);
    const Rows X = start_rows(c.x0, ode_degree);
    korvex::forodec(tag, size, c.tau, 0, ode_degree, X);

    Matrix power = identity(n);
    Matrix bound = identity(n);
    double scale = 1.0;  // tau^k / k!
    for (int k = 0; k <= ode_degree; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            double want = 0.0, size_bound = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                want += scale * power[i][j] * c.x0[j];
                size_bound += std::fabs(scale) * bound[i][j] * std::fabs(c.x0[j]);
            }
            EXPECT_NEAR(X[i][k], want, 8 * eps * (k + 1) * n * size_bound) << "x" << i << "_" << k;
        }
        power = product(c.M, power);
        bound = product(absolute(c.M), bound);
        scale *= c.tau / (k + 1);
    }

    const Totals t = totals_after_forodec(size, c.tau, ode_degree);
    power = c.M;
    bound = absolute(c.M);
    scale = c.tau;  // tau^(k+1) / (k+1)!
    for (int k = 0; k < ode_degree; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // The partials of a linear F: A_0 = M exactly, A_k = 0 for k >= 1.
                EXPECT_EQ(t.A[i][j][k], k == 0 ? c.M[i][j] : 0.0) << "A" << i << j << "_" << k;
                EXPECT_NEAR(t.B[i][j][k], scale * power[i][j],
                            8 * eps * (k + 1) * n * std::fabs(scale) * bound[i][j])
                    << "B" << i << j << "_" << k;
            }
        }
        power = product(c.M, power);
        bound = product(absolute(c.M), bound);
        scale *= c.tau / (k + 2);
    }
}

const Matrix dense = {{0.5, -1.0, 0.2}, {0.3, 0.1, -0.7}, {-0.4, 0.6, -0.2}};
const Matrix shift = {
    {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}, {0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, 0.0}};

INSTANTIATE_TEST_SUITE_P(
    Systems, LinearOde,
    testing::Values(LinearCase{"dense_unit_step", dense, {1.0, -0.5, 2.0}, 1.0},
                    LinearCase{"dense_half_step", dense, {1.0, -0.5, 2.0}, 0.5},
                    LinearCase{"dense_negative_step", dense, {-0.3, 1.2, 0.8}, -2.0},
                    LinearCase{"shift_unit_step", shift, {1.0, 2.0, 3.0, 4.0}, 1.0},
                    LinearCase{"shift_third_step", shift, {1.0, -1.0, 0.5, 2.0}, 1.0 / 3.0}),
    case_name<LinearCase>);

/// x' = (1, x_0, ..., x_{n-2})
const Function integrator_chain = make_function("chain", 5, 5, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    std::vector<T> y{T(1.0)};
    for (std::size_t i = 0; i + 1 < x.size(); ++i) y.push_back(x[i]);
    return y;
});

class IntegratorChain : public testing::TestWithParam<double> {};

// From 0 with step tau, component i of the solution is (tau t)^(i+1) / (i+1)!: one nonzero
// coefficient, reached by i + 1 roundings; every other coefficient is exactly 0.
TEST_P(IntegratorChain, ComponentsArePowersOverFactorials) {
    const double tau = GetParam();
    constexpr int n = 5, d = 8;
    record(tag, integrator_chain, Vector(n, 0.0));
    const Rows X = start_rows(Vector(n, 0.0), d);
    korvex::forodec(tag, n, tau, 0, d, X);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k <= d; ++k) {
            const double want = k == i + 1 ? std::pow(tau, k) / factorial(k) : 0.0;
            EXPECT_NEAR(X[i][k], want, 4 * eps * (k + 1) * std::fabs(want)) << "x" << i << "_" << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, IntegratorChain, testing::Values(1.0, 2.0, -0.5));

/// The modified Robertson system.
const Function robertson = make_function("robertson", 3, 3, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    const T f0 = -sin(x[2]) + 1e8 * x[2] * (1.0 - 1.0 / x[0]);
    const T f1 = -10.0 * x[0] + 3e7 * x[2] * (1.0 - x[1]);
    return std::vector<T>{f0, f1, -f0 - f1};
});

/// The Robertson tape, recorded at a point where every coefficient is of moderate size.
class RobertsonOde : public testing::Test {
  protected:
    void SetUp() override { record(tag, robertson, start); }

    /// forodec of degree d from x_0, in one sweep.
    static Rows coefficients_from(const Vector& x0, int d) {
        Rows X = start_rows(x0, d);
        korvex::forodec(tag, 3, tau, 0, d, X);
        return X;
    }

    const Vector start = {1.1, 0.4, 0.3};
    static constexpr double tau = 1e-8;
};

// At the start (1.1, 0.4, 0.3) with tau = 1e-8, tau F and tau F' have entries between 1e-7 and
// 0.3, so differences in each x_0[j] with the relative step h = 1e-6 x_0[j] are meaningful: they
// are off by (h / x_0[j])^2 times a modest curvature, below 1e-8 relative, plus the rounding of
// the two sweeps, about 100 eps |x_{k+1}[i]| / h.
TEST_F(RobertsonOde, TotalsMatchDifferencesOfForodec) {
    constexpr int d = 6;
    const Rows X = coefficients_from(start, d);
    const Totals t = totals_after_forodec(3, tau, d);
    for (int j = 0; j < 3; ++j) {
        const double h = 1e-6 * start[j];
        Vector shifted = start;
        shifted[j] = start[j] + h;
        const Rows up = coefficients_from(shifted, d);
        shifted[j] = start[j] - h;
        const Rows down = coefficients_from(shifted, d);
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < d; ++k) {
                const double want = (up[i][k + 1] - down[i][k + 1]) / (2 * h);
                const double tolerance =
                    1e-8 * std::fabs(want) + 100 * eps * std::fabs(X[i][k + 1]) / h;
                EXPECT_NEAR(t.B[i][j][k], want, tolerance) << "B" << i << j << "_" << k;
            }
        }
    }
}

// A sweep continued from dold gives what one sweep from 0 gives: the same arithmetic.
TEST_F(RobertsonOde, ContinuedSweepMatchesOneSweep) {
    constexpr int d = 9;
    const Rows whole = coefficients_from(start, d);
    const Rows pieces = start_rows(start, d);
    korvex::forodec(tag, 3, tau, 0, 4, pieces);
    korvex::forodec(tag, 3, tau, 4, d, pieces);
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k <= d; ++k) EXPECT_DOUBLE_EQ(pieces[i][k], whole[i][k]) << i << ", " << k;
    }
}

using Table = std::vector<std::vector<short>>;

// x' = (x_1, x_2, x_3, 0): every partial is linear, A_0 = the shift S and A_k = 0 after, so
// B_k = S^(k+1) / (k+1)!: S^2 reaches (0,2) and (1,3), S^3 reaches (0,3). Entries that
// first become nonzero in B_k get -k, when k is within the degree.
TEST(AccodecCodes, ShiftChainMarksWhereEachTotalFirstBecomesNonzero) {
    record(tag, linear_system(shift), {1.0, 2.0, 3.0, 4.0});
    const Table degree_0 = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}};
    const Table degree_1 = {{0, 1, -1, 0}, {0, 0, 1, -1}, {0, 0, 0, 1}, {0, 0, 0, 0}};
    const Table degree_2_on = {{0, 1, -1, -2}, {0, 0, 1, -1}, {0, 0, 0, 1}, {0, 0, 0, 0}};
    for (int d = 1; d <= 6; ++d) {
        const Rows X = start_rows({1.0, 2.0, 3.0, 4.0}, d);
        korvex::forodec(tag, 4, 1.0, 0, d, X);
        const Totals t = totals_after_forodec(4, 1.0, d);
        EXPECT_EQ(t.nz.table(), d == 1 ? degree_0 : d == 2 ? degree_1 : degree_2_on) << "d " << d;
    }
}

// F0 reaches x0 through 1 / x0 (rational) and x2 through sin (transcendental); F1 is linear in x0
// and has products in x1 and x2; F2 = -F0 - F1 takes the highest of both. B_1 = (A_1 + A_0 B_0) / 2
// links F0 to x1 through x2, which first shows at degree 1 of accodec.
TEST(AccodecCodes, RobertsonCodesAtEveryDegree) {
    const Vector x0 = {1.0, 0.0, 0.0};
    record(tag, robertson, x0);
    const Table first = {{3, 0, 4}, {1, 2, 2}, {3, 2, 4}};
    const Table later = {{3, -1, 4}, {1, 2, 2}, {3, 2, 4}};
    for (int d = 1; d <= 30; ++d) {
        const Rows X = start_rows(x0, d);
        korvex::forodec(tag, 3, 1.0, 0, d, X);
        const Totals t = totals_after_forodec(3, 1.0, d);
        EXPECT_EQ(t.nz.table(), d == 1 ? first : later) << "d " << d;
    }
}

}  // namespace
}  // namespace korvex_test
