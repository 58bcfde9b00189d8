// The numerical edges of the sweeps: Taylor coefficients that must not overflow before the true
// ones do, infinite partials against zero factors (forward, reverse, gradient and hessian alike),
// the kink of fabs in second derivatives, and degrees whose storage cannot exist.
#include <climits>
#include <cmath>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short tag = 24;

/// A function of one variable, named after its expression.
#define OF_X(expression) make_function(#expression, 1, 1, SCALAR_OF_X(expression))

/// Coefficients 0 .. d of f(x(t)) for one independent along the given path.
Vector forward_series(const Function& f, const Vector& path, int d) {
    record(tag, f, {path[0]});
    const Rows X = series_rows({polynomial(path)}, d);
    const Rows Y(1, static_cast<std::size_t>(d) + 1);
    korvex::forward(tag, 1, 1, d, 0, X, Y);
    return Vector(Y[0], Y[0] + d + 1);
}

// exp(708 t) has the coefficients 708^k / k!, all finite (the largest, near k = 708, is 4.5e305),
// and so does sinh(708 t) at odd k. The sweep's terms are scaled before they meet the large
// coefficients, so each step rounds a few times and the relative error grows like sqrt(k) eps at
// worst like k eps: 1000 steps stay within 1e-13. The true values come from logarithms in long
// double, whose 64-bit mantissa leaves them exact to about 700 * 1e-19.
TEST(LargeCoefficients, ExpAndSinhOf708tStayFiniteToDegree1000) {
    constexpr int d = 1000;
    const Function exponential = make_function("exp", 1, 1, SCALAR_OF_X(exp(x[0])));
    const Function hyperbolic = make_function("sinh", 1, 1, SCALAR_OF_X(sinh(x[0])));
    const Vector e = forward_series(exponential, {0.0, 708.0}, d);
    const Vector s = forward_series(hyperbolic, {0.0, 708.0}, d);
    for (int k = 0; k <= d; ++k) {
        const long double log_want = k * std::log(708.0L) - std::lgamma(k + 1.0L);
        const double want = static_cast<double>(std::exp(log_want));
        ASSERT_TRUE(std::isfinite(e[k])) << "exp coefficient " << k << ": " << e[k];
        EXPECT_NEAR(e[k], want, 1e-13 * want) << "exp coefficient " << k;
        ASSERT_TRUE(std::isfinite(s[k])) << "sinh coefficient " << k << ": " << s[k];
        EXPECT_NEAR(s[k], k % 2 == 1 ? want : 0.0, 1e-13 * want) << "sinh coefficient " << k;
    }
}

struct InfinitePartialCase {
    std::string name;
    Function f;  // of one variable, whose inner partial is infinite at x
    double x;
    double first;   // f'(x)
    double second;  // f''(x)
};
void PrintTo(const InfinitePartialCase& c, std::ostream* os) { *os << c.name; }

class InfinitePartials : public testing::TestWithParam<InfinitePartialCase> {};

// The partial of sqrt, cbrt and acosh is infinite at the point, and a zero factor multiplies it
// away: every sweep sees the function that is left, as the rule in adouble.h says.
TEST_P(InfinitePartials, ZeroFactorWinsInEverySweep) {
    const InfinitePartialCase& c = GetParam();
    record(tag, c.f, {c.x});
    // Forward of degree 2 along x + t, kept for a reverse sweep of degree 1.
    const Rows X = line_rows({c.x}, {1.0}, 2);
    const Rows Y(1, 3);
    korvex::forward(tag, 1, 1, 2, 2, X, Y);
    EXPECT_EQ(Y[0][1], c.first) << "tangent";
    EXPECT_EQ(Y[0][2], c.second / 2) << "second coefficient";
    const Rows Z(1, 2);
    const double weight = 1.0;
    korvex::reverse(tag, 1, 1, 1, &weight, Z);
    EXPECT_EQ(Z[0][0], c.first) << "reverse, degree 0";
    EXPECT_EQ(Z[0][1], c.second) << "reverse, degree 1";
    double g = 0.0;
    korvex::gradient(tag, 1, &c.x, &g);
    EXPECT_EQ(g, c.first) << "gradient";
    const Rows H(1, 1);
    korvex::hessian(tag, 1, &c.x, H);
    EXPECT_EQ(H[0][0], c.second) << "hessian";
}

