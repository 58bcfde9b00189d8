// Forward Taylor sweeps of degree 24 against the known series of every operation, and the
// coefficients at the kinks and singular points that adouble.h documents.
#include <complex>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr int degree = 24;
constexpr short tag = 11;

using Recorded = std::function<adouble(const std::vector<adouble>&)>;

/// Coefficients 0 .. degree of f along the paths of its independents, from one forward sweep.
Vector taylor_coefficients(const std::vector<Series>& paths, const Recorded& f) {
    const int n = static_cast<int>(paths.size());
    const Function recorded{
        "f", 1, n, [f](const std::vector<adouble>& x) { return std::vector<adouble>{f(x)}; },
        nullptr};
    Vector x0;
    for (const Series& path : paths) x0.push_back(path(0));
    record(tag, recorded, x0);
    const Rows X = series_rows(paths, degree);
    const Rows Y(1, degree + 1);
    korvex::forward(tag, 1, n, degree, 0, X, Y);
    return Vector(Y[0], Y[0] + degree + 1);
}

// ---------------------------------------------------------------------------------------------
// Closed forms, each computed without the recurrences the library uses.

/// exp(a + b t) = e^a sum (b t)^k / k!
Series exp_series(double a, double b) {
    return [a, b](int k) { return std::exp(a) * std::pow(b, k) / factorial(k); };
}

/// tan(a + t): coefficient k is P_k(tan a) / k! for the derivative polynomials P_0(T) = T,
/// P_{k+1} = (1 + T^2) P_k'(T), whose coefficients are nonnegative.
Series tan_series(double a) {
    const double T = std::tan(a);
    Vector values;
    Vector p = {0.0, 1.0};  // P_k by powers of T
    for (int k = 0; k <= degree + 1; ++k) {
        double value = 0.0;
        for (auto c = p.rbegin(); c != p.rend(); ++c) value = value * T + *c;
        values.push_back(value / factorial(k));
        Vector next(p.size() + 1, 0.0);
        for (std::size_t j = 1; j < p.size(); ++j) {
            next[j - 1] += j * p[j];
            next[j + 1] += j * p[j];
        }
        p = next;
    }
    return [values](int k) { return values[k]; };
}

/// atan(a + t) for an integer a: atan x = Im log(x - i) + const, so the coefficients for k >= 1 are
/// (-1)^(k+1) / k Im((a - i)^-k); for integer a the powers of a - i are exact Gaussian integers.
Series atan_series(int a) {
    return [a](int k) {
        if (k == 0) return std::atan(static_cast<double>(a));
        std::complex<double> power = 1.0;
        for (int j = 0; j < k; ++j) power *= std::complex<double>(a, -1.0);
        const double sign = k % 2 == 1 ? 1.0 : -1.0;
        return sign / k * (1.0 / power).imag();
    };
}

/// asin(a + t) (sign 1) and acos(a + t) (sign -1): for k >= 1, sign / k times coefficient k - 1
/// of (1 - (a + t)^2)^(-1/2) = (1 - a^2)^(-1/2) (1 - t / (1 - a))^(-1/2) (1 + t / (1 + a))^(-1/2),
/// a product of two binomial series.
Series arcsine_series(double a, double sign) {
    return [a, sign](int k) {
        if (k == 0) return sign > 0 ? std::asin(a) : std::acos(a);
        double sum = 0.0;
        for (int p = 0; p < k; ++p) {
            const int q = k - 1 - p;
            sum += binomial(-0.5, p) * std::pow(-1.0 / (1.0 - a), p) * binomial(-0.5, q) *
                   std::pow(1.0 / (1.0 + a), q);
        }
        return sign / k * sum / std::sqrt(1.0 - a * a);
    };
}

/// log(a + b t) = log a + sum (-1)^(k+1) (b / a)^k / k
Series log_series(double a, double b) {
    return [a, b](int k) {
        return k == 0 ? std::log(a) : (k % 2 == 1 ? 1.0 : -1.0) * std::pow(b / a, k) / k;
    };
}

/// (a + b t)^p = a^p sum (p choose k) (b t / a)^k
Series power_series(double a, double b, double p) {
    return [a, b, p](int k) { return std::pow(a, p) * binomial(p, k) * std::pow(b / a, k); };
}

