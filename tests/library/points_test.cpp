// The drivers at many points against the one-point drivers at each point, bit for bit, on tapes
// of every operation, across a recorded branch, at block boundaries, from several threads, and
// their argument checks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "library_support.h"

namespace korvex_test {
namespace {

// Compares forward_points, gradient_points and jacobian_points, which take P points in one call,
// with the one-point drivers run at each point. Points, Results and Jacobians own the numbers and
// build the pointer tables that the drivers take. expect_one_point_results sweeps the tape both
// ways and requires equal bits and equal counts of points with a changed comparison. The other
// tests cover empty sizes, the raise mode, kept sweeps, threads and argument errors. They share
// one tag, so each test records its own tape before it calls a driver.
constexpr short tag = 91;

/// P points of n coordinates, each uniform in [lo, hi), and their row pointers.
struct Points {
    // A fixed seed gives the same points in each run with the same standard library. rows points
    // into X, so X must not be resized afterwards, and a copy of a Points object would still point
    // into the original.
    Points(int P, int n, double lo, double hi, unsigned seed) {
        std::mt19937_64 generator(seed);
        std::uniform_real_distribution<double> coordinate(lo, hi);
        X.assign(static_cast<std::size_t>(P), Vector(static_cast<std::size_t>(n)));
        for (Vector& x : X) {
            for (double& entry : x) entry = coordinate(generator);
        }
        // Taken in a second loop, once every row has its final storage.
        for (const Vector& x : X) rows.push_back(x.data());
    }
    std::vector<Vector> X;
    std::vector<const double*> rows;
};

/// P results of `size` entries each, and their row pointers.
struct Results {
    // values gets its full size in the initializer, before the body takes addresses into it. The
    // rows start at zero, so an entry a driver fails to write is compared as 0.
    Results(std::size_t P, std::size_t size) : values(P, Vector(size)) {
        for (Vector& row : values) rows.push_back(row.data());
    }
    std::vector<Vector> values;
    std::vector<double*> rows;
};

/// P Jacobians of m rows of n, and their row tables.
struct Jacobians {
    // Builds three levels for each point: tables[p] points to the row pointers in rows[p], and
    // these point into values[p]. Replacing a pointer in rows[p] is therefore seen through
    // tables[p], which the argument checks rely on.
    Jacobians(std::size_t P, std::size_t m, std::size_t n) : values(P, Matrix(m, Vector(n))) {
        rows.resize(P);
        for (std::size_t p = 0; p < P; ++p) {
            for (Vector& row : values[p]) rows[p].push_back(row.data());
            // Taken after rows[p] is filled, because push_back may move its buffer and leave an
            // earlier pointer dangling.
            tables.push_back(rows[p].data());
        }
    }
    std::vector<Matrix> values;
    std::vector<std::vector<double*>> rows;
    std::vector<double* const*> tables;
};

/// Bitwise equality, NaNs equal whatever their payload.
bool same_bits(double a, double b) {
    // Only a NaN differs from itself. Without this line, two NaNs with different payloads would
    // fail the byte comparison.
    if (a != a && b != b) return true;
    // Comparing bytes tells 0.0 from -0.0, which == would call equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/// Checks the three point drivers on the tape of f at the points against forward, gradient (of a
/// scalar f) and jacobian at each point, and the counts of points whose comparisons changed.
void expect_one_point_results(const Function& f, const Points& points) {
    // The tape must already hold f under tag; nothing is recorded here, so callers choose the
    // recording point and with it the arms of any comparison.
    const int m = f.m, n = f.n;
    const int P = static_cast<int>(points.X.size());
    const auto size = static_cast<std::size_t>(P);
    Results Y(size, static_cast<std::size_t>(m)), G(size, static_cast<std::size_t>(n));
    Jacobians J(size, static_cast<std::size_t>(m), static_cast<std::size_t>(n));
    const int forward_changed =
        korvex::forward_points(tag, m, n, P, points.rows.data(), Y.rows.data());
    const int jacobian_changed =
        korvex::jacobian_points(tag, m, n, P, points.rows.data(), J.tables.data());
    // gradient_points refuses a tape that does not have exactly one dependent, so for other m the
    // call is skipped and G stays unused.
    const int gradient_changed =
        m == 1 ? korvex::gradient_points(tag, n, P, points.rows.data(), G.rows.data()) : 0;
    int changed = 0;
    for (std::size_t p = 0; p < size; ++p) {
        Vector y(static_cast<std::size_t>(m)), g(static_cast<std::size_t>(n));
        Rows want(static_cast<std::size_t>(m), static_cast<std::size_t>(n));
        // The one-point forward may report several changed comparisons, while the point drivers
        // count points. Each point therefore adds at most 1.
        changed += korvex::forward(tag, m, n, 0, points.X[p].data(), y.data()) != 0 ? 1 : 0;
        korvex::jacobian(tag, m, n, points.X[p].data(), want);
        if (m == 1) korvex::gradient(tag, n, points.X[p].data(), g.data());
        for (int i = 0; i < m; ++i) {
            const auto r = static_cast<std::size_t>(i);
            EXPECT_PRED2(same_bits, y[r], Y.values[p][r]) << f.name << ": point " << p;
            for (int j = 0; j < n; ++j) {
                EXPECT_PRED2(same_bits, want[i][j], J.values[p][r][static_cast<std::size_t>(j)])
                    << f.name << ": point " << p << ", entry " << i << ", " << j;
            }
        }
        // With m == 1 in the condition the loop does not run for functions of several results, for
        // which g was never computed.
        for (int j = 0; m == 1 && j < n; ++j) {
            const auto c = static_cast<std::size_t>(j);
            EXPECT_PRED2(same_bits, g[c], G.values[p][c]) << f.name << ": point " << p;
        }
    }
    // All drivers have to agree on the number of points that left the recorded path, not only on
    // the values.
    EXPECT_EQ(changed, forward_changed) << f.name;
    EXPECT_EQ(changed, jacobian_changed) << f.name;
    if (m == 1) {
        EXPECT_EQ(changed, gradient_changed) << f.name;
    }
}

/// condassign for doubles, so that one function template serves doubles and actives.
void condassign(double& r, double c, double a, double b) { r = c > 0 ? a : b; }

/// Functions that use every operation between them, tall and wide ones for both ways of taking a
/// Jacobian; the points run over [lo, hi), partly outside some functions' domains, where values
/// and derivatives are NaN or infinite.
struct Case {
    Function f;
    double lo, hi;
};

// The order is part of the contract, as tests pick entries by index: 0 is the scalar function of 6
// variables, 1 the wide one (2 by 4) and 2 the tall one (6 by 3). Those tests also write the sizes
// as literals, so a new case belongs at the end.
std::vector<Case> cases() {
    return {
        {make_function("rosenbrock", 1, 6,
                       [](const auto& x) {
                           using T = std::decay_t<decltype(x[0])>;
                           T sum = 0.0;
                           for (std::size_t i = 0; i + 1 < x.size(); ++i) {
                               // Each neighbouring pair gives one term: x[i] = 0.5 and x[i + 1] =
                               // 0.75 give d = 0.5 and e = 0.5, so 25 + 0.25.
                               const T d = x[i + 1] - x[i] * x[i];
                               const T e = 1.0 - x[i];
                               sum += 100.0 * d * d + e * e;
                           }
                           return std::vector<T>{sum};
                       }),
         -2.0, 2.0},
        {make_function("elementary, wide", 2, 4,
                       [](const auto& x) {
                           using T = std::decay_t<decltype(x[0])>;
                           // Over [-0.5, 2.5) the scaling by 3 keeps asin and acos inside their
                           // domains, with arguments below 0.834. log(x[1]) and sqrt(x[2]) do meet
                           // negative arguments, and one NaN term makes the whole sum NaN.
                           const T a = exp(x[0]) * log(x[1]) + sqrt(x[2]) / x[3] - sin(x[0]) +
                                       cos(x[1]) * tan(x[2]) + asin(x[3] / 3.0) + acos(x[0] / 3.0) -
                                       atan(x[1]);
                           // Here x[0] + 2.0 is at least 1.5, inside the domain of acosh, while
                           // log10(x[2]) gives NaN for negative x[2].
                           const T b = sinh(x[0]) + cosh(x[1]) - tanh(x[2]) + asinh(x[3]) +
                                       acosh(x[0] + 2.0) + atanh(x[1] / 3.0) + log10(x[2]) +
                                       log1p(x[3]) - expm1(x[0]) + cbrt(x[1]) + erf(x[2]) -
                                       erfc(x[3]) + floor(x[0]) + ceil(x[1]);
                           return std::vector<T>{a, b};
                       }),
         -0.5, 2.5},
        {make_function("binary, tall", 6, 3,
                       [](const auto& x) {
                           using T = std::decay_t<decltype(x[0])>;
                           T c = x[0];
                           // At the recording point 0.75 the condition is -0.25, so c becomes 2 *
                           // 0.75 = 1.5; points with x[1] > 1 select x[2] instead. Points on both
                           // sides occur in the range.
                           condassign(c, x[1] - 1.0, x[2], 2.0 * x[0]);
                           // atan2 and pow appear with two actives, with a constant second and
                           // with a constant first argument, since an operation with a constant
                           // has its own partials to get right.
                           return std::vector<T>{atan2(x[0], x[1]) + atan2(x[2], 2.0),
                                                 atan2(0.5, x[0]) + hypot(x[1], x[2]),
                                                 hypot(x[0], 1.5) * fabs(x[1] - 1.0),
                                                 pow(x[0], x[1]) + pow(x[2], 2.5) + pow(2.0, x[0]),
                                                 fmax(x[0], x[1]) - fmin(x[2], 1.0) + c,
                                                 3.0 / x[0] - x[1] / 4.0 - (2.0 - x[2]) * -x[0]};
                       }),
         -1.0, 3.0},
        {make_function("zero derivatives", 1, 2,
                       [](const auto& x) {
                           using T = std::decay_t<decltype(x[0])>;
                           // sqrt at 0 has an infinite partial: the zero factor 0 * x[1] wins
                           // in the one-point gradient, which the points must match.
                           return std::vector<T>{sqrt(x[0] * x[0]) * 0.0 +
                                                 sqrt(x[0] - x[0]) * x[1] + sqrt(x[0]) -
                                                 sqrt(x[0])};
                       }),
         0.0, 1.0},
    };
}

TEST(PointDrivers, EqualOnePointDriversOnTapesOfEveryOperation) {
    unsigned seed = 1;
    for (const Case& c : cases()) {
        // Every coordinate is 0.75 at recording, a point inside the domain of all the functions.
        record(tag, c.f, Vector(static_cast<std::size_t>(c.f.n), 0.75));
        // Each case gets its own seed, hence its own points.
        expect_one_point_results(c.f, Points(1000, c.f.n, c.lo, c.hi, seed++));
    }
}

TEST(PointDrivers, HandleAnyNumberOfPoints) {
    // The tall function, with more results than variables.
    const Case c = cases()[2];
    record(tag, c.f, Vector(static_cast<std::size_t>(c.f.n), 0.75));
    // No points: nothing is read or written, null tables included.
    EXPECT_EQ(0, korvex::forward_points(tag, c.f.m, c.f.n, 0, nullptr, nullptr));
    // With P = 0 even null tables are accepted, so the null checks must not come before the count
    // is considered.
    EXPECT_EQ(0, korvex::jacobian_points(tag, c.f.m, c.f.n, 0, nullptr, nullptr));
    // One point; blocks of sixteen, eight, four and fewer points, as the drivers cut P.
    for (const int P : {1, 2, 3, 4, 5, 8, 12, 15, 16, 17, 31, 33}) {
        // Adds P to the failure messages, which otherwise name only the function and the point.
        SCOPED_TRACE("P = " + std::to_string(P));
        // The sizes leave different remainders: 31 points, for instance, split into 16 + 8 + 4 +
        // 3. The range is that of the case itself.
        expect_one_point_results(c.f, Points(P, c.f.n, -1.0, 3.0, static_cast<unsigned>(P)));
    }
}

TEST(PointDrivers, HandleTapesWithoutIndependents) {
    korvex::trace_on(tag);
    // A constant made a dependent with no independent declared: a tape with m = 1 and n = 0.
    korvex::adouble y = 2.5;
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    Results Y(5, 1);
    // With n = 0 there are no coordinates to read, so X may be null, but the five results still
    // have to be written.
    EXPECT_EQ(0, korvex::forward_points(tag, 1, 0, 5, nullptr, Y.rows.data()));
    for (const Vector& row : Y.values) EXPECT_EQ(2.5, row[0]);
    EXPECT_EQ(0, korvex::gradient_points(tag, 0, 5, nullptr, nullptr));
    // A Jacobian with no columns has no entries, so the output table may be null too.
    EXPECT_EQ(0, korvex::jacobian_points(tag, 1, 0, 5, nullptr, nullptr));
}

TEST(PointDrivers, HandleTapesWithoutDependents) {
    korvex::trace_on(tag);
    korvex::adouble x;
    // One independent and no dependent: a tape with m = 0 and n = 1.
    x <<= 1.0;
    korvex::trace_off();
    const Points points(5, 1, -1.0, 1.0, 2);
    // Without results there is nothing to write, so Y may be null although five points are given.
    EXPECT_EQ(0, korvex::forward_points(tag, 0, 1, 5, points.rows.data(), nullptr));
    EXPECT_EQ(0, korvex::jacobian_points(tag, 0, 1, 5, points.rows.data(), nullptr));
}

/// f(x) = x_0 > 0 ? x_0 x_1 : -x_1, recorded at x_0 > 0: points with x_0 <= 0 leave the branch.
Function branching() {
    return make_function("branch", 1, 2, [](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        // Both arms are converted to T so that the conditional has a single type for doubles and
        // for actives.
        return std::vector<T>{x[0] > 0.0 ? T(x[0] * x[1]) : T(-x[1])};
    });
}

TEST(PointDrivers, CountThePointsAcrossABranch) {
    const Function f = branching();
    record(tag, f, {0.5, 2.0});
    const Points points(1000, 2, -1.0, 1.0, 7);
    int outside = 0;
    // Counted from the coordinates alone, so the expected number does not depend on any driver.
    // x[0] <= 0 is the exact opposite of the recorded comparison.
    for (const Vector& x : points.X) outside += x[0] <= 0.0 ? 1 : 0;
    // With no point outside, the count below would be trivially 0.
    ASSERT_GT(outside, 0);
    Results G(1000, 2);
    // The function makes one comparison, so a point counts once or not at all.
    EXPECT_EQ(outside, korvex::gradient_points(tag, 2, 1000, points.rows.data(), G.rows.data()));
    expect_one_point_results(f, points);
}

TEST(PointDrivers, RaiseAtTheFirstPointAcrossABranch) {
    const Function f = branching();
    record(tag, f, {0.5, 2.0});
    // This setting belongs to the tag, which the other tests share; the last line of this test
    // sets it back to counting.
    korvex::set_branch_check(tag, korvex::branch_check::raise);
    // Points 0 .. 16 inside the branch, 17 the first outside (in the second block), 18 outside too.
    std::vector<Vector> X(20, Vector{0.25, 1.0});
    // Two points leave the branch with different coordinates, and the lower index is the one that
    // should be reported.
    X[17][0] = -0.5;
    X[18][0] = -1.5;
    std::vector<const double*> rows;
    for (const Vector& x : X) rows.push_back(x.data());
    std::string expected;
    try {
        Vector g(2);
        // The one-point driver at point 17 supplies the expected text, so the test does not spell
        // out the wording.
        korvex::gradient(tag, 2, X[17].data(), g.data());
    } catch (const korvex::branch_changed& e) {
        expected = e.what();
    }
    // An empty text means that the one-point driver did not raise, and then there is nothing to
    // compare with.
    ASSERT_FALSE(expected.empty());
    Results Y(20, 1), G(20, 2);
    Jacobians J(20, 1, 2);
    const auto expect_raise = [&](const auto& call) {
        try {
            call();
            // Reached only if call returned normally. An exception of another type is not caught
            // here and fails the test.
            ADD_FAILURE() << "no branch_changed";
        } catch (const korvex::branch_changed& e) {
            EXPECT_EQ(expected, e.what());
        }
    };
    expect_raise([&] { korvex::forward_points(tag, 1, 2, 20, rows.data(), Y.rows.data()); });
    expect_raise([&] { korvex::gradient_points(tag, 2, 20, rows.data(), G.rows.data()); });
    expect_raise([&] { korvex::jacobian_points(tag, 1, 2, 20, rows.data(), J.tables.data()); });
    // The library stays usable: the points before the branch give their gradients.
    EXPECT_EQ(0, korvex::gradient_points(tag, 2, 17, rows.data(), G.rows.data()));
    // Point 16 is (0.25, 1), the last one inside the branch. The gradient of x_0 x_1 there is
    // (x_1, x_0) = (1, 0.25).
    EXPECT_EQ(1.0, G.values[16][0]);
    EXPECT_EQ(0.25, G.values[16][1]);
    // Without this, later tests that cross a branch under this tag could raise instead of count.
    korvex::set_branch_check(tag, korvex::branch_check::count);
}

TEST(PointDrivers, KeepNothingForAReverseSweep) {
    const Case c = cases()[0];
    record(tag, c.f, Vector(6, 0.75), 1);
    const Points points(3, 6, -1.0, 1.0, 3);
    Results G(3, 6);
    korvex::gradient_points(tag, 6, 3, points.rows.data(), G.rows.data());
    const double weight = 1.0;
    Vector z(6);
    // A reverse sweep needs a kept forward sweep. After gradient_points it has to be refused
    // rather than answered from values that do not belong to it.
    EXPECT_THROW(korvex::reverse(tag, 1, 6, 0, &weight, z.data()), korvex::sweep_order_error);
}

TEST(PointDrivers, RunFromSeveralThreadsOnOneTape) {
    const Case c = cases()[1];
    record(tag, c.f, Vector(4, 0.75));
    const Points points(200, 4, -0.5, 2.5, 11);
    // The reference comes from the one-point driver and is complete before any thread starts; the
    // threads only read it.
    Jacobians want(200, 2, 4);
    for (std::size_t p = 0; p < 200; ++p) {
        korvex::jacobian(tag, 2, 4, points.X[p].data(), want.tables[p]);
    }
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the expectations are checked on the main thread
    // after the join.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // The output is local to the thread and new in each round, so the tape and the
                // input points are all that the threads share.
                Jacobians J(200, 2, 4);
                korvex::jacobian_points(tag, 2, 4, 200, points.rows.data(), J.tables.data());
                for (std::size_t p = 0; p < 200; ++p) {
                    for (std::size_t i = 0; i < 2; ++i) {
                        for (std::size_t j = 0; j < 4; ++j) {
                            if (!same_bits(want.values[p][i][j], J.values[p][i][j])) {
                                ++mismatches[static_cast<std::size_t>(t)];
                            }
                        }
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const int count : mismatches) EXPECT_EQ(0, count);
}

/// The message of the korvex error that call throws, or "" if it throws none.
template <typename Error, typename Call>
std::string message_of(Call&& call) {
    // Only Error is caught; any other exception passes through and fails the test. If nothing is
    // thrown the result is "", in which find meets no expected text, so a missing error fails as
    // well.
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(PointDrivers, CheckTheirArguments) {
    const Case c = cases()[2];  // m = 6, n = 3
    record(tag, c.f, Vector(3, 0.75));
    const Points points(10, 3, -1.0, 3.0, 5);
    // A copy of the pointers, so single entries can be set to null and restored from points.rows.
    std::vector<const double*> X = points.rows;
    Results Y(10, 6);
    Jacobians J(10, 6, 3);
    // Both lambdas capture by reference and so see each null pointer planted below at the time of
    // the call.
    const auto forward = [&] { korvex::forward_points(tag, 6, 3, 10, X.data(), Y.rows.data()); };
    const auto jacobian = [&] {
        korvex::jacobian_points(tag, 6, 3, 10, X.data(), J.tables.data());
    };
    EXPECT_NE(std::string::npos, message_of<korvex::argument_error>([&] {
                                     korvex::forward_points(tag, 6, 3, -1, X.data(), Y.rows.data());
                                 }).find("forward_points on tape 91: number of points -1 given"));
    // Two independents are passed for a tape that has three.
    EXPECT_NE(std::string::npos, message_of<korvex::dimension_error>([&] {
                                     korvex::jacobian_points(tag, 6, 2, 10, X.data(),
                                                             J.tables.data());
                                 }).find("jacobian_points: 2 independents given, tape 91 has 3"));
    EXPECT_NE(std::string::npos, message_of<korvex::dimension_error>([&] {
                                     korvex::gradient_points(tag, 3, 10, X.data(), Y.rows.data());
                                 }).find("gradient_points: tape 91 has 6 dependents"));
    X[4] = nullptr;
    EXPECT_NE(std::string::npos,
              message_of<korvex::argument_error>(forward).find(
                  "forward_points on tape 91: X[4] is null; X must point to 10 rows"));
    // X is made valid again, so that the next call gets as far as the check of Y.
    X = points.rows;
    Y.rows[9] = nullptr;
    EXPECT_NE(std::string::npos, message_of<korvex::argument_error>(forward).find("Y[9] is null"));
    // Row 5 is the last of the 6 rows of block 3. The driver sees the null because tables[3]
    // points at this very array.
    J.rows[3][5] = nullptr;
    EXPECT_NE(std::string::npos, message_of<korvex::argument_error>(jacobian).find(
                                     "J[3][5] is null; J[3] must point to 6 rows"));
    // J[3][5] is still null, but block 2 comes before block 3, so J[2] is the one expected in the
    // message.
    J.tables[2] = nullptr;
    EXPECT_NE(std::string::npos, message_of<korvex::argument_error>(jacobian).find(
                                     "J[2] is null; J must point to 10 blocks"));
    // J still holds its null entries here; the message about X shows that X is checked first.
    EXPECT_NE(std::string::npos, message_of<korvex::argument_error>([&] {
                                     korvex::jacobian_points(tag, 6, 3, 10, nullptr,
                                                             J.tables.data());
                                 }).find("X is null"));
}

}  // namespace
}  // namespace korvex_test
