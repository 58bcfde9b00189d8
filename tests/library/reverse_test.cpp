// Reverse sweeps of every degree against forward Taylor coefficients, finite differences of the
// forward sweep and closed forms; the vector reverse against scalar ones; Hessian-vector products;
// and the reverse sweep at the kinks of adouble.h.
#include <type_traits>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short tag = 21;
constexpr short scalar_tag = 22;

/// R^4 -> R^3 through every elementary function and most arithmetic forms.
const Function three_of_four = make_function("three_of_four", 3, 4, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    const T s = x[0] * x[1] + sin(x[2]) / x[3];
    const T r = sqrt(x[0] * x[0] + x[1] * x[1]);
    return std::vector<T>{s - exp(0.3 * x[0]) * cos(x[3] - x[1]),
                          r * atan(x[2]) - pow(x[3], 3.0) + 2.0 / x[2] + tan(0.2 * x[1]),
                          log(1.0 + s * s) * pow(x[0], x[1]) + asin(x[2] / 2.0) - acos(0.3 * x[3]) +
                              fabs(x[1] - x[3]) + pow(1.5, x[2])};
});

/// R^3 -> R^2 through the compound assignments, negative powers and nested quotients.
const Function two_of_three = make_function("two_of_three", 2, 3, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    T a = x[0];
    a *= x[1];
    a += 1.5;
    a /= x[2];
    a -= sin(x[0]);
    T b = x[2];
    b -= x[0];
    b *= 2.0;
    b /= 3.0;
    b += exp(-x[1]);
    return std::vector<T>{a * b - 3.0, pow(x[1], -1.5) * (1.0 - x[0]) / (x[2] * x[2])};
});

/// A function, the point it is recorded and swept at, a direction v for the path x + t v and the
/// weights u of the dependents.
struct SweepCase {
    std::string name;
    Function f;
    Vector x;
    Vector v;
    Vector u;
};
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class ReverseSweep : public testing::TestWithParam<SweepCase> {
  protected:
    void SetUp() override { record(tag, GetParam().f, GetParam().x); }

    /// Forward sweep of degree d along x + t v with coefficients x0 (the start): m rows of d + 1.
    Rows forward_along(const Vector& x0, const Vector& v, int d, int keep) const {
        const Function& f = GetParam().f;
        const Rows X = line_rows(x0, v, d);
        Rows Y(f.m, d + 1);
        korvex::forward(tag, f.m, f.n, d, keep, X, Y);
        return Y;
    }

    /// Reverse sweep of degree d with the case's weights: n rows of d + 1.
    Rows reverse_weighted(int d) const {
        const SweepCase& c = GetParam();
        Rows Z(c.f.n, d + 1);
        korvex::reverse(tag, c.f.m, c.f.n, d, c.u.data(), Z);
        return Z;
    }

    /// sum_i u_i Y[i][k]
    double weighted_coefficient(double* const* Y, int k) const {
        const Vector& u = GetParam().u;
        double sum = 0.0;
        for (std::size_t i = 0; i < u.size(); ++i) sum += u[i] * Y[i][k];
        return sum;
    }
};

constexpr int top_degree = 7;

// Along x(t) = x + t v, d/dt u.F(x(t)) = sum_j v_j (u.dF/dx_j)(x(t)), so k (u.Y)_k equals
// sum_j v_j Z[j][k-1] for the reverse sweep's table Z. Every reverse degree d = 0 .. top_degree - 1
// runs after a forward sweep of degree d kept with keep d + 1, and all d + 1 columns are checked.
TEST_P(ReverseSweep, TableIsTheDerivativeOfTheForwardSeries) {
    const SweepCase& c = GetParam();
    const Rows Y = forward_along(c.x, c.v, top_degree, 0);
    for (int d = 0; d < top_degree; ++d) {
        forward_along(c.x, c.v, d, d + 1);
        const Rows Z = reverse_weighted(d);
        for (int k = 1; k <= d + 1; ++k) {
            double along_path = 0.0;
            double size = 0.0;
            for (int j = 0; j < c.f.n; ++j) {
                along_path += c.v[j] * Z[j][k - 1];
                size += std::fabs(c.v[j] * Z[j][k - 1]);
            }
            // Both sides are the same exact quantity, rounded differently on the way through some
            // forty operations and convolutions of length <= 8: a few hundred roundings of the
            // terms summed, so 1e-13 of their size.
            EXPECT_NEAR(k * weighted_coefficient(Y, k), along_path, 1e-13 * size)
                << "degree " << d << ", coefficient " << k;
        }
    }
}

