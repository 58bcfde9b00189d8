// The dense Jacobian and Hessian-product drivers against closed forms and against the drivers they
// generalise (the vector reverse sweep, hessian), at the recorded point and at others.
#include <type_traits>

#include "derivative_support.h"

namespace korvex_test {
namespace {

// The expected messages in refusals() spell out tapes 41 and 42, so changing either tag means
// changing those strings too.
constexpr short tag = 41;
// A second tape lets a test record a reference function or a scalar one while the tape under test
// on tag stays as it was.
constexpr short other_tag = 42;

/// A vector function with its Jacobian in closed form, and the points it is differentiated at (it
/// is recorded at the first).
struct VectorCase {
    std::string name;
    Function f;
    // Returns m rows of n entries; entry (i, j) is the derivative of dependent i with respect to
    // x[j].
    std::function<Matrix(const Vector&)> jacobian;
    // Must not be empty, since SetUp records at points.front(). The later points make the drivers
    // re-evaluate the tape away from where it was recorded.
    std::vector<Vector> points;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VectorCase; without it a failing case would be printed as raw bytes.
void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

template <typename F>
VectorCase vector_case(const char* name, int m, int n, F f,
                       std::function<Matrix(const Vector&)> jacobian, std::vector<Vector> points) {
    return {name, make_function(name, m, n, f), std::move(jacobian), std::move(points)};
}

// Expands to a generic lambda, so one formula serves both doubles and adoubles. The arguments are
// pasted inside the lambda body and can therefore use its x and T, as in T(3.0) - x[1]. The macro
// is variadic because each top-level comma separates two dependents; commas inside parentheses, as
// in pow(x[2], 3.0), do not split.
#define RESULTS(...)                            \
    [](const auto& x) {                         \
        using T = std::decay_t<decltype(x[0])>; \
        return std::vector<T>{__VA_ARGS__};     \
    }

// Tall shapes take tangent sweeps, wide ones reverse sweeps; square ones either.
std::vector<VectorCase> all_cases() {
    // New points must stay inside the domains of the formulas: "tall" needs x[1] nonzero and x[0]
    // + x[1] positive, "wide" needs x[0] positive for the logarithm.
    return {
        vector_case("polar_square", 2, 2, RESULTS(x[0] * cos(x[1]), x[0] * sin(x[1])),
                    [](const Vector& x) {
                        return Matrix{{std::cos(x[1]), -x[0] * std::sin(x[1])},
                                      {std::sin(x[1]), x[0] * std::cos(x[1])}};
                    },
                    {{1.5, 0.3}, {0.7, -2.1}, {2.0, 1.0}}),
        vector_case(
            "tall", 4, 2, RESULTS(x[0] * x[1], exp(x[0]) / x[1], sqrt(x[0] + x[1]), T(3.0) - x[1]),
            [](const Vector& x) {
                // The exponential and the root recur in their own derivatives: d(e / x1)/dx1 = -e
                // / x1^2, and both partials of the root are 0.5 / s. At (0.4, 1.2), s = sqrt(1.6),
                // about 1.265, so both are about 0.395.
                const double e = std::exp(x[0]), s = std::sqrt(x[0] + x[1]);
                return Matrix{
                    {x[1], x[0]}, {e / x[1], -e / (x[1] * x[1])}, {0.5 / s, 0.5 / s}, {0.0, -1.0}};
            },
            {{0.4, 1.2}, {1.1, 0.6}, {-0.3, 2.5}}),
        vector_case("wide", 2, 4,
                    RESULTS(x[0] * x[1] + x[2] * x[3], log(x[0]) - atan(x[3]) + pow(x[2], 3.0)),
                    [](const Vector& x) {
                        // The 0.0 is exact, as x[1] does not enter the second dependent. At the
                        // first point the last two entries of that row are 3 * 0.64 = 1.92 and -1
                        // / (1 + 4) = -0.2.
                        return Matrix{
                            {x[1], x[0], x[3], x[2]},
                            {1.0 / x[0], 0.0, 3.0 * x[2] * x[2], -1.0 / (1.0 + x[3] * x[3])}};
                    },
                    {{1.3, -0.4, 0.8, 2.0}, {0.6, 1.5, -1.2, 0.3}, {2.2, 0.1, 0.5, -0.9}}),
        vector_case("one_dependent", 1, 3, RESULTS(x[0] * x[1] * x[2]),
                    [](const Vector& x) {
                        // A single row, the gradient of the product: at (1.5, -2.0, 0.5) it is
                        // (-1.0, 0.75, -3.0).
                        return Matrix{{x[1] * x[2], x[0] * x[2], x[0] * x[1]}};
                    },
                    {{1.5, -2.0, 0.5}, {0.3, 0.7, -1.1}}),
        vector_case("constant_and_copy", 2, 2, RESULTS(T(2.5), x[1]),
                    [](const Vector&) {
                        // The first dependent depends on no independent, so its row must come out
                        // as zeros; the second is an independent passed straight through, which
                        // gives a plain 1.
                        return Matrix{{0.0, 0.0}, {0.0, 1.0}};
                    },
                    {{0.5, 2.0}, {3.0, -1.0}}),
    };
}

class DenseJacobian : public testing::TestWithParam<VectorCase> {
  protected:
    // GoogleTest runs this before each test of each case, so every test starts from a fresh tape
    // and none relies on what an earlier one left on the tag.
    void SetUp() override { record(tag, GetParam().f, GetParam().points.front()); }
    int m() const { return GetParam().f.m; }
    int n() const { return GetParam().f.n; }