INSTANTIATE_TEST_SUITE_P(
    AtTheirPoles, InfinitePartials,
    testing::Values(
        InfinitePartialCase{"x_plus_zero_sqrt", OF_X(x[0] + 0.0 * sqrt(x[0])), 0.0, 1.0, 0.0},
        InfinitePartialCase{"x_squared_plus_zero_sqrt", OF_X(x[0] * x[0] + sqrt(x[0]) * 0.0), 0.0,
                            0.0, 2.0},
        InfinitePartialCase{"x_plus_zero_cbrt", OF_X(x[0] + 0.0 * cbrt(x[0])), 0.0, 1.0, 0.0},
        InfinitePartialCase{"x_plus_zero_acosh", OF_X(x[0] + 0.0 * acosh(x[0] + 1.0)), 0.0, 1.0,
                            0.0}),
    case_name<InfinitePartialCase>);

// y + sqrt(x) + cbrt(x) + acosh(x + 1) + atanh(x / 2) y at x = 0: along y the inner partials
// are infinite but their tangents 0, so every sweep gives the derivatives of y alone there.
TEST(InfinitePartials, ZeroTangentThroughThemStaysZeroInEverySweep) {
    const Function f = make_function(
        "poles_beside_y", 1, 2,
        SCALAR_OF_X(x[1] + sqrt(x[0]) + cbrt(x[0]) + acosh(x[0] + 1.0) + atanh(0.5 * x[0]) * x[1]));
    const Vector x = {0.0, 2.0};
    record(tag, f, x);
    const Rows X = line_rows(x, {0.0, 1.0}, 2);
    const Rows Y(1, 3);
    korvex::forward(tag, 1, 2, 2, 3, X, Y);
    EXPECT_EQ(Y[0][1], 1.0);
    EXPECT_EQ(Y[0][2], 0.0);
    const Rows Z(2, 3);
    const double weight = 1.0;
    korvex::reverse(tag, 1, 2, 2, &weight, Z);
    EXPECT_EQ(Z[1][0], 1.0);
    EXPECT_EQ(Z[1][1], 0.0);
    EXPECT_EQ(Z[0][0], std::numeric_limits<double>::infinity());  // d/dx: the poles themselves
    Vector g(2);
    korvex::gradient(tag, 2, x.data(), g.data());
    EXPECT_EQ(g[1], 1.0);
    EXPECT_EQ(g[0], std::numeric_limits<double>::infinity());
    const Rows H(2, 2);
    korvex::hessian(tag, 2, x.data(), H);
    EXPECT_EQ(H[1][1], 0.0);
    EXPECT_EQ(H[1][0], 0.5);  // d/dx of the atanh term's factor, finite
}

struct PowerAtZeroCase {
    std::string name;
    double exponent;
    Vector path;  // coefficients of x(t), x(0) = 0
    Vector want;  // coefficients 0 .. 3 of x(t)^exponent as t -> 0+
};
void PrintTo(const PowerAtZeroCase& c, std::ostream* os) { *os << c.name; }

class FractionalPowerAtZero : public testing::TestWithParam<PowerAtZeroCase> {};

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// x^r for a fractional r has no Taylor series at 0: t^r has coefficient k equal to 0 below r and
// to the one-sided limit of r (r - 1) ... (r - k + 1) t^(r - k) / k!, an infinity of the sign of
// that product, above it; along t^2 the power 2 r can be whole (t^3 for r = 1.5). Along -t the
// root is not real. Gradient and Hessian are the coefficients of the line t, times 1! and 2!.
TEST_P(FractionalPowerAtZero, EverySweepTakesTheOneSidedLimits) {
    const PowerAtZeroCase& c = GetParam();
    const double r = c.exponent;
    const Function f = make_function(c.name, 1, 1, [r](const auto& x) {
        using std::pow;
        using T = std::decay_t<decltype(x[0])>;
        return std::vector<T>{pow(x[0], r)};
    });
    const Vector y = forward_series(f, c.path, 3);
    for (int k = 0; k <= 3; ++k) {
        if (std::isnan(c.want[k])) {
            EXPECT_TRUE(std::isnan(y[k])) << "coefficient " << k << ": " << y[k];
        } else {
            EXPECT_EQ(y[k], c.want[k]) << "coefficient " << k;
        }
    }
    if (c.path != Vector{0.0, 1.0}) return;
    const double x = 0.0;
    double g = 0.0;
    korvex::gradient(tag, 1, &x, &g);
    EXPECT_EQ(g, c.want[1]) << "gradient";
    const Rows H(1, 1);
    korvex::hessian(tag, 1, &x, H);
    EXPECT_EQ(H[0][0], 2 * c.want[2]) << "hessian";
}

