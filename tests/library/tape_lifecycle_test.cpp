// Recording semantics: constants from actives made before recording, copies and assignments,
// actives released while recording, several tapes, re-recording, maxlive, keep flags, the point
// the drivers evaluate at, and the memory of a tape recorded over and over.
#include <memory>
#include <type_traits>

#include "library_support.h"

namespace korvex_test {
namespace {

/// Value and gradient of a tape of one dependent at x, through the zero-order forward and the
/// gradient driver.
std::pair<double, Vector> value_and_gradient(short tag, const Vector& x) {
    const int n = static_cast<int>(x.size());
    double y = 0.0;
    korvex::forward(tag, 1, n, 0, x.data(), &y);
    Vector g(n);
    korvex::gradient(tag, n, x.data(), g.data());
    return {y, g};
}

/// The Jacobian (m rows of n) at the point of the last kept forward sweep, by the vector reverse.
Matrix jacobian(short tag, int m, int n) {
    const Cube Z(m, n, 1);
    korvex::reverse(tag, m, n, 0, Z, nullptr);
    Matrix J(m, Vector(n));
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) J[i][j] = Z[i][j][0];
    }
    return J;
}

std::size_t statistic(short tag, korvex::tape_stat which) {
    std::size_t stats[korvex::stat_count] = {};
    korvex::tapestats(tag, stats);
    return stats[which];
}

// An active made before trace_on enters as a constant with the value it holds when first used on
// the tape; later changes to it do not reach the tape.
TEST(Recording, ActivesMadeBeforeRecordingAreConstantsWithTheirValueAtFirstUse) {
    constexpr short tag = 61;
    adouble a = 3.0;
    adouble b = exp(adouble(0.0));  // a computed active, holding 1
    korvex::trace_on(tag);
    a = 4.0;  // still before its first use on the tape
    adouble x;
    x <<= 1.5;
    adouble y = a * x + b;
    a = 100.0;
    b = 100.0;
    double value;
    y >>= value;
    korvex::trace_off();
    EXPECT_EQ(value, 7.0);
    const auto [at_two, g] = value_and_gradient(tag, {2.0});
    EXPECT_EQ(at_two, 9.0);
    EXPECT_EQ(g, Vector{4.0});
}

// An active of a finished tape enters the next one as a constant, and the finished tape is kept.
TEST(Recording, ActiveFromAnEarlierTapeIsAConstantOnTheNext) {
    constexpr short first = 62, second = 63;
    korvex::trace_on(first);
    adouble x;
    x <<= 3.0;
    adouble square = x * x;
    double value;
    square >>= value;
    korvex::trace_off();
    EXPECT_EQ(square.getValue(), 9.0);

    korvex::trace_on(second);
    adouble w;
    w <<= 2.0;
    adouble y = square * w;
    y >>= value;
    korvex::trace_off();
    EXPECT_EQ(value_and_gradient(second, {5.0}), std::make_pair(45.0, Vector{9.0}));
    EXPECT_EQ(value_and_gradient(first, {5.0}), std::make_pair(25.0, Vector{10.0}));
}

// Copies name the same value; compound assignments to a copy leave the original alone; assigning
// a double makes a constant.
TEST(Recording, CopiesAndAssignments) {
    constexpr short tag = 64;
    korvex::trace_on(tag);
    adouble x0, x1;
    x0 <<= 1.5;
    x1 <<= -2.0;
    adouble c = x0;
    c *= 2.0;
    adouble d(x1);
    d = c;
    d += x1;
    adouble e = x0 * x1;
    e = x0 + x1;
    adouble f = x1;
    f = 7.0;
    f *= x0;
    adouble kept(x0);
    double value;
    // c is marked twice: two dependents at one location.
    for (const adouble* y : {&c, &d, &e, &kept, &f, &c}) adouble(*y) >>= value;
    korvex::trace_off();

    const Vector x = {0.5, 4.0};
    Vector y(6);
    korvex::forward(tag, 6, 2, 1, x.data(), y.data());
    EXPECT_EQ(y, (Vector{1.0, 5.0, 4.5, 0.5, 3.5, 1.0}));
    EXPECT_EQ(jacobian(tag, 6, 2), (Matrix{{2, 0}, {2, 1}, {1, 1}, {1, 0}, {7, 0}, {2, 0}}));
    // Weighted: the shared location gets the sum of both weights.
    const Vector u = {1.0, 0.0, 0.0, 0.0, 0.0, 3.0};
    Vector z(2);
    korvex::reverse(tag, 6, 2, 0, u.data(), z.data());
    EXPECT_EQ(z, (Vector{8.0, 0.0}));
}

