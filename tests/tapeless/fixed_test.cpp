// The fixed-width scalar fixed<N>, N = 1, 3, 8, 40, on every operation written once as a generic
// expression: values bit for bit those of doubles; derivatives bit for bit those of
// tanfwd::adouble with numDir = N, at ordinary points and at every pair of special arguments
// (zeros, +-1, infinities, NaN) along tangents that hold 0, infinities and NaN; and, at ordinary
// points, the Jacobian of a tape of the same expression applied to the tangents. Then a generic
// model with branches, the accessors and their refusals.
#include "tapeless/fixed.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "korvex/korvex.h"
#include "tapeless_support.h"

namespace tapeless_test {
namespace {

using taped = korvex::adouble;
template <std::size_t N>
using fixed = tanfwd::fixed<N>;

constexpr short tape_tag = 71;
constexpr double K = 2.5;  // the double operand of the mixed forms
constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using Pair = std::array<double, 2>;

template <class T>
using Form = std::function<T(T, T)>;

// An operation of a left and a right argument (the right one unused by operations of one), in
// every type, and the ordinary points where it is compared with the tape.
struct Operation {
    std::string name;
    std::tuple<Form<double>, Form<adouble>, Form<fixed<1>>, Form<fixed<3>>, Form<fixed<8>>,
               Form<fixed<40>>, Form<taped>>
        forms;
    std::vector<Pair> points;