/// c^(a + b t) = c^a sum (b log(c) t)^k / k!
Series exponential_series(double c, double a, double b) {
    return
        [c, a, b](int k) { return std::pow(c, a) * std::pow(b * std::log(c), k) / factorial(k); };
}

/// x^y along x = e^t, y = 2 + t: exp((2 + t) t) = e^(2t) e^(t^2), a product of two known series.
double power_of_exponential(int k) {
    double sum = 0.0;
    for (int q = 0; 2 * q <= k; ++q)
        sum += std::pow(2.0, k - 2 * q) / (factorial(k - 2 * q) * factorial(q));
    return sum;
}

/// (1 + 2t) / (3 - t) = 1/3 + sum_{k >= 1} 7 / 3^(k+1) t^k
double quotient_series(int k) { return k == 0 ? 1.0 / 3.0 : 7.0 / std::pow(3.0, k + 1); }

/// 4 / (3 - t) = sum 4 / 3^(k+1) t^k
double reciprocal_series(int k) { return 4.0 / std::pow(3.0, k + 1); }

/// sinh(a + b t) (phase 0) and cosh(a + b t) (phase 1): b^k / k! times sinh a and cosh a in turn.
Series hyperbolic_series(double a, double b, int phase) {
    return [a, b, phase](int k) {
        return std::pow(b, k) / factorial(k) * ((k + phase) % 2 == 0 ? std::sinh(a) : std::cosh(a));
    };
}

/// tanh(b t): coefficient k is b^k P_k(0) / k! for the derivative polynomials P_0(T) = T,
/// P_{k+1} = (1 - T^2) P_k'(T); at T = 0 only their constant terms count, so nothing cancels.
Series tanh_series(double b) {
    Vector values;
    Vector p = {0.0, 1.0};  // P_k by powers of T
    for (int k = 0; k <= degree + 1; ++k) {
        values.push_back(std::pow(b, k) * p[0] / factorial(k));
        Vector next(p.size() + 1, 0.0);
        for (std::size_t j = 1; j < p.size(); ++j) {
            next[j - 1] += j * p[j];
            next[j + 1] -= j * p[j];
        }
        p = next;
    }
    return [values](int k) { return values[k]; };
}

/// asinh(b t): the derivative (1 + b^2 t^2)^(-1/2) b is a binomial series in t^2.
Series asinh_series(double b) {
    return
        [b](int k) { return k % 2 == 0 ? 0.0 : binomial(-0.5, (k - 1) / 2) * std::pow(b, k) / k; };
}

/// acosh(a + t) for a > 1: for k >= 1, 1 / k times coefficient k - 1 of (x^2 - 1)^(-1/2) =
/// ((a - 1)(a + 1))^(-1/2) (1 + t / (a - 1))^(-1/2) (1 + t / (a + 1))^(-1/2), whose terms share
/// one sign.
Series acosh_series(double a) {
    return [a](int k) {
        if (k == 0) return std::acosh(a);
        double sum = 0.0;
        for (int p = 0; p < k; ++p) {
            sum += binomial(-0.5, p) * std::pow(1.0 / (a - 1.0), p) * binomial(-0.5, k - 1 - p) *
                   std::pow(1.0 / (a + 1.0), k - 1 - p);
        }
        return sum / (k * std::sqrt((a - 1.0) * (a + 1.0)));
    };
}

/// atanh(a + t) = (log(1 + a + t) - log(1 - a - t)) / 2, two logarithm series.
Series atanh_series(double a) {
    return [a](int k) {
        if (k == 0) return std::atanh(a);
        const double sign = k % 2 == 1 ? 1.0 : -1.0;
        return (sign / std::pow(1.0 + a, k) + 1.0 / std::pow(1.0 - a, k)) / (2.0 * k);
    };
}