    // Evaluates the recorded tape at x, which need not be the recording point. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    Rows jacobian_at(const Vector& x) const {
        Rows J(m(), n());
        EXPECT_EQ(korvex::jacobian(tag, m(), n(), x.data(), J), 0);
        return J;
    }
};

/// Directions and weights with no special structure.
Vector direction(int n, double phase) {
    // The phase tells vectors of equal length apart, so that v and u differ even for square
    // shapes. For example, direction(2, 0.3) is about (0.546, 1.159).
    Vector v(n);
    for (int j = 0; j < n; ++j) v[j] = std::sin(1.7 * j + phase) + 0.25;
    return v;
}

// Each entry sums at most a few products of values below 20; 1e-13 (1 + |want|) covers their
// roundings.
constexpr double tolerance = 1e-13;

TEST_P(DenseJacobian, MatchesClosedForm) {
    for (const Vector& x : GetParam().points) {
        const Rows J = jacobian_at(x);
        const Matrix want = GetParam().jacobian(x);
        for (int i = 0; i < m(); ++i) {
            for (int j = 0; j < n(); ++j) {
                // The bound is absolute for small entries and relative for large ones: a wanted 0
                // allows 1e-13, a wanted 9 allows 1e-12.
                EXPECT_NEAR(J[i][j], want[i][j], tolerance * (1.0 + std::fabs(want[i][j])))
                    << "J" << i << j;
            }
        }
    }
}

TEST_P(DenseJacobian, MatchesTheVectorReverseSweep) {
    for (const Vector& x : GetParam().points) {
        Vector y(m());
        // reverse() is given no point of its own; it works from this forward sweep, so the two
        // calls must stay together and in this order for each x.
        korvex::forward(tag, m(), n(), 1, x.data(), y.data());
        Cube Z(m(), n(), 1);
        korvex::reverse(tag, m(), n(), 0, Z, nullptr);
        const Rows J = jacobian_at(x);
        for (int i = 0; i < m(); ++i) {
            // Compared without a tolerance: a change to the driver that only reorders its
            // roundings can fail here while MatchesClosedForm still passes.
            for (int j = 0; j < n(); ++j) EXPECT_EQ(J[i][j], Z[i][j][0]) << "J" << i << j;
        }
    }
}

// Checks J v and u^T J against sums over the J of the jacobian driver. It shows only that the
// drivers agree; that J itself is right is left to MatchesClosedForm.
TEST_P(DenseJacobian, ProductsMatchTheJacobian) {
    for (const Vector& x : GetParam().points) {
        const Rows J = jacobian_at(x);
        const Vector v = direction(n(), 0.3);
        const Vector u = direction(m(), 1.1);
        Vector Jv(m()), uJ(n());
        EXPECT_EQ(korvex::jac_vec(tag, m(), n(), x.data(), v.data(), Jv.data()), 0);
        EXPECT_EQ(korvex::vec_jac(tag, m(), n(), x.data(), u.data(), uJ.data()), 0);
        for (int i = 0; i < m(); ++i) {
            // Copies row i of J into a Vector so that dot can take it.
            const double want = dot(Vector(J[i], J[i] + n()), v);
            EXPECT_NEAR(Jv[i], want, tolerance * (1.0 + std::fabs(want))) << "Jv" << i;
        }
        for (int j = 0; j < n(); ++j) {
            double want = 0.0;
            // Accumulates down column j, because u weights the dependents: v has n entries, u has
            // m.
            for (int i = 0; i < m(); ++i) want += u[i] * J[i][j];
            EXPECT_NEAR(uJ[j], want, tolerance * (1.0 + std::fabs(want))) << "uJ" << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Known, DenseJacobian, testing::ValuesIn(all_cases()),
                         case_name<VectorCase>);

/// A function of several dependents whose weighted sums the Hessian drivers differentiate.
struct SecondOrderCase {
    std::string name;
    // No closed form is kept here: HessianProducts derives its reference from this same function
    // through the hessian driver.
    Function f;
    std::vector<Vector> points;
};
void PrintTo(const SecondOrderCase& c, std::ostream* os) { *os << c.name; }

template <typename F>
SecondOrderCase second_order(const char* name, int m, int n, F f, std::vector<Vector> points) {
    return {name, make_function(name, m, n, f), std::move(points)};
}

std::vector<SecondOrderCase> second_order_cases() {
    // The points of "every_kind_of_operation" keep x[2] nonzero, the arguments of asin and acos
    // inside (-1, 1), x[1] + 2 positive and x[0] different from x[1], where fabs has its kink. Its
    // three pow calls cover a varying exponent, a constant base and a constant exponent. "linear"
    // has a zero Hessian, so its results are held to the absolute tolerance alone.
    return {
        second_order("rosenbrock", 1, 2,
                     RESULTS(100.0 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) +
                             (1.0 - x[0]) * (1.0 - x[0])),
                     {{-1.2, 1.0}, {0.5, -0.3}}),
        second_order(
            "every_kind_of_operation", 1, 3,
            RESULTS(cos(x[0]) * tan(x[1]) + asin(x[2]) - acos(x[0] * x[2]) + atan(x[1] / x[2]) +
                    exp(x[0]) / sqrt(x[1] + 2.0) + log(x[1] + 2.0) + pow(x[1] + 2.0, x[0]) +
                    pow(2.0, x[2]) + pow(x[0], 4.0) + fabs(x[0] - x[1]) / (1.0 + x[2] * x[2])),
            {{0.4, 0.9, 0.3}, {-0.7, 0.2, 0.6}}),
        second_order("three_dependents", 3, 4,
                     RESULTS(x[0] * x[1] * x[2], sin(x[1] * x[3]) + x[0] / x[3],
                             exp(x[2] - x[0]) * x[3] * x[3]),
                     {{0.5, 1.5, -0.7, 1.2}, {1.1, -0.4, 0.9, 2.0}}),
        second_order("linear", 2, 3, RESULTS(2.0 * x[0] - x[1], x[2] + 4.0), {{0.5, 1.5, -0.7}}),
    };
}

/// Rows x cols entries of a table as a matrix, with the upper triangle of a lower triangle filled
/// in by symmetry when symmetric.
Matrix full(const Rows& table, int rows, int cols, bool symmetric) {
    Matrix result(rows, Vector(cols));
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // For j > i the mirrored entry is read, so result[0][2] comes from table[2][0] and the
            // unwritten upper triangle is never touched. A symmetric table must be square.
            result[i][j] = symmetric && j > i ? table[j][i] : table[i][j];
        }
    }
    return result;
}

class HessianProducts : public testing::TestWithParam<SecondOrderCase> {
  protected:
    void SetUp() override { record(tag, GetParam().f, GetParam().points.front()); }
    int m() const { return GetParam().f.m; }
    int n() const { return GetParam().f.n; }
    // With one dependent the weight is exactly 1, which makes the weighted sum the function
    // itself; the exact comparison with hess_vec relies on that.
    Vector weights() const { return m() == 1 ? Vector{1.0} : direction(m(), 2.3); }

