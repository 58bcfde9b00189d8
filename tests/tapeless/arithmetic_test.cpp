// The five operations of the tapeless scalar: derivative rules against closed forms, the special
// values of atan, sqrt and division, and what each mode lets them compute.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>

#include "tapeless_support.h"

namespace tapeless_test {
namespace {

constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double half_pi = 1.5707963267948966;

// An operation with its plain-double value and closed-form partial derivatives by the left and
// the right operand (functions of one argument ignore the right one).
struct Operation {
    const char* name;
    adouble (*active)(const adouble&, const adouble&);
    double (*value)(double, double);
    double (*by_left)(double, double);
    double (*by_right)(double, double);
    bool unary;
    bool needs_values_for_tangents;
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

const Operation product{
    "product",
    [](const adouble& l, const adouble& r) { return l * r; },
    [](double l, double r) { return l * r; },
    [](double, double r) { return r; },
    [](double l, double) { return l; },
    false,
    true,
};
const Operation sum{
    "sum",
    [](const adouble& l, const adouble& r) { return l + r; },
    [](double l, double r) { return l + r; },
    [](double, double) { return 1.0; },
    [](double, double) { return 1.0; },
    false,
    false,
};
const Operation quotient{
    "quotient",
    [](const adouble& l, const adouble& r) { return l / r; },
    [](double l, double r) { return l / r; },
    [](double, double r) { return 1.0 / r; },
    [](double l, double r) { return -l / (r * r); },
    false,
    true,
};
const Operation arctangent{
    "atan",
    [](const adouble& a, const adouble&) { return atan(a); },
    [](double a, double) { return std::atan(a); },
    [](double a, double) { return 1.0 / (1.0 + a * a); },
    [](double, double) { return 0.0; },
    true,
    true,
};
const Operation square_root{
    "sqrt",
    [](const adouble& a, const adouble&) { return sqrt(a); },
    [](double a, double) { return std::sqrt(a); },
    [](double a, double) { return 0.5 / std::sqrt(a); },
    [](double, double) { return 0.0; },
    true,
    true,
};

const Operation operations[] = {product, sum, quotient, arctangent, square_root};

// Directions of the operands: the first two separate the partials, the third mixes them.
const std::vector<double> left_seed{1, 0, 0.5};
const std::vector<double> right_seed{0, 1, -2};

using RuleCase = std::tuple<Operation, std::array<double, 2>>;

class DerivativeRule : public Tapeless, public testing::WithParamInterface<RuleCase> {};

TEST_P(DerivativeRule, MatchesTheClosedForm) {
    const auto& [op, point] = GetParam();
    const auto [l, r] = point;
    const adouble result = op.active(active(l, left_seed), active(r, right_seed));
    EXPECT_EQ(result.getValue(), op.value(l, r));
    for (std::uint32_t k = 0; k < 3; ++k) {
        const double from_left = op.by_left(l, r) * left_seed[k];
        const double from_right = op.by_right(l, r) * right_seed[k];
        // The rule and the closed form round differently, a few times each, on terms of these
        // sizes; 8 ulps of their sum bounds that.
        EXPECT_NEAR(result.getADValue(k), from_left + from_right,
                    8 * epsilon * (std::fabs(from_left) + std::fabs(from_right)))
            << "direction " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, DerivativeRule,
    testing::Combine(testing::ValuesIn(operations),
                     testing::Values(std::array<double, 2>{1.5, -2.5},
                                     std::array<double, 2>{0.3, 4}, std::array<double, 2>{1e-3, 7},
                                     std::array<double, 2>{12, 0.25}, std::array<double, 2>{2, 2})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(info.index);
    });

TEST_F(Tapeless, SquareOfOneObjectUsesItAsBothOperands) {
    tanfwd::setMode(all_bits);
    const adouble x = active(3.0, {1, 0, 0}, {1, 4});
    expect_same(read(x * x), {9.0, true, {6, 0, 0}, {1, 4}});
}

// Arguments where the arithmetic meets zeros, infinities and NaNs.
struct Special {
    const char* name;
    const Operation* op;
    double l;
    std::vector<double> l_tangents;
    double r;
    std::vector<double> r_tangents;
    double value;
    std::vector<double> tangents;
};

void PrintTo(const Special& c, std::ostream* os) { *os << c.name; }

class SpecialValues : public Tapeless, public testing::WithParamInterface<Special> {};

TEST_P(SpecialValues, FollowTheRules) {
    const Special& c = GetParam();
    const adouble result = c.op->active(active(c.l, c.l_tangents), active(c.r, c.r_tangents));
    expect_same(read(result), {c.value, true, c.tangents, {}});
}

const std::vector<double> zeros{0, 0, 0};

const Special specials[] = {
    {"sqrt_at_plus_zero",
     &square_root,
     0.0,
     {2, -1, 0},
     0,
     zeros,
     0.0,
     {infinity, -infinity, quiet_nan}},
    {"sqrt_at_minus_zero",
     &square_root,
     -0.0,
     {2, -1, 0},
     0,
     zeros,
     -0.0,
     {infinity, -infinity, quiet_nan}},
    // A NaN direction counts as nonzero; a negative zero direction as zero.
    {"sqrt_at_zero_along_nan",
     &square_root,
     0.0,
     {quiet_nan, -0.0, 0},
     0,
     zeros,
     0.0,
     {infinity, quiet_nan, quiet_nan}},
    {"sqrt_of_negative",
     &square_root,
     -4.0,
     {1, 0, -3},
     0,
     zeros,
     any_nan,
     {quiet_nan, quiet_nan, quiet_nan}},
    {"sqrt_of_nan",
     &square_root,
     quiet_nan,
     {1, 0, -3},
     0,
     zeros,
     any_nan,
     {quiet_nan, quiet_nan, quiet_nan}},
    {"sqrt_of_four", &square_root, 4.0, {1, 2, 0}, 0, zeros, 2.0, {0.25, 0.5, 0}},
    // Once the square overflows the derivatives are 0, even along infinite or NaN directions.
    {"atan_of_overflowing_square",
     &arctangent,
     1e200,
     {infinity, quiet_nan, 1},
     0,
     zeros,
     half_pi,
     zeros},
    {"atan_of_infinity", &arctangent, infinity, {1, -1, infinity}, 0, zeros, half_pi, zeros},
    {"atan_just_below_overflow",
     &arctangent,
     1e150,
     {1, 0, -2},
     0,
     zeros,
     half_pi,
     {1e-300, 0, -2e-300}},
    {"atan_of_nan",
     &arctangent,
     quiet_nan,
     {1, 0, 0},
     0,
     zeros,
     any_nan,
     {any_nan, any_nan, any_nan}},
    // Each derivative is 0 / 0.
    {"one_over_zero", &quotient, 1.0, {1, 0, 0}, 0.0, zeros, infinity, {any_nan, any_nan, any_nan}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SpecialValues, testing::ValuesIn(specials),
                         [](const auto& info) { return std::string(info.param.name); });

using ModeCase = std::tuple<Operation, Mode>;

class OperationInMode : public Tapeless, public testing::WithParamInterface<ModeCase> {};

TEST_P(OperationInMode, ComputesWhatTheModeSelects) {
    const auto& op = std::get<0>(GetParam());
    const auto mode = std::get<1>(GetParam());
    const adouble left = active(1.5, left_seed, {0, 2});
    const adouble right = active(2.5, right_seed, {1, 2});
    const snapshot left_before = read(left);
    const snapshot right_before = read(right);

    // The result with every bit set: its value and tangents are checked by DerivativeRule, its
    // domain here. In mode `mode` each part must be this one or as construction left it.
    tanfwd::setMode(all_bits);
    const snapshot full = read(op.active(left, right));
    index_list union_of_domains;
    const index_list right_domain = op.unary ? index_list{} : right_before.domain;
    std::set_union(left_before.domain.begin(), left_before.domain.end(), right_domain.begin(),
                   right_domain.end(), std::back_inserter(union_of_domains));
    EXPECT_EQ(full.domain, union_of_domains);

    const bool values = (mode & tanfwd::MODE_VALUES) != 0;
    const bool tangents = (mode & tanfwd::MODE_TANGENTS) != 0;
    const bool domains = (mode & tanfwd::MODE_INDEX_DOMAINS) != 0;
    tanfwd::setMode(mode);
    if (tangents && !values && op.needs_values_for_tangents) {
        expect_mode_failure([&] { static_cast<void>(op.active(left, right)); });
    } else {
        const adouble result = op.active(left, right);
        expect_same(read(result), {values ? full.value : 0.0, tangents,
                                   tangents ? full.tangents : std::vector<double>{},
                                   domains ? full.domain : index_list{}});
    }
    expect_same(read(left), left_before);
    expect_same(read(right), right_before);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, OperationInMode,
                         testing::Combine(testing::ValuesIn(operations),
                                          testing::ValuesIn(every_mode())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    mode_name(std::get<1>(info.param));
                         });

class WithoutDirections : public Tapeless, public testing::WithParamInterface<Operation> {};

TEST_P(WithoutDirections, ComputesValuesAndDomainsOnly) {
    tanfwd::setNumDir(0);
    tanfwd::setMode(all_bits);
    const Operation& op = GetParam();
    const adouble result = op.active(active(1.5, {}, {0, 2}), active(2.5, {}, {1, 2}));
    expect_same(read(result),
                {op.value(1.5, 2.5), true, {}, op.unary ? index_list{0, 2} : index_list{0, 1, 2}});
    expect_failure([&] { static_cast<void>(result.getADValue(0)); }, get_bounds_line, bounds_error);
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, WithoutDirections, testing::ValuesIn(operations),
                         [](const auto& info) { return std::string(info.param.name); });

// The Cartesian-to-spherical transform of the programs, for doubles and active scalars alike.
template <class T>
void to_spherical(const T* x, T* y) {
    using std::atan;
    using std::sqrt;
    y[0] = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    y[1] = atan(sqrt(x[0] * x[0] + x[1] * x[1]) / x[2]);
    y[2] = atan(x[1] / x[0]);
}

using Point = std::array<double, 3>;

// The Jacobian in closed form, with r the radius and rho the distance from the axis of x[2].
std::array<Point, 3> spherical_jacobian(const Point& p) {
    const auto [x, y, z] = p;
    const double rho2 = x * x + y * y;
    const double r2 = rho2 + z * z;
    const double r = std::sqrt(r2);
    const double rho = std::sqrt(rho2);
    return {{{x / r, y / r, z / r},
             {z * x / (r2 * rho), z * y / (r2 * rho), -rho / r2},
             {-y / rho2, x / rho2, 0}}};
}

class PolarJacobian : public Tapeless, public testing::WithParamInterface<Point> {};

TEST_P(PolarJacobian, MatchesClosedFormAndCentralDifferences) {
    const Point p = GetParam();
    adouble x[3];
    adouble y[3];
    for (std::uint32_t i = 0; i < 3; ++i) {
        x[i] = p[i];
        x[i].setADValue(i, 1.0);
    }
    to_spherical(x, y);
    const std::array<Point, 3> exact = spherical_jacobian(p);

    for (std::uint32_t j = 0; j < 3; ++j) {
        // Central differences err by h^2 |f'''| / 6 plus eps |f| / h: at these points, away
        // from the axes, |f| and |f'''| stay below 10, so h = 1e-5 keeps both below 1e-9.
        const double h = 1e-5;
        Point ahead = p;
        Point behind = p;
        ahead[j] += h;
        behind[j] -= h;
        double f_ahead[3];
        double f_behind[3];
        to_spherical(ahead.data(), f_ahead);
        to_spherical(behind.data(), f_behind);
        for (std::uint32_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("d y[" + std::to_string(i) + "] / d x[" + std::to_string(j) + "]");
            const double derivative = y[i].getADValue(j);
            // A dozen roundings separate the two computations.
            EXPECT_NEAR(derivative, exact[i][j], 64 * epsilon);
            EXPECT_NEAR(derivative, (f_ahead[i] - f_behind[i]) / (2 * h), 1e-8);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Points, PolarJacobian,
                         testing::Values(Point{1, 2, 3}, Point{0.5, -1, 2}, Point{3, 0.1, 0.7},
                                         Point{-2, 1, 4}, Point{2, -3, -0.5}));

}  // namespace
}  // namespace tapeless_test
