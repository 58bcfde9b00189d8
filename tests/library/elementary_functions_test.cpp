// The hyperbolic, error and further logarithmic functions, cbrt, floor, ceil, atan2 and hypot in
// every sweep: gradient and hessian against closed-form derivatives, a degree-2 reverse sweep
// against the forward sweep of the same path and against those closed forms, and the dependence
// codes. Then generic code: one template, written with using-declarations, evaluated on doubles,
// on actives and on the tapeless scalar.
#include "library_support.h"
#include "tapeless/adouble.h"

namespace korvex_test {
namespace {

constexpr short tag = 23;

struct DerivativeCase {
    std::string name;
    Function f;  // one dependent
    Vector x;
    Vector gradient;
    Matrix hessian;  // full, symmetric
    short code;      // the dependence code of the vector reverse sweep for every independent
};
void PrintTo(const DerivativeCase& c, std::ostream* os) { *os << c.name; }

template <typename F>
Function scalar(const std::string& name, int n, F f) {
    return make_function(name, 1, n, f);
}

const double ln_10 = std::log(10.0);
const double ln_2 = std::log(2.0);
const double two_over_sqrt_pi = 2.0 / std::sqrt(std::acos(-1.0));

/// A function of one variable at a: its closed-form first and second derivatives.
DerivativeCase unary(const std::string& name, Function f, double a, double first, double second,
                     short code = 4) {
    return {name, std::move(f), {a}, {first}, {{second}}, code};
}

/// atan2(y, x): the partials in (y, x), with q = x^2 + y^2.
DerivativeCase atan2_case(const std::string& name, Function f, double y, double x) {
    const double q = x * x + y * y;
    return {name,
            std::move(f),
            {y, x},
            {x / q, -y / q},
            {{-2 * x * y / (q * q), (y * y - x * x) / (q * q)},
             {(y * y - x * x) / (q * q), 2 * x * y / (q * q)}},
            4};
}

/// hypot(a, b): the partials in (a, b), with v = hypot(a, b).
DerivativeCase hypot_case(const std::string& name, Function f, double a, double b) {
    const double v = std::hypot(a, b), v3 = v * v * v;
    return {name,
            std::move(f),
            {a, b},
            {a / v, b / v},
            {{b * b / v3, -a * b / v3}, {-a * b / v3, a * a / v3}},
            4};
}

/// The one-variable case of a binary function with a double on one side: the row and column of
/// the active argument (which = 0 or 1) of the two-variable case, at the point without the double.
DerivativeCase one_sided(const DerivativeCase& two, const std::string& name, Function f,
                         int which) {
    return unary(name, std::move(f), two.x[which], two.gradient[which], two.hessian[which][which]);
}

std::vector<DerivativeCase> derivative_cases() {
    const double a = 0.6, t = std::tanh(a), big = 2.5;
    const double w = two_over_sqrt_pi * std::exp(-a * a);
    std::vector<DerivativeCase> cases = {
        unary("sinh", scalar("sinh", 1, SCALAR_OF_X(sinh(x[0]))), a, std::cosh(a), std::sinh(a)),
        unary("cosh", scalar("cosh", 1, SCALAR_OF_X(cosh(x[0]))), a, std::sinh(a), std::cosh(a)),
        unary("tanh", scalar("tanh", 1, SCALAR_OF_X(tanh(x[0]))), a, 1 - t * t,
              -2 * t * (1 - t * t)),
        unary("asinh", scalar("asinh", 1, SCALAR_OF_X(asinh(x[0]))), a, 1 / std::sqrt(1 + a * a),
              -a / std::pow(1 + a * a, 1.5)),
        unary("acosh", scalar("acosh", 1, SCALAR_OF_X(acosh(x[0]))), big,
              1 / std::sqrt(big * big - 1), -big / std::pow(big * big - 1, 1.5)),
        unary("atanh", scalar("atanh", 1, SCALAR_OF_X(atanh(x[0]))), a, 1 / (1 - a * a),
              2 * a / ((1 - a * a) * (1 - a * a))),
        unary("log10", scalar("log10", 1, SCALAR_OF_X(log10(x[0]))), big, 1 / (big * ln_10),
              -1 / (big * big * ln_10)),
        unary("log2", scalar("log2", 1, SCALAR_OF_X(log2(x[0]))), big, 1 / (big * ln_2),
              -1 / (big * big * ln_2)),
        unary("exp2", scalar("exp2", 1, SCALAR_OF_X(exp2(x[0]))), -big, ln_2 * std::exp2(-big),
              ln_2 * ln_2 * std::exp2(-big)),
        unary("log1p", scalar("log1p", 1, SCALAR_OF_X(log1p(x[0]))), a, 1 / (1 + a),
              -1 / ((1 + a) * (1 + a))),
        unary("expm1", scalar("expm1", 1, SCALAR_OF_X(expm1(x[0]))), a, std::exp(a), std::exp(a)),
        unary("cbrt", scalar("cbrt", 1, SCALAR_OF_X(cbrt(x[0]))), -big, std::pow(big, -2.0 / 3) / 3,
              2.0 / 9 * std::pow(big, -5.0 / 3)),
        unary("erf", scalar("erf", 1, SCALAR_OF_X(erf(x[0]))), a, w, -2 * a * w),
        unary("erfc", scalar("erfc", 1, SCALAR_OF_X(erfc(x[0]))), a, -w, 2 * a * w),
        unary("floor", scalar("floor", 1, SCALAR_OF_X(floor(x[0]) * x[0])), big, 2.0, 0.0, 2),
        unary("ceil", scalar("ceil", 1, SCALAR_OF_X(ceil(x[0]))), big, 0.0, 0.0, 0),
        unary("square", scalar("square", 1, SCALAR_OF_X(x[0] * x[0])), -big, -2 * big, 2.0, 2),
        unary("product_of_equal_sums",
              scalar("product_of_equal_sums", 1, SCALAR_OF_X((x[0] + 0.6) * (x[0] + 0.6))), a,
              4 * a, 2.0, 2),
    };
    const DerivativeCase angle =
        atan2_case("atan2", scalar("atan2", 2, SCALAR_OF_X(atan2(x[0], x[1]))), 0.7, -1.3);
    const DerivativeCase length =
        hypot_case("hypot", scalar("hypot", 2, SCALAR_OF_X(hypot(x[0], x[1]))), -0.7, 1.3);
    cases.push_back(angle);
    cases.push_back(length);
    cases.push_back(one_sided(angle, "atan2_of_active_and_double",
                              scalar("atan2_c", 1, SCALAR_OF_X(atan2(x[0], -1.3))), 0));
    cases.push_back(one_sided(angle, "atan2_of_double_and_active",
                              scalar("c_atan2", 1, SCALAR_OF_X(atan2(0.7, x[0]))), 1));
    cases.push_back(one_sided(length, "hypot_of_active_and_double",
                              scalar("hypot_c", 1, SCALAR_OF_X(hypot(x[0], 1.3))), 0));
    cases.push_back(one_sided(length, "hypot_of_double_and_active",
                              scalar("c_hypot", 1, SCALAR_OF_X(hypot(-0.7, x[0]))), 1));
    return cases;
}

class ElementaryDerivatives : public testing::TestWithParam<DerivativeCase> {};

/// Within a few roundings of the closed form: each derivative is a handful of operations.
void expect_close(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 16 * eps * (1.0 + std::fabs(want))) << what;
}

TEST_P(ElementaryDerivatives, GradientAndHessianMatchClosedForms) {
    const DerivativeCase& c = GetParam();
    const int n = c.f.n;
    record(tag, c.f, c.x);
    Vector g(n);
    korvex::gradient(tag, n, c.x.data(), g.data());
    const Rows H(n, n);
    korvex::hessian(tag, n, c.x.data(), H);
    for (int i = 0; i < n; ++i) {
        expect_close(g[i], c.gradient[i], "g" + std::to_string(i));
        for (int j = 0; j <= i; ++j)
            expect_close(H[i][j], c.hessian[i][j], "H" + std::to_string(i) + std::to_string(j));
    }
}

// Along x + t v, a degree-2 reverse sweep gives coefficients 0 and 1 of the gradient along the path
// (the gradient and H v), and (k + 1) Y_(k+1) = sum_j v_j Z[j][k] ties it to the forward sweep.
TEST_P(ElementaryDerivatives, DegreeTwoReverseMatchesForwardAndClosedForms) {
    const DerivativeCase& c = GetParam();
    const int n = c.f.n;
    record(tag, c.f, c.x);
    const Vector v = n == 1 ? Vector{0.8} : Vector{0.8, -0.6};
    constexpr int d = 2;
    const Rows X = line_rows(c.x, v, d + 1);
    const Rows Y(1, d + 2);
    korvex::forward(tag, 1, n, d + 1, d + 1, X, Y);
    const Rows Z(n, d + 1);
    const double weight = 1.0;
    korvex::reverse(tag, 1, n, d, &weight, Z);
    for (int k = 0; k <= d; ++k) {
        double along = 0.0;
        for (int j = 0; j < n; ++j) along += v[j] * Z[j][k];
        EXPECT_NEAR((k + 1) * Y[0][k + 1], along, 16 * eps * (1.0 + std::fabs(along)))
            << "degree " << k;
    }
    for (int j = 0; j < n; ++j) {
        double hv = 0.0;
        for (int i = 0; i < n; ++i) hv += c.hessian[j][i] * v[i];
        expect_close(Z[j][0], c.gradient[j], "Z" + std::to_string(j) + "0");
        expect_close(Z[j][1], hv, "Z" + std::to_string(j) + "1");
    }
}

TEST_P(ElementaryDerivatives, VectorReverseGivesTheDependenceCode) {
    const DerivativeCase& c = GetParam();
    const int n = c.f.n;
    record(tag, c.f, c.x);
    const Rows X = line_rows(c.x, Vector(n, 1.0), 0);
    const Rows Y(1, 1);
    korvex::forward(tag, 1, n, 0, 1, X, Y);
    const Cube Z(1, n, 1);
    Codes nz(1, n);
    korvex::reverse(tag, 1, n, 0, Z, nz);
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(nz.table()[0][j], c.code) << "x" << j;
        expect_close(Z[0][j][0], c.gradient[j], "Z" + std::to_string(j));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryNewFunction, ElementaryDerivatives,
                         testing::ValuesIn(derivative_cases()), case_name<DerivativeCase>);

// ---------------------------------------------------------------------------------------------
// Generic code: the library's functions are found by argument-dependent lookup beside the
// standard ones that the using-declarations bring in, so one template serves double and actives.

template <typename T>
T generic_function(const T& x, const T& y) {
    using std::atan2;
    using std::cbrt;
    using std::exp;
    using std::fabs;
    using std::hypot;
    using std::pow;
    using std::sin;
    using std::tanh;
    T r = sin(x) * pow(y, 2) + pow(x, y) + pow(2.0, x) + fabs(x - y);
    r += atan2(x, y) + atan2(x, 2.0) + atan2(-1.0, y) + hypot(x, y) + hypot(x, 3.0);
    r += tanh(y) * exp(x) / cbrt(y);
    return r;
}

TEST(GenericCode, OneTemplateGivesTheSameValuesForDoublesAndActives) {
    const double x = 0.8, y = 1.7;
    const double plain = generic_function(x, y);
    korvex::trace_on(tag);
    adouble ax, ay;
    ax <<= x;
    ay <<= y;
    adouble ar = generic_function<adouble>(ax, ay);
    double recorded = 0.0;
    ar >>= recorded;
    korvex::trace_off();
    EXPECT_EQ(recorded, plain);
    // Replayed at another point, the tape gives the template's double value there, bit for bit.
    const double x2[] = {1.1, 0.4};
    double replayed = 0.0;
    korvex::forward(tag, 1, 2, 0, x2, &replayed);
    EXPECT_EQ(replayed, generic_function(x2[0], x2[1]));
    // Actives that are not on a tape compute the same values too, and so does the tapeless scalar.
    EXPECT_EQ(generic_function<adouble>(adouble(x), adouble(y)).getValue(), plain);
    tanfwd::adouble tx, ty;
    tx = x;
    ty = y;
    EXPECT_EQ(generic_function(tx, ty).getValue(), plain);
}

}  // namespace
}  // namespace korvex_test