    template <class T>
    T operator()(const T& l, const T& r) const {
        return std::get<Form<T>>(forms)(l, r);
    }
};

template <class Generic>
Operation operation(std::string name, std::vector<Pair> points, Generic g) {
    return {std::move(name),
            {Form<double>(g), Form<adouble>(g), Form<fixed<1>>(g), Form<fixed<3>>(g),
             Form<fixed<8>>(g), Form<fixed<40>>(g), Form<taped>(g)},
            std::move(points)};
}

const std::vector<Pair> anywhere{{1.5, -2.5}, {0.3, 4}, {-1.2, 0.7}, {12, 0.25}, {-2, 3}};
const std::vector<Pair> positive{{1.5, 2.5}, {0.3, 4}, {1e-3, 0.7}, {12, 0.25}, {2, 3}};
const std::vector<Pair> inside_one{{0.5, 2.5}, {-0.3, 4}, {0.9, 0.7}, {-0.75, 0.25}, {1e-3, 2}};
const std::vector<Pair> above_one{{1.5, 2.5}, {1.01, 4}, {3, 0.7}, {12, 0.25}, {2, 3}};
const std::vector<Pair> not_integer{{1.5, -2.5}, {0.3, 4}, {-1.2, 0.7}, {12.25, 0.25}, {-2.6, 2}};

// BODY is the statements of a generic function of l and r (by value) that returns its result.
#define OPERATION(NAME, POINTS, ...)                            \
    operation(NAME, POINTS, [](auto l, auto r) -> decltype(l) { \
        static_cast<void>(r);                                   \
        __VA_ARGS__;                                            \
    })
// The functions are named as in a user's template: the standard ones by a using-declaration, the
// active ones by argument-dependent lookup.
#define UNARY(FN, POINTS) OPERATION(#FN, POINTS, using std::FN; return FN(l))
#define BINARY(FN, POINTS)                                      \
    OPERATION(#FN, POINTS, return FN(l, r)),                    \
        OPERATION(#FN "_with_double", POINTS, return FN(l, K)), \
        OPERATION("double_" #FN, POINTS, return FN(K, l))

const std::vector<Operation>& operations() {
    static const std::vector<Operation> all {
        OPERATION("sum", anywhere, return l + r), OPERATION("difference", anywhere, return l - r),
            OPERATION("product", anywhere, return l * r),
            OPERATION("quotient", anywhere, return l / r),
            OPERATION("square", anywhere, return l * l), OPERATION("negation", anywhere, return -l),
            OPERATION("unary_plus", anywhere, return +l),
            OPERATION("sum_with_double", anywhere, return l + K),
            OPERATION("double_plus", anywhere, return K + l),
            OPERATION("difference_with_double", anywhere, return l - K),
            OPERATION("double_minus", anywhere, return K - l),
            OPERATION("product_with_double", anywhere, return l * K),
            OPERATION("double_times", anywhere, return K * l),
            OPERATION("quotient_by_double", anywhere, return l / K),
            OPERATION("double_over", anywhere, return K / l),
            OPERATION("add_assign", anywhere, l += r; return l),
            OPERATION("subtract_assign", anywhere, l -= r; return l),
            OPERATION("multiply_assign", anywhere, l *= r; return l),
            OPERATION("divide_assign", anywhere, l /= r; return l),
            OPERATION("multiply_assign_itself", anywhere, l *= l; return l),
            OPERATION("divide_assign_itself", anywhere, l /= l; return l),
            OPERATION("add_assign_double", anywhere, l += K; return l),
            OPERATION("subtract_assign_double", anywhere, l -= K; return l),
            OPERATION("multiply_assign_double", anywhere, l *= K; return l),
            OPERATION("divide_assign_double", anywhere, l /= K; return l), UNARY(exp, anywhere),
            UNARY(log, positive), UNARY(log10, positive), UNARY(log1p, positive),
            UNARY(log2, positive), UNARY(exp2, anywhere), UNARY(expm1, anywhere),
            UNARY(sqrt, positive), UNARY(cbrt, anywhere), UNARY(sin, anywhere),
            UNARY(cos, anywhere), UNARY(tan, inside_one), UNARY(asin, inside_one),
            UNARY(acos, inside_one), UNARY(atan, anywhere), UNARY(sinh, anywhere),
            UNARY(cosh, anywhere), UNARY(tanh, anywhere), UNARY(asinh, anywhere),
            UNARY(acosh, above_one), UNARY(atanh, inside_one), UNARY(erf, anywhere),
            UNARY(erfc, anywhere), UNARY(fabs, anywhere), UNARY(floor, not_integer),
            UNARY(ceil, not_integer), BINARY(pow, positive), BINARY(atan2, anywhere),
            BINARY(hypot, anywhere), BINARY(fmax, anywhere), BINARY(fmin, anywhere),
    };
    return all;
}

#undef BINARY
#undef UNARY
#undef OPERATION

// Arguments where the rules have their edges, poles, kinks and ties.
const std::vector<double> special_arguments{0.0,   -0.0,   1.0,      -1.0,      0.5, -2.5,
                                            1e200, -1e300, infinity, -infinity, nan};
// Tangents in direction k: cycling through these, the right argument's shifted by three, so
// that with eight directions every zero, infinite and NaN tangent meets every other kind.
const std::vector<double> special_tangents{1.0, 0.0, -2.0, infinity, nan, -0.5, -0.0, -infinity};
// Finite tangents for the comparison with the tape.
double ordinary_tangent(std::size_t k) { return 0.5 + 0.25 * static_cast<double>(k); }

/// Both NaN (which NaN an operation on two NaNs gives depends on the order of its operands, free
/// to the compiler for commutative ones), or the same bits (zeros and infinities included).
::testing::AssertionResult same(double actual, double expected) {
    if ((std::isnan(actual) && std::isnan(expected)) || bits_of(actual) == bits_of(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " instead of " << expected;
}

template <class T>
T seeded(double value, const std::vector<double>& tangents) {
    T a(value);
    for (std::uint32_t k = 0; k < tangents.size(); ++k) a.setADValue(k, tangents[k]);
    return a;
}

struct TapedResult {
    double value;                     // recorded
    std::vector<double> derivatives;  // one per direction
    std::vector<double> scale;        // of each: the sum of the magnitudes of its two terms
};

/// op(l, r) along (tl, tr) by a tape: its Jacobian row, applied to each direction.
TapedResult taped_derivatives(const Operation& op, Pair x, const std::vector<double>& tl,
                              const std::vector<double>& tr) {
    TapedResult result{0.0, {}, {}};
    korvex::trace_on(tape_tag);
    taped l;
    taped r;
    l <<= x[0];
    r <<= x[1];
    taped y = op(l, r);
    y >>= result.value;
    korvex::trace_off();
    // The row by a reverse sweep: at a kink the tapeless rules are those of gradient and vec_jac
    // (0 at fabs(0), a half each at a tie), while the tangent drivers follow the direction.
    double row[2];
    const double weight = 1.0;
    korvex::vec_jac(tape_tag, 1, 2, x.data(), &weight, row);
    for (std::size_t k = 0; k < tl.size(); ++k) {
        result.derivatives.push_back(row[0] * tl[k] + row[1] * tr[k]);
        result.scale.push_back(std::fabs(row[0] * tl[k]) + std::fabs(row[1] * tr[k]));
    }
    return result;
}

template <class Fixed>
class FixedWidth : public Tapeless {
  protected:
    static constexpr std::size_t N = Fixed::num_dir();
    FixedWidth() { tanfwd::setNumDir(N); }

    // op at (l, r) along the tangents tl, tr in fixed<N> and in tanfwd::adouble: the values bit
    // for bit those of doubles, the derivatives those of tanfwd::adouble.
    Fixed expect_as_tapeless(const Operation& op, Pair x, const std::vector<double>& tl,
                             const std::vector<double>& tr) {
        const Fixed f = op(seeded<Fixed>(x[0], tl), seeded<Fixed>(x[1], tr));
        const adouble a = op(seeded<adouble>(x[0], tl), seeded<adouble>(x[1], tr));
        const double plain = op(x[0], x[1]);
        // At a tie of +0 and -0, std::fmax and std::fmin may give either zero (C leaves the sign
        // open, and the compiler's expansion and the math library choose differently from one
        // call to the next), so there the value need only equal the double one.
        const bool either_zero = op.name.find("fm") != std::string::npos && plain == 0.0;
        EXPECT_TRUE(same(f.getValue(), plain) || (either_zero && f.getValue() == 0.0)) << "value";
        for (std::uint32_t k = 0; k < N; ++k)
            EXPECT_TRUE(same(f.getADValue(k), a.getADValue(k))) << "direction " << k;
        return f;
    }
};

// 40: wider than fixed<N> writes out direction by direction, so its loop is tested too.
using Widths = ::testing::Types<fixed<1>, fixed<3>, fixed<8>, fixed<40>>;
struct WidthName {
    template <class Fixed>
    static std::string GetName(int) {
        return "N" + std::to_string(Fixed::num_dir());
    }
};
TYPED_TEST_SUITE(FixedWidth, Widths, WidthName);

TYPED_TEST(FixedWidth, EveryOperationAgreesWithTheTapelessScalarAndTheTape) {
    constexpr std::size_t N = TestFixture::N;
    std::vector<double> tl(N);
    std::vector<double> tr(N);
    for (std::size_t k = 0; k < N; ++k) {
        tl[k] = ordinary_tangent(k);
        tr[k] = -ordinary_tangent(N - 1 - k);
    }
    for (const Operation& op : operations()) {
        for (const Pair& x : op.points) {
            SCOPED_TRACE(op.name + " at (" + std::to_string(x[0]) + ", " + std::to_string(x[1]) +
                         ")");
            const TypeParam f = this->expect_as_tapeless(op, x, tl, tr);
            const TapedResult t = taped_derivatives(op, x, tl, tr);
            EXPECT_EQ(bits_of(t.value), bits_of(f.getValue()));
            // The tape forms its partials on its own (some by other, equivalent formulas), each a
            // few roundings from the exact one; these points are well inside every domain, so
            // that a few roundings stay a few units of the terms' magnitude.
            for (std::uint32_t k = 0; k < N; ++k) {
                EXPECT_NEAR(f.getADValue(k), t.derivatives[k], 8 * epsilon * t.scale[k])
                    << "direction " << k;
            }
        }
    }
}

TYPED_TEST(FixedWidth, EveryOperationAtSpecialArgumentsFollowsTheTapelessRules) {
    constexpr std::size_t N = TestFixture::N;
    std::vector<double> tl(N);
    std::vector<double> tr(N);
    for (std::size_t k = 0; k < N; ++k) {
        tl[k] = special_tangents[k % special_tangents.size()];
        tr[k] = special_tangents[(k + 3) % special_tangents.size()];
    }
    for (const Operation& op : operations()) {
        for (const double l : special_arguments) {
            for (const double r : special_arguments) {
                SCOPED_TRACE(op.name + " at (" + std::to_string(l) + ", " + std::to_string(r) +
                             ")");
                this->expect_as_tapeless(op, {l, r}, tl, tr);
            }
        }
    }
}

// Branches, a loop and every kind of operand, as a user's template would have them.
template <class T>
T model(const T& x, const T& y) {
    using std::acos, std::atan, std::cosh;
    using std::atan2, std::fmax, std::fmin, std::sqrt, std::tanh, std::asinh, std::erf;
    using std::sin, std::exp, std::pow, std::hypot, std::cbrt, std::log1p, std::fabs, std::expm1;
    T s = sin(x) * exp(-y) + pow(x, 2.5) / hypot(x, y);
    s += 3.0;
    if (s > 1.0) s *= cbrt(y);
    for (int i = 0; i < 3; ++i) s = 0.5 * s + log1p(fabs(s)) - expm1(-x) / (1.0 + y * y);
    T t = atan2(s, x) - fmax(x, y) + fmin(2.0, sqrt(x * y));
    if (t <= y) t -= tanh(t) * asinh(y);
    return t * erf(s / 4.0) + pow(1.5, t) - acos(x / 4.0) + atan(y) / cosh(x);
}

TYPED_TEST(FixedWidth, AGenericModelGivesTheValuesOfDoublesAndTheDerivativesOfTheTape) {
    constexpr std::size_t N = TestFixture::N;
    for (const Pair& x : std::vector<Pair>{{0.8, 1.7}, {2.5, 0.3}, {1.2, 3.1}}) {
        SCOPED_TRACE(std::to_string(x[0]) + ", " + std::to_string(x[1]));
        // Direction k moves (x, y) along (cos, sin) of an angle of its own.
        std::vector<double> tx(N);
        std::vector<double> ty(N);
        for (std::size_t k = 0; k < N; ++k) {
            tx[k] = std::cos(0.7 * static_cast<double>(k));
            ty[k] = std::sin(0.7 * static_cast<double>(k));
        }
        const Operation op = operation(
            "model", {}, [](auto l, auto r) -> decltype(l) { return model<decltype(l)>(l, r); });
        const TypeParam f = this->expect_as_tapeless(op, x, tx, ty);
        const TapedResult t = taped_derivatives(op, x, tx, ty);
        EXPECT_EQ(bits_of(t.value), bits_of(f.getValue()));
        // Some thirty operations, each contributing a few roundings to the derivative.
        for (std::uint32_t k = 0; k < N; ++k)
            EXPECT_NEAR(f.getADValue(k), t.derivatives[k], 256 * epsilon * (t.scale[k] + 1.0));
    }
}

TYPED_TEST(FixedWidth, ConstructionAndAccessors) {
    constexpr std::size_t N = TestFixture::N;
    const auto expect_tangents = [](const TypeParam& a, const std::vector<double>& t) {
        for (std::uint32_t k = 0; k < N; ++k) {
            EXPECT_EQ(bits_of(a.getADValue(k)), bits_of(t[k]));
            EXPECT_EQ(bits_of(a.getADValue()[k]), bits_of(t[k]));
        }
    };
    const TypeParam zero;
    EXPECT_EQ(bits_of(zero.getValue()), bits_of(0.0));
    expect_tangents(zero, std::vector<double>(N, 0.0));

    TypeParam a = -0.0;
    EXPECT_EQ(bits_of(a.getValue()), bits_of(-0.0));
    expect_tangents(a, std::vector<double>(N, 0.0));

    std::vector<double> t(N);
    for (std::size_t k = 0; k < N; ++k) t[k] = 1.0 + static_cast<double>(k);
    a.setADValue(t.data());
    a.setValue(4.0);
    EXPECT_EQ(a.getValue(), 4.0);
    expect_tangents(a, t);
    a.setADValue(static_cast<std::uint32_t>(N - 1), -3.0);
    t[N - 1] = -3.0;
    expect_tangents(a, t);
    // Assigning a double makes a constant again.
    a = 2.0;
    EXPECT_EQ(a.getValue(), 2.0);
    expect_tangents(a, std::vector<double>(N, 0.0));
}

TYPED_TEST(FixedWidth, DirectionsBeyondNAreRefusedLikeTheTapelessScalarRefusesThem) {
    constexpr auto N = static_cast<std::uint32_t>(TestFixture::N);
    TypeParam a = 1.0;
    for (const std::uint32_t i : {N, N + 1, std::numeric_limits<std::uint32_t>::max()}) {
        expect_failure([&] { static_cast<void>(a.getADValue(i)); }, get_bounds_line, bounds_error);
        expect_failure([&] { a.setADValue(i, 5.0); }, set_bounds_line, bounds_error);
    }
    for (std::uint32_t k = 0; k < N; ++k) EXPECT_EQ(a.getADValue(k), 0.0);
}

const Operation& operation_named(const std::string& name) {
    for (const Operation& op : operations())
        if (op.name == name) return op;
    throw std::logic_error("no operation " + name);
}

// The edges where the tapeless rules are the taping library's too (tapeless/adouble.h lists
// them): kinks, ties, infinite slopes and zero partials, at nonzero finite tangents.
struct SharedEdge {
    const char* operation;
    Pair at;
};
const SharedEdge shared_edges[] = {
    {"fabs", {0.0, 0.0}},         {"fmax", {1.5, 1.5}},         {"fmin", {-2.0, -2.0}},
    {"fmax_with_double", {K, 0}}, {"double_fmin", {K, 0}},      {"hypot", {0.0, 0.0}},
    {"sqrt", {0.0, 0.0}},         {"cbrt", {0.0, 0.0}},         {"log", {0.0, 0.0}},
    {"log10", {0.0, 0.0}},        {"log2", {0.0, 0.0}},         {"log1p", {-1.0, 0.0}},
    {"acosh", {1.0, 0.0}},        {"atanh", {1.0, 0.0}},        {"atanh", {-1.0, 0.0}},
    {"floor", {2.0, 0.0}},        {"ceil", {-3.0, 0.0}},        {"pow", {0.0, 2.0}},
    {"pow", {-2.0, 3.0}},         {"double_pow", {-40.0, 0.0}}, {"atan", {1e300, 0.0}},
};

TEST_F(Tapeless, FixedWidthFollowsTheTapeAtTheEdgesTheyShare) {
    const std::vector<double> tl{1.0, -0.5, 2.0};
    const std::vector<double> tr{0.25, 1.0, -1.0};
    for (const SharedEdge& edge : shared_edges) {
        const Operation& op = operation_named(edge.operation);
        SCOPED_TRACE(op.name + " at (" + std::to_string(edge.at[0]) + ", " +
                     std::to_string(edge.at[1]) + ")");
        const fixed<3> f = op(seeded<fixed<3>>(edge.at[0], tl), seeded<fixed<3>>(edge.at[1], tr));
        const TapedResult t = taped_derivatives(op, edge.at, tl, tr);
        EXPECT_TRUE(same(f.getValue(), t.value));
        // The sign of a zero derivative is no rule of either (the tape adds +0 terms).
        for (std::uint32_t k = 0; k < 3; ++k) {
            const double d = f.getADValue(k);
            EXPECT_TRUE(same(d, t.derivatives[k]) || (d == 0.0 && t.derivatives[k] == 0.0))
                << "direction " << k;
        }
    }
}

TEST(FixedWidthType, IsAPlainValueOfNPlusOneDoubles) {
    static_assert(std::is_trivially_copyable_v<tanfwd::fixed<3>>);
    static_assert(sizeof(tanfwd::fixed<3>) == 4 * sizeof(double));
    static_assert(tanfwd::fixed<8>::num_dir() == 8);
}

}  // namespace
}  // namespace tapeless_test
