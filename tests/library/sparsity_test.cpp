// Sparsity patterns and colourings on structures whose patterns and least numbers of colours are
// known: bands, arrowheads, blocks, a dense row, and operations whose structure differs from what
// their values at the recorded point show.
#include <type_traits>
#include <utility>

#include "derivative_support.h"

namespace korvex_test {
namespace {

constexpr short tag = 51;

using Entries = std::vector<std::pair<int, int>>;
using Predicate = std::function<bool(int, int)>;

/// A function with its Jacobian pattern, the lower triangle of the Hessian pattern of the sum of
/// its dependents, and the least numbers of colours a one-sided Jacobian colouring and a star
/// colouring of that Hessian need.
struct StructureCase {
    std::string name;
    Function f;
    Predicate jacobian;
    Predicate hessian;  // asked for j <= i only
    int jacobian_colors;
    int hessian_colors;
};
void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }

constexpr int n = 9;

std::vector<StructureCase> all_cases() {
    return {
        // The Bratu residual: tridiagonal, one exp per row; 3 column colours, and a diagonal
        // Hessian, which one colour recovers.
        {"tridiagonal_residual",
         make_function("tridiagonal_residual", n, n, RESULTS_OF_X(for (int i = 0; i < n; ++i) {
                           T r = -2.0 * x[i] + 0.01 * exp(x[i]);
                           if (i > 0) r += x[i - 1];
                           if (i + 1 < n) r += x[i + 1];
                           y.push_back(r);
                       })),
         [](int i, int j) { return std::abs(i - j) <= 1; }, [](int i, int j) { return i == j; }, 3,
         1},
        // The chained Rosenbrock function: a dense gradient row, one row colour; a tridiagonal
        // Hessian, whose star colouring needs 3.
        {"chained_rosenbrock", make_function("chained_rosenbrock", 1, n, RESULTS_OF_X({
                                                 T f = T(0.0);
                                                 for (int i = 0; i + 1 < n; ++i) {
                                                     f += 100.0 * (x[i + 1] - x[i] * x[i]) *
                                                              (x[i + 1] - x[i] * x[i]) +
                                                          (1.0 - x[i]) * (1.0 - x[i]);
                                                 }
                                                 y.push_back(f);
                                             })),
         [](int, int) { return true; }, [](int i, int j) { return i - j <= 1; }, 1, 3},
        // sum x_0 x_i^2: an arrowhead Hessian without the (0, 0) entry; a star colouring needs 2.
        {"arrowhead_products", make_function("arrowhead_products", 1, n, RESULTS_OF_X({
                                                 T f = x[0] * x[1] * x[1];
                                                 for (int i = 2; i < n; ++i)
                                                     f += x[0] * x[i] * x[i];
                                                 y.push_back(f);
                                             })),
         [](int, int) { return true; }, [](int i, int j) { return i > 0 && (j == 0 || j == i); }, 1,
         2},
        // A dense row and a dense column: a one-sided colouring needs a colour per column.
        {"arrowhead_jacobian", make_function("arrowhead_jacobian", n, n, RESULTS_OF_X({
                                                 T sum = x[1];
                                                 for (int i = 2; i < n; ++i) sum += x[i];
                                                 y.push_back(x[0] * sum);
                                                 for (int i = 1; i < n; ++i)
                                                     y.push_back(x[0] + x[i] * x[i]);
                                             })),
         [](int i, int j) { return i == 0 || j == 0 || i == j; },
         [](int i, int j) { return i > 0 && (j == 0 || j == i); }, n, 2},
        // Dense blocks of three: rows of different blocks share no column (one row colour), and
        // each block of the Hessian needs a colour per vertex.
        {"block_diagonal",
         make_function("block_diagonal", n / 3, n, RESULTS_OF_X(for (int k = 0; k < n / 3; ++k) {
                           const T s = x[3 * k] + x[3 * k + 1] + x[3 * k + 2];
                           y.push_back(s * s);
                       })),
         [](int i, int j) { return j / 3 == i; }, [](int i, int j) { return i / 3 == j / 3; }, 1,
         3},
        // The product of all: a dense row and a Hessian with every entry but the diagonal.
        {"dense_product", make_function("dense_product", 1, n, RESULTS_OF_X({
                                            T f = x[0];
                                            for (int i = 1; i < n; ++i) f *= x[i];
                                            y.push_back(f);
                                        })),
         [](int, int) { return true; }, [](int i, int j) { return i != j; }, 1, n},
        // Fewer dependents than independents (the reverse pattern sweep): a bidiagonal Jacobian,
        // 2 colours, and a Hessian that is a path, whose star colouring needs 3.
        {"bidiagonal_products",
         make_function("bidiagonal_products", n - 1, n,
                       RESULTS_OF_X(for (int i = 0; i + 1 < n; ++i) y.push_back(x[i] * x[i + 1]))),
         [](int i, int j) { return j == i || j == i + 1; }, [](int i, int j) { return i == j + 1; },
         2, 3},
    };
}

Entries entries_of(const korvex::sparse_matrix& P) {
    Entries entries;
    for (std::size_t e = 0; e < P.row.size(); ++e) entries.emplace_back(P.row[e], P.col[e]);
    return entries;
}

/// The entries of a rows x cols pattern, in row then column order; lower_only keeps j <= i.
Entries entries_where(int rows, int cols, const Predicate& in_pattern, bool lower_only) {
    Entries entries;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < (lower_only ? i + 1 : cols); ++j) {
            if (in_pattern(i, j)) entries.emplace_back(i, j);
        }
    }
    return entries;
}