// The result table is the adjoint table read backwards: Z[j][k] of a reverse sweep of degree d is
// d(u.Y_d) / dX[j][d-k], and also d(u.Y_k) / dX[j][0]. Both are differenced here on the forward
// sweep. Y_d is a polynomial in the coefficients of degree >= 1 and smooth in X[j][0]; with
// step h = 1e-5 the central difference is off by h^2 / 6 times a third derivative (below 1e3 for
// these functions, points and degrees) plus eps |Y| / h, together below 1e-7.
TEST_P(ReverseSweep, ResultTableIsTheAdjointTableReadBackwards) {
    const SweepCase& c = GetParam();
    constexpr int d = 4;
    constexpr double h = 1e-5;
    forward_along(c.x, c.v, d, d + 1);
    const Rows Z = reverse_weighted(d);
    auto differenced = [&](int j, int perturbed, int read) {
        auto weighted_at = [&](double shift) {
            Rows X = line_rows(c.x, c.v, d);
            X[j][perturbed] += shift;
            const Rows Y(c.f.m, d + 1);
            korvex::forward(tag, c.f.m, c.f.n, d, 0, X, Y);
            return weighted_coefficient(Y, read);
        };
        return (weighted_at(h) - weighted_at(-h)) / (2 * h);
    };
    for (int j = 0; j < c.f.n; ++j) {
        for (int k = 0; k <= d; ++k) {
            const double tolerance = 1e-7 * (1.0 + std::fabs(Z[j][k]));
            EXPECT_NEAR(Z[j][k], differenced(j, d - k, d), tolerance) << "x" << j << ", k " << k;
            EXPECT_NEAR(Z[j][k], differenced(j, 0, k), tolerance) << "x" << j << ", k " << k;
        }
    }
}

// The vector reverse gives, for each dependent, what a scalar reverse weighted by e_i gives; the
// same arithmetic in the same order, so the results agree to a few units in the last place.
TEST_P(ReverseSweep, VectorReverseMatchesOneScalarReversePerDependent) {
    const SweepCase& c = GetParam();
    constexpr int d = 3;
    forward_along(c.x, c.v, d, d + 1);
    const Cube vector_result(c.f.m, c.f.n, d + 1);
    Codes nz(c.f.m, c.f.n);
    korvex::reverse(tag, c.f.m, c.f.n, d, vector_result, nz);
    for (int i = 0; i < c.f.m; ++i) {
        const Vector e = unit(c.f.m, i);
        const Rows Z(c.f.n, d + 1);
        korvex::reverse(tag, c.f.m, c.f.n, d, e.data(), Z);
        for (int j = 0; j < c.f.n; ++j) {
            for (int k = 0; k <= d; ++k) {
                EXPECT_DOUBLE_EQ(vector_result[i][j][k], Z[j][k]) << i << ", " << j << ", " << k;
            }
        }
    }
}

// A reverse sweep of degree d reads only coefficients 0 .. d of the kept forward sweep, so after a
// forward sweep of a higher degree it gives what it gives after one of degree d, and the
// one-dimensional form gives the same gradient u.F'(x) as the table form of degree 0.
TEST_P(ReverseSweep, ResultDoesNotDependOnHowFarTheForwardSweepWent) {
    const SweepCase& c = GetParam();
    constexpr int d = 2;
    forward_along(c.x, c.v, d, d + 1);
    const Rows exact_degree = reverse_weighted(d);
    const Rows gradient_table = reverse_weighted(0);
    forward_along(c.x, c.v, d + 3, d + 4);
    const Rows higher_degree = reverse_weighted(d);
    Vector gradient(c.f.n);
    korvex::reverse(tag, c.f.m, c.f.n, 0, c.u.data(), gradient.data());
    for (int j = 0; j < c.f.n; ++j) {
        for (int k = 0; k <= d; ++k) {
            EXPECT_DOUBLE_EQ(higher_degree[j][k], exact_degree[j][k]) << "x" << j << ", k " << k;
        }
        EXPECT_DOUBLE_EQ(gradient[j], gradient_table[j][0]) << "x" << j;
        EXPECT_DOUBLE_EQ(gradient[j], exact_degree[j][0]) << "x" << j;
    }
}