INSTANTIATE_TEST_SUITE_P(
    OneSided, FractionalPowerAtZero,
    testing::Values(PowerAtZeroCase{"r2_5", 2.5, {0.0, 1.0}, {0.0, 0.0, 0.0, inf}},
                    PowerAtZeroCase{"r1_5", 1.5, {0.0, 1.0}, {0.0, 0.0, inf, -inf}},
                    PowerAtZeroCase{"r0_5", 0.5, {0.0, 1.0}, {0.0, inf, -inf, inf}},
                    PowerAtZeroCase{"r0_5_along_2t", 0.5, {0.0, 2.0}, {0.0, inf, -inf, inf}},
                    PowerAtZeroCase{
                        "r1_5_along_t_squared", 1.5, {0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, 1.0}},
                    PowerAtZeroCase{"r2_5_along_minus_t", 2.5, {0.0, -1.0}, {0.0, nan, nan, nan}}),
    case_name<PowerAtZeroCase>);

// fabs(x) fabs(x) = x^2: the kink of fabs must not make its second derivative 0.
TEST(KinkOfFabs, SquareOfFabsHasSecondDerivativeTwoInEverySweep) {
    const Function f = OF_X(fabs(x[0]) * fabs(x[0]));
    const double x = 0.0;
    record(tag, f, {x});
    const Rows H(1, 1);
    korvex::hessian(tag, 1, &x, H);
    EXPECT_EQ(H[0][0], 2.0);
    for (const double direction : {1.0, -1.0}) {
        const Rows X = line_rows({x}, {direction}, 2);
        const Rows Y(1, 3);
        korvex::forward(tag, 1, 1, 2, 2, X, Y);
        EXPECT_EQ(Y[0][2], 1.0) << "along " << direction;
        const Rows Z(1, 2);
        const double weight = 1.0;
        korvex::reverse(tag, 1, 1, 1, &weight, Z);
        EXPECT_EQ(Z[0][1], 2.0 * direction) << "along " << direction;
    }
}

// At a kink the tangent takes its side from its direction, in every driver that carries one, as a
// forward sweep of degree 1 does: fmax(x, y) at a tie is the larger tangent, fabs(x) at 0 the
// magnitude of x's. jacobian (here by weight vectors, m < n, were it not for the kink) and
// sparse_jac give column j along +e_j.
struct KinkCase {
    std::string name;
    Function f;
    Vector x;
    Vector v;
    double tangent;   // along v
    Vector jacobian;  // column j along +e_j
};
void PrintTo(const KinkCase& c, std::ostream* os) { *os << c.name; }

class KinkTangents : public testing::TestWithParam<KinkCase> {};

TEST_P(KinkTangents, FollowTheDirectionInEveryTangentDriver) {
    const KinkCase& c = GetParam();
    record(tag, c.f, c.x);
    const Rows X = line_rows(c.x, c.v, 1);
    const Rows Y(1, 2);
    korvex::forward(tag, 1, 2, 1, 0, X, Y);
    EXPECT_EQ(Y[0][1], c.tangent);
    double tangent = 0.0;
    korvex::jac_vec(tag, 1, 2, c.x.data(), c.v.data(), &tangent);
    EXPECT_EQ(tangent, c.tangent);
    const Rows J(1, 2);
    korvex::jacobian(tag, 1, 2, c.x.data(), J);
    korvex::sparse_matrix S;
    korvex::sparse_jac(tag, 1, 2, c.x.data(), S);
    Vector sparse(2, 0.0);
    for (std::size_t e = 0; e < S.col.size(); ++e) sparse[S.col[e]] = S.value[e];
    EXPECT_EQ((Vector{J[0][0], J[0][1]}), c.jacobian);
    EXPECT_EQ(sparse, c.jacobian);
}

const Function fmax_of_xy = make_function("fmax", 1, 2, SCALAR_OF_X(T(fmax(x[0], x[1]))));
const Function fmin_of_xy = make_function("fmin", 1, 2, SCALAR_OF_X(T(fmin(x[0], x[1]))));
const Function fabs_x_times_y = make_function("fabs", 1, 2, SCALAR_OF_X(T(fabs(x[0]) * x[1])));