class Structures : public testing::TestWithParam<StructureCase> {
  protected:
    void SetUp() override {
        Vector x(GetParam().f.n);
        for (std::size_t j = 0; j < x.size(); ++j) x[j] = 0.3 + 0.1 * j;
        record(tag, GetParam().f, x);
    }
    int m() const { return GetParam().f.m; }
};

TEST_P(Structures, PatternsAreExact) {
    korvex::sparse_matrix J, H;
    EXPECT_EQ(korvex::jac_pattern(tag, m(), n, J), 0);
    EXPECT_EQ(korvex::hess_pattern(tag, n, H), 0);
    EXPECT_EQ(entries_of(J), entries_where(m(), n, GetParam().jacobian, false));
    EXPECT_EQ(entries_of(H), entries_where(n, n, GetParam().hessian, true));
    EXPECT_EQ(J.rows, m());
    EXPECT_EQ(J.cols, n);
    EXPECT_EQ(H.rows, n);
    EXPECT_EQ(H.cols, n);
    EXPECT_TRUE(J.value.empty());
    EXPECT_TRUE(H.value.empty());
    EXPECT_EQ(J.colors, 0);
}

// The dependence codes of the vector reverse sweep are found by another walk of the tape: where a
// path leads, the Jacobian pattern has an entry.
TEST_P(Structures, JacobianPatternMatchesTheDependenceCodes) {
    Vector x(n, 0.5), y(m());
    korvex::forward(tag, m(), n, 1, x.data(), y.data());
    Cube Z(m(), n, 1);
    Codes nz(m(), n);
    korvex::reverse(tag, m(), n, 0, Z, nz);
    korvex::sparse_matrix J;
    korvex::jac_pattern(tag, m(), n, J);
    const auto codes = nz.table();
    EXPECT_EQ(entries_of(J), entries_where(
                                 m(), n, [&](int i, int j) { return codes[i][j] != 0; }, false));
}

TEST_P(Structures, ColoursAreTheLeastPossible) {
    const Vector x(n, 0.7);
    korvex::sparse_matrix J, H;
    korvex::sparse_jac(tag, m(), n, x.data(), J);
    korvex::sparse_lagrange_hessian(tag, m(), n, x.data(), Vector(m(), 1.0).data(), H);
    EXPECT_EQ(J.colors, GetParam().jacobian_colors);
    EXPECT_EQ(H.colors, GetParam().hessian_colors);
}

INSTANTIATE_TEST_SUITE_P(Known, Structures, testing::ValuesIn(all_cases()),
                         case_name<StructureCase>);

/// A scalar function of three independents, recorded at point, and its Hessian pattern.
struct HessianStructure {
    std::string name;
    Function f;
    Vector point;
    Entries lower;
};
void PrintTo(const HessianStructure& c, std::ostream* os) { *os << c.name; }

#define SCALAR(expression) RESULTS_OF_X(y.push_back(expression))

template <typename F>
HessianStructure structure(const char* name, F f, Vector point, Entries lower) {
    return {name, make_function(name, 1, 3, f), std::move(point), std::move(lower)};
}

// Patterns hold wherever the recorded control flow holds, whatever the values there.
std::vector<HessianStructure> structural_cases() {
    return {
        structure("product_recorded_at_zero", SCALAR(x[0] * x[1] + x[2]), {0.0, 0.0, 0.0},
                  {{1, 0}}),
        structure("quotient", SCALAR(x[0] / x[1] + 0.0 * x[2]), {1.0, 2.0, 3.0}, {{1, 0}, {1, 1}}),
        structure("square_times_zero_constant", SCALAR(0.0 * (x[2] * x[2]) + x[0]), {1.0, 2.0, 3.0},
                  {{2, 2}}),
        structure("piecewise_linear", SCALAR(fabs(x[0] - x[1]) + 2.0 * x[2]), {1.0, 2.0, 3.0}, {}),
        structure("through_a_kink", SCALAR(fabs(x[0] * x[1]) * x[2]), {0.0, 2.0, 3.0},
                  {{1, 0}, {2, 0}, {2, 1}}),
        structure("power_and_exponential", SCALAR(pow(x[0], x[1]) + exp(x[2])), {1.5, 2.0, 0.5},
                  {{0, 0}, {1, 0}, {1, 1}, {2, 2}}),
        structure("unary_of_a_sum", SCALAR(sin(x[0] + x[2])), {0.5, 1.0, 1.5},
                  {{0, 0}, {2, 0}, {2, 2}}),
        structure("linear", SCALAR(3.0 * x[0] - x[1] / 2.0 + x[2]), {0.5, 1.0, 1.5}, {}),
    };
}

