// Sparse Jacobians and Hessians against the dense drivers, at points other than the recorded one
// with the pattern of the first call reused; their errors.
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

#include "derivative_support.h"
#include "korvex/detail/sparse_rows.h"

namespace korvex_test {
namespace {

constexpr short tag = 61;

/// A function from R^n to R^m evaluated sparsely.
struct SparseCase {
    std::string name;
    Function f;
};
void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

template <typename F>
SparseCase sparse_case(const char* name, int m, int n, F f) {
    return {name, make_function(name, m, n, f)};
}

std::vector<SparseCase> all_cases() {
    return {
        sparse_case("bratu", 12, 12, RESULTS_OF_X(for (int i = 0; i < n; ++i) {
                        T r = -2.0 * x[i] + exp(x[i]) / 169.0;
                        if (i > 0) r += x[i - 1];
                        if (i + 1 < n) r += x[i + 1];
                        y.push_back(r);
                    })),
            sparse_case("chained_rosenbrock", 1, 10, RESULTS_OF_X({
                            T f = T(0.0);
                            for (int i = 0; i + 1 < n; ++i) {
                                f += 100.0 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) +
                                     (1.0 - x[i]) * (1.0 - x[i]);
                            }
                            y.push_back(f);
                        })),
            // The constraints of an optimisation test problem with its objective as dependent 0:
            // transcendental terms over pairs and triples of neighbours.
            sparse_case("objective_and_constraints", 7, 9, RESULTS_OF_X({
                            T f = T(0.0);
                            for (int i = 0; i + 1 < n; ++i) {
                                f +=
                                    100.0 * pow(x[i + 1] - x[i] * x[i], 2.0) + pow(1.0 - x[i], 2.0);
                            }
                            y.push_back(f);
                            for (int i = 0; i + 2 < n - 1; ++i) {
                                y.push_back(3.0 * pow(x[i + 1], 3.0) + 2.0 * x[i + 2] - 5.0 +
                                            sin(x[i + 1] - x[i + 2]) * sin(x[i + 1] + x[i + 2]) +
                                            4.0 * x[i + 1] - x[i] * exp(x[i] - x[i + 1]) - 3.0);
                            }
                        })),
            sparse_case("wide_mixture", 3, 8, RESULTS_OF_X({
                            y.push_back(x[0] * x[7] / (1.0 + x[3] * x[3]));
                            y.push_back(atan(x[1] - x[2]) + sqrt(x[4] * x[4] + 1.0));
                            y.push_back(log(1.0 + x[5] * x[5]) * cos(x[6]) + x[2]);
                        })),
            sparse_case("dense_product", 1, 6, RESULTS_OF_X({
                            T f = x[0];
                            for (int i = 1; i < n; ++i) f *= x[i];
                            y.push_back(f);
                        })),
    };
}

/// Points away from the recorded one, each with its own values of every entry.
std::vector<Vector> points(int n) {
    std::vector<Vector> result;
    for (int k = 0; k < 3; ++k) {
        Vector x(n);
        for (int j = 0; j < n; ++j) x[j] = 0.2 + 0.5 * std::sin(1.3 * j + 2.1 * k);
        result.push_back(x);
    }
    return result;
}

/// Every entry of a dense table on and outside the pattern: inside, the sparse value; outside, 0.
void expect_same(const korvex::sparse_matrix& S, const Rows& dense, bool lower_only,
                 double tolerance) {
    Matrix from_sparse(S.rows, Vector(S.cols, 0.0));
    for (std::size_t e = 0; e < S.row.size(); ++e) {
        if (e > 0) {
            EXPECT_TRUE(S.row[e - 1] < S.row[e] ||
                        (S.row[e - 1] == S.row[e] && S.col[e - 1] < S.col[e]))
                << "entries out of order at " << e;
        }
        from_sparse[S.row[e]][S.col[e]] = S.value[e];
    }
    for (int i = 0; i < S.rows; ++i) {
        for (int j = 0; j < (lower_only ? i + 1 : S.cols); ++j) {
            EXPECT_NEAR(from_sparse[i][j], dense[i][j], tolerance * (1.0 + std::fabs(dense[i][j])))
                << "(" << i << ", " << j << ")";
        }
    }
}

class SparseDrivers : public testing::TestWithParam<SparseCase> {
  protected:
    void SetUp() override { record(tag, f().f, Vector(f().f.n, 0.4)); }
    const SparseCase& f() const { return GetParam(); }
    int m() const { return GetParam().f.m; }
    int n() const { return GetParam().f.n; }
};

// Sparse and dense values come from sweeps that sum the same terms in different groupings (a
// colour sums several columns); the terms stay below 1e3, so 1e-12 relative covers their
// roundings.
constexpr double tolerance = 1e-12;

TEST_P(SparseDrivers, JacobianMatchesTheDenseOne) {
    for (const Vector& x : points(n())) {
        korvex::sparse_matrix J;
        EXPECT_EQ(korvex::sparse_jac(tag, m(), n(), x.data(), J), 0);
        Rows dense(m(), n());
        korvex::jacobian(tag, m(), n(), x.data(), dense);
        ASSERT_EQ(J.value.size(), J.row.size());
        expect_same(J, dense, false, tolerance);
        EXPECT_GT(J.colors, 0);
    }
}

// The rows after the first alone: the dense Jacobian's rows 1 .. m - 1, on a colouring that the
// first row does not widen (for objective_and_constraints, a dense objective row beside banded
// constraints: 3 colours, where the whole Jacobian needs a colour per column or more than 3 for
// its rows).
TEST_P(SparseDrivers, RowsAfterTheFirstMatchTheDenseOnes) {
    for (const Vector& x : points(n())) {
        korvex::sparse_matrix J;
        EXPECT_EQ(korvex::detail::sparse_jac_after_first_row(tag, m(), n(), x.data(), J), 0);
        EXPECT_EQ(J.rows, m() - 1);
        Rows dense(m(), n());
        korvex::jacobian(tag, m(), n(), x.data(), dense);
        Rows later(std::max(m() - 1, 0), n());
        for (int i = 1; i < m(); ++i) std::copy(dense[i], dense[i] + n(), later[i - 1]);
        expect_same(J, later, false, tolerance);
        korvex::sparse_matrix whole;
        korvex::sparse_jac(tag, m(), n(), x.data(), whole);
        EXPECT_LE(J.colors, whole.colors);
        if (f().name == "objective_and_constraints") {
            EXPECT_EQ(J.colors, 3);
            EXPECT_GT(whole.colors, 3);
        }
    }
}

TEST_P(SparseDrivers, LagrangeHessianMatchesTheDenseOne) {
    Vector w(m());
    for (int i = 0; i < m(); ++i) w[i] = 1.0 - 0.4 * i;
    for (const Vector& x : points(n())) {
        korvex::sparse_matrix H;
        EXPECT_EQ(korvex::sparse_lagrange_hessian(tag, m(), n(), x.data(), w.data(), H), 0);
        Rows dense(n(), n());
        korvex::lagrange_hessian(tag, m(), n(), x.data(), w.data(), dense);
        expect_same(H, dense, true, tolerance);
        if (m() == 1) {
            korvex::sparse_matrix scalar;
            EXPECT_EQ(korvex::sparse_hess(tag, n(), x.data(), scalar), 0);
            Rows hessian(n(), n());
            korvex::hessian(tag, n(), x.data(), hessian);
            for (double& value : scalar.value) value *= w[0];
            expect_same(scalar, hessian, true, tolerance);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Known, SparseDrivers, testing::ValuesIn(all_cases()),
                         case_name<SparseCase>);

// Irregular structures: random pairs of n = 40 independents multiplied together, so that star
// colouring and direct recovery meet stars, paths and cycles of every length. Each entry of the
// Hessian is then one coefficient, which the dense driver gives exactly too.
TEST(SparseHessian, RecoversRandomStructuresExactly) {
    const int n = 40;
    std::uint64_t state = 12345;
    auto next = [&state](int below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(below));
    };
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::pair<int, int>> pairs;
        const int count = 10 + next(60);
        for (int k = 0; k < count; ++k) pairs.emplace_back(next(n), next(n));
        korvex::trace_on(tag);
        std::vector<adouble> x(n);
        for (int j = 0; j < n; ++j) x[j] <<= 0.5 + 0.01 * j;
        adouble f = 0.0;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            f += (1.0 + static_cast<double>(k)) * (x[pairs[k].first] * x[pairs[k].second]);
        }
        double y = 0.0;
        f >>= y;
        korvex::trace_off();
        const Vector point(n, 1.5);
        korvex::sparse_matrix H;
        korvex::sparse_hess(tag, n, point.data(), H);
        Rows dense(n, n);
        korvex::hessian(tag, n, point.data(), dense);
        expect_same(H, dense, true, 0.0);
    }
}