// Actives released while recording (temporaries, scoped variables, even the independent) leave a
// tape that computes what they computed.
TEST(Recording, ActivesReleasedWhileRecordingLeaveTheTapeValid) {
    constexpr short tag = 65;
    korvex::trace_on(tag);
    auto y = std::make_unique<adouble>();
    {
        adouble x;
        x <<= 0.5;
        std::vector<adouble> powers{x};
        for (int i = 1; i < 6; ++i) powers.push_back(powers.back() * x);  // reallocates
        adouble sum = 0.0;
        for (const adouble& p : powers) {
            const adouble scaled = 2.0 * p;
            sum += scaled;
        }
        *y = sum;
    }
    double value;
    *y >>= value;
    y.reset();
    korvex::trace_off();
    // 2 (x + x^2 + ... + x^6)
    auto series = [](double x) { return 2.0 * (x - std::pow(x, 7)) / (1.0 - x); };
    EXPECT_DOUBLE_EQ(value, series(0.5));
    const auto [at_point, g] = value_and_gradient(tag, {0.25});
    EXPECT_DOUBLE_EQ(at_point, series(0.25));
    double want = 0.0;
    for (int i = 1; i <= 6; ++i) want += 2.0 * i * std::pow(0.25, i - 1);
    EXPECT_DOUBLE_EQ(g[0], want);
}

// Independents and dependents are numbered in the order they are marked, not declared.
TEST(Recording, IndependentsAndDependentsAreNumberedInMarkingOrder) {
    constexpr short tag = 66;
    korvex::trace_on(tag);
    adouble first, second;
    second <<= 1.0;
    first <<= 2.0;
    adouble product = first * second, difference = first - second;
    double values[2];
    difference >>= values[0];
    product >>= values[1];
    korvex::trace_off();
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[1], 2.0);
    const Vector x = {3.0, 5.0};  // second = 3, first = 5
    Vector y(2);
    korvex::forward(tag, 2, 2, 1, x.data(), y.data());
    EXPECT_EQ(y, (Vector{2.0, 15.0}));
    EXPECT_EQ(jacobian(tag, 2, 2), (Matrix{{-1, 1}, {5, 3}}));
}

// A tape without independents evaluates its constants; its gradient has no entries.
TEST(Recording, TapeWithoutIndependentsGivesItsConstant) {
    constexpr short tag = 74;
    korvex::trace_on(tag);
    adouble c = 2.0;
    adouble y = exp(c) + 1.0;
    double value;
    y >>= value;
    korvex::trace_off();
    EXPECT_EQ(statistic(tag, korvex::stat_independents), 0u);
    double at_nothing = 0.0;
    korvex::forward(tag, 1, 0, 0, nullptr, &at_nothing);
    EXPECT_EQ(at_nothing, std::exp(2.0) + 1.0);
    EXPECT_NO_THROW(korvex::gradient(tag, 0, nullptr, nullptr));
}

const Function square_times = make_function("x0^2 x1", 1, 2, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    return std::vector<T>{x[0] * x[0] * x[1]};
});
const Function sine_pair = make_function("sin, cos", 2, 1, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    return std::vector<T>{sin(x[0]), cos(x[0])};
});

