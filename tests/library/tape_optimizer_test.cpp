// The fusing pass of trace_off: which statements it shortens, and that every driver gives on the
// shortened tape the values of plain doubles bit for bit and the closed-form derivatives.
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short tag = 41;

std::size_t statistic(korvex::tape_stat entry) {
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    return stats[entry];
}

/// A statement pattern as a scalar function of two variables, with its closed-form gradient and
/// Hessian, and the operations the tape has before and after the pass.
struct Statement {
    Function f;
    std::function<Vector(const Vector&)> gradient;
    std::function<Matrix(const Vector&)> hessian;
    std::size_t recorded;
    std::size_t fused;
};

template <typename F>
Function scalar_function(std::string name, F f) {
    return make_function(std::move(name), 1, 2, [f](const auto& x) {
        using Scalar = std::decay_t<decltype(x[0])>;
        return std::vector<Scalar>{f(x[0], x[1])};
    });
}

std::vector<Statement> statements() {
    std::vector<Statement> table;
    // Two scaled temporaries, each read by the add or sub right after it: y = x1 + 3 x0 - 2 x1.
    // Added as they are made, they are fused while recording; named first, by the pass.
    const auto accumulated_gradient = [](const Vector& x) {
        const double l = 3 * x[0] - x[1];
        return Vector{6 * l, -2 * l};
    };
    const auto accumulated_hessian = [](const Vector&) { return Matrix{{18, -6}, {-6, 2}}; };
    table.push_back({scalar_function("accumulated",
                                     [](const auto& x0, const auto& x1) {
                                         using Scalar = std::decay_t<decltype(x0)>;
                                         Scalar y = x1;
                                         y += 3.0 * x0;
                                         y -= 2.0 * x1;
                                         return Scalar(y * y);
                                     }),
                     accumulated_gradient, accumulated_hessian, 5, 5});
    table.push_back({scalar_function("accumulated through variables",
                                     [](const auto& x0, const auto& x1) {
                                         using Scalar = std::decay_t<decltype(x0)>;
                                         Scalar y = x1;
                                         const Scalar added = 3.0 * x0;
                                         y += added;
                                         const Scalar subtracted = 2.0 * x1;
                                         y -= subtracted;
                                         return Scalar(y * y);
                                     }),
                     accumulated_gradient, accumulated_hessian, 7, 5});
    table.push_back(
        {scalar_function("temporary first",
                         [](const auto& x0, const auto& x1) { return (2.5 * x0 + x1) * x0; }),
         [](const Vector& x) {
             return Vector{5 * x[0] + x[1], x[0]};
         },
         [](const Vector&) {
             return Matrix{{5, 1}, {1, 0}};
         },
         5, 4});
    table.push_back(
        {scalar_function("subtracted",
                         [](const auto& x0, const auto& x1) { return (x1 - 4.0 * x0) * x1; }),
         [](const Vector& x) {
             return Vector{-4 * x[1], 2 * x[1] - 4 * x[0]};
         },
         [](const Vector&) {
             return Matrix{{0, -4}, {-4, 2}};
         },
         5, 4});
    // Not fused: the temporary is the minuend, it is read twice, or something comes between.
    table.push_back(
        {scalar_function("minuend",
                         [](const auto& x0, const auto& x1) { return (4.0 * x0 - x1) * x1; }),
         [](const Vector& x) {
             return Vector{4 * x[1], 4 * x[0] - 2 * x[1]};
         },
         [](const Vector&) {
             return Matrix{{0, 4}, {4, -2}};
         },
         5, 5});
    table.push_back({scalar_function("read twice",
                                     [](const auto& x0, const auto& x1) {
                                         using Scalar = std::decay_t<decltype(x0)>;
                                         const Scalar t = 3.0 * x0;
                                         return Scalar((x1 + t) * t);
                                     }),
                     [](const Vector& x) {
                         return Vector{3 * x[1] + 18 * x[0], 3 * x[0]};
                     },
                     [](const Vector&) {
                         return Matrix{{18, 3}, {3, 0}};
                     },
                     5, 5});
    table.push_back(
        {scalar_function("apart",
                         [](const auto& x0, const auto& x1) {
                             using Scalar = std::decay_t<decltype(x0)>;
                             const Scalar t = 3.0 * x0;
                             const Scalar u = sin(x1);
                             return Scalar((u + t) * u);
                         }),
         [](const Vector& x) {
             return Vector{3 * std::sin(x[1]), std::cos(x[1]) * (2 * std::sin(x[1]) + 3 * x[0])};
         },
         [](const Vector& x) {
             const double cross = 3 * std::cos(x[1]);
             return Matrix{{0, cross}, {cross, 2 * std::cos(2 * x[1]) - 3 * x[0] * std::sin(x[1])}};
         },
         6, 6});
    // Products of one location with itself, recorded as squares: written as a product, in place,
    // and through a copy, which names the same location.
    table.push_back(
        {scalar_function("square", [](const auto& x0, const auto& x1) { return x0 * x0 + x1; }),
         [](const Vector& x) {
             return Vector{2 * x[0], 1};
         },
         [](const Vector&) {
             return Matrix{{2, 0}, {0, 0}};
         },
         4, 4});
    table.push_back({scalar_function("squared in place",
                                     [](const auto& x0, const auto& x1) {
                                         using Scalar = std::decay_t<decltype(x0)>;
                                         Scalar y = x0 - x1;
                                         y *= y;
                                         return y;
                                     }),
                     [](const Vector& x) {
                         return Vector{2 * (x[0] - x[1]), -2 * (x[0] - x[1])};
                     },
                     [](const Vector&) {
                         return Matrix{{2, -2}, {-2, 2}};
                     },
                     4, 4});
    table.push_back({scalar_function("square of a copy",
                                     [](const auto& x0, const auto& x1) {
                                         using Scalar = std::decay_t<decltype(x0)>;
                                         const Scalar copy = x1;
                                         return Scalar(copy * x1 * x0);
                                     }),
                     [](const Vector& x) {
                         return Vector{x[1] * x[1], 2 * x[0] * x[1]};
                     },
                     [](const Vector& x) {
                         return Matrix{{0, 2 * x[1]}, {2 * x[1], 2 * x[0]}};
                     },
                     4, 4});
    return table;
}