/// erf(b t) (sign 1) and erfc(b t) (sign -1): the derivative 2 / sqrt(pi) exp(-b^2 t^2) b is the
/// exponential series in t^2.
Series error_function_series(double b, double sign) {
    return [b, sign](int k) {
        if (k == 0) return sign > 0 ? 0.0 : 1.0;
        if (k % 2 == 0) return 0.0;
        const int m = (k - 1) / 2;
        return sign * (m % 2 == 0 ? 1.0 : -1.0) * 2.0 / std::sqrt(std::acos(-1.0)) *
               std::pow(b, k) / (factorial(m) * k);
    };
}

/// atan2(y0 + y1 t, x0 + x1 t): the argument of z(t) = z0 + z1 t, z = x + i y, is Im log z(t), so
/// coefficient k >= 1 is Im((-1)^(k+1) / k (z1 / z0)^k).
Series atan2_series(double y0, double y1, double x0, double x1) {
    return [=](int k) {
        if (k == 0) return std::atan2(y0, x0);
        const std::complex<double> w = std::complex<double>(x1, y1) / std::complex<double>(x0, y0);
        return (k % 2 == 1 ? 1.0 : -1.0) / k * std::pow(w, k).imag();
    };
}

// ---------------------------------------------------------------------------------------------
// Known series.

struct SeriesCase {
    std::string name;
    std::vector<Series> paths;  // the path of each independent
    Recorded f;
    Series want;  // coefficient k of f along those paths
};
void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

/// Coefficient k comes from k steps of a recurrence whose sums, for these series and paths, do not
/// cancel (their terms have one sign, or there are one or two of them); each step adds a few
/// roundings relative to the coefficient, and the closed form rounds about as often (products of k
/// factors). The relative error therefore stays below a small multiple of eps times the degree.
double tolerance(int k) { return 8 * eps * (k + 1); }

/// The size a coefficient is compared at: its own, or where it vanishes that of its neighbours in
/// the series (an odd or even function's zero coefficients vanish to the rounding of those).
double magnitude(const Series& want, int k) {
    const double own = std::fabs(want(k));
    if (own != 0.0) return own;
    return std::max(k > 0 ? std::fabs(want(k - 1)) : 0.0, std::fabs(want(k + 1)));
}

class KnownSeries : public testing::TestWithParam<SeriesCase> {};

TEST_P(KnownSeries, CoefficientsMatchToRounding) {
    const SeriesCase& c = GetParam();
    const Vector got = taylor_coefficients(c.paths, c.f);
    for (int k = 0; k <= degree; ++k) {
        EXPECT_NEAR(got[k], c.want(k), tolerance(k) * magnitude(c.want, k)) << "coefficient " << k;
    }
}

using V = const std::vector<adouble>&;

// The paths: x = t, x = a + b t, and two independents x = 1 + 2t, y = 3 - t for the binary forms.
const std::vector<Series> along_t = {polynomial({0.0, 1.0})};
std::vector<Series> along(double a, double b) { return {polynomial({a, b})}; }
const std::vector<Series> two_lines = {polynomial({1.0, 2.0}), polynomial({3.0, -1.0})};
const Series x_line = polynomial({1.0, 2.0});