INSTANTIATE_TEST_SUITE_P(
    Kinks, KinkTangents,
    testing::Values(KinkCase{"fmax_along_plus_x", fmax_of_xy, {1, 1}, {1, 0}, 1.0, {1, 1}},
                    KinkCase{"fmax_along_minus_x", fmax_of_xy, {1, 1}, {-1, 0}, 0.0, {1, 1}},
                    KinkCase{"fmax_along_minus_both", fmax_of_xy, {1, 1}, {-1, -2}, -1.0, {1, 1}},
                    KinkCase{"fmin_along_plus_x", fmin_of_xy, {1, 1}, {1, 0}, 0.0, {0, 0}},
                    KinkCase{"fmin_along_minus_x", fmin_of_xy, {1, 1}, {-1, 0}, -1.0, {0, 0}},
                    KinkCase{"fabs_along_plus_x", fabs_x_times_y, {0, 1}, {1, 0}, 1.0, {1, 0}},
                    KinkCase{"fabs_along_minus_x", fabs_x_times_y, {0, 1}, {-1, 0}, 1.0, {1, 0}},
                    KinkCase{"fabs_along_y", fabs_x_times_y, {0, 1}, {0, 1}, 0.0, {1, 0}}),
    case_name<KinkCase>);

// fmax of two zeros is +0 and fmin -0, whichever comes first, in recording and in every sweep:
// std::fmax leaves the sign open, and a function of it (atan2 on its cut, 1 / x) would otherwise
// jump between drivers.
TEST(KinkTangents, ZerosOfBothSignsGiveOneSignedZeroEverywhere) {
    for (const Vector& point : {Vector{-0.0, 0.0}, Vector{0.0, -0.0}}) {
        for (const bool larger : {true, false}) {
            const Function f =
                larger ? make_function("fmax", 1, 2, SCALAR_OF_X(T(1.0 / fmax(x[0], x[1]))))
                       : make_function("fmin", 1, 2, SCALAR_OF_X(T(1.0 / fmin(x[0], x[1]))));
            const double sign = larger ? 1.0 : -1.0;
            const Vector recorded = record(tag, f, point);
            EXPECT_EQ(recorded[0], sign * HUGE_VAL) << f.name << " recorded at " << point[1];
            double y = 0.0;
            korvex::forward(tag, 1, 2, 0, point.data(), &y);
            EXPECT_EQ(y, sign * HUGE_VAL) << f.name << " zero-order at " << point[1];
            for (const int keep : {0, 2}) {
                const Rows X = line_rows(point, {0.0, 0.0}, 1);
                const Rows Y(1, 2);
                korvex::forward(tag, 1, 2, 1, keep, X, Y);
                EXPECT_EQ(Y[0][0], sign * HUGE_VAL) << f.name << " Taylor, keep " << keep;
            }
        }
    }
}

// A degree whose Taylor storage cannot exist is the caller's error, named with the bytes it needs;
// the tape stays usable. INT_MAX overflows the count of coefficients per location; 10^9 on a tape
// of 20001 locations needs 160 TB, beyond the address space of any 64-bit machine of today, so
// the allocation fails wherever the test runs (with keep = 1 every location is stored).
TEST(DegreeStorage, TooLargeDegreeIsAnArgumentErrorNamingTheBytes) {
    const Function f = make_function("long_product", 1, 1, [](const auto& x) {
        auto y = x[0];
        for (int i = 0; i < 20000; ++i) y = y * 1.0001;
        return std::vector{y};
    });
    record(tag, f, {0.5});
    const Rows X(1, 1), Y(1, 1);
    const auto expect_refused = [](const std::function<void()>& call, const std::string& prefix) {
        try {
            call();
            ADD_FAILURE() << prefix << ": no error";
        } catch (const korvex::argument_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
            EXPECT_NE(message.find(" bytes"), std::string::npos) << message;
        }
    };
    for (const int keep : {0, 1}) {
        expect_refused([&] { korvex::forward(tag, 1, 1, INT_MAX, keep, X, Y); },
                       "forward on tape 24: degree 2147483647 would need");
    }
    expect_refused([&] { korvex::forodec(tag, 1, 1.0, 0, INT_MAX, X); },
                   "forodec on tape 24: degree 2147483647 would need");
    // AddressSanitizer's operator new ends the process where the allocation fails, instead of
    // throwing bad_alloc: the failed allocation is tested in the other builds.
    if (!address_sanitizer) {
        expect_refused([&] { korvex::forward(tag, 1, 1, 1000000000, 1, X, Y); },
                       "forward on tape 24: degree 1000000000 would need 160008000160008 bytes");
        expect_refused([&] { korvex::forodec(tag, 1, 1.0, 0, 1000000000, X); },
                       "forodec on tape 24: degree 1000000000 would need");
    }
    // Along 0.5 + t the value is 0.5 times the slope, with the same roundings.
    const Vector series = forward_series(f, {0.5, 1.0}, 3);
    EXPECT_EQ(series[1], 2 * series[0]);
}

}  // namespace
}  // namespace korvex_test