void PrintTo(const Statement& statement, std::ostream* out) { *out << statement.f.name; }

class FusedStatement : public testing::TestWithParam<Statement> {};

TEST_P(FusedStatement, ShortensTheTapeAndKeepsEveryResult) {
    const Statement& s = GetParam();
    const Vector recorded_at{0.7, -1.3};
    const Vector x{1.1, 0.4};
    const double tolerance = 1e-13;

    // Kept values: a reverse sweep right after trace_off, at the recorded point.
    record(tag, s.f, recorded_at, 1);
    EXPECT_EQ(statistic(korvex::stat_recorded_operations), s.recorded);
    EXPECT_EQ(statistic(korvex::stat_operations), s.fused);
    Vector g(2);
    const double weight = 1.0;
    korvex::reverse(tag, 1, 2, 0, &weight, g.data());
    const Vector g_recorded = s.gradient(recorded_at);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(g[j], g_recorded[j], tolerance) << "kept, x" << j;

    // Values at a new point: those of plain doubles, bit for bit.
    double y = 0.0;
    korvex::forward(tag, 1, 2, 0, x.data(), &y);
    EXPECT_EQ(y, s.f.passive(x)[0]);

    korvex::gradient(tag, 2, x.data(), g.data());
    const Vector g_exact = s.gradient(x);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(g[j], g_exact[j], tolerance) << "gradient, x" << j;

    const Matrix H_exact = s.hessian(x);
    Rows H(2, 2);
    korvex::hessian(tag, 2, x.data(), H);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j <= i; ++j)
            EXPECT_NEAR(H[i][j], H_exact[i][j], tolerance) << "H " << i << j;
    }

    // Degree 2 along v, then reverse of degree 1: coefficient 2 is v'Hv / 2, and the adjoints of
    // degree 1 are H v.
    const Vector v{0.3, -0.8};
    Rows X(2, 3), Y(1, 3), Z(2, 2);
    for (int j = 0; j < 2; ++j) {
        X[j][0] = x[j];
        X[j][1] = v[j];
        X[j][2] = 0.0;
    }
    korvex::forward(tag, 1, 2, 2, 3, X, Y);
    double vHv = 0.0;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) vHv += v[i] * H_exact[i][j] * v[j];
    }
    EXPECT_NEAR(Y[0][1], dot(g_exact, v), tolerance);
    EXPECT_NEAR(Y[0][2], vHv / 2, tolerance);
    korvex::reverse(tag, 1, 2, 1, &weight, Z);
    for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(Z[j][0], g_exact[j], tolerance) << "reverse degree 1, x" << j;
        EXPECT_NEAR(Z[j][1], dot(H_exact[j], v), tolerance) << "reverse degree 1, x" << j;
    }
    korvex::remove_tape(tag);
}