/// Every operation's series at a point where it is analytic.
std::vector<SeriesCase> elementary_cases() {
    return {
        {"exp_of_t", along_t, [](V x) { return adouble(exp(x[0])); }, exp_series(0.0, 1.0)},
        {"exp_of_line", along(0.5, -2.0), [](V x) { return adouble(exp(x[0])); },
         exp_series(0.5, -2.0)},
        {"reciprocal_of_one_minus_t", along_t, [](V x) { return adouble(1.0 / (1.0 - x[0])); },
         polynomial(Vector(degree + 2, 1.0))},
        {"sqrt_of_one_plus_t", along(1.0, 1.0), [](V x) { return adouble(sqrt(x[0])); },
         power_series(1.0, 1.0, 0.5)},
        {"sqrt_of_line", along(4.0, 3.0), [](V x) { return adouble(sqrt(x[0])); },
         power_series(4.0, 3.0, 0.5)},
        {"sin_of_t", along_t, [](V x) { return adouble(sin(x[0])); }, sine_series(0.0, 1.0, 0)},
        {"sin_of_line", along(0.7, 1.5), [](V x) { return adouble(sin(x[0])); },
         sine_series(0.7, 1.5, 0)},
        {"cos_of_t", along_t, [](V x) { return adouble(cos(x[0])); }, sine_series(0.0, 1.0, 1)},
        {"cos_of_line", along(-1.2, 0.5), [](V x) { return adouble(cos(x[0])); },
         sine_series(-1.2, 0.5, 1)},
        {"tan_of_t", along_t, [](V x) { return adouble(tan(x[0])); }, tan_series(0.0)},
        {"tan_of_line", along(0.4, 1.0), [](V x) { return adouble(tan(x[0])); }, tan_series(0.4)},
        {"atan_of_t", along_t, [](V x) { return adouble(atan(x[0])); }, atan_series(0)},
        {"atan_of_one_plus_t", along(1.0, 1.0), [](V x) { return adouble(atan(x[0])); },
         atan_series(1)},
        {"asin_of_t", along_t, [](V x) { return adouble(asin(x[0])); }, arcsine_series(0.0, 1.0)},
        {"asin_of_line", along(0.5, 1.0), [](V x) { return adouble(asin(x[0])); },
         arcsine_series(0.5, 1.0)},
        {"acos_of_t", along_t, [](V x) { return adouble(acos(x[0])); }, arcsine_series(0.0, -1.0)},
        {"acos_of_line", along(-0.3, 1.0), [](V x) { return adouble(acos(x[0])); },
         arcsine_series(-0.3, -1.0)},
        {"log_of_one_plus_t", along(1.0, 1.0), [](V x) { return adouble(log(x[0])); },
         log_series(1.0, 1.0)},
        {"log_of_line", along(2.0, 3.0), [](V x) { return adouble(log(x[0])); },
         log_series(2.0, 3.0)},
        {"fabs_of_negative_line", along(-1.5, 2.0), [](V x) { return adouble(fabs(x[0])); },
         polynomial({1.5, -2.0})},
        {"fabs_of_positive_line", along(0.5, -1.0), [](V x) { return adouble(fabs(x[0])); },
         polynomial({0.5, -1.0})},
        {"two_to_the_t", along_t, [](V x) { return adouble(pow(2.0, x[0])); },
         exponential_series(2.0, 0.0, 1.0)},
        {"half_to_the_line", along(1.0, 2.0), [](V x) { return adouble(pow(0.5, x[0])); },
         exponential_series(0.5, 1.0, 2.0)},
        {"active_to_the_active",
         {exp_series(0.0, 1.0), polynomial({2.0, 1.0})},
         [](V x) { return adouble(pow(x[0], x[1])); },
         power_of_exponential},
        // exp(y log x) along x = e^t, y = 2.5: e^(2.5 t); along x = 1 + t the route through the
        // alternating series of log cancels, and the coefficients lose digits to it.
        {"active_to_an_active_constant",
         {exp_series(0.0, 1.0), polynomial({2.5})},
         [](V x) { return adouble(pow(x[0], x[1])); },
         exp_series(0.0, 2.5)},
    };
}

INSTANTIATE_TEST_SUITE_P(Elementary, KnownSeries, testing::ValuesIn(elementary_cases()),
                         case_name<SeriesCase>);

const double ln_10 = std::log(10.0);
const double ln_2 = std::log(2.0);

