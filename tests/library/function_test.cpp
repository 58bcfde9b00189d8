// korvex::function: its methods against the tag drivers on the same recording, finite differences
// and closed forms; its tape beside other tapes, moved and destroyed; a throwing callable; its
// branch setting; its errors; its methods in several threads at once.
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "library_support.h"

namespace korvex_test {
namespace {

using korvex::function;

/// A function with a start point x0 and a second point x on the same branch.
struct FunctionCase {
    Function f;
    Vector x0;
    Vector x;
};
void PrintTo(const FunctionCase& c, std::ostream* os) { *os << c.f.name; }

std::vector<FunctionCase> function_cases() {
    return {
        {make_function("products", 1, 3,
                       [](const auto& x) {
                           using T = std::decay_t<decltype(x[0])>;
                           return std::vector<T>{x[0] * x[1] * x[1] + sin(x[2]) * x[0]};
                       }),
         {0.5, -1.0, 2.0},
         {1.5, 0.25, -0.75}},
        {make_function("chained_rosenbrock", 1, 5,
                       [](const auto& x) {
                           using T = std::decay_t<decltype(x[0])>;
                           T sum = T(0.0);
                           for (std::size_t i = 0; i + 1 < x.size(); ++i) {
                               const T d = x[i + 1] - x[i] * x[i];
                               sum = sum + 100.0 * d * d + (1.0 - x[i]) * (1.0 - x[i]);
                           }
                           return std::vector<T>{sum};
                       }),
         {-1.2, 1.0, -1.2, 1.0, 0.3},
         {0.9, 1.1, 0.7, -0.4, 1.3}},
        {make_function(
             "map_3_by_2", 3, 2,
             [](const auto& x) {
                 using T = std::decay_t<decltype(x[0])>;
                 return std::vector<T>{x[0] * x[1], exp(x[0]) - x[1], x[1] / (1.0 + x[0] * x[0])};
             }),
         {0.3, 0.7},
         {-1.1, 2.0}},
        {make_function("tridiagonal", 4, 4,
                       [](const auto& x) {
                           using T = std::decay_t<decltype(x[0])>;
                           std::vector<T> y;
                           for (std::size_t i = 0; i < x.size(); ++i) {
                               T r = x[i] * x[i] - 2.0 * x[i];
                               if (i > 0) r = r + cos(x[i - 1]);
                               if (i + 1 < x.size()) r = r + x[i + 1] * x[i];
                               y.push_back(r);
                           }
                           return y;
                       }),
         {1.0, 2.0, 3.0, 4.0},
         {0.5, -0.5, 1.5, -2.5}},
    };
}

/// A function object over c.f: one returning a vector of outputs, or for one output an adouble.
function make_object(const FunctionCase& c, bool scalar) {
    const Function& f = c.f;
    if (scalar) {
        return function([&f](const std::vector<adouble>& x) { return f.active(x)[0]; }, c.x0);
    }
    return function([&f](const std::vector<adouble>& x) { return f.active(x); }, c.x0);
}

Matrix rows_of(const korvex::table2& T) {
    Matrix M(T.rows(), Vector(T.cols()));
    for (std::size_t i = 0; i < T.rows(); ++i) {
        for (std::size_t j = 0; j < T.cols(); ++j) M[i][j] = T[i][j];
    }
    return M;
}

/// Whether two ways of computing a derivative agree to rounding: the sparse and dense drivers sum
/// the same terms in different orders.
bool agree(double a, double b) { return std::fabs(a - b) <= 1e-13 * (1.0 + std::fabs(b)); }

/// Every entry of S agrees with the dense matrix's, and every entry of the dense matrix outside S
/// (and, for a triangle, below or on the diagonal) is 0.
void expect_sparse_matches(const korvex::sparse_matrix& S, const Matrix& dense, bool lower) {
    Matrix rest = dense;
    ASSERT_EQ(S.row.size(), S.value.size());
    for (std::size_t k = 0; k < S.value.size(); ++k) {
        EXPECT_EQ(S.value[k], dense[S.row[k]][S.col[k]])
            << "(" << S.row[k] << ", " << S.col[k] << ")";
        if (lower) {
            EXPECT_GE(S.row[k], S.col[k]);
        }
        rest[S.row[k]][S.col[k]] = 0.0;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        for (std::size_t j = 0; j < (lower ? i + 1 : rest[i].size()); ++j) {
            EXPECT_EQ(rest[i][j], 0.0) << "(" << i << ", " << j << ") outside the pattern";
        }
    }
}

class FunctionMethods : public testing::TestWithParam<FunctionCase> {};

// Each method gives what the tag drivers give on a recording of the same function made by hand,
// and the derivatives agree with central differences: of the plain function for the Jacobian,
// and of the object's own gradient for the Hessian (step 1e-5: truncation near 1e-10 times the
// third derivatives, rounding near 1e-11, against a tolerance of 1e-6).
TEST_P(FunctionMethods, AgreeWithTheTagDriversAndDifferences) {
    const FunctionCase& c = GetParam();
    const int m = c.f.m, n = c.f.n;
    constexpr short flat = 5;
    record(flat, c.f, c.x0);
    for (const bool scalar : {false, true}) {
        if (scalar && m != 1) continue;
        SCOPED_TRACE(scalar ? "adouble result" : "vector result");
        const function f = make_object(c, scalar);
        EXPECT_EQ(f.inputs(), n);
        EXPECT_EQ(f.outputs(), m);
        EXPECT_LT(f.tag(), 0);
        EXPECT_EQ(f.changed_comparisons(c.x), 0);

        Vector y;
        korvex::forward(flat, m, n, 0, c.x, y);
        EXPECT_EQ(f.value(c.x), y);
        EXPECT_EQ(f.value(c.x), c.f.passive(c.x));

        korvex::table2 J;
        korvex::jacobian(flat, m, n, c.x, J);
        const Matrix jacobian = rows_of(f.jacobian(c.x));
        EXPECT_EQ(jacobian, rows_of(J));
        for (int i = 0; i < m; ++i) {
            const Vector differences =
                central_gradient([&](const Vector& x) { return c.f.passive(x)[i]; }, c.x, 1e-5);
            for (int j = 0; j < n; ++j) EXPECT_NEAR(jacobian[i][j], differences[j], 1e-6);
        }
        korvex::sparse_matrix SJ;
        korvex::sparse_jac(flat, m, n, c.x.data(), SJ);
        const korvex::sparse_matrix sparse_jacobian = f.sparse_jacobian(c.x);
        EXPECT_EQ(sparse_jacobian.value, SJ.value);
        expect_sparse_matches(sparse_jacobian, jacobian, false);

        if (m != 1) {
            EXPECT_THROW(f.gradient(c.x), korvex::dimension_error);
            EXPECT_THROW(f.hessian(c.x), korvex::dimension_error);
            EXPECT_THROW(f.sparse_hessian(c.x), korvex::dimension_error);
            continue;
        }
        Vector g;
        korvex::gradient(flat, n, c.x, g);
        EXPECT_EQ(f.gradient(c.x), g);
        EXPECT_EQ(f.gradient(c.x), jacobian[0]);

        korvex::table2 H;
        korvex::hessian(flat, n, c.x, H);
        const Matrix hessian = rows_of(f.hessian(c.x));
        EXPECT_EQ(hessian, rows_of(H));
        for (int j = 0; j < n; ++j) {
            const Vector column =
                central_gradient([&](const Vector& x) { return f.gradient(x)[j]; }, c.x, 1e-5);
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(hessian[i][j], column[i], 1e-6 * (1.0 + std::fabs(column[i])));
                EXPECT_EQ(hessian[i][j], hessian[j][i]);
            }
        }
        korvex::sparse_matrix SH;
        korvex::sparse_hess(flat, n, c.x.data(), SH);
        const korvex::sparse_matrix sparse_hessian = f.sparse_hessian(c.x);
        EXPECT_EQ(sparse_hessian.value, SH.value);
        expect_sparse_matches(sparse_hessian, hessian, true);
    }
    korvex::remove_tape(flat);
}

INSTANTIATE_TEST_SUITE_P(Cases, FunctionMethods, testing::ValuesIn(function_cases()),
                         [](const testing::TestParamInfo<FunctionCase>& info) {
                             return info.param.f.name;
                         });

// A callable that returns an expression (an adub) records one output; closed forms of
// x0^2 x1 + exp(x1): gradient (2 x0 x1, x0^2 + e^x1), Hessian ((2 x1, 2 x0), (2 x0, e^x1)).
TEST(Function, RecordsAnExpressionResultAsOneOutput) {
    const function f([](const std::vector<adouble>& x) { return x[0] * x[0] * x[1] + exp(x[1]); },
                     {1.0, 0.0});
    ASSERT_EQ(f.outputs(), 1);
    const Vector x{3.0, 0.5};
    EXPECT_DOUBLE_EQ(f.value(x)[0], 4.5 + std::exp(0.5));
    const Vector g = f.gradient(x);
    EXPECT_DOUBLE_EQ(g[0], 3.0);
    EXPECT_DOUBLE_EQ(g[1], 9.0 + std::exp(0.5));
    const Matrix H = rows_of(f.hessian(x));
    EXPECT_EQ(H, (Matrix{{1.0, 6.0}, {6.0, std::exp(0.5)}}));
}

/// x0 * x1 + c: gradient (x1, x0).
std::vector<adouble> shifted_product(const std::vector<adouble>& x, double c) {
    return {x[0] * x[1] + c};
}

// Two function objects and a tape the program numbers itself (tag 1) live side by side: none
// replaces another, and destroying the objects leaves tape 1 as it was.
TEST(Function, TwoObjectsAndAHandNumberedTapeCoexist) {
    const Function user = make_function("user", 1, 2, [](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        return std::vector<T>{x[0] * x[0] + 3.0 * x[1]};
    });
    record(1, user, {1.0, 1.0});
    const Vector x{2.0, 5.0};
    Vector g;
    {
        const function a([](const std::vector<adouble>& v) { return shifted_product(v, 1.0); },
                         {1.0, 1.0});
        const function b([](const std::vector<adouble>& v) { return shifted_product(v, 2.0); },
                         {1.0, 1.0});
        EXPECT_NE(a.tag(), b.tag());
        EXPECT_NE(a.tag(), 1);
        EXPECT_EQ(a.value(x), Vector{11.0});
        EXPECT_EQ(b.value(x), Vector{12.0});
        EXPECT_EQ(a.gradient(x), (Vector{5.0, 2.0}));
        korvex::gradient(1, 2, x, g);
        EXPECT_EQ(g, (Vector{4.0, 3.0}));
    }
    korvex::gradient(1, 2, x, g);
    EXPECT_EQ(g, (Vector{4.0, 3.0}));
    korvex::remove_tape(1);
}

// Moving hands the tape over: the moved-from object holds none and refuses every method; a
// move-assignment releases the tape the target held; destruction frees the tape.
TEST(Function, MovedAndDestroyedObjectsReleaseTheirTapes) {
    auto make = [](double c) {
        return function([c](const std::vector<adouble>& v) { return shifted_product(v, c); },
                        {1.0, 1.0});
    };
    const Vector x{2.0, 3.0};
    function a = make(1.0);
    const short tag_a = a.tag();
    function moved(std::move(a));
    EXPECT_EQ(moved.tag(), tag_a);
    EXPECT_EQ(moved.value(x), Vector{7.0});
    EXPECT_EQ(a.tag(), 0);
    EXPECT_EQ(a.inputs(), 0);
    EXPECT_THROW(a.value(x), korvex::tape_not_found);
    EXPECT_THROW(a.changed_comparisons(x), korvex::tape_not_found);

    function b = make(2.0);
    const short tag_b = b.tag();
    b = std::move(moved);  // b's own tape goes
    EXPECT_EQ(b.tag(), tag_a);
    EXPECT_EQ(b.value(x), Vector{7.0});
    Vector g;
    EXPECT_THROW(korvex::gradient(tag_b, 2, x, g), korvex::tape_not_found);
    EXPECT_THROW(korvex::release_tag(tag_b), korvex::argument_error);

    {
        const function gone = std::move(b);
        EXPECT_EQ(gone.value(x), Vector{7.0});
    }
    EXPECT_THROW(korvex::gradient(tag_a, 2, x, g), korvex::tape_not_found);
    EXPECT_THROW(korvex::release_tag(tag_a), korvex::argument_error);
}

// A callable that throws leaves no recording in progress and gives its tag back: with a single
// library tag left, a second object can still be made after the failed one, and a third cannot.
TEST(Function, AThrowingCallableAbandonsTheRecordingAndReleasesTheTag) {
    std::vector<short> held;
    try {
        for (;;) held.push_back(korvex::reserve_tag());
    } catch (const korvex::error&) {
    }
    korvex::release_tag(held.back());
    held.pop_back();

    struct failure {};
    EXPECT_THROW(function(
                     [](const std::vector<adouble>& x) -> adouble {
                         if (x[0].getValue() > 0) throw failure{};
                         return x[0];
                     },
                     {1.0}),
                 failure);
    record(2, make_function("square", 1, 1, SCALAR_OF_X(x[0] * x[0])), {3.0});  // no recording left
    {
        const function last([](const std::vector<adouble>& x) { return x[0] * x[0]; }, {1.0});
        EXPECT_EQ(last.gradient({3.0}), Vector{6.0});
        EXPECT_THROW(function([](const std::vector<adouble>& x) { return x[0]; }, {1.0}),
                     korvex::error);
    }
    for (const short tag : held) korvex::release_tag(tag);
    korvex::remove_tape(2);
}

// The tape raises on another branch unless told to count; changed_comparisons counts either way.
TEST(Function, FollowsTheTapesBranchSetting) {
    // x0 > 0: x0^2 x1, gradient (2 x0 x1, x0^2); else -x0 x1.
    const function f(
        [](const std::vector<adouble>& x) {
            return x[0] > 0 ? adouble(x[0] * x[0] * x[1]) : adouble(-x[0] * x[1]);
        },
        {1.0, 2.0});
    const Vector same{3.0, 1.0}, other{-3.0, 1.0};
    EXPECT_EQ(f.changed_comparisons(same), 0);
    EXPECT_EQ(f.changed_comparisons(other), 1);
    EXPECT_EQ(f.gradient(same), (Vector{6.0, 9.0}));
    EXPECT_THROW(f.value(other), korvex::branch_changed);
    EXPECT_THROW(f.gradient(other), korvex::branch_changed);
    EXPECT_THROW(f.hessian(other), korvex::branch_changed);
    EXPECT_THROW(f.sparse_jacobian(other), korvex::branch_changed);

    korvex::set_branch_check(f.tag(), korvex::branch_check::count);
    EXPECT_EQ(f.gradient(other), (Vector{-6.0, 9.0}));  // the recorded branch's gradient there
    EXPECT_EQ(f.changed_comparisons(other), 1);
}

// Misuse names the method and the tape, and leaves the object usable.
TEST(Function, ErrorsNameTheMethodAndTheTape) {
    const function f([](const std::vector<adouble>& x) { return x[0] * x[1]; }, {1.0, 1.0});
    const std::string tape = "tape " + std::to_string(f.tag());
    try {
        f.gradient({1.0});
        ADD_FAILURE() << "no error";
    } catch (const korvex::dimension_error& e) {
        EXPECT_NE(std::string(e.what()).find("function::gradient"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(tape), std::string::npos) << e.what();
    }
    EXPECT_THROW(f.sparse_jacobian({1.0, 2.0, 3.0}), korvex::dimension_error);
    EXPECT_EQ(f.gradient({2.0, 3.0}), (Vector{3.0, 2.0}));

    EXPECT_THROW(function([](const std::vector<adouble>& x) { return x; }, {}),
                 korvex::argument_error);
    EXPECT_THROW(
        function([](const std::vector<adouble>&) { return std::vector<adouble>{}; }, {1.0}),
        korvex::argument_error);
}

// Several threads differentiate one object at once at their own points; closed forms of the
// chained Rosenbrock function, term by term.
TEST(Function, MethodsRunInSeveralThreadsAtOnce) {
    const FunctionCase c = function_cases()[1];
    const function f([&c](const std::vector<adouble>& x) { return c.f.active(x); }, c.x0);
    const int n = c.f.n;
    auto expected_gradient = [n](const Vector& x) {
        Vector g(n, 0.0);
        for (int i = 0; i + 1 < n; ++i) {
            const double d = x[i + 1] - x[i] * x[i];
            g[i] += -400.0 * d * x[i] - 2.0 * (1.0 - x[i]);
            g[i + 1] += 200.0 * d;
        }
        return g;
    };
    constexpr int thread_count = 8;
    std::vector<int> wrong(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 100; ++k) {
                Vector x(n);
                for (int j = 0; j < n; ++j) x[j] = 0.1 * (t + 1) - 0.03 * j + 0.001 * k;
                const Vector g = f.gradient(x);
                const Vector e = expected_gradient(x);
                for (int j = 0; j < n; ++j) {
                    if (!agree(g[j], e[j])) ++wrong[t];
                }
                const korvex::sparse_matrix H = f.sparse_hessian(x);
                const korvex::table2 dense = f.hessian(x);
                for (std::size_t e2 = 0; e2 < H.value.size(); ++e2) {
                    if (!agree(H.value[e2], dense[H.row[e2]][H.col[e2]])) ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < thread_count; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace korvex_test