INSTANTIATE_TEST_SUITE_P(Statements, FusedStatement, testing::ValuesIn(statements()),
                         [](const testing::TestParamInfo<Statement>& info) {
                             std::string name = info.param.f.name;
                             for (char& c : name) c = c == ' ' ? '_' : c;
                             return name;
                         });

// A scaled temporary that is also a dependent is read by the caller: it keeps its own location,
// and each dependent keeps its derivatives.
TEST(FusingPass, LeavesADependentTemporaryAlone) {
    korvex::trace_on(tag);
    adouble x0, x1;
    x0 <<= 0.5;
    x1 <<= 2.0;
    adouble t = 3.0 * x0;
    adouble y = x1 + t;
    double value = 0.0;
    t >>= value;
    y >>= value;
    korvex::trace_off();
    EXPECT_EQ(statistic(korvex::stat_operations), statistic(korvex::stat_recorded_operations));
    const double x[2] = {0.5, 2.0};
    Rows X(2, 1), Y(2, 1);
    X[0][0] = x[0];
    X[1][0] = x[1];
    korvex::forward(tag, 2, 2, 0, 1, X, Y);
    EXPECT_EQ(Y[0][0], 1.5);
    EXPECT_EQ(Y[1][0], 3.5);
    const Matrix J_exact{{3, 0}, {3, 1}};
    for (int i = 0; i < 2; ++i) {
        double u[2] = {0.0, 0.0};
        u[i] = 1.0;
        double z[2] = {0.0, 0.0};
        korvex::reverse(tag, 2, 2, 0, u, z);
        for (int j = 0; j < 2; ++j) EXPECT_EQ(z[j], J_exact[i][j]) << "dF" << i << "/dx" << j;
    }
    korvex::remove_tape(tag);
}

// Comparisons are checked between the operations they were recorded between, on the locations
// they read: the pass moves both. A scaled temporary that a comparison reads keeps its location.
// Recorded at (0.5, 2), where every comparison below is false, true, true; each point of the table
// changes the outcome of those marked.
TEST(FusingPass, MovesTheComparisonsWithTheRewrite) {
    korvex::trace_on(tag, 1);
    adouble x0, x1;
    x0 <<= 0.5;
    x1 <<= 2.0;
    adouble t = 3.0 * x0;
    const bool between_the_pair = x1 < 1.0;  // fused pair around it
    adouble y = x1 + t;
    adouble u = 2.0 * x1;
    const bool reads_temporary = u > x0;  // u stays a location of its own
    adouble w = y + u;
    adouble s = w * w;
    const bool after_the_rewrite = s > 4.0;  // s moves down one location
    double value = 0.0;
    s >>= value;
    korvex::trace_off();
    EXPECT_FALSE(between_the_pair);
    EXPECT_TRUE(reads_temporary);
    EXPECT_TRUE(after_the_rewrite);
    EXPECT_EQ(statistic(korvex::stat_recorded_operations), 7u);
    EXPECT_EQ(statistic(korvex::stat_operations), 6u);
    EXPECT_EQ(statistic(korvex::stat_comparisons), 3u);

    struct Point {
        Vector x;
        int changed;
        std::size_t first_position;  // on the fused tape: x0, x1, then the pair as one operation
    };
    const std::vector<Point> points{
        {{0.5, 2.0}, 0, 0},  {{0.5, 0.5}, 1, 2},   {{3.0, 1.0}, 1, 4},
        {{-0.5, 0.5}, 2, 2}, {{0.0, -0.25}, 3, 2}, {{0.5, 1.5}, 0, 0},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(testing::Message() << "x = (" << point.x[0] << ", " << point.x[1] << ")");
        const double w_plain = point.x[1] + 3.0 * point.x[0] + 2.0 * point.x[1];
        double y_value = 0.0;
        EXPECT_EQ(korvex::forward(tag, 1, 2, 0, point.x.data(), &y_value), point.changed);
        EXPECT_EQ(y_value, w_plain * w_plain);
        EXPECT_EQ(korvex::forward(tag, 1, 2, 1, point.x.data(), &y_value), point.changed);
        Vector g(2);
        EXPECT_EQ(korvex::gradient(tag, 2, point.x.data(), g.data()), point.changed);
        EXPECT_NEAR(g[0], 6.0 * w_plain, 1e-13 * std::fabs(w_plain));
        EXPECT_NEAR(g[1], 6.0 * w_plain, 1e-13 * std::fabs(w_plain));
        Rows X(2, 2), Y(1, 2);
        for (int j = 0; j < 2; ++j) {
            X[j][0] = point.x[j];
            X[j][1] = 1.0;
        }
        EXPECT_EQ(korvex::forward(tag, 1, 2, 1, 0, X, Y), point.changed);
        EXPECT_EQ(korvex::forward(tag, 1, 2, 1, 2, X, Y), point.changed);
        korvex::set_branch_check(tag, korvex::branch_check::raise);
        try {
            korvex::gradient(tag, 2, point.x.data(), g.data());
            EXPECT_EQ(point.changed, 0);
        } catch (const korvex::branch_changed& changed) {
            EXPECT_EQ(changed.changed(), point.changed);
            EXPECT_EQ(changed.first_position(), point.first_position);
        }
        korvex::set_branch_check(tag, korvex::branch_check::count);
    }
    korvex::remove_tape(tag);
}