class HessianStructures : public testing::TestWithParam<HessianStructure> {};

TEST_P(HessianStructures, PatternIsExact) {
    record(tag, GetParam().f, GetParam().point);
    korvex::sparse_matrix H;
    korvex::hess_pattern(tag, 3, H);
    EXPECT_EQ(entries_of(H), GetParam().lower);
}

INSTANTIATE_TEST_SUITE_P(Known, HessianStructures, testing::ValuesIn(structural_cases()),
                         case_name<HessianStructure>);

// A result that reaches no dependent adds nothing to either pattern.
TEST(Patterns, IgnoreWhatReachesNoDependent) {
    korvex::trace_on(tag);
    std::vector<adouble> x(2);
    x[0] <<= 1.5;
    x[1] <<= 2.5;
    adouble unused = x[0] * x[0];
    adouble y = 2.0 * x[1];
    double out = 0.0;
    y >>= out;
    korvex::trace_off();
    korvex::sparse_matrix J, H;
    korvex::jac_pattern(tag, 1, 2, J);
    korvex::hess_pattern(tag, 2, H);
    EXPECT_EQ(entries_of(J), (Entries{{0, 1}}));
    EXPECT_TRUE(H.row.empty());
}

// A dense row forces a colour per column, so the rows are coloured instead: 2 colours for n =
// 20000 (the dense row and all the others), found without the column graph, which would have
// n^2 entries.
TEST(Patterns, DenseRowsAreColouredByRows) {
    const int wide = 20000;
    record(tag, make_function("sum_and_squares", wide, wide, RESULTS_OF_X({
                                  T sum = x[0];
                                  for (int j = 1; j < n; ++j) sum += x[j];
                                  y.push_back(sum);
                                  for (int i = 1; i < n; ++i) y.push_back(x[i] * x[i]);
                              })),
           Vector(wide, 0.5));
    const Vector x(wide, 1.5);
    korvex::sparse_matrix J;
    korvex::sparse_jac(tag, wide, wide, x.data(), J);
    EXPECT_EQ(J.colors, 2);
    ASSERT_EQ(J.value.size(), static_cast<std::size_t>(2 * wide - 1));
    for (int j = 0; j < wide; ++j) EXPECT_EQ(J.value[j], 1.0);
    for (std::size_t e = wide; e < J.value.size(); ++e) EXPECT_EQ(J.value[e], 3.0);
}

// Without second derivatives there is nothing to evaluate, and no direction is swept.
TEST(Patterns, LinearFunctionsNeedNoColours) {
    record(tag, make_function("linear", 2, 3, RESULTS_OF_X({
                                  y.push_back(2.0 * x[0] - x[2]);
                                  y.push_back(x[1] + 4.0);
                              })),
           {1.0, 2.0, 3.0});
    const Vector x{0.5, 1.5, -2.0}, w{1.0, 3.0};
    korvex::sparse_matrix H, J;
    korvex::sparse_lagrange_hessian(tag, 2, 3, x.data(), w.data(), H);
    EXPECT_TRUE(H.row.empty());
    EXPECT_EQ(H.colors, 0);
    korvex::sparse_jac(tag, 2, 3, x.data(), J);
    EXPECT_EQ(J.value, (Vector{2.0, -1.0, 1.0}));
    EXPECT_EQ(J.colors, 1);
}

// The patterns are kept with the tape, and a tape recorded again under the tag has its own.
TEST(Patterns, FollowTheTapeRecordedUnderTheTag) {
    const Function square = make_function("square", 1, 2, SCALAR(x[0] * x[0] + x[1]));
    const Function cross = make_function("cross", 1, 2, SCALAR(x[0] * x[1]));
    korvex::sparse_matrix H;
    record(tag, square, {1.0, 2.0});
    korvex::hess_pattern(tag, 2, H);
    EXPECT_EQ(entries_of(H), (Entries{{0, 0}}));
    korvex::hess_pattern(tag, 2, H);
    EXPECT_EQ(entries_of(H), (Entries{{0, 0}}));
    record(tag, cross, {1.0, 2.0});
    korvex::hess_pattern(tag, 2, H);
    EXPECT_EQ(entries_of(H), (Entries{{1, 0}}));
    const Vector x{3.0, 4.0};
    korvex::sparse_hess(tag, 2, x.data(), H);
    EXPECT_EQ(H.value, (Vector{1.0}));
}

}  // namespace
}  // namespace korvex_test