// Threads that start on a tape at once share the pattern made by whichever comes first, and each
// evaluates at its own point in its own workspace.
TEST(SparseDriversInThreads, ShareOnePatternAndAgreeWithTheDenseDrivers) {
    const SparseCase problem = all_cases()[2];
    const int m = problem.f.m, n = problem.f.n;
    record(tag, problem.f, Vector(n, 0.4));
    constexpr int thread_count = 4;
    std::vector<korvex::sparse_matrix> sparse(thread_count);
    std::vector<Matrix> wanted(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            const Vector x = points(n)[t % 3];
            const Vector w(m, 1.0 + 0.25 * t);
            korvex::sparse_lagrange_hessian(tag, m, n, x.data(), w.data(), sparse[t]);
            Rows dense(n, n);
            korvex::lagrange_hessian(tag, m, n, x.data(), w.data(), dense);
            for (int i = 0; i < n; ++i) wanted[t].emplace_back(dense[i], dense[i] + n);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_EQ(sparse[t].row, sparse[0].row);
        EXPECT_EQ(sparse[t].col, sparse[0].col);
        for (std::size_t e = 0; e < sparse[t].value.size(); ++e) {
            const double want = wanted[t][sparse[t].row[e]][sparse[t].col[e]];
            EXPECT_NEAR(sparse[t].value[e], want, tolerance * (1.0 + std::fabs(want)))
                << t << " " << e;
        }
    }
}