// A long sum of scaled terms, as a dot product records it: every product is fused, while
// recording where each is added as it is made, else by the pass, and the independents and
// dependents still name the right locations after the renumbering.
TEST(FusingPass, FusesEveryTermOfADotProduct) {
    constexpr int n = 50;
    Vector c(n), x(n);
    for (int j = 0; j < n; ++j) {
        c[j] = 0.25 * (j % 7) - 0.5;
        x[j] = 1.0 + 0.01 * j;
    }
    double plain = x[0];
    for (int j = 1; j < n; ++j) plain += c[j] * x[j];
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "terms named" : "terms added as made");
        korvex::trace_on(tag, 1);
        std::vector<adouble> ax(n);
        for (int j = 0; j < n; ++j) ax[j] <<= x[j];
        adouble z = ax[0];
        for (int j = 1; j < n; ++j) {
            if (named) {
                const adouble term = c[j] * ax[j];
                z += term;
            } else {
                z += c[j] * ax[j];
            }
        }
        adouble f = exp(z);
        double value = 0.0;
        f >>= value;
        korvex::trace_off();
        // n independents, n - 1 scaled temporaries and as many adds (one operation each once
        // fused), one exp.
        EXPECT_EQ(statistic(korvex::stat_recorded_operations),
                  static_cast<std::size_t>(named ? 3 * n - 1 : 2 * n));
        EXPECT_EQ(statistic(korvex::stat_operations), static_cast<std::size_t>(2 * n));
        EXPECT_EQ(value, std::exp(plain));
        Vector g(n);
        const double weight = 1.0;
        korvex::reverse(tag, 1, n, 0, &weight, g.data());
        for (int j = 0; j < n; ++j) {
            EXPECT_NEAR(g[j], (j == 0 ? 1.0 : c[j]) * std::exp(plain), 1e-13 * std::exp(plain))
                << j;
        }
        korvex::gradient(tag, n, x.data(), g.data());
        for (int j = 0; j < n; ++j) {
            EXPECT_NEAR(g[j], (j == 0 ? 1.0 : c[j]) * std::exp(plain), 1e-13 * std::exp(plain))
                << j;
        }
        korvex::remove_tape(tag);
    }
}

/// The temporary, compared with 1 on its way to the add that reads it.
korvex::adub&& compared_on_the_way(korvex::adub&& product) {
    EXPECT_TRUE(product > 1.0);
    return std::move(product);
}