// Two tapes recorded one after the other are both kept, and sweeps of one leave the other's
// kept sweep in place.
TEST(Tapes, SeveralTapesAreKeptApart) {
    constexpr short a = 67, b = 68;
    record(a, square_times, {1.0, 2.0});
    record(b, sine_pair, {0.3});
    const Vector xa = {3.0, -1.0};
    double ya;
    korvex::forward(a, 1, 2, 1, xa.data(), &ya);
    const Vector xb = {0.9};
    Vector yb(2);
    korvex::forward(b, 2, 1, 1, xb.data(), yb.data());
    EXPECT_EQ(ya, -9.0);
    EXPECT_EQ(yb, (Vector{std::sin(0.9), std::cos(0.9)}));
    EXPECT_EQ(jacobian(a, 1, 2), (Matrix{{-6.0, 9.0}}));
    EXPECT_EQ(jacobian(b, 2, 1), (Matrix{{std::cos(0.9)}, {-std::sin(0.9)}}));
    EXPECT_EQ(statistic(a, korvex::stat_independents), 2u);
    EXPECT_EQ(statistic(b, korvex::stat_dependents), 2u);
}

// Recording a tag again replaces its tape: the drivers see the new function and sizes.
TEST(Tapes, ReRecordingATagReplacesItsTape) {
    constexpr short tag = 69;
    record(tag, square_times, {1.0, 2.0});
    record(tag, sine_pair, {0.3});
    EXPECT_EQ(statistic(tag, korvex::stat_independents), 1u);
    EXPECT_EQ(statistic(tag, korvex::stat_dependents), 2u);
    const Vector x = {0.5};
    Vector y(2);
    korvex::forward(tag, 2, 1, 0, x.data(), y.data());
    EXPECT_EQ(y, (Vector{std::sin(0.5), std::cos(0.5)}));
    double scalar;
    const Vector old_point = {1.0, 2.0};
    EXPECT_THROW(korvex::forward(tag, 1, 2, 0, old_point.data(), &scalar), korvex::dimension_error);
}

// maxlive counts every active alive while recording: named ones, temporaries of expressions
// (x * x lives beside x and s), and those made before trace_on. It does not grow with the
// number of temporaries that come and go.
TEST(Tapes, MaxLiveCountsActivesAliveAtOnce) {
    constexpr short tag = 70;
    auto record_loop = [](int iterations, int made_before) {
        std::vector<adouble> earlier(static_cast<std::size_t>(made_before));
        korvex::trace_on(tag);
        adouble x;
        x <<= 1.5;
        adouble s = 0.0;
        for (int i = 0; i < iterations; ++i) s += x * x;
        double value;
        s >>= value;
        korvex::trace_off();
        return statistic(tag, korvex::stat_max_live);
    };
    EXPECT_EQ(record_loop(10, 0), 3u);
    EXPECT_EQ(record_loop(1000, 0), 3u);
    EXPECT_EQ(record_loop(10, 4), 7u);

    korvex::trace_on(tag);
    {
        std::vector<adouble> v(10);
        for (adouble& entry : v) entry <<= 1.0;
        adouble sum = 0.0;
        for (const adouble& entry : v) sum += entry;
        double value;
        sum >>= value;
    }
    korvex::trace_off();
    EXPECT_EQ(statistic(tag, korvex::stat_max_live), 11u);
}

// With keep 1 a first-order reverse sweep may follow trace_off at once, at the recorded point.
TEST(Tapes, KeepOneReadiesAReverseSweepAtTheRecordedPoint) {
    constexpr short tag = 71;
    record(tag, square_times, {1.5, -2.0}, 1);
    EXPECT_EQ(statistic(tag, korvex::stat_kept_degree), 1u);
    const double u = 1.0;
    Vector z(2);
    korvex::reverse(tag, 1, 2, 0, &u, z.data());
    EXPECT_EQ(z, (Vector{-6.0, 2.25}));

    record(tag, square_times, {1.5, -2.0}, 0);
    EXPECT_EQ(statistic(tag, korvex::stat_kept_degree), 0u);
    EXPECT_THROW(korvex::reverse(tag, 1, 2, 0, &u, z.data()), korvex::sweep_order_error);
}