// Degree 1 along x + t v: column 0 is the gradient of u.F, column 1 the product of its Hessian
// with v. The Hessian is read from the hessian driver on a tape of u.F (another route through the
// library) and from second differences of the plain function: with h = 1e-4 those are off by
// about h^2 times fourth derivatives plus eps |u.F| / h^2, below 1e-6 here.
TEST_P(ReverseSweep, DegreeOneGivesGradientAndHessianVectorProduct) {
    const SweepCase& c = GetParam();
    forward_along(c.x, c.v, 1, 2);
    const Rows Z = reverse_weighted(1);

    const Function combined = make_function("u.F", 1, c.f.n, [f = c.f, u = c.u](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        const std::vector<T> y = [&] {
            if constexpr (std::is_same_v<T, double>)
                return f.passive(x);
            else
                return f.active(x);
        }();
        T sum = 0.0;
        for (std::size_t i = 0; i < y.size(); ++i) sum += u[i] * y[i];
        return std::vector<T>{sum};
    });
    record(scalar_tag, combined, c.x);
    const Rows H(c.f.n, c.f.n);
    korvex::hessian(scalar_tag, c.f.n, c.x.data(), H);

    const auto w = weighted(c.f, c.u);
    constexpr double h = 1e-4;
    for (int j = 0; j < c.f.n; ++j) {
        double from_hessian = 0.0;
        for (int l = 0; l < c.f.n; ++l) from_hessian += (l <= j ? H[j][l] : H[l][j]) * c.v[l];
        Vector x = c.x;
        for (int l = 0; l < c.f.n; ++l) x[l] += h * c.v[l];
        const double up = central_difference(w, x, j, h);
        for (int l = 0; l < c.f.n; ++l) x[l] -= 2 * h * c.v[l];
        const double down = central_difference(w, x, j, h);
        const double tolerance = 1e-6 * (1.0 + std::fabs(Z[j][1]));
        EXPECT_NEAR(Z[j][1], from_hessian, 1e-12 * (1.0 + std::fabs(from_hessian))) << "x" << j;
        EXPECT_NEAR(Z[j][1], (up - down) / (2 * h), tolerance) << "x" << j;
        EXPECT_NEAR(Z[j][0], central_difference(w, c.x, j, 1e-5), tolerance) << "x" << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Compositions, ReverseSweep,
                         testing::Values(SweepCase{"three_of_four_first_weights",
                                                   three_of_four,
                                                   {0.7, 1.3, 0.4, 1.9},
                                                   {1.0, -0.5, 0.25, 2.0},
                                                   {1.0, 0.0, 0.0}},
                                         SweepCase{"three_of_four_mixed_weights",
                                                   three_of_four,
                                                   {0.7, 1.3, 0.4, 1.9},
                                                   {-0.3, 1.0, 0.6, -1.1},
                                                   {0.5, -2.0, 1.5}},
                                         SweepCase{"two_of_three_second_weights",
                                                   two_of_three,
                                                   {0.9, 1.4, 0.6},
                                                   {0.2, -1.0, 0.7},
                                                   {0.0, 1.0}},
                                         SweepCase{"two_of_three_mixed_weights",
                                                   two_of_three,
                                                   {1.2, 0.8, 1.1},
                                                   {1.0, 0.5, -0.4},
                                                   {3.0, -1.0}}),
                         case_name<SweepCase>);

// F = (x0 x1, sin x0) along x0 = a + t, x1 = b + c t: dF0/dx0 = x1(t), dF0/dx1 = x0(t),
// dF1/dx0 = cos(x0(t)), dF1/dx1 = 0. Each coefficient takes at most a few roundings.
TEST(ReverseClosedForm, VectorReverseGivesTheJacobianSeries) {
    constexpr double a = 0.6, b = -1.4, c = 2.0;
    constexpr int d = 9;
    const Function f = make_function("product_and_sine", 2, 2, [](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        return std::vector<T>{x[0] * x[1], sin(x[0])};
    });
    record(tag, f, {a, b});
    const Rows X = line_rows({a, b}, {1.0, c}, d);
    const Rows Y(2, d + 1);
    korvex::forward(tag, 2, 2, d, d + 1, X, Y);
    const Cube Z(2, 2, d + 1);
    korvex::reverse(tag, 2, 2, d, Z, nullptr);
    const Series want[2][2] = {{polynomial({b, c}), polynomial({a, 1.0})},
                               {sine_series(a, 1.0, 1), polynomial({})}};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            for (int k = 0; k <= d; ++k) {
                EXPECT_NEAR(Z[i][j][k], want[i][j](k), 4 * eps * std::fabs(want[i][j](k)))
                    << i << ", " << j << ", " << k;
            }
        }
    }
}