std::vector<Refusal> refusals() {
    static Vector x(3, 0.5);
    static korvex::sparse_matrix S;
    const double* cx = x.data();
    const std::type_index dimension = typeid(korvex::dimension_error);
    const std::type_index argument = typeid(korvex::argument_error);
    const std::type_index not_found = typeid(korvex::tape_not_found);
    return {
        {"jac_pattern_m", [] { korvex::jac_pattern(tag, 1, 3, S); }, dimension,
         "jac_pattern: 1 dependents given, tape 61 has 2"},
        {"hess_pattern_n", [] { korvex::hess_pattern(tag, 4, S); }, dimension,
         "hess_pattern: 4 independents given, tape 61 has 3"},
        {"hess_pattern_negative", [] { korvex::hess_pattern(tag, -1, S); }, argument,
         "hess_pattern on tape 61: number of independents -1"},
        {"sparse_jac_null_x", [] { korvex::sparse_jac(tag, 2, 3, nullptr, S); }, argument,
         "sparse_jac on tape 61: x is null"},
        {"sparse_jac_n", [=] { korvex::sparse_jac(tag, 2, 2, cx, S); }, dimension,
         "sparse_jac: 2 independents given, tape 61 has 3"},
        {"sparse_hess_two_dependents", [=] { korvex::sparse_hess(tag, 3, cx, S); }, dimension,
         "sparse_hess: tape 61 has 2 dependents; exactly 1 is expected"},
        {"sparse_lagrange_hessian_null_w",
         [=] { korvex::sparse_lagrange_hessian(tag, 2, 3, cx, nullptr, S); }, argument,
         "sparse_lagrange_hessian on tape 61: w is null"},
        {"sparse_lagrange_hessian_m",
         [=] { korvex::sparse_lagrange_hessian(tag, 3, 3, cx, cx, S); }, dimension,
         "sparse_lagrange_hessian: 3 dependents given, tape 61 has 2"},
        {"after_first_row_m", [=] { korvex::detail::sparse_jac_after_first_row(tag, 3, 3, cx, S); },
         dimension, "sparse_jac_after_first_row: 3 dependents given, tape 61 has 2"},
        {"after_first_row_null_x",
         [] { korvex::detail::sparse_jac_after_first_row(tag, 2, 3, nullptr, S); }, argument,
         "sparse_jac_after_first_row on tape 61: x is null"},
        {"unknown_tape", [=] { korvex::sparse_hess(98, 3, cx, S); }, not_found,
         "sparse_hess: tape 98 has not been recorded"},
    };
}

class SparseRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(SparseRefusals, ThrowTheirErrorAndLeaveTheLibraryUsable) {
    record(tag, make_function("two_of_three", 2, 3, RESULTS_OF_X({
                                  y.push_back(x[0] * x[1]);
                                  y.push_back(x[2] * x[2]);
                              })),
           {1.0, 2.0, 3.0});
    expect_refused(GetParam());
    const Vector x{1.0, 2.0, 3.0}, w{1.0, 1.0};
    korvex::sparse_matrix H;
    korvex::sparse_lagrange_hessian(tag, 2, 3, x.data(), w.data(), H);
    EXPECT_EQ(H.value, (Vector{1.0, 2.0}));
}

INSTANTIATE_TEST_SUITE_P(Errors, SparseRefusals, testing::ValuesIn(refusals()), case_name<Refusal>);

// A tape without dependents has no first row to leave out.
TEST(SparseRowsAfterTheFirst, NeedADependent) {
    korvex::trace_on(tag);
    adouble a;
    a <<= 1.0;
    korvex::trace_off();
    const double x = 1.0;
    korvex::sparse_matrix J;
    try {
        korvex::detail::sparse_jac_after_first_row(tag, 0, 1, &x, J);
        ADD_FAILURE() << "no error";
    } catch (const korvex::argument_error& e) {
        EXPECT_NE(std::string(e.what()).find("tape 61 has no dependent"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace korvex_test