/// Uses every operation form with an active that is not on the tape (c), with and without the
/// elementary functions that need auxiliary values (flag).
Function folded_forms(bool with_auxiliaries) {
    return make_function("folded", 2, 3, [with_auxiliaries](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        const T c = 1.5;
        T y = c * x[0] + x[1] / c - c / x[2] + pow(x[0], c) + pow(c, x[1]) +
              (c - x[0]) * (x[1] - c) + (x[0] + c) + exp(x[0] * x[1]) + log(x[2]) + sqrt(x[0]) +
              fabs(x[1] - x[2]) + pow(x[0], x[1]) - x[0] / 2.0;
        if (with_auxiliaries)
            y += sin(x[0]) * cos(x[1]) + tan(x[2]) + asin(x[2] / 4.0) + acos(x[0] / 3.0) + atan(y);
        T a = c;
        a += x[0];
        a *= x[1];
        a -= x[2];
        a /= x[0];
        T b = c;
        b -= x[1];
        b /= x[2];
        return std::vector<T>{y, a * b};
    });
}

class KeptRecording : public testing::TestWithParam<bool> {};

// The values a recording with keep 1 leaves for the reverse sweep are those a zero-order forward
// sweep at the recorded point computes: the Jacobians agree to the last bits.
TEST_P(KeptRecording, ReverseRightAfterRecordingMatchesReverseAfterForward) {
    constexpr short tag = 75;
    const Function f = folded_forms(GetParam());
    const Vector x = {0.8, 1.3, 2.1};
    const Vector recorded = record(tag, f, x, 1);
    const Matrix kept = jacobian(tag, 2, 3);
    Vector y(2);
    korvex::forward(tag, 2, 3, 1, x.data(), y.data());
    EXPECT_EQ(y, recorded);
    EXPECT_EQ(recorded, f.passive(x));
    const Matrix swept = jacobian(tag, 2, 3);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(kept[i][j], swept[i][j]) << i << ", " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, KeptRecording, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "with_auxiliaries" : "without_auxiliaries";
                         });

// A recording keeps the adjoints a gradient left zero for the next tape of its tag, whose
// locations differ; whatever sweeps ran on the old tape before (here a reverse of degree 1, and a
// gradient that clears as it sweeps a tape with auxiliary locations), the reverse right after the
// new recording gives the gradient of a tape of its own, bit for bit.
TEST(Tapes, GradientAfterReRecordingIsThatOfAFreshTape) {
    constexpr short tag = 76;
    constexpr short fresh = 77;
    const Function old_tape = make_function(
        "auxiliaries", 1, 3,
        SCALAR_OF_X(sin(x[0]) * cos(x[1]) + tan(x[2]) * atan(x[0] * x[2]) + sinh(x[1] - x[2])));
    const Function new_tape = folded_forms(false);
    const Vector x = {0.8, 1.3, 2.1};
    for (int rounds = 0; rounds < 2; ++rounds) {
        record(tag, old_tape, x, 1);
        // A reverse of degree 1 leaves two adjoints per location, none of them zero.
        korvex::table2 X(3, 2);
        korvex::table2 Y(1, 2);
        korvex::table2 Z(3, 2);
        for (std::size_t j = 0; j < 3; ++j) {
            X[j][0] = x[j];
            X[j][1] = 1.0;
        }
        korvex::forward(tag, 1, 3, 1, 2, X, Y);
        korvex::reverse(tag, 1, 3, 1, std::vector<double>{1.0}, Z);
        Vector g(3);
        korvex::gradient(tag, 3, x.data(), g.data());
        record(tag, new_tape, x, 1);
        record(fresh, new_tape, x, 1);
        const Vector u = {0.75, -1.25};
        Vector z(3);
        Vector expected(3);
        korvex::reverse(tag, 2, 3, 0, u.data(), z.data());
        korvex::reverse(fresh, 2, 3, 0, u.data(), expected.data());
        EXPECT_EQ(z, expected);
    }
}