// A product of one location with itself reads one argument location; a product of two
// locations reads both, though they hold the same value.
TEST(SquareWhileRecording, OnlyForOneLocation) {
    std::size_t bytes[2];
    for (const bool same : {true, false}) {
        korvex::trace_on(tag);
        adouble x, w;
        x <<= 1.5;
        w <<= 1.5;
        adouble product = x * (same ? x : w);
        double value = 0.0;
        product >>= value;
        korvex::trace_off();
        EXPECT_EQ(statistic(korvex::stat_operations), 3u);
        bytes[same ? 0 : 1] = statistic(korvex::stat_operation_bytes);
        EXPECT_EQ(value, 2.25);
        const double at[2] = {-0.75, 2.0};
        double g[2];
        korvex::gradient(tag, 2, at, g);
        EXPECT_EQ(g[0], same ? -1.5 : 2.0) << same;
        EXPECT_EQ(g[1], same ? 0.0 : -0.75) << same;
        Rows H(2, 2);
        korvex::hessian(tag, 2, at, H);
        EXPECT_EQ(H[0][0], same ? 2.0 : 0.0) << same;
        EXPECT_EQ(H[1][0], same ? 0.0 : 1.0) << same;
        EXPECT_EQ(H[1][1], 0.0) << same;
        korvex::remove_tape(tag);
    }
    EXPECT_EQ(bytes[0] + sizeof(korvex::detail::location_t), bytes[1]);
}

// What stops the fusing while recording: a constant accumulator, a comparison or a dependent
// reading the product first, a product that is not the last operation. Each statement keeps its
// derivatives.
TEST(FusingWhileRecording, OnlyWhereNothingElseReadsTheProduct) {
    korvex::trace_on(tag);
    adouble x0, x1;
    x0 <<= 0.5;
    x1 <<= 2.0;
    adouble constant_start = 1.0;
    constant_start += 3.0 * x0;  // add_const of the product: two operations
    adouble compared = x1;
    compared += compared_on_the_way(2.0 * x1);
    adouble product_not_last = x1;
    product_not_last += 4.0 * x0 + x1;  // the sum is last
    adouble y = constant_start * compared + product_not_last;
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    // Two independents, two operations per statement and three for the last but one (of which
    // the pass fuses 4 x0 + x1), two for y.
    EXPECT_EQ(statistic(korvex::stat_recorded_operations), 11u);
    EXPECT_EQ(statistic(korvex::stat_operations), 10u);
    const double x[2] = {0.5, 2.0};
    EXPECT_EQ(value, (1.0 + 3.0 * x[0]) * (x[1] + 2.0 * x[1]) + (x[1] + 4.0 * x[0] + x[1]));
    double g[2];
    EXPECT_EQ(korvex::gradient(tag, 2, x, g), 0);
    EXPECT_NEAR(g[0], 3.0 * 3.0 * x[1] + 4.0, 1e-14);
    EXPECT_NEAR(g[1], 3.0 * (1.0 + 3.0 * x[0]) + 2.0, 1e-14);
    korvex::remove_tape(tag);
}

// A named temporary whose location another active or a dependent names too keeps its product
// when it is moved into a sum: y, r and the first dependent still read 2 x.
TEST(FusingWhileRecording, NotWhereTheTemporaryLentItsLocation) {
    enum class Lender { copy, condassign, dependent };
    for (const Lender lender : {Lender::copy, Lender::condassign, Lender::dependent}) {
        korvex::trace_on(tag);
        adouble x, z;
        x <<= 0.5;
        z <<= 2.0;
        auto t = 2.0 * x;
        adouble other;
        double first = 0.0;
        if (lender == Lender::copy) other = t;
        if (lender == Lender::condassign) condassign(other, adouble(1.0), t, x);  // a fixed choice
        if (lender == Lender::dependent) t >>= first;
        if (lender != Lender::dependent) other >>= first;
        z += std::move(t);
        double last = 0.0;
        z >>= last;
        korvex::trace_off();
        const double point[2] = {0.5, 2.0};
        double y[2];
        korvex::forward(tag, 2, 2, 0, point, y);
        EXPECT_EQ(y[0], 1.0);
        EXPECT_EQ(y[1], 3.0);
        double jacobian_rows[2][2];
        for (int i = 0; i < 2; ++i) {
            const double u[2] = {i == 0 ? 1.0 : 0.0, i == 1 ? 1.0 : 0.0};
            korvex::forward(tag, 2, 2, 1, point, y);
            korvex::reverse(tag, 2, 2, 0, u, jacobian_rows[i]);
        }
        EXPECT_EQ(jacobian_rows[0][0], 2.0) << static_cast<int>(lender);
        EXPECT_EQ(jacobian_rows[0][1], 0.0) << static_cast<int>(lender);
        EXPECT_EQ(jacobian_rows[1][0], 2.0) << static_cast<int>(lender);
        EXPECT_EQ(jacobian_rows[1][1], 1.0) << static_cast<int>(lender);
        korvex::remove_tape(tag);
    }
}

}  // namespace
}  // namespace korvex_test
