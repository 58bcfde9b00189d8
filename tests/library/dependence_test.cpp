// The dependence codes of the vector reverse sweep: 0 none, 1 linear, 2 polynomial, 3 rational,
// 4 transcendental; the highest class on any path, whatever the point and degree of the sweep.
#include <type_traits>

#include "library_support.h"

namespace korvex_test {
namespace {

// Each case records its function on this one tape number, so a case must record before it sweeps.
constexpr short tag = 41;

using Table = std::vector<std::vector<short>>;

struct DependenceCase {
    std::string name;
    Function f;
    Table want;  // m rows of n codes
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case's name when it
// prints the parameter.
void PrintTo(const DependenceCase& c, std::ostream* os) { *os << c.name; }

// Builds a case whose dependent count is the number of rows in want, so f must return one result
// per row; n may be at most 3, the length of the test's points.
template <typename F>
DependenceCase dependence(const char* name, int n, Table want, F f) {
    // Read before the return statement moves want away.
    const int m = static_cast<int>(want.size());
    return {name, make_function(name, m, n, f), std::move(want)};
}

class DependenceCodes : public testing::TestWithParam<DependenceCase> {};

// Two sweeps at different points and degrees (the second along a path) must give the same codes,
// and every entry of the table is written (it starts filled with -9).
TEST_P(DependenceCodes, HighestClassOnAnyPathAtEveryPointAndDegree) {
    const DependenceCase& c = GetParam();
    // All coordinates are positive, which keeps log, sqrt, the quotients and pow(x[0], x[1])
    // defined, and x[0] / 2.0 stays inside the domain of asin and acos: 0.35 here, 0.95 at the
    // other point.
    const Vector recorded = {0.7, 1.3, 0.4};
    const Vector other = {1.9, 0.2, 0.6};
    // The function is recorded once, at the first point; the second pass sweeps the same tape at
    // values it was not recorded at.
    record(tag, c.f, Vector(recorded.begin(), recorded.begin() + c.f.n));
    for (const auto& [point, d] : {std::pair{recorded, 0}, std::pair{other, 2}}) {
        const Vector x(point.begin(), point.begin() + c.f.n);
        const Rows X = line_rows(x, Vector(c.f.n, 0.5), d);
        const Rows Y(c.f.m, d + 1);
        // Must run before the reverse sweep of the same degree, which works from what this sweep
        // keeps; X and Y hold coefficients 0 to d, hence d + 1 columns.
        korvex::forward(tag, c.f.m, c.f.n, d, d + 1, X, Y);
        const Cube Z(c.f.m, c.f.n, d + 1);
        Codes nz(c.f.m, c.f.n, -9);
        korvex::reverse(tag, c.f.m, c.f.n, d, Z, nz);
        EXPECT_EQ(nz.table(), c.want) << "degree " << d;
    }
}

// Variadic because the results are separated by commas; T is the element type of x without const
// or reference, so a constant result can be written as T(4.0).
#define RESULTS_OF_X(...)                       \
    [](const auto& x) {                         \
        using T = std::decay_t<decltype(x[0])>; \
        return std::vector<T>{__VA_ARGS__};     \
    }

// Codes follow the operations, not the values: pow(x[2], 0.0) is 2 though it equals 1, and
// exp(x[0]) - exp(x[0]) is 4 though it cancels. In pow(x[0] * x[0], -1.0) * x[1], x[0] goes from 2
// to 3 and the product leaves it there, while x[1] meets only the product: {3, 2}.
INSTANTIATE_TEST_SUITE_P(
    Classes, DependenceCodes,
    testing::Values(
        dependence("none_and_linear", 3, {{1, 1, 1}, {1, 1, 0}, {0, 0, 0}, {0, 1, 0}},
                   RESULTS_OF_X(x[0] + 2.0 * x[1] - x[2] / 3.0 + 1.0, 5.0 - x[0] - x[1], T(4.0),
                                +x[1])),
        dependence("polynomial", 3, {{2, 2, 0}, {2, 1, 0}, {0, 0, 2}, {2, 0, 1}},
                   RESULTS_OF_X(x[0] * x[1], pow(x[0], 3.0) + x[1], pow(x[2], 0.0),
                                x[0] * x[0] - x[2] * 3.0)),
        dependence("rational", 2, {{3, 3}, {3, 0}, {0, 3}, {1, 0}},
                   RESULTS_OF_X(x[0] / x[1], 2.0 / x[0], pow(x[1], -2.0), x[0] / 2.0)),
        dependence("transcendental", 2,
                   {{4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 0},
                    {4, 4}},
                   RESULTS_OF_X(exp(x[0]), log(x[0]), sqrt(x[0]), sin(x[0]), cos(x[0]), tan(x[0]),
                                asin(x[0] / 2.0), acos(x[0] / 2.0), atan(x[0]), fabs(x[0]),
                                pow(x[0], 2.5), pow(2.0, x[0]), pow(x[0], x[1]))),
        dependence("highest_on_any_path", 2, {{2, 4}, {4, 0}, {3, 3}, {1, 4}, {1, 1}, {3, 2}},
                   RESULTS_OF_X(x[0] * x[0] + sin(x[1]) * x[0], exp(x[0]) - exp(x[0]),
                                x[0] * x[1] / x[1], 2.0 * sqrt(x[1]) + 1.0 + x[0],
                                (x[0] + x[1]) * 3.0 - x[1], pow(x[0] * x[0], -1.0) * x[1])),
        dependence("compound_assignments", 2, {{2, 2}, {3, 3}},
                   [](const auto& x) {
                       using T = std::decay_t<decltype(x[0])>;
                       T a = x[0];
                       a *= x[1];
                       // Dividing by a constant is linear, so both codes stay at the 2 set by the
                       // product.
                       a /= 2.0;
                       a += 1.0;
                       T b = x[0];
                       b -= x[1];
                       // Dividing by x[1] raises both codes from 1 to 3.
                       b /= x[1];
                       b *= 0.0;  // still a quotient on the tape, whatever its value
                       // Adds a linear path from x[0], which cannot lower its code: the higher of
                       // 3 and 1 is 3.
                       b += x[0];
                       return std::vector<T>{a, b};
                   })),
    case_name<DependenceCase>);

#undef RESULTS_OF_X

}  // namespace
}  // namespace korvex_test