// Every driver evaluates where it is told, not where the tape was recorded, and a reverse sweep
// follows the point of the last forward sweep.
TEST(Tapes, DriversEvaluateAtTheGivenPoint) {
    constexpr short tag = 72;
    record(tag, square_times, {1.0, 1.0}, 1);
    const Vector x = {3.0, 0.5};
    const auto [value, g] = value_and_gradient(tag, x);
    EXPECT_EQ(value, 4.5);
    EXPECT_EQ(g, (Vector{3.0, 9.0}));
    const Rows H(2, 2);
    korvex::hessian(tag, 2, x.data(), H);
    EXPECT_EQ(H[0][0], 1.0);
    EXPECT_EQ(H[1][0], 6.0);
    EXPECT_EQ(H[1][1], 0.0);

    const Vector other = {-2.0, 4.0};
    double y;
    korvex::forward(tag, 1, 2, 1, other.data(), &y);
    EXPECT_EQ(y, 16.0);
    EXPECT_EQ(jacobian(tag, 1, 2), (Matrix{{-16.0, 4.0}}));
}

// A tape of some 600 operations, recorded 10^4 times over under one tag (every 7th time after
// remove_tape) with sweeps in between. Losing one tape's storage per recording (several KiB of
// operations, arguments and kept coefficients) would add well over 20 MiB; after the warm-up the
// heap only reuses its blocks, so 4 MiB of slack covers allocator noise.
TEST(TapeMemory, ReRecordingManyTimesDoesNotGrowTheProcess) {
    if (address_sanitizer) {
        GTEST_SKIP()
            << "AddressSanitizer holds freed blocks in quarantine, so resident memory grows "
               "by design; LeakSanitizer checks for lost tapes in that build";
    }
    constexpr short tag = 73;
    const Function chain = make_function("chain", 1, 2, [](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        T s = x[0];
        for (int i = 0; i < 200; ++i) s = sin(s) * x[1] + 0.5;
        return std::vector<T>{s};
    });
    auto cycle = [&](int i) {
        if (i % 7 == 0) korvex::remove_tape(tag);
        record(tag, chain, {0.3, 0.7});
        Vector g(2);
        korvex::gradient(tag, 2, Vector{0.2, 0.6}.data(), g.data());
        const Rows H(2, 2);
        korvex::hessian(tag, 2, Vector{0.2, 0.6}.data(), H);
    };
    for (int i = 0; i < 200; ++i) cycle(i);
    const std::size_t before = resident_kib();
    for (int i = 0; i < 10000; ++i) cycle(i);
    const std::size_t after = resident_kib();
    EXPECT_LT(after, before + 4096) << "before " << before << " KiB, after " << after << " KiB";
}

// A forward sweep that keeps nothing stores the values alive at once, not one location per
// result: along a long chain that is a handful, whatever the degree, and the results are those
// of a sweep that keeps every location.
TEST(Tapes, ForwardWithoutKeepStoresOnlyLiveValues) {
    constexpr short tag = 72;
    constexpr int steps = 20000;
    korvex::trace_on(tag);
    {
        adouble x, y;
        x <<= 0.5;
        y <<= 0.25;
        for (int i = 0; i < steps; ++i) y = sin(y) * x + 0.25;
        double value;
        y >>= value;
    }
    korvex::trace_off();
    EXPECT_EQ(statistic(tag, korvex::stat_registers), 0u);
    constexpr int degree = 5;
    double** X = korvex::myalloc2(2, degree + 1);
    double** kept = korvex::myalloc2(1, degree + 1);
    double** unkept = korvex::myalloc2(1, degree + 1);
    for (int k = 0; k <= degree; ++k) {
        X[0][k] = k == 0 ? 0.5 : 0.1 / k;
        X[1][k] = k == 0 ? 0.25 : 0.0;
    }
    korvex::forward(tag, 1, 2, degree, degree + 1, X, kept);
    korvex::forward(tag, 1, 2, degree, 0, X, unkept);
    for (int k = 0; k <= degree; ++k) EXPECT_EQ(kept[0][k], unkept[0][k]) << "coefficient " << k;
    const std::size_t registers = statistic(tag, korvex::stat_registers);
    EXPECT_GT(registers, 0u);
    EXPECT_LE(registers, 8u);
    EXPECT_LT(registers * 10, statistic(tag, korvex::stat_locations));
    EXPECT_EQ(statistic(tag, korvex::stat_kept_degree), 0u);
    korvex::myfree2(X);
    korvex::myfree2(kept);
    korvex::myfree2(unkept);
    korvex::remove_tape(tag);
}

}  // namespace
}  // namespace korvex_test