// Five dependents on a tape of some 1.2 million locations: enough that the vector reverse of degree
// 2 sweeps its weight vectors in several blocks, the last one short. Each block must give what
// one scalar reverse per dependent gives.
TEST(ReverseLargeTape, VectorReverseInBlocksMatchesScalarReverses) {
    constexpr int m = 5, n = 3, d = 2, steps = 60000;
    const Function chains = make_function("chains", m, n, [](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        std::vector<T> y;
        for (int i = 0; i < m; ++i) {
            T s = x[i % n];
            for (int step = 0; step < steps; ++step) s = sin(s) * 0.5 + x[(i + 1) % n];
            y.push_back(s);
        }
        return y;
    });
    const Vector x = {0.3, -0.8, 1.1};
    record(tag, chains, x);
    const Rows X = line_rows(x, {1.0, 0.5, -0.25}, d);
    const Rows Y(m, d + 1);
    korvex::forward(tag, m, n, d, d + 1, X, Y);
    const Cube Z(m, n, d + 1);
    korvex::reverse(tag, m, n, d, Z, nullptr);
    for (int i = 0; i < m; ++i) {
        const Vector e = unit(m, i);
        const Rows scalar(n, d + 1);
        korvex::reverse(tag, m, n, d, e.data(), scalar);
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k <= d; ++k) {
                EXPECT_DOUBLE_EQ(Z[i][j][k], scalar[j][k]) << i << ", " << j << ", " << k;
            }
        }
    }
}

// At the kinks the reverse sweep agrees with the forward one (adouble.h): fabs takes the sign of
// the first nonzero coefficient along the path (0 at degree 0), integer powers at 0 have the exact
// derivative series, sqrt at 0 has an infinite derivative.
struct KinkCase {
    std::string name;
    std::function<adouble(const adouble&)> f;
    double direction;  // the path is t times this, from 0
    Vector want;       // the exact table Z[0][0 .. d] of the reverse sweep of degree d
};
void PrintTo(const KinkCase& c, std::ostream* os) { *os << c.name; }

class ReverseAtKinks : public testing::TestWithParam<KinkCase> {};

TEST_P(ReverseAtKinks, TableIsExact) {
    const KinkCase& c = GetParam();
    const Function f{
        c.name, 1, 1,
        [g = c.f](const std::vector<adouble>& x) { return std::vector<adouble>{g(x[0])}; },
        nullptr};
    record(tag, f, {0.0});
    const int d = static_cast<int>(c.want.size()) - 1;
    const Rows X = line_rows({0.0}, {c.direction}, d);
    const Rows Y(1, d + 1);
    korvex::forward(tag, 1, 1, d, d + 1, X, Y);
    const Rows Z(1, d + 1);
    const double weight = 1.0;
    korvex::reverse(tag, 1, 1, d, &weight, Z);
    for (int k = 0; k <= d; ++k) EXPECT_EQ(Z[0][k], c.want[k]) << "coefficient " << k;
}

const auto absolute = [](const adouble& x) { return adouble(fabs(x)); };
std::function<adouble(const adouble&)> power_of(double r) {
    return [r](const adouble& x) { return adouble(pow(x, r)); };
}

INSTANTIATE_TEST_SUITE_P(
    AtZero, ReverseAtKinks,
    testing::Values(KinkCase{"fabs_gradient", absolute, 1.0, {0.0}},
                    KinkCase{"fabs_along_plus_t", absolute, 1.0, {1.0, 0.0}},
                    KinkCase{"fabs_along_minus_t", absolute, -1.0, {-1.0, 0.0}},
                    KinkCase{"fabs_along_minus_t_degree_3", absolute, -1.0, {-1.0, 0.0, 0.0, 0.0}},
                    KinkCase{"cube_along_t", power_of(3.0), 1.0, {0.0, 0.0, 3.0, 0.0}},
                    KinkCase{"cube_along_minus_two_t", power_of(3.0), -2.0, {0.0, 0.0, 12.0, 0.0}},
                    KinkCase{"square_along_t", power_of(2.0), 1.0, {0.0, 2.0, 0.0}},
                    KinkCase{"first_power", power_of(1.0), 1.0, {1.0, 0.0}},
                    KinkCase{"zeroth_power", power_of(0.0), 1.0, {0.0, 0.0}},
                    KinkCase{"sqrt_gradient",
                             [](const adouble& x) { return adouble(sqrt(x)); },
                             1.0,
                             {std::numeric_limits<double>::infinity()}}),
    case_name<KinkCase>);

}  // namespace
}  // namespace korvex_test
