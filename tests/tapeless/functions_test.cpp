// The arithmetic and elementary functions beyond the original five (*, +, / between two scalars,
// sqrt, atan): derivatives against closed forms at several points and along several directions, the
// documented edge rules, what each mode lets them compute, index-domain merges, compound
// assignments and comparisons.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>

#include "tapeless_support.h"

namespace tapeless_test {
namespace {

// Tolerances below are multiples of this unit: scaled by the size of the contributing terms in
// MatchesTheClosedForm, and taken as absolute in the Gaussian test, whose derivatives are of order
// one.
constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double pi = 3.141592653589793;
// No left coordinate in the point lists below equals 2.5. The closed forms of fmax and fmin with a
// double have no tie branch, so adding a point with l = 2.5 would make their expected derivative
// wrong.
constexpr double K = 2.5;  // the double operand of the mixed forms

using Pair = std::array<double, 2>;

// An operation with its plain-double value and closed-form partials by the left and the right
// operand. `binary`: both operands are scalars (otherwise the right one is ignored).
struct Operation {
    const char* name;
    // A plain function pointer, so the lambdas converted to it cannot capture; the expressions may
    // use only l, r and names at namespace scope such as K.
    adouble (*active)(const adouble&, const adouble&);
    double (*value)(double, double);
    double (*by_left)(double, double);
    // Not called by MatchesTheClosedForm unless `binary` is set; entries of one operand put `zero`
    // here.
    double (*by_right)(double, double);
    bool binary;
    // Whether a mode with tangents but without values must make the operation fail. It is false
    // where the partials are constants known without the operands, as in l - r, l + K or l * K.
    bool needs_values_for_tangents;
    // Must not be empty: FunctionInMode takes points[0] without checking, while
    // MatchesTheClosedForm goes through the whole list.
    std::vector<Pair> points;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter
// instead of the raw bytes of the struct.
void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

double zero(double, double) { return 0.0; }
double one(double, double) { return 1.0; }

// The pair {2, 2} is the tie of fmax and fmin, where the closed forms give each operand a half.
// With the seeds below, the three derivatives there are 0.5, 0.5 and 0.5 * 0.5 - 0.5 * 2 = -0.75.
const std::vector<Pair> anywhere{{1.5, -2.5}, {0.3, 4}, {-1.2, 0.7}, {12, 0.25}, {2, 2}};
// The left coordinate stays above zero because the logarithms, and the partial of pow by its
// exponent, take log(l).
const std::vector<Pair> positive{{1.5, 2.5}, {0.3, 4}, {1e-3, 0.7}, {12, 0.25}, {2, 2}};
// Left coordinates lie strictly between -1 and 1, which keeps 1 - l * l positive in the partials
// of asin, acos and atanh. The end points themselves are in the edge table.
const std::vector<Pair> inside_one{{0.5, 2.5}, {-0.3, 4}, {0.9, 0.7}, {-0.75, 0.25}, {1e-3, 2}};
// Left coordinates exceed 1, so that sqrt(l * l - 1) in the partial of acosh is neither zero nor
// NaN.
const std::vector<Pair> above_one{{1.5, 2.5}, {1.01, 4}, {3, 0.7}, {12, 0.25}, {2, 2}};
// Left coordinates are kept off the integers, where floor and ceil jump and no closed-form
// derivative exists. The right ones may be whole, since these functions ignore them.
const std::vector<Pair> not_integer{{1.5, -2.5}, {0.3, 4}, {-1.2, 0.7}, {12.25, 0.25}, {-2.6, 2}};

// Builds one table entry. EXPR is compiled with l and r as adouble and VALUE with them as double,
// so the two must spell the same formula, VALUE with std:: names. The cast keeps entries that use
// only l free of unused-parameter warnings.
#define OP(NAME, EXPR, VALUE, LEFT, RIGHT, BINARY, NEEDS, POINTS) \
    Operation {                                                   \
        NAME,                                                     \
            [](const adouble& l, const adouble& r) -> adouble {   \
                static_cast<void>(r);                             \
                return EXPR;                                      \
            },                                                    \
            [](double l, double r) {                              \
                static_cast<void>(r);                             \
                return VALUE;                                     \
            },                                                    \
            LEFT, RIGHT, BINARY, NEEDS, POINTS                    \
    }
// Wraps a partial derivative as a captureless lambda of two doubles. Both parameters are cast to
// void because some partials, such as -1.0 or K, use neither.
#define D(EXPR)               \
    [](double l, double r) {  \
        static_cast<void>(l); \
        static_cast<void>(r); \
        return EXPR;          \
    }
// Fixes the right partial to zero and marks the tangents as needing values. That holds for floor
// and ceil too: although their partial is the constant 0, a mode with tangents but no values is
// expected to refuse them.
#define UNARY(NAME, FN, PARTIAL, POINTS) \
    OP(#NAME, FN(l), std::FN(l), D(PARTIAL), zero, false, true, POINTS)

// The table is a local static, built at the first call. It copies the point lists above, so a call
// during static initialization must come after their definitions.
const std::vector<Operation>& operations() {
    using std::sqrt;
    // Names become parts of test names, so they must be unique and hold only letters, digits and
    // underscores. Some partials are written to stay accurate at the outer points: for tanh at l =
    // 12, 1 - tanh(l)^2 would cancel to about 1.5e-10 and lose most of its digits, whereas the
    // form with exponentials only adds positive terms. The partial of cbrt takes fabs(l) because
    // std::pow of a negative base with a fractional exponent is NaN, and l = -1.2 is among its
    // points.
    static const std::vector<Operation> all{
        OP("difference", l - r, l - r, one, D(-1.0), true, false, anywhere),
        OP("negation", -l, -l, D(-1.0), zero, false, false, anywhere),
        OP("unary_plus", +l, +l, one, zero, false, false, anywhere),
        OP("sum_with_double", l + K, l + K, one, zero, false, false, anywhere),
        OP("double_plus", K + l, K + l, one, zero, false, false, anywhere),
        OP("difference_with_double", l - K, l - K, one, zero, false, false, anywhere),
        OP("double_minus", K - l, K - l, D(-1.0), zero, false, false, anywhere),
        OP("product_with_double", l * K, l * K, D(K), zero, false, false, anywhere),
        OP("double_times", K * l, K * l, D(K), zero, false, false, anywhere),
        OP("quotient_by_double", l / K, l / K, D(1.0 / K), zero, false, false, anywhere),
        OP("double_over", K / l, K / l, D(-K / (l * l)), zero, false, true, anywhere),
        UNARY(exp, exp, std::exp(l), anywhere),
        UNARY(log, log, 1.0 / l, positive),
        UNARY(log10, log10, 1.0 / (l * std::log(10.0)), positive),
        UNARY(log2, log2, 1.0 / (l * std::log(2.0)), positive),
        UNARY(exp2, exp2, std::log(2.0) * std::exp2(l), anywhere),
        UNARY(log1p, log1p, 1.0 / (1.0 + l), positive),
        UNARY(expm1, expm1, std::exp(l), anywhere),
        UNARY(cbrt, cbrt, std::pow(std::fabs(l), -2.0 / 3.0) / 3.0, anywhere),
        UNARY(sin, sin, std::cos(l), anywhere),
        UNARY(cos, cos, -std::sin(l), anywhere),
        UNARY(tan, tan, 1.0 / (std::cos(l) * std::cos(l)), anywhere),
        UNARY(asin, asin, 1.0 / std::sqrt(1.0 - l * l), inside_one),
        UNARY(acos, acos, -1.0 / std::sqrt(1.0 - l * l), inside_one),
        UNARY(sinh, sinh, std::cosh(l), anywhere),
        UNARY(cosh, cosh, std::sinh(l), anywhere),
        UNARY(tanh, tanh, 4.0 / (std::exp(2 * l) + 2.0 + std::exp(-2 * l)), anywhere),
        UNARY(asinh, asinh, 1.0 / std::sqrt(l * l + 1.0), anywhere),
        UNARY(acosh, acosh, 1.0 / std::sqrt(l * l - 1.0), above_one),
        UNARY(atanh, atanh, 1.0 / (1.0 - l * l), inside_one),
        UNARY(erf, erf, 2.0 / std::sqrt(pi) * std::exp(-l * l), anywhere),
        UNARY(erfc, erfc, -2.0 / std::sqrt(pi) * std::exp(-l * l), anywhere),
        UNARY(fabs, fabs, l > 0 ? 1.0 : -1.0, anywhere),
        UNARY(floor, floor, 0.0, not_integer),
        UNARY(ceil, ceil, 0.0, not_integer),
        OP("pow", pow(l, r), std::pow(l, r), D(r * std::pow(l, r - 1.0)),
           D(std::pow(l, r) * std::log(l)), true, true, positive),
        OP("pow_double_exponent", pow(l, K), std::pow(l, K), D(K * std::pow(l, K - 1.0)), zero,
           false, true, positive),
        OP("pow_integer_exponent_of_negative", pow(l, 3.0), std::pow(l, 3.0), D(3.0 * l * l), zero,
           false, true, anywhere),
        OP("pow_double_base", pow(K, l), std::pow(K, l), D(std::pow(K, l) * std::log(K)), zero,
           false, true, anywhere),
        OP("atan2", atan2(l, r), std::atan2(l, r), D(r / (l * l + r * r)), D(-l / (l * l + r * r)),
           true, true, anywhere),
        OP("atan2_double_x", atan2(l, K), std::atan2(l, K), D(K / (l * l + K * K)), zero, false,
           true, anywhere),
        OP("atan2_double_y", atan2(K, l), std::atan2(K, l), D(-K / (l * l + K * K)), zero, false,
           true, anywhere),
        OP("hypot", hypot(l, r), std::hypot(l, r), D(l / std::sqrt(l * l + r * r)),
           D(r / std::sqrt(l * l + r * r)), true, true, anywhere),
        OP("hypot_with_double", hypot(l, K), std::hypot(l, K), D(l / std::sqrt(l * l + K * K)),
           zero, false, true, anywhere),
        OP("double_hypot", hypot(K, l), std::hypot(K, l), D(l / std::sqrt(l * l + K * K)), zero,
           false, true, anywhere),
        OP("fmax", fmax(l, r), std::fmax(l, r),
           D(l > r   ? 1.0
             : l < r ? 0.0
                     : 0.5),
           D(l > r   ? 0.0
             : l < r ? 1.0
                     : 0.5),
           true, true, anywhere),
        OP("fmin", fmin(l, r), std::fmin(l, r),
           D(l < r   ? 1.0
             : l > r ? 0.0
                     : 0.5),
           D(l < r   ? 0.0
             : l > r ? 1.0
                     : 0.5),
           true, true, anywhere),
        OP("fmax_with_double", fmax(l, K), std::fmax(l, K), D(l > K ? 1.0 : 0.0), zero, false, true,
           anywhere),
        OP("double_fmax", fmax(K, l), std::fmax(K, l), D(l > K ? 1.0 : 0.0), zero, false, true,
           anywhere),
        OP("fmin_with_double", fmin(l, K), std::fmin(l, K), D(l < K ? 1.0 : 0.0), zero, false, true,
           anywhere),
        OP("double_fmin", fmin(K, l), std::fmin(K, l), D(l < K ? 1.0 : 0.0), zero, false, true,
           anywhere),
        // Compositions: an example of each kind that a user writes.
        OP("composite", exp(l) * sin(r) - pow(l, 2.0) / (1.0 + r * r),
           std::exp(l) * std::sin(r) - std::pow(l, 2.0) / (1.0 + r * r),
           D(std::exp(l) * std::sin(r) - 2.0 * l / (1.0 + r * r)),
           D(std::exp(l) * std::cos(r) + 2.0 * l * l * r / ((1.0 + r * r) * (1.0 + r * r))), true,
           true, anywhere),
    };
    return all;
}

#undef UNARY
#undef D
#undef OP

// Directions: the first two separate the partials, the third mixes them.
const std::vector<double> left_seed{1, 0, 0.5};
// Example for l - r, with partials 1 and -1: the directions give 1, -1 and 0.5 * 1 + (-2) * (-1) =
// 2.5. Both seeds need three entries, as the loop in MatchesTheClosedForm reads indices 0 to 2.
const std::vector<double> right_seed{0, 1, -2};

using RuleCase = std::tuple<Operation, std::size_t>;

// The parameter is a copy of the operation and the index of one of its points, so each point is
// reported as a test of its own.
class FunctionRule : public Tapeless, public testing::WithParamInterface<RuleCase> {};

TEST_P(FunctionRule, MatchesTheClosedForm) {
    const auto& [op, which] = GetParam();
    const auto [l, r] = op.points[which];
    // One evaluation carries the three directions together. The right operand is seeded even for
    // operations that ignore it, so a tangent leaking in from r would show up in the result.
    const adouble result = op.active(active(l, left_seed), active(r, right_seed));
    expect_double(result.getValue(), op.value(l, r));
    for (std::uint32_t k = 0; k < 3; ++k) {
        // The two contributions are kept apart because the tolerance grows with the sum of their
        // magnitudes, not with the result, which can be small when they cancel. At the fmax tie
        // {2, 2}, direction 2 adds 0.25 and -1, so the bound is 32 * epsilon * 1.25. Where both
        // are zero, as for floor, the bound is zero and the derivative must be exactly zero.
        const double from_left = op.by_left(l, r) * left_seed[k];
        const double from_right = op.binary ? op.by_right(l, r) * right_seed[k] : 0.0;
        // Rule and closed form are different formulas, a few roundings each.
        EXPECT_NEAR(result.getADValue(k), from_left + from_right,
                    32 * epsilon * (std::fabs(from_left) + std::fabs(from_right)))
            << "direction " << k << " at (" << l << ", " << r << ")";
    }
}

// Pairs each operation with every index into its own point list, so adding a point to a list adds
// a test for each operation that uses it.
std::vector<RuleCase> rule_cases() {
    std::vector<RuleCase> cases;
    for (const Operation& op : operations())
        for (std::size_t i = 0; i < op.points.size(); ++i) cases.emplace_back(op, i);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Points, FunctionRule, testing::ValuesIn(rule_cases()),
                         [](const auto& info) {
                             // The point index makes the name unique per case, for example
                             // difference_0 up to difference_4.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// What each mode lets an operation compute, as for the original five.
using ModeCase = std::tuple<Operation, Mode>;

// Runs an operation at a single point, but under each mode; accuracy is left to FunctionRule, and
// here the result is compared with that of the same operation with all bits set.
class FunctionInMode : public Tapeless, public testing::WithParamInterface<ModeCase> {};

TEST_P(FunctionInMode, ComputesWhatTheModeSelects) {
    const auto& op = std::get<0>(GetParam());
    const auto mode = std::get<1>(GetParam());
    const auto [l, r] = op.points[0];
    // The domains {0, 2} and {1, 2} share index 2, so a merge must drop a duplicate: {0, 1, 2} for
    // two scalar operands, {0, 2} when only the left one counts.
    const adouble left = active(l, left_seed, {0, 2});
    const adouble right = active(r, right_seed, {1, 2});
    // Snapshots taken before any operation runs, to show at the end that neither operand was
    // changed, whether the operation succeeded or was refused.
    const snapshot left_before = read(left);
    const snapshot right_before = read(right);

    // The reference result must be computed before the tested mode is set, because under that mode
    // parts of it may be missing.
    tanfwd::setMode(all_bits);
    const snapshot full = read(op.active(left, right));
    index_list union_of_domains;
    // An operation of one scalar must not pick up indices from the ignored right operand, so an
    // empty domain takes its place in the expected union.
    const index_list right_domain = op.binary ? right_before.domain : index_list{};
    // std::set_union needs both ranges in ascending order, and yields an ascending range in which
    // the shared index appears once.
    std::set_union(left_before.domain.begin(), left_before.domain.end(), right_domain.begin(),
                   right_domain.end(), std::back_inserter(union_of_domains));
    EXPECT_EQ(full.domain, union_of_domains);

    const bool values = (mode & tanfwd::MODE_VALUES) != 0;
    const bool tangents = (mode & tanfwd::MODE_TANGENTS) != 0;
    const bool domains = (mode & tanfwd::MODE_INDEX_DOMAINS) != 0;
    tanfwd::setMode(mode);
    // Tangents without values can be computed only if the partials don't depend on the operands.
    // exp has to fail here, while l + K goes through to the other branch.
    if (tangents && !values && op.needs_values_for_tangents) {
        expect_mode_failure([&] { static_cast<void>(op.active(left, right)); });
    } else {
        const adouble result = op.active(left, right);
        // The result is a new scalar, so a part the mode leaves out is expected in its empty
        // state: value 0, no tangents, empty domain. The selected parts must equal those computed
        // with all bits set.
        expect_same(read(result), {values ? full.value : 0.0, tangents,
                                   tangents ? full.tangents : std::vector<double>{},
                                   domains ? full.domain : index_list{}});
    }
    expect_same(read(left), left_before);
    expect_same(read(right), right_before);
}

// Drops the composite entry, which chains several operations, while the mode test describes the
// outcome of one.
std::vector<Operation> single_operations() {
    std::vector<Operation> ops;
    for (const Operation& op : operations())
        if (std::string(op.name) != "composite") ops.push_back(op);
    return ops;
}

// The full product of operations and modes, so a new table entry is tested under each mode without
// further changes.
INSTANTIATE_TEST_SUITE_P(EveryMode, FunctionInMode,
                         testing::Combine(testing::ValuesIn(single_operations()),
                                          testing::ValuesIn(every_mode())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    mode_name(std::get<1>(info.param));
                         });

TEST_F(Tapeless, DomainsMergeAsAscendingUnions) {
    tanfwd::setMode(all_bits);
    const adouble l = active(0.5, {1, 0, 0}, {0, 2, 7});
    const adouble r = active(0.25, {0, 1, 0}, {1, 2});
    const index_list both{0, 1, 2, 7};
    // Index 2 is in both domains and must appear once. Some calls below swap the operands, which
    // must not disturb the ascending order.
    EXPECT_EQ(read(l - r).domain, both);
    EXPECT_EQ(read(pow(l, r)).domain, both);
    EXPECT_EQ(read(atan2(r, l)).domain, both);
    EXPECT_EQ(read(hypot(l, r)).domain, both);
    // fmax returns l here, since 0.5 > 0.25, yet the indices of r belong to the result as well:
    // the domain follows the operands, not the one selected.
    EXPECT_EQ(read(fmax(l, r)).domain, both);
    EXPECT_EQ(read(fmin(r, l)).domain, both);
    // A double operand has no domain, so the result keeps just the indices of the scalar.
    EXPECT_EQ(read(l - 1.0).domain, (index_list{0, 2, 7}));
    EXPECT_EQ(read(1.0 - r).domain, (index_list{1, 2}));
    EXPECT_EQ(read(pow(2.0, r)).domain, (index_list{1, 2}));
    EXPECT_EQ(read(exp(l) * 3.0).domain, (index_list{0, 2, 7}));
    EXPECT_EQ(read(-l).domain, (index_list{0, 2, 7}));
    // The difference is zero in value and tangents, but its domain is not emptied; merging a
    // domain with itself gives it back without duplicates.
    EXPECT_EQ(read(l - l).domain, (index_list{0, 2, 7}));
    // The compound forms accumulate in the target: {3} becomes {1, 2, 3} with r, stays so when
    // scaled by a double, and takes in 0 and 7 from l.
    adouble t = active(1.0, {0, 0, 1}, {3});
    t -= r;
    EXPECT_EQ(read(t).domain, (index_list{1, 2, 3}));
    t *= 2.0;
    EXPECT_EQ(read(t).domain, (index_list{1, 2, 3}));
    t /= l;
    EXPECT_EQ(read(t).domain, (index_list{0, 1, 2, 3, 7}));
}

// The documented edge rules.
struct Edge {
    const char* name;
    adouble (*active)(const adouble&, const adouble&);
    double l;
    // Each entry is a separate direction, so a single case can try an ordinary, a zero and an
    // infinite or NaN tangent at the same point.
    std::vector<double> l_tangents;
    double r;
    std::vector<double> r_tangents;
    double value;
    // Expected derivative for each direction, in the order of l_tangents and r_tangents. Write
    // -0.0 where the rule yields a negative zero.
    std::vector<double> tangents;
};

void PrintTo(const Edge& c, std::ostream* os) { *os << c.name; }

class EdgeRules : public Tapeless, public testing::WithParamInterface<Edge> {};

TEST_P(EdgeRules, FollowTheDocumentedRules) {
    const Edge& c = GetParam();
    // Both operands are built even if the expression uses one; such cases give r the value 0 and
    // zero tangents.
    const adouble result = c.active(active(c.l, c.l_tangents), active(c.r, c.r_tangents));
    // The operands are created without index domains, hence the empty domain in the expected
    // snapshot.
    expect_same(read(result), {c.value, true, c.tangents, {}});
}

// Like OP, but with the active expression alone, as the expected numbers are written out in the
// table. Both parameters are cast to void because a case may use only one.
#define F(EXPR)                                         \
    [](const adouble& l, const adouble& r) -> adouble { \
        static_cast<void>(l);                           \
        static_cast<void>(r);                           \
        return EXPR;                                    \
    }

// Serves both as the tangents of an unused right operand and as the expected result where every
// direction gives zero. It has to be defined before the edge table, which copies it.
const std::vector<double> zeros{0, 0, 0};
const double nan_ = quiet_nan;

// Two rules recur: a zero partial gives 0 even along an infinite or NaN tangent, where IEEE
// multiplication would give NaN, and an infinite slope gives 0 along a zero tangent. Thus in l +
// 0.0 * sqrt(l) at 0, sqrt has an infinite tangent in direction 0, the factor 0.0 turns it into 0,
// and the sum keeps the 1 of l. At a tie, fmax averages: 0.5 * 2 + 0.5 * 4 = 3. For pow(-2, 3) the
// slope is 3 * (-2)^2 = 12.
const Edge edges[] = {
    // The zero contributions keep the sign of the product 0 * t where that is not NaN.
    {"fabs_at_zero", F(fabs(l)), 0.0, {1, -1, infinity}, 0, zeros, 0.0, {0, -0.0, 0}},
    {"fabs_at_minus_zero", F(fabs(l)), -0.0, {1, -1, nan_}, 0, zeros, 0.0, {0, -0.0, 0}},
    {"fabs_of_negative", F(fabs(l)), -2.0, {1, -1, 0}, 0, zeros, 2.0, {-1, 1, -0.0}},
    {"fmax_at_a_tie", F(fmax(l, r)), 1.0, {1, 0, 2}, 1.0, {0, 1, 4}, 1.0, {0.5, 0.5, 3}},
    {"fmin_at_a_tie", F(fmin(l, r)), 1.0, {1, 0, 2}, 1.0, {0, 1, 4}, 1.0, {0.5, 0.5, 3}},
    {"fmax_takes_the_larger", F(fmax(l, r)), 2.0, {1, 0, 2}, 1.0, {0, infinity, 4}, 2.0, {1, 0, 2}},
    {"fmin_takes_the_smaller", F(fmin(l, r)), 2.0, {1, 0, 2}, 1.0, {0, 1, 4}, 1.0, {0, 1, 4}},
    {"fmax_of_nan_takes_the_other", F(fmax(l, r)), nan_, {1, 0, 2}, 1.0, {0, 1, 4}, 1.0, {0, 1, 4}},
    {"fmax_with_double_at_a_tie", F(fmax(l, 1.0)), 1.0, {1, 0, 2}, 0, zeros, 1.0, {0.5, 0, 1}},
    {"cbrt_at_zero", F(cbrt(l)), 0.0, {2, -1, 0}, 0, zeros, 0.0, {infinity, -infinity, 0}},
    {"acosh_at_one", F(acosh(l)), 1.0, {1, 0, -1}, 0, zeros, 0.0, {infinity, 0, -infinity}},
    {"atanh_at_one", F(atanh(l)), 1.0, {1, 0, 2}, 0, zeros, infinity, {infinity, 0, infinity}},
    {"atanh_at_minus_one",
     F(atanh(l)),
     -1.0,
     {1, 0, 2},
     0,
     zeros,
     -infinity,
     {infinity, 0, infinity}},
    {"hypot_at_the_origin", F(hypot(l, r)), 0.0, {1, 0, 2}, 0.0, {0, 1, 4}, 0.0, zeros},
    {"asin_at_one", F(asin(l)), 1.0, {1, 0, -1}, 0, zeros, pi / 2, {infinity, 0, -infinity}},
    {"acos_at_one", F(acos(l)), 1.0, {1, 0, -1}, 0, zeros, 0.0, {-infinity, 0, infinity}},
    {"log_at_zero", F(log(l)), 0.0, {1, 0, -1}, 0, zeros, -infinity, {infinity, 0, -infinity}},
    {"log_at_minus_zero",
     F(log(l)),
     -0.0,
     {1, 0, -1},
     0,
     zeros,
     -infinity,
     {infinity, 0, -infinity}},
    {"log10_at_zero", F(log10(l)), 0.0, {1, 0, -1}, 0, zeros, -infinity, {infinity, 0, -infinity}},
    {"log2_at_zero", F(log2(l)), 0.0, {1, 0, -1}, 0, zeros, -infinity, {infinity, 0, -infinity}},
    {"log1p_at_minus_one",
     F(log1p(l)),
     -1.0,
     {1, 0, -1},
     0,
     zeros,
     -infinity,
     {infinity, 0, -infinity}},
    {"pow_at_zero_base", F(pow(l, r)), 0.0, {1, 0, 0}, 2.0, {0, 1, 0}, 0.0, zeros},
    {"pow_of_negative_base_constant_exponent",
     F(pow(l, r)),
     -2.0,
     {1, 0, 0},
     3.0,
     zeros,
     -8.0,
     {12, 0, 0}},
    {"pow_zero_exponent_at_zero", F(pow(l, 0.0)), 0.0, {1, 0, infinity}, 0, zeros, 1.0, zeros},
    {"pow_zero_base_double", F(pow(0.0, l)), 2.0, {1, 0, 3}, 0, zeros, 0.0, zeros},
    {"floor_along_infinite_directions",
     F(floor(l)),
     2.5,
     {1, infinity, nan_},
     0,
     zeros,
     2.0,
     zeros},
    {"ceil_along_infinite_directions", F(ceil(l)), 2.5, {1, infinity, nan_}, 0, zeros, 3.0, zeros},
    {"zero_times_infinite_tangent", F(0.0 * l), 1.0, {infinity, nan_, 1}, 0, zeros, 0.0, zeros},
    {"x_plus_zero_sqrt_x_at_zero", F(l + 0.0 * sqrt(l)), 0.0, {1, 0, 0}, 0, zeros, 0.0, {1, 0, 0}},
    {"divided_by_zero", F(l / 0.0), 1.0, {1, 0, -1}, 0, zeros, infinity, {infinity, 0, -infinity}},
    {"divided_by_infinity", F(l / infinity), 1.0, {infinity, 1, 0}, 0, zeros, 0.0, zeros},
    {"double_over_zero", F(1.0 / l), 0.0, {1, 0, -1}, 0, zeros, infinity, {-infinity, 0, infinity}},
    {"atan2_at_the_origin_along_zero",
     F(atan2(l, r)),
     0.0,
     {1, 0, 0},
     0.0,
     zeros,
     0.0,
     {any_nan, 0, 0}},
    {"exp_overflow", F(exp(l)), 1000.0, {1, 0, -1}, 0, zeros, infinity, {infinity, 0, -infinity}},
};

#undef F

INSTANTIATE_TEST_SUITE_P(Cases, EdgeRules, testing::ValuesIn(edges),
                         [](const auto& info) { return std::string(info.param.name); });

// Compound assignments are the binary operations in place.
struct Compound {
    const char* name;
    // Changes its first argument in place; the second is the right operand, ignored by the forms
    // that take K.
    void (*apply)(adouble&, const adouble&);
    // The same operation as a binary expression returning a new scalar, from which the expected
    // result is taken.
    adouble (*equivalent)(const adouble&, const adouble&);
    // False for the forms with a double, whose target must keep its own domain even though the
    // test passes a right operand with one.
    bool uses_right;
    bool needs_values_for_tangents;
};

void PrintTo(const Compound& c, std::ostream* os) { *os << c.name; }

// Multiplying or dividing by a scalar needs values for the tangents, as in l' * r + l * r'. With
// the double K the factor is known, so those forms must work in a mode without values.
const Compound compounds[] = {
    {"add", [](adouble& t, const adouble& r) { t += r; },
     [](const adouble& l, const adouble& r) { return l + r; }, true, false},
    {"subtract", [](adouble& t, const adouble& r) { t -= r; },
     [](const adouble& l, const adouble& r) { return l - r; }, true, false},
    {"multiply", [](adouble& t, const adouble& r) { t *= r; },
     [](const adouble& l, const adouble& r) { return l * r; }, true, true},
    {"divide", [](adouble& t, const adouble& r) { t /= r; },
     [](const adouble& l, const adouble& r) { return l / r; }, true, true},
    {"add_double", [](adouble& t, const adouble&) { t += K; },
     [](const adouble& l, const adouble&) { return l + K; }, false, false},
    {"subtract_double", [](adouble& t, const adouble&) { t -= K; },
     [](const adouble& l, const adouble&) { return l - K; }, false, false},
    {"multiply_double", [](adouble& t, const adouble&) { t *= K; },
     [](const adouble& l, const adouble&) { return l * K; }, false, false},
    {"divide_double", [](adouble& t, const adouble&) { t /= K; },
     [](const adouble& l, const adouble&) { return l / K; }, false, false},
};

using CompoundCase = std::tuple<Compound, Mode>;

class CompoundInMode : public Tapeless, public testing::WithParamInterface<CompoundCase> {};

// For `multiply` with all bits set, the target 1.5 and the right operand -0.75 give the value
// -1.125, the tangents -0.75, 1.5 and 0.5 * -0.75 + 1.5 * -2 = -3.375, and the domain {0, 1, 2}.
TEST_P(CompoundInMode, IsTheBinaryOperationInPlace) {
    const auto& op = std::get<0>(GetParam());
    const auto mode = std::get<1>(GetParam());
    const adouble right = active(-0.75, right_seed, {1, 2});
    const snapshot right_before = read(right);
    adouble target = active(1.5, left_seed, {0, 2});
    const snapshot old = read(target);

    tanfwd::setMode(all_bits);
    // Computed from the target while it still holds its old contents; `apply` overwrites them
    // further down.
    const snapshot full = read(op.equivalent(target, right));

    const bool values = (mode & tanfwd::MODE_VALUES) != 0;
    const bool tangents = (mode & tanfwd::MODE_TANGENTS) != 0;
    const bool domains = (mode & tanfwd::MODE_INDEX_DOMAINS) != 0;
    tanfwd::setMode(mode);
    if (tangents && !values && op.needs_values_for_tangents) {
        expect_mode_failure([&] { op.apply(target, right); });
        // A refused assignment must leave the target as it was, so the mode has to be checked
        // before anything is written.
        expect_same(read(target), old);
    } else {
        op.apply(target, right);
        // Unlike a newly made result, the target already has contents, and the parts the mode
        // leaves out keep them instead of being cleared. The domain changes only when there is a
        // scalar right operand to merge with.
        expect_same(read(target),
                    {values ? full.value : old.value, true, tangents ? full.tangents : old.tangents,
                     domains && op.uses_right ? full.domain : old.domain});
    }
    expect_same(read(right), right_before);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CompoundInMode,
                         testing::Combine(testing::ValuesIn(compounds),
                                          testing::ValuesIn(every_mode())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    mode_name(std::get<1>(info.param));
                         });

// With the operand aliasing the target, writing the value before the tangents are done would
// corrupt them. For x = 3 with tangent 1, the product rule gives 2 * 3 * 1 = 6; using the new
// value 9 would give 18.
TEST_F(Tapeless, CompoundAssignmentWithItselfUsesTheOldValue) {
    tanfwd::setMode(all_bits);
    adouble x = active(3.0, {1, 0, 2}, {4});
    const adouble& same = x;  // the operand is the target itself
    x *= same;
    expect_same(read(x), {9.0, true, {6, 0, 12}, {4}});
    // The quotient of x by itself is 1 and its derivative vanishes: (6 - 1 * 6) / 9 = 0. The later
    // steps go on from these zero tangents, and the domain {4} is kept throughout, without a
    // second 4.
    x /= same;
    expect_same(read(x), {1.0, true, {0, 0, 0}, {4}});
    x += same;
    expect_same(read(x), {2.0, true, {0, 0, 0}, {4}});
    x -= same;
    expect_same(read(x), {0.0, true, {0, 0, 0}, {4}});
}

TEST_F(Tapeless, ConstructionAndAssignmentFromADouble) {
    tanfwd::setMode(all_bits);
    const adouble c(4.5);
    expect_same(read(c), {4.5, true, zeros, {}});
    adouble d = active(1.0, {1, 2, 3}, {0, 1});
    // Assigning a double replaces the whole state: the tangents {1, 2, 3} and the domain {0, 1}
    // are gone, not just the value.
    d = -2.0;
    expect_same(read(d), {-2.0, true, zeros, {}});
    const adouble e = 2.0 * d - 1.0;  // an implicit conversion nowhere needed, but allowed
    expect_same(read(e), {-5.0, true, zeros, {}});
}

TEST_F(Tapeless, ComparisonsLookAtValues) {
    // Less, greater, equal, zeros of opposite sign, which compare equal, and NaN, for which only
    // != is true.
    const double points[][2] = {{1, 2}, {2, 1}, {1.5, 1.5}, {-0.0, 0.0}, {quiet_nan, 1}};
    for (const auto& p : points) {
        // The tangents of a and b differ on purpose: at 1.5 and 1.5 the scalars must still compare
        // equal.
        const adouble a = active(p[0], {1, 0, 0});
        const adouble b = active(p[1], {0, 1, 0});
        const double x = p[0];
        const double y = p[1];
        SCOPED_TRACE(std::to_string(x) + " vs " + std::to_string(y));
        EXPECT_EQ(a < b, x < y);
        EXPECT_EQ(a <= b, x <= y);
        EXPECT_EQ(a > b, x > y);
        EXPECT_EQ(a >= b, x >= y);
        EXPECT_EQ(a == b, x == y);
        EXPECT_EQ(a != b, x != y);
        // The same six operators with a plain double on the right, then on the left, since each
        // mixed order must agree with the comparison of doubles too.
        EXPECT_EQ(a < y, x < y);
        EXPECT_EQ(a <= y, x <= y);
        EXPECT_EQ(a > y, x > y);
        EXPECT_EQ(a >= y, x >= y);
        EXPECT_EQ(a == y, x == y);
        EXPECT_EQ(a != y, x != y);
        EXPECT_EQ(x < b, x < y);
        EXPECT_EQ(x <= b, x <= y);
        EXPECT_EQ(x > b, x > y);
        EXPECT_EQ(x >= b, x >= y);
        EXPECT_EQ(x == b, x == y);
        EXPECT_EQ(x != b, x != y);
    }
}

TEST_F(Tapeless, ComparisonsNeedValues) {
    const adouble a = active(1.0, {1, 0, 0});
    const adouble b = active(2.0, {0, 1, 0});
    // These modes lack the values bit. The operands are created before the loop, so it is the
    // comparison itself that has to fail, in the form with two scalars and with a double on either
    // side.
    for (const Mode mode :
         {no_bits, Mode{tanfwd::MODE_TANGENTS}, Mode{tanfwd::MODE_INDEX_DOMAINS}}) {
        scoped_mode m(mode);
        expect_mode_failure([&] { static_cast<void>(a < b); });
        expect_mode_failure([&] { static_cast<void>(a == 1.0); });
        expect_mode_failure([&] { static_cast<void>(3.0 >= b); });
    }
}

// A user's function with subtraction and elementary functions, against its closed form.
TEST_F(Tapeless, AGaussianBumpAndItsGradient) {
    // Two directions, one for each input: seeding x in direction 0 and y in direction 1 makes the
    // tangents of f its gradient. The number is set before the first scalar of the test is
    // created.
    tanfwd::setNumDir(2);
    adouble x = 0.75;
    adouble y = -0.5;
    x.setADValue(0, 1.0);
    y.setADValue(1, 1.0);
    const adouble f = exp(-(x * x + y * y) / 2.0) * cos(x - y) - log1p(fabs(y));
    const double xv = 0.75;
    const double yv = -0.5;
    const double g = std::exp(-(xv * xv + yv * yv) / 2.0);
    const double s = std::sin(xv - yv);
    const double c = std::cos(xv - yv);
    expect_double(f.getValue(), g * c - std::log1p(0.5));
    // Differentiating the exponential brings down -x, and cos(x - y) contributes -sin(x - y) by x.
    EXPECT_NEAR(f.getADValue(0), -xv * g * c - g * s, 16 * epsilon);
    // By y the sine term changes sign. The last term comes from -log1p(fabs(y)): since y is
    // negative, fabs has slope -1, so its contribution is +1 / (1 + 0.5).
    EXPECT_NEAR(f.getADValue(1), -yv * g * c + g * s + 1.0 / 1.5, 16 * epsilon);
}

}  // namespace
}  // namespace tapeless_test