/// The hyperbolic, error and further logarithmic functions, atan2 and hypot.
std::vector<SeriesCase> further_cases() {
    const auto scaled = [](Series s, double factor) {
        return [s, factor](int k) { return s(k) * factor; };
    };
    const Series exp_of_t = exp_series(0.0, 1.0);
    const Series line_y = polynomial({1.0, 2.0}), line_x = polynomial({3.0, -1.0});
    return {
        {"sinh_of_line", along(0.7, 1.5), [](V x) { return adouble(sinh(x[0])); },
         hyperbolic_series(0.7, 1.5, 0)},
        {"cosh_of_line", along(-1.2, 0.5), [](V x) { return adouble(cosh(x[0])); },
         hyperbolic_series(-1.2, 0.5, 1)},
        {"tanh_of_t", along_t, [](V x) { return adouble(tanh(x[0])); }, tanh_series(1.0)},
        {"tanh_of_half_t", along(0.0, 0.5), [](V x) { return adouble(tanh(x[0])); },
         tanh_series(0.5)},
        {"asinh_of_two_t", along(0.0, 2.0), [](V x) { return adouble(asinh(x[0])); },
         asinh_series(2.0)},
        {"acosh_of_two_plus_t", along(2.0, 1.0), [](V x) { return adouble(acosh(x[0])); },
         acosh_series(2.0)},
        {"atanh_of_half_plus_t", along(0.5, 1.0), [](V x) { return adouble(atanh(x[0])); },
         atanh_series(0.5)},
        {"log10_of_line", along(2.0, 3.0), [](V x) { return adouble(log10(x[0])); },
         scaled(log_series(2.0, 3.0), 1.0 / ln_10)},
        {"log2_of_line", along(2.0, 3.0), [](V x) { return adouble(log2(x[0])); },
         scaled(log_series(2.0, 3.0), 1.0 / ln_2)},
        // 2^(a + b t) = exp(a ln 2 + b ln 2 t)
        {"exp2_of_line", along(1.5, -2.0), [](V x) { return adouble(exp2(x[0])); },
         exp_series(1.5 * ln_2, -2.0 * ln_2)},
        {"log1p_of_line", along(1.0, 3.0), [](V x) { return adouble(log1p(x[0])); },
         log_series(2.0, 3.0)},
        {"expm1_of_t", along_t, [](V x) { return adouble(expm1(x[0])); },
         [exp_of_t](int k) { return k == 0 ? 0.0 : exp_of_t(k); }},
        {"cbrt_of_line", along(8.0, 3.0), [](V x) { return adouble(cbrt(x[0])); },
         power_series(8.0, 3.0, 1.0 / 3.0)},
        {"cbrt_of_negative_line", along(-8.0, 3.0), [](V x) { return adouble(cbrt(x[0])); },
         scaled(power_series(8.0, -3.0, 1.0 / 3.0), -1.0)},
        {"erf_of_t", along_t, [](V x) { return adouble(erf(x[0])); },
         error_function_series(1.0, 1.0)},
        {"erf_of_line", along(0.0, -1.5), [](V x) { return adouble(erf(x[0])); },
         error_function_series(-1.5, 1.0)},
        {"erfc_of_line", along(0.0, 0.5), [](V x) { return adouble(erfc(x[0])); },
         error_function_series(0.5, -1.0)},
        {"atan2_of_two_actives", two_lines, [](V x) { return adouble(atan2(x[0], x[1])); },
         atan2_series(1.0, 2.0, 3.0, -1.0)},
        {"atan2_of_active_and_double",
         {line_y},
         [](V x) { return adouble(atan2(x[0], -3.0)); },
         atan2_series(1.0, 2.0, -3.0, 0.0)},
        {"atan2_of_double_and_active",
         {line_x},
         [](V x) { return adouble(atan2(-2.0, x[0])); },
         atan2_series(-2.0, 0.0, 3.0, -1.0)},
        // 3 (1 + t) and 4 (1 + t): the hypotenuse is 5 (1 + t), every coefficient exact.
        {"hypot_of_two_actives",
         {polynomial({3.0, 3.0}), polynomial({4.0, 4.0})},
         [](V x) { return adouble(hypot(x[0], x[1])); },
         polynomial({5.0, 5.0})},
        {"hypot_of_active_and_double",
         {polynomial({1.0, -2.0})},
         [](V x) { return adouble(hypot(x[0], 0.0)); },
         polynomial({1.0, -2.0})},
        // hypot(c, x) = sqrt(c^2 + x^2) = |c| sqrt(1 + (x / c)^2), along x = c t.
        {"hypot_of_double_and_active",
         {polynomial({0.0, 2.0})},
         [](V x) { return adouble(hypot(2.0, x[0])); },
         [](int k) { return k % 2 == 1 ? 0.0 : 2.0 * binomial(0.5, k / 2); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Further, KnownSeries, testing::ValuesIn(further_cases()),
                         case_name<SeriesCase>);

/// (1 + t)^p and (2 - t)^p for integer, negative and fractional constant exponents.
std::vector<SeriesCase> power_cases() {
    std::vector<SeriesCase> cases;
    const std::pair<const char*, double> exponents[] = {
        {"0", 0.0},        {"1", 1.0},    {"3", 3.0},           {"7", 7.0},   {"minus_1", -1.0},
        {"minus_2", -2.0}, {"half", 0.5}, {"minus_half", -0.5}, {"2_5", 2.5}, {"third", 1.0 / 3.0}};
    for (const auto& [label, p] : exponents) {
        const auto f = [p = p](V x) { return adouble(pow(x[0], p)); };
        cases.push_back(
            {std::string("one_plus_t_to_") + label, along(1.0, 1.0), f, power_series(1.0, 1.0, p)});
        cases.push_back({std::string("two_minus_t_to_") + label, along(2.0, -1.0), f,
                         power_series(2.0, -1.0, p)});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ConstantExponent, KnownSeries, testing::ValuesIn(power_cases()),
                         case_name<SeriesCase>);

/// Each arithmetic form on x = 1 + 2t and y = 3 - t: two actives, an active and a double in both
/// orders, the signs, and the compound assignments (also of a variable with itself).
std::vector<SeriesCase> arithmetic_cases() {
    const Series sum = polynomial({4.0, 1.0});
    const Series difference = polynomial({-2.0, 3.0});
    const Series product = polynomial({3.0, 5.0, -2.0});
    return {
        {"active_plus_active", two_lines, [](V x) { return adouble(x[0] + x[1]); }, sum},
        {"active_minus_active", two_lines, [](V x) { return adouble(x[0] - x[1]); }, difference},
        {"active_times_active", two_lines, [](V x) { return adouble(x[0] * x[1]); }, product},
        {"active_over_active", two_lines, [](V x) { return adouble(x[0] / x[1]); },
         quotient_series},
        {"active_plus_double",
         {x_line},
         [](V x) { return adouble(x[0] + 2.5); },
         polynomial({3.5, 2.0})},
        {"double_plus_active",
         {x_line},
         [](V x) { return adouble(2.5 + x[0]); },
         polynomial({3.5, 2.0})},
        {"active_minus_double",
         {x_line},
         [](V x) { return adouble(x[0] - 2.5); },
         polynomial({-1.5, 2.0})},
        {"double_minus_active",
         {x_line},
         [](V x) { return adouble(2.5 - x[0]); },
         polynomial({1.5, -2.0})},
        {"active_times_double",
         {x_line},
         [](V x) { return adouble(x[0] * 3.0); },
         polynomial({3.0, 6.0})},
        {"double_times_active",
         {x_line},
         [](V x) { return adouble(3.0 * x[0]); },
         polynomial({3.0, 6.0})},
        {"active_over_double",
         {x_line},
         [](V x) { return adouble(x[0] / 4.0); },
         polynomial({0.25, 0.5})},
        {"double_over_active", along(3.0, -1.0), [](V x) { return adouble(4.0 / x[0]); },
         reciprocal_series},
        {"negation", {x_line}, [](V x) { return adouble(-x[0]); }, polynomial({-1.0, -2.0})},
        {"unary_plus", {x_line}, [](V x) { return adouble(+x[0]); }, polynomial({1.0, 2.0})},
        {"add_assign_active", two_lines,
         [](V x) {
             adouble a = x[0];
             a += x[1];
             return a;
         },
         sum},
        {"subtract_assign_active", two_lines,
         [](V x) {
             adouble a = x[0];
             a -= x[1];
             return a;
         },
         difference},
        {"multiply_assign_active", two_lines,
         [](V x) {
             adouble a = x[0];
             a *= x[1];
             return a;
         },
         product},
        {"divide_assign_active", two_lines,
         [](V x) {
             adouble a = x[0];
             a /= x[1];
             return a;
         },
         quotient_series},
        {"add_assign_double",
         {x_line},
         [](V x) {
             adouble a = x[0];
             a += 2.5;
             return a;
         },
         polynomial({3.5, 2.0})},
        {"subtract_assign_double",
         {x_line},
         [](V x) {
             adouble a = x[0];
             a -= 2.5;
             return a;
         },
         polynomial({-1.5, 2.0})},
        {"multiply_assign_double",
         {x_line},
         [](V x) {
             adouble a = x[0];
             a *= 3.0;
             return a;
         },
         polynomial({3.0, 6.0})},
        {"divide_assign_double",
         {x_line},
         [](V x) {
             adouble a = x[0];
             a /= 4.0;
             return a;
         },
         polynomial({0.25, 0.5})},
        {"multiply_assign_itself",
         {x_line},
         [](V x) {
             adouble a = x[0];
             a *= a;
             return a;
         },
         polynomial({1.0, 4.0, 4.0})},
        {"divide_assign_itself",
         {x_line},
         [](V x) {
             adouble a = x[0];
             const adouble& same = a;
             a /= same;
             return a;
         },
         polynomial({1.0})},
        // (1 + 2t)^4, a square of a square: its convolutions up to degree 4 and zeros after.
        {"square_of_a_square",
         {x_line},
         [](V x) {
             const adouble s = x[0] * x[0];
             return adouble(s * s);
         },
         polynomial({1.0, 8.0, 24.0, 32.0, 16.0})},
        {"subtract_assign_itself",
         {x_line},
         [](V x) {
             adouble a = x[0];
             const adouble& same = a;
             a -= same;
             return a;
         },
         polynomial({})},
    };
}

INSTANTIATE_TEST_SUITE_P(Arithmetic, KnownSeries, testing::ValuesIn(arithmetic_cases()),
                         case_name<SeriesCase>);

// ---------------------------------------------------------------------------------------------
// Kinks and singular points, as adouble.h documents them.

struct ExactCase {
    std::string name;
    Vector path;  // coefficients of x(t)
    Recorded f;
    Vector want;  // the exact coefficients, then zeros
};
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactAtKinks : public testing::TestWithParam<ExactCase> {};

// Every coefficient is a small integer reached by exact arithmetic (sign changes, products of
// integers), so the sweep must give it exactly.
TEST_P(ExactAtKinks, CoefficientsAreExact) {
    const ExactCase& c = GetParam();
    const Vector got = taylor_coefficients({polynomial(c.path)}, c.f);
    const Series want = polynomial(c.want);
    for (int k = 0; k <= degree; ++k) EXPECT_EQ(got[k], want(k)) << "coefficient " << k;
}

Recorded power_of(double r) {
    return [r](V x) { return adouble(pow(x[0], r)); };
}
const Recorded absolute = [](V x) { return adouble(fabs(x[0])); };

INSTANTIATE_TEST_SUITE_P(
    AtZero, ExactAtKinks,
    testing::Values(
        // fabs follows the sign of the first nonzero coefficient along the path.
        ExactCase{"fabs_along_plus_t", {0.0, 1.0}, absolute, {0.0, 1.0}},
        ExactCase{"fabs_along_minus_t", {0.0, -1.0}, absolute, {0.0, 1.0}},
        ExactCase{
            "fabs_along_minus_t_squared", {0.0, 0.0, -1.0, 2.0}, absolute, {0.0, 0.0, 1.0, -2.0}},
        ExactCase{"fabs_along_zero_path", {0.0}, absolute, {0.0}},
        // Integer powers at 0 have the exact coefficients of x(t)^r.
        ExactCase{"cube_along_t", {0.0, 1.0}, power_of(3.0), {0.0, 0.0, 0.0, 1.0}},
        ExactCase{"cube_along_two_t_plus_t_squared",
                  {0.0, 2.0, 1.0},
                  power_of(3.0),
                  {0.0, 0.0, 0.0, 8.0, 12.0, 6.0, 1.0}},
        ExactCase{"square_along_minus_t_squared_plus_t_cubed",
                  {0.0, 0.0, -1.0, 1.0},
                  power_of(2.0),
                  {0.0, 0.0, 0.0, 0.0, 1.0, -2.0, 1.0}},
        ExactCase{"fifth_power_along_minus_t",
                  {0.0, -1.0},
                  power_of(5.0),
                  {0.0, 0.0, 0.0, 0.0, 0.0, -1.0}},
        ExactCase{"first_power_along_minus_t", {0.0, -1.0}, power_of(1.0), {0.0, -1.0}},
        ExactCase{"zeroth_power", {0.0, 1.0}, power_of(0.0), {1.0}}),
    case_name<ExactCase>);

// floor and ceil are constant along any path that stays between two integers.
INSTANTIATE_TEST_SUITE_P(
    PiecewiseConstant, ExactAtKinks,
    testing::Values(
        ExactCase{"floor_above_two", {2.5, 1.0}, [](V x) { return adouble(floor(x[0])); }, {2.0}},
        ExactCase{
            "floor_below_minus_two", {-2.5, 3.0}, [](V x) { return adouble(floor(x[0])); }, {-3.0}},
        ExactCase{
            "ceil_above_two", {2.5, -1.0, 4.0}, [](V x) { return adouble(ceil(x[0])); }, {3.0}},
        // hypot at the origin is flat: value 0, every higher coefficient 0.
        ExactCase{"hypot_at_the_origin",
                  {0.0, 1.0},
                  [](V x) { return adouble(hypot(x[0], x[0])); },
                  {0.0}},
        ExactCase{"hypot_with_zero_at_zero",
                  {0.0, -2.0},
                  [](V x) { return adouble(hypot(x[0], 0.0)); },
                  {0.0}}),
    case_name<ExactCase>);

struct SingularCase {
    std::string name;
    Vector path;  // coefficients of x(t); two independents take a row each
    std::function<adouble(const std::vector<adouble>&)> f;
    double value;  // the value at t = 0 (NaN: not a number)
};
void PrintTo(const SingularCase& c, std::ostream* os) { *os << c.name; }

class NotFiniteAtSingularPoints : public testing::TestWithParam<SingularCase> {};

TEST_P(NotFiniteAtSingularPoints, ValueAsDocumentedHigherCoefficientsNotFinite) {
    const SingularCase& c = GetParam();
    std::vector<Series> paths;
    for (double start : c.path) paths.push_back(polynomial({start, 1.0}));
    const Vector got = taylor_coefficients(paths, c.f);
    if (std::isnan(c.value)) {
        EXPECT_TRUE(std::isnan(got[0])) << got[0];
    } else {
        EXPECT_EQ(got[0], c.value);
    }
    for (int k = 1; k <= degree; ++k)
        EXPECT_FALSE(std::isfinite(got[k])) << "coefficient " << k << ": " << got[k];
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Each independent moves as start + t, from the listed starts.
INSTANTIATE_TEST_SUITE_P(
    Documented, NotFiniteAtSingularPoints,
    testing::Values(
        SingularCase{"sqrt_at_zero", {0.0}, [](V x) { return adouble(sqrt(x[0])); }, 0.0},
        SingularCase{"sqrt_below_zero", {-1.0}, [](V x) { return adouble(sqrt(x[0])); }, nan},
        SingularCase{"power_half_at_zero", {0.0}, power_of(0.5), 0.0},
        SingularCase{"log_at_zero", {0.0}, [](V x) { return adouble(log(x[0])); }, -inf},
        SingularCase{"reciprocal_at_zero", {0.0}, [](V x) { return adouble(1.0 / x[0]); }, inf},
        SingularCase{"asin_at_one", {1.0}, [](V x) { return adouble(asin(x[0])); }, std::asin(1.0)},
        SingularCase{
            "acos_at_minus_one", {-1.0}, [](V x) { return adouble(acos(x[0])); }, std::acos(-1.0)},
        SingularCase{"active_power_of_negative_base",
                     {-2.0, 3.0},
                     [](V x) { return adouble(pow(x[0], x[1])); },
                     -8.0},
        SingularCase{"acosh_at_one", {1.0}, [](V x) { return adouble(acosh(x[0])); }, 0.0},
        SingularCase{"atanh_at_one", {1.0}, [](V x) { return adouble(atanh(x[0])); }, inf},
        SingularCase{"atanh_at_minus_one", {-1.0}, [](V x) { return adouble(atanh(x[0])); }, -inf},
        SingularCase{"cbrt_at_zero", {0.0}, [](V x) { return adouble(cbrt(x[0])); }, 0.0},
        SingularCase{"negative_constant_to_the_active",
                     {3.0},
                     [](V x) { return adouble(pow(-2.0, x[0])); },
                     -8.0}),
    case_name<SingularCase>);

}  // namespace
}  // namespace korvex_test