    /// The full Hessian of the weighted sum, from the hessian driver on a tape of that sum.
    Matrix reference_hessian(const Vector& x) const {
        const Vector w = weights();
        const Function& f = GetParam().f;
        // f and w are captured by value, so the function does not depend on the locals of this
        // call.
        const Function sum = make_function("weighted", 1, n(), [f, w](const auto& x) {
            using T = std::decay_t<decltype(x[0])>;
            std::vector<T> y;
            // passive and active return vectors of different element types, so the choice has to
            // be made at compile time; an ordinary if would not compile for either type.
            if constexpr (std::is_same_v<T, double>) {
                y = f.passive(x);
            } else {
                y = f.active(x);
            }
            // Starting from the first term avoids adding to a constant zero, and requires at least
            // one dependent.
            T total = w[0] * y[0];
            for (std::size_t i = 1; i < y.size(); ++i) total += w[i] * y[i];
            return std::vector<T>{total};
        });
        // Recorded at x itself and on the other tape, so the tape that the drivers under test read
        // is left alone.
        record(other_tag, sum, x);
        Rows H(n(), n());
        korvex::hessian(other_tag, n(), x.data(), H);
        return full(H, n(), n(), true);
    }
};

// Both sides sum the same second-order terms in different orders; the terms stay below 1e3.
constexpr double second_order_tolerance = 1e-12;

TEST_P(HessianProducts, MatchTheHessianOfTheWeightedSum) {
    for (const Vector& x : GetParam().points) {
        const Matrix want = reference_hessian(x);
        const Vector w = weights();
        // Filled with a marker value so that a write above the diagonal can be detected below.
        Rows H(n(), n(), -7.0);
        EXPECT_EQ(korvex::lagrange_hessian(tag, m(), n(), x.data(), w.data(), H), 0);
        const int p = 3;
        // The p directions are the columns of V, and column k of HV receives the Hessian times
        // column k of V.
        Rows V(n(), p), HV(n(), p);
        for (int j = 0; j < n(); ++j) {
            for (int k = 0; k < p; ++k) V[j][k] = std::cos(0.9 * j + 2.1 * k);
        }
        const Vector v = direction(n(), 0.7);
        Vector Hv(n());
        EXPECT_EQ(korvex::lagrange_hess_vec(tag, m(), n(), x.data(), w.data(), v.data(), Hv.data()),
                  0);
        // hess_vec and hess_mat accept only tapes with exactly one dependent, so the other cases
        // skip them and leave HV unused.
        if (m() == 1) {
            Vector scalar_Hv(n());
            EXPECT_EQ(korvex::hess_vec(tag, n(), x.data(), v.data(), scalar_Hv.data()), 0);
            EXPECT_EQ(korvex::hess_mat(tag, n(), p, x.data(), V, HV), 0);
            for (int i = 0; i < n(); ++i) EXPECT_EQ(scalar_Hv[i], Hv[i]) << "Hv" << i;
        }
        for (int i = 0; i < n(); ++i) {
            // One plus the sum of |want[i][j]| over row i, taken as a dot product with a vector of
            // ones. For "rosenbrock" at (-1.2, 1.0), row 0 is (1330, 480), so scale is 1811 and
            // the bound about 1.8e-9.
            const double scale = 1.0 + dot(Vector(n(), 1.0), [&] {
                                     Vector row(n());
                                     for (int j = 0; j < n(); ++j) row[j] = std::fabs(want[i][j]);
                                     return row;
                                 }());
            for (int j = 0; j <= i; ++j) {
                EXPECT_NEAR(H[i][j], want[i][j], second_order_tolerance * scale) << "H" << i << j;
            }
            // Entries above the diagonal are not written.
            for (int j = i + 1; j < n(); ++j) EXPECT_EQ(H[i][j], -7.0) << "H" << i << j;
            EXPECT_NEAR(Hv[i], dot(want[i], v), second_order_tolerance * scale) << "Hv" << i;
            if (m() == 1) {
                for (int k = 0; k < p; ++k) {
                    double product = 0.0;
                    for (int j = 0; j < n(); ++j) product += want[i][j] * V[j][k];
                    EXPECT_NEAR(HV[i][k], product, second_order_tolerance * scale)
                        << "HV" << i << k;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Known, HessianProducts, testing::ValuesIn(second_order_cases()),
                         case_name<SecondOrderCase>);

/// Records on tag m products t x_(i mod 6) x_(i+1 mod 6) of 6 independents, where t is a chain of
/// 1.8 million operations: long enough that the drivers split their directions or weight vectors
/// into blocks.
void record_long_chain(int m) {
    korvex::trace_on(tag);
    std::vector<adouble> x(6);
    for (int j = 0; j < 6; ++j) x[j] <<= 0.5 + 0.1 * j;
    adouble t = x[0];
    // Two products and a sum per pass make the 1.8 million operations. The coefficients add up to
    // 1, so t remains a weighted average of the independents and neither grows nor vanishes, which
    // keeps the derivatives of order 1.
    for (int k = 0; k < 600000; ++k) t = 0.9999999 * t + 1e-7 * x[k % 6];
    for (int i = 0; i < m; ++i) {
        // The indices wrap around: dependent 5 multiplies x[5] and x[0], and with m = 7 dependent
        // 6 repeats dependent 0.
        adouble y = t * x[i % 6] * x[(i + 1) % 6];
        double value = 0.0;
        y >>= value;
    }
    korvex::trace_off();
}

// Blocks of directions and weight vectors give what one direction or weight vector at a time
// gives. Second-order products sum the same terms either way; a Jacobian by rows sums the chain's
// 1.8 million terms in reverse, jac_vec forward, so they may differ by 1.8e6 eps ~ 4e-10 of the
// entries (of order 1).
TEST(Blocks, GiveWhatSingleProductsGive) {
    const int n = 6;
    const Vector x{0.7, 0.3, 1.1, 0.9, 0.4, 1.3};
    // One dependent also allows hess_mat; 5 and 7 lie on either side of n = 6, so the Jacobian is
    // once wider than tall and once taller than wide.
    for (const int m : {1, 5, 7}) {
        record_long_chain(m);
        Rows J(m, n), L(n, n), V(n, 3), HV(n, 3);
        korvex::jacobian(tag, m, n, x.data(), J);
        const Vector w = direction(m, 0.4);
        korvex::lagrange_hessian(tag, m, n, x.data(), w.data(), L);
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < 3; ++k) V[j][k] = std::cos(1.3 * j + 0.7 * k);
        }
        if (m == 1) korvex::hess_mat(tag, n, 3, x.data(), V, HV);
        for (int j = 0; j < n; ++j) {
            Vector Jv(m), Hv(n);
            // A unit direction picks out one column, so Jv is compared with column j of J, and Hv
            // below with column j of L.
            korvex::jac_vec(tag, m, n, x.data(), unit(n, j).data(), Jv.data());
            korvex::lagrange_hess_vec(tag, m, n, x.data(), w.data(), unit(n, j).data(), Hv.data());
            for (int i = 0; i < m; ++i) EXPECT_NEAR(J[i][j], Jv[i], 1e-9) << m << " J" << i << j;
            // Starts at the diagonal because lagrange_hessian fills only the lower triangle of L.
            for (int i = j; i < n; ++i) EXPECT_NEAR(L[i][j], Hv[i], 1e-13) << m << " L" << i << j;
        }
        // The test on m sits in the loop condition, so for 5 and 7 dependents the loop does not
        // run and the unfilled HV is not read.
        for (int k = 0; m == 1 && k < 3; ++k) {
            Vector v(n), Hv(n);
            for (int j = 0; j < n; ++j) v[j] = V[j][k];
            korvex::hess_vec(tag, n, x.data(), v.data(), Hv.data());
            for (int i = 0; i < n; ++i) EXPECT_NEAR(HV[i][k], Hv[i], 1e-13) << "HV" << i << k;
        }
    }
}

// The Hessian of the Rosenbrock function in closed form, times a direction.
TEST(HessVec, MatchesClosedForm) {
    // Relies on "rosenbrock" being the first case; putting another one in front would break the
    // closed form below.
    const Function f = second_order_cases().front().f;
    record(tag, f, {-1.2, 1.0});
    for (const Vector& x : {Vector{-1.2, 1.0}, Vector{0.5, -0.3}, Vector{2.0, 3.5}}) {
        const double cross = -400.0 * x[0];
        // At (-1.2, 1.0) this is {{1330, 480}, {480, 200}}, and times v = (0.3, -1.7) it gives
        // (399 - 816, 144 - 340) = (-417, -196).
        const Matrix H{{1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0, cross}, {cross, 200.0}};
        const Vector v{0.3, -1.7};
        Vector Hv(2);
        korvex::hess_vec(tag, 2, x.data(), v.data(), Hv.data());
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(Hv[i], dot(H[i], v), 1e-12 * (1.0 + std::fabs(dot(H[i], v))));
        }
    }
}

class DenseRefusals : public testing::TestWithParam<Refusal> {};

std::vector<Refusal> refusals() {
    // Static because the lambdas below run long after this function has returned: they copy only
    // the pointers cx and o, and name table directly, so the storage must outlive the call.
    static Vector x(3, 0.5), out(3);
    static Rows table(3, 3);
    const double* cx = x.data();
    double* o = out.data();
    const std::type_index dimension = typeid(korvex::dimension_error);
    const std::type_index argument = typeid(korvex::argument_error);
    const std::type_index not_found = typeid(korvex::tape_not_found);
    // The sizes and messages assume the tapes recorded in the test below: 2 dependents and 3
    // independents on tag, 1 and 3 on other_tag, which hess_mat needs for its single dependent.
    // Tape 99 must stay unrecorded. "lagrange_hess_vec_n" passes n = 4 with buffers of 3, so the
    // dimension has to be refused before any entry is read.
    return {
        {"jacobian_m", [=] { korvex::jacobian(tag, 3, 3, cx, table); }, dimension,
         "jacobian: 3 dependents given, tape 41 has 2"},
        {"jacobian_n", [=] { korvex::jacobian(tag, 2, 2, cx, table); }, dimension,
         "jacobian: 2 independents given, tape 41 has 3"},
        {"jacobian_null_x", [=] { korvex::jacobian(tag, 2, 3, nullptr, table); }, argument,
         "jacobian on tape 41: x is null"},
        {"jacobian_null_J", [=] { korvex::jacobian(tag, 2, 3, cx, nullptr); }, argument,
         "jacobian on tape 41: J is null"},
        {"jac_vec_null_v", [=] { korvex::jac_vec(tag, 2, 3, cx, nullptr, o); }, argument,
         "jac_vec on tape 41: v is null"},
        {"vec_jac_m", [=] { korvex::vec_jac(tag, 1, 3, cx, cx, o); }, dimension,
         "vec_jac: 1 dependents given, tape 41 has 2"},
        {"vec_jac_null_uJ", [=] { korvex::vec_jac(tag, 2, 3, cx, cx, nullptr); }, argument,
         "vec_jac on tape 41: uJ is null"},
        {"hess_vec_two_dependents", [=] { korvex::hess_vec(tag, 3, cx, cx, o); }, dimension,
         "hess_vec: tape 41 has 2 dependents; exactly 1 is expected"},
        {"hess_mat_negative_p", [=] { korvex::hess_mat(other_tag, 3, -1, cx, table, table); },
         argument, "hess_mat on tape 42: number of directions -1 given"},
        {"hess_mat_null_V", [=] { korvex::hess_mat(other_tag, 3, 2, cx, nullptr, table); },
         argument, "hess_mat on tape 42: V is null"},
        {"lagrange_hessian_null_w",
         [=] { korvex::lagrange_hessian(tag, 2, 3, cx, nullptr, table); }, argument,
         "lagrange_hessian on tape 41: w is null"},
        {"lagrange_hess_vec_n", [=] { korvex::lagrange_hess_vec(tag, 2, 4, cx, cx, cx, o); },
         dimension, "lagrange_hess_vec: 4 independents given, tape 41 has 3"},
        {"unknown_tape", [=] { korvex::jac_vec(99, 2, 3, cx, cx, o); }, not_found,
         "jac_vec: tape 99 has not been recorded"},
    };
}

TEST_P(DenseRefusals, ThrowTheirErrorAndLeaveTheLibraryUsable) {
    record(tag, make_function("two_of_three", 2, 3, RESULTS(x[0] * x[1], x[2])), {1.0, 2.0, 3.0});
    record(other_tag, make_function("one_of_three", 1, 3, RESULTS(x[0] * x[1] * x[2])),
           {1.0, 2.0, 3.0});
    // The jacobian call afterwards uses the same tape without recording it again, so a refusal
    // that damaged the tape or left the library in a bad state would show there.
    expect_refused(GetParam());
    const Vector x{1.0, 2.0, 3.0};
    Rows J(2, 3);
    korvex::jacobian(tag, 2, 3, x.data(), J);
    // The first dependent is x[0] * x[1], so its derivative by x[1] is x[0] = 1.0, exact in
    // doubles.
    EXPECT_EQ(J[0][1], 1.0);
}

INSTANTIATE_TEST_SUITE_P(Errors, DenseRefusals, testing::ValuesIn(refusals()), case_name<Refusal>);

}  // namespace
}  // namespace korvex_test
