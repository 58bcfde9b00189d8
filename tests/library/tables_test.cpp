// The owning row tables of korvex/tables.h and the driver overloads that take vectors and tables:
// each overload must give exactly what its pointer form gives (same sweep, same rounding), and
// the pointer forms are checked against closed forms here too.
#include "korvex/tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "library_support.h"

namespace korvex_test {
namespace {

// F(x0, x1, x2) = (x0 * sin(x1) + x2 * x2, exp(x0 * x2)); its Jacobian in closed form below.
const Function vector_function = make_function("F", 2, 3, [](const auto& x) {
    using T = typename std::decay_t<decltype(x)>::value_type;
    // T is the element type of x, so the same formula can run on active values while recording and
    // on plain doubles for the reference value.
    return std::vector<T>{x[0] * sin(x[1]) + x[2] * x[2], exp(x[0] * x[2])};
});

// Row i holds the partials of output i. The 0.0 stands because the second output does not depend
// on x1; e is the factor its other two partials share.
Matrix jacobian_of_f(const Vector& x) {
    const double e = std::exp(x[0] * x[2]);
    return {{std::sin(x[1]), x[0] * std::cos(x[1]), 2.0 * x[2]}, {x[2] * e, 0.0, x[0] * e}};
}

// g(x0, x1, x2) = x0 * x1 * x2 + x0 * x0 * x1: gradient and Hessian in closed form.
const Function scalar_function = make_function("g", 1, 3, [](const auto& x) {
    using T = typename std::decay_t<decltype(x)>::value_type;
    return std::vector<T>{x[0] * x[1] * x[2] + x[0] * x[0] * x[1]};
});

Vector gradient_of_g(const Vector& x) {
    return {x[1] * x[2] + 2.0 * x[0] * x[1], x[0] * x[2] + x[0] * x[0], x[0] * x[1]};
}

// The diagonal is zero for x1 and x2 because g is linear in each. At (1.1, 0.3, -2.0) the rows are
// (0.6, 0.2, 0.3), (0.2, 0, 1.1) and (0.3, 1.1, 0).
Matrix hessian_of_g(const Vector& x) {
    return {
        {2.0 * x[1], x[2] + 2.0 * x[0], x[1]}, {x[2] + 2.0 * x[0], 0.0, x[0]}, {x[1], x[0], 0.0}};
}

const Vector point = {0.7, -1.3, 0.4};
// Both tags start with the digit 4, and the mismatch test looks for "tape 4" in messages; a tag
// with another first digit would break that check.
constexpr short vector_tag = 41;
constexpr short scalar_tag = 42;

// Records both tapes anew for each test and removes them afterwards, so no test depends on a sweep
// that another one kept.
class TablesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record(vector_tag, vector_function, point);
        record(scalar_tag, scalar_function, point);
    }
    void TearDown() override {
        korvex::remove_tape(vector_tag);
        korvex::remove_tape(scalar_tag);
    }
};

TEST(Table2, RowsAreZeroAndAddressableThroughTheirPointers) {
    korvex::table2 t(3, 4);
    ASSERT_EQ(t.rows(), 3u);
    ASSERT_EQ(t.cols(), 4u);
    double** rows = t;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(t[i][j], 0.0);
            rows[i][j] = 10.0 * i + j;
        }
    }
    // Rows follow each other: the table is one block, as myalloc2 makes it.
    EXPECT_EQ(t[1], t[0] + 4);
    EXPECT_EQ(t[2][3], 23.0);
}

TEST(Table2, MovingKeepsTheRowPointers) {
    korvex::table2 t(2, 3);
    t[1][2] = 5.0;
    // The row address is saved before the first move. Finding it again after a move construction
    // and a move assignment shows that the storage was handed over and not copied, so pointers
    // taken earlier still point into the table.
    double* const row = t[1];
    korvex::table2 moved(std::move(t));
    EXPECT_EQ(moved[1], row);
    EXPECT_EQ(moved[1][2], 5.0);
    korvex::table2 assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data()[1], row);
    EXPECT_EQ(assigned.rows(), 2u);
}

TEST(Table3, BlocksOfRowsAreZeroAndAddressable) {
    korvex::table3 t(2, 3, 4);
    ASSERT_EQ(t.extent1(), 2u);
    ASSERT_EQ(t.extent2(), 3u);
    ASSERT_EQ(t.extent3(), 4u);
    double*** blocks = t;
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            for (std::size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(t[i][j][k], 0.0);
                blocks[i][j][k] = 100.0 * i + 10.0 * j + k;
            }
        }
    }
    // The last row of block 0 is followed directly by the first row of block 1, so the blocks are
    // contiguous as well.
    EXPECT_EQ(t[1][0], t[0][2] + 4);
    korvex::table3 moved(std::move(t));
    // Element (1, 2, 3) was given 100 + 20 + 3, a value that no other element shares.
    EXPECT_EQ(moved[1][2][3], 123.0);
}

TEST_F(TablesTest, ZeroOrderForwardMatchesThePointerFormAndTheFunction) {
    // y starts empty and the vector overload sizes it; the pointer form writes into storage that
    // the caller has already sized.
    Vector y;
    ASSERT_EQ(korvex::forward(vector_tag, 2, 3, 0, point, y), 0);
    Vector expected(2);
    korvex::forward(vector_tag, 2, 3, 0, point.data(), expected.data());
    ASSERT_EQ(y.size(), 2u);
    const Vector exact = vector_function.passive(point);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(y[i], expected[i]);
        // The tolerance is purely relative, which works because neither output is near zero at
        // this point: about -0.51 and 1.32.
        EXPECT_NEAR(y[i], exact[i], 4 * eps * std::fabs(exact[i]));
    }
}

TEST_F(TablesTest, TaylorForwardAndReverseOfDegreeTwoMatchThePointerForms) {
    // Degree 2 means three coefficients per variable, hence d + 1 columns; column 0 of X holds the
    // point itself.
    constexpr int d = 2;
    korvex::table2 X(3, d + 1);
    Rows X_rows(3, d + 1);
    for (std::size_t j = 0; j < 3; ++j) {
        X[j][0] = X_rows[j][0] = point[j];
        X[j][1] = X_rows[j][1] = 1.0 + 0.5 * j;  // a direction
        X[j][2] = X_rows[j][2] = 0.25 * j;
    }
    korvex::table2 Y;
    Rows Y_rows(2, d + 1);
    // Keeping d + 1 coefficients readies the reverse sweep of degree d below. The pointer form
    // then repeats the sweep with the same input and keep, so the reverse calls still find the
    // state they need.
    ASSERT_EQ(korvex::forward(vector_tag, 2, 3, d, d + 1, X, Y), 0);
    ASSERT_EQ(Y.rows(), 2u);
    ASSERT_EQ(Y.cols(), static_cast<std::size_t>(d + 1));
    korvex::forward(vector_tag, 2, 3, d, d + 1, X_rows, Y_rows);
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t k = 0; k <= d; ++k) EXPECT_EQ(Y[i][k], Y_rows[i][k]);
    }
    // The first coefficient is the Jacobian applied to the direction.
    const Matrix J = jacobian_of_f(point);
    for (std::size_t i = 0; i < 2; ++i) {
        double directional = 0.0;
        for (std::size_t j = 0; j < 3; ++j) directional += J[i][j] * X[j][1];
        EXPECT_NEAR(Y[i][1], directional, 16 * eps * (1.0 + std::fabs(directional)));
    }

    const Vector u = {0.5, -2.0};
    korvex::table2 Z;
    Rows Z_rows(3, d + 1);
    ASSERT_EQ(korvex::reverse(vector_tag, 2, 3, d, u, Z), 0);
    ASSERT_EQ(Z.rows(), 3u);
    ASSERT_EQ(Z.cols(), static_cast<std::size_t>(d + 1));
    korvex::reverse(vector_tag, 2, 3, d, u.data(), Z_rows);
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t k = 0; k <= d; ++k) EXPECT_EQ(Z[j][k], Z_rows[j][k]);
        // Column 0 of Z is the first-order part, u^T J. For j = 1 the second term vanishes,
        // leaving 0.5 * 0.7 * cos(-1.3).
        EXPECT_NEAR(Z[j][0], u[0] * J[0][j] + u[1] * J[1][j], 16 * eps);
    }
}

// forward_values and forward_taylor are the two forward sweeps under their own names: each gives
// what its forward overload gives, bit for bit, in pointer and vector forms; the Taylor
// coefficients match those of F along the path in closed form, and keep readies the same reverse
// sweeps.
TEST_F(TablesTest, NamedForwardFormsAreTheForwardSweeps) {
    Vector y_pointer(2);
    Vector y_overload(2);
    Vector y_vector;
    ASSERT_EQ(korvex::forward_values(vector_tag, 2, 3, point.data(), y_pointer.data()), 0);
    ASSERT_EQ(korvex::forward(vector_tag, 2, 3, 0, point.data(), y_overload.data()), 0);
    ASSERT_EQ(korvex::forward_values(vector_tag, 2, 3, point, y_vector), 0);
    EXPECT_EQ(y_pointer, y_overload);
    EXPECT_EQ(y_vector, y_overload);

    // x(t) = a + b t + c t^2; F's coefficients of degree 0 to 2 along it.
    const Vector a = point;
    const Vector b = {1.0, -0.5, 2.0};
    const Vector c = {0.3, 0.2, -0.7};
    constexpr int d = 2;
    korvex::table2 X(3, d + 1);
    for (std::size_t j = 0; j < 3; ++j) {
        X[j][0] = a[j];
        X[j][1] = b[j];
        X[j][2] = c[j];
    }
    // Coefficients of sin(x1(t)), from expanding the sine around a[1]: the second-order one joins
    // the c term with half the square of the b term.
    const double s0 = std::sin(a[1]);
    const double s1 = std::cos(a[1]) * b[1];
    const double s2 = std::cos(a[1]) * c[1] - s0 * b[1] * b[1] / 2.0;
    // Coefficients of the product x0(t) * x2(t), where the one of degree k sums the pairs whose
    // degrees add to k. Here q1 = 1.4 + 0.4 = 1.8 and q2 = -0.49 + 2.0 + 0.12 = 1.63, so exp gives
    // e0 times 1, 1.8 and 1.63 + 1.62 = 3.25.
    const double q0 = a[0] * a[2];
    const double q1 = a[0] * b[2] + b[0] * a[2];
    const double q2 = a[0] * c[2] + b[0] * b[2] + c[0] * a[2];
    const double e0 = std::exp(q0);
    const Matrix series = {{a[0] * s0 + a[2] * a[2], a[0] * s1 + b[0] * s0 + 2.0 * a[2] * b[2],
                            a[0] * s2 + b[0] * s1 + c[0] * s0 + 2.0 * a[2] * c[2] + b[2] * b[2]},
                           {e0, e0 * q1, e0 * (q2 + q1 * q1 / 2.0)}};

    korvex::table2 Y_pointer(2, d + 1);
    korvex::table2 Y_overload(2, d + 1);
    korvex::table2 Y_table;
    ASSERT_EQ(korvex::forward(vector_tag, 2, 3, d, d + 1, X.data(), Y_overload.data()), 0);
    ASSERT_EQ(korvex::forward_taylor(vector_tag, 2, 3, d, d + 1, X, Y_table), 0);
    // This call is the last forward sweep before the reverse, so its kept coefficients are the
    // ones that reverse uses.
    ASSERT_EQ(korvex::forward_taylor(vector_tag, 2, 3, d, d + 1, X.data(), Y_pointer.data()), 0);
    ASSERT_EQ(Y_table.rows(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t k = 0; k <= d; ++k) {
            EXPECT_EQ(Y_pointer[i][k], Y_overload[i][k]);
            EXPECT_EQ(Y_table[i][k], Y_overload[i][k]);
            EXPECT_NEAR(Y_pointer[i][k], series[i][k], 16 * eps * (1.0 + std::fabs(series[i][k])));
        }
    }
    // The kept degree-2 sweep at a readies a reverse sweep of degree 2, whose first column is
    // u^T F'(a); forward_values with keep 1 readies the first-order one.
    const Vector u = {0.5, -2.0};
    const Matrix J = jacobian_of_f(point);
    korvex::table2 Z;
    ASSERT_EQ(korvex::reverse(vector_tag, 2, 3, d, u, Z), 0);
    // This forward must follow the degree-2 reverse, since a reverse sweep works on the last
    // forward sweep and this one keeps only what a first-order reverse needs.
    ASSERT_EQ(korvex::forward_values(vector_tag, 2, 3, point, y_vector, 1), 0);
    Vector z;
    ASSERT_EQ(korvex::reverse(vector_tag, 2, 3, 0, u, z), 0);
    for (std::size_t j = 0; j < 3; ++j) {
        const double uJ = u[0] * J[0][j] + u[1] * J[1][j];
        EXPECT_NEAR(Z[j][0], uJ, 16 * eps * (1.0 + std::fabs(uJ)));
        EXPECT_NEAR(z[j], uJ, 16 * eps * (1.0 + std::fabs(uJ)));
    }
    // Wrong sizes are refused as forward refuses them.
    EXPECT_THROW(korvex::forward_values(vector_tag, 2, 4, point.data(), y_pointer.data()),
                 korvex::dimension_error);
    EXPECT_THROW(korvex::forward_taylor(vector_tag, 3, 3, d, 0, X.data(), Y_pointer.data()),
                 korvex::dimension_error);
}

TEST_F(TablesTest, FirstOrderReverseIsTheWeightedJacobian) {
    const Vector u = {1.5, 0.25};
    Vector y;
    // Keep 1 is needed: a reverse sweep with nothing kept throws sweep_order_error. The one
    // forward sweep serves both reverse calls below.
    korvex::forward(vector_tag, 2, 3, 1, point, y);
    Vector z;
    ASSERT_EQ(korvex::reverse(vector_tag, 2, 3, 0, u, z), 0);
    Vector expected(3);
    korvex::reverse(vector_tag, 2, 3, 0, u.data(), expected.data());
    const Matrix J = jacobian_of_f(point);
    ASSERT_EQ(z.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(z[j], expected[j]);
        EXPECT_NEAR(z[j], u[0] * J[0][j] + u[1] * J[1][j], 16 * eps);
    }
}

TEST_F(TablesTest, VectorReverseWritesIntoATable3) {
    korvex::table2 X(3, 1);
    for (std::size_t j = 0; j < 3; ++j) X[j][0] = point[j];
    korvex::table2 Y;
    korvex::forward(vector_tag, 2, 3, 0, 1, X, Y);
    // The table is sized by hand to outputs, inputs and d + 1 coefficients, here 2 by 3 by 1.
    korvex::table3 Z(2, 3, 1);
    ASSERT_EQ(korvex::reverse(vector_tag, 2, 3, 0, Z, nullptr), 0);
    const Matrix J = jacobian_of_f(point);
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_NEAR(Z[i][j][0], J[i][j], 16 * eps * (1.0 + std::fabs(J[i][j])));
        }
    }
}

TEST_F(TablesTest, GradientMatchesThePointerFormAndTheClosedForm) {
    const Vector x = {1.1, 0.3, -2.0};  // a point other than the recorded one
    Vector g;
    ASSERT_EQ(korvex::gradient(scalar_tag, 3, x, g), 0);
    Vector expected(3);
    korvex::gradient(scalar_tag, 3, x.data(), expected.data());
    const Vector exact = gradient_of_g(x);
    ASSERT_EQ(g.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(g[j], expected[j]);
        // The first component is -0.6 + 0.66 = 0.06, so cancellation magnifies its relative error;
        // adding 1 to the scale keeps the bound meaningful for such small results.
        EXPECT_NEAR(g[j], exact[j], 8 * eps * (1.0 + std::fabs(exact[j])));
    }
}

TEST_F(TablesTest, HessianIsTheWholeSymmetricMatrix) {
    const Vector x = {1.1, 0.3, -2.0};
    korvex::table2 H;
    ASSERT_EQ(korvex::hessian(scalar_tag, 3, x, H), 0);
    // The pointer form is read only on and below the diagonal. NaN equals nothing, itself
    // included, so an entry there that the driver failed to write would fail the comparison.
    Rows lower(3, 3, std::nan(""));
    korvex::hessian(scalar_tag, 3, x.data(), lower);
    const Matrix exact = hessian_of_g(x);
    ASSERT_EQ(H.rows(), 3u);
    ASSERT_EQ(H.cols(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            // Entries above the diagonal must mirror those below: H[0][1] is compared with
            // lower[1][0], both about 0.2.
            EXPECT_EQ(H[i][j], i >= j ? lower[i][j] : lower[j][i]) << i << ", " << j;
            EXPECT_NEAR(H[i][j], exact[i][j], 8 * eps * (1.0 + std::fabs(exact[i][j])));
        }
    }
}

/// A vector overload's result: the pointer form's, bit for bit, and near the closed form.
void expect_as_pointer_form_and_exact(const Vector& overload, const Vector& pointer_form,
                                      const Vector& exact) {
    // ASSERT leaves only this helper, not the calling test, and guards the indexing below. The
    // size of pointer_form is not checked, so callers must size it like exact.
    ASSERT_EQ(overload.size(), exact.size());
    for (std::size_t i = 0; i < exact.size(); ++i) {
        EXPECT_EQ(overload[i], pointer_form[i]) << i;
        EXPECT_NEAR(overload[i], exact[i], 16 * eps * (1.0 + std::fabs(exact[i]))) << i;
    }
}

TEST_F(TablesTest, JacobianAndItsProductsMatchThePointerFormsAndTheClosedForm) {
    const Vector x = {1.1, 0.3, -2.0};
    const Matrix J = jacobian_of_f(x);
    korvex::table2 table;
    ASSERT_EQ(korvex::jacobian(vector_tag, 2, 3, x, table), 0);
    Rows rows(2, 3);
    korvex::jacobian(vector_tag, 2, 3, x.data(), rows);
    ASSERT_EQ(table.rows(), 2u);
    ASSERT_EQ(table.cols(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(table[i][j], rows[i][j]);
            EXPECT_NEAR(table[i][j], J[i][j], 16 * eps * (1.0 + std::fabs(J[i][j])));
        }
    }

    const Vector v = {0.5, -1.0, 2.0};
    // Jv stays empty for the overload to size; the other two are sized here because they are
    // written element by element or through a raw pointer.
    Vector Jv, Jv_pointer(2), Jv_exact(2);
    for (std::size_t i = 0; i < 2; ++i)
        Jv_exact[i] = J[i][0] * v[0] + J[i][1] * v[1] + J[i][2] * v[2];
    ASSERT_EQ(korvex::jac_vec(vector_tag, 2, 3, x, v, Jv), 0);
    korvex::jac_vec(vector_tag, 2, 3, x.data(), v.data(), Jv_pointer.data());
    expect_as_pointer_form_and_exact(Jv, Jv_pointer, Jv_exact);

    const Vector u = {1.5, 0.25};
    Vector uJ, uJ_pointer(3), uJ_exact(3);
    for (std::size_t j = 0; j < 3; ++j) uJ_exact[j] = u[0] * J[0][j] + u[1] * J[1][j];
    ASSERT_EQ(korvex::vec_jac(vector_tag, 2, 3, x, u, uJ), 0);
    korvex::vec_jac(vector_tag, 2, 3, x.data(), u.data(), uJ_pointer.data());
    expect_as_pointer_form_and_exact(uJ, uJ_pointer, uJ_exact);
}

TEST_F(TablesTest, HessianTimesAVectorMatchesThePointerFormAndTheClosedForm) {
    const Vector x = {1.1, 0.3, -2.0};
    const Vector v = {0.5, -1.0, 2.0};
    const Matrix H = hessian_of_g(x);
    Vector Hv, pointer(3), exact(3);
    // Multiplying the closed-form Hessian by v gives 0.3 - 0.2 + 0.6 = 0.7, then 0.1 + 2.2 = 2.3
    // and 0.15 - 1.1 = -0.95.
    for (std::size_t i = 0; i < 3; ++i) exact[i] = H[i][0] * v[0] + H[i][1] * v[1] + H[i][2] * v[2];
    ASSERT_EQ(korvex::hess_vec(scalar_tag, 3, x, v, Hv), 0);
    korvex::hess_vec(scalar_tag, 3, x.data(), v.data(), pointer.data());
    expect_as_pointer_form_and_exact(Hv, pointer, exact);
}

// Inputs whose size does not match the sizes passed: a dimension_error that names the call, the
// tape and the argument, raised before the sweep.
struct MismatchCase {
    const char* call;
    std::function<void()> run;
};

TEST_F(TablesTest, MismatchedInputsNameTheCallTheTapeAndTheArgument) {
    const Vector two = {1.0, 2.0};
    const Vector three = {1.0, 2.0, 3.0};
    Vector out;
    korvex::table2 table;
    // Each case gets one argument wrong and the rest right. In the second, degree 1 needs two
    // columns but the table has one; in the third, a row is missing. For jac_vec the point fits
    // and v is short, while hess_vec has a short point and a fitting v.
    const MismatchCase cases[] = {
        {"forward", [&] { korvex::forward(vector_tag, 2, 3, 0, two, out); }},
        {"forward", [&] { korvex::forward(vector_tag, 2, 3, 1, 0, korvex::table2(3, 1), table); }},
        {"forward", [&] { korvex::forward(vector_tag, 2, 3, 0, 0, korvex::table2(2, 1), table); }},
        {"reverse", [&] { korvex::reverse(vector_tag, 2, 3, 0, three, out); }},
        {"reverse", [&] { korvex::reverse(vector_tag, 2, 3, 1, three, table); }},
        {"gradient", [&] { korvex::gradient(scalar_tag, 3, two, out); }},
        {"hessian", [&] { korvex::hessian(scalar_tag, 3, two, table); }},
        {"jacobian", [&] { korvex::jacobian(vector_tag, 2, 3, two, table); }},
        {"jac_vec", [&] { korvex::jac_vec(vector_tag, 2, 3, three, two, out); }},
        {"vec_jac", [&] { korvex::vec_jac(vector_tag, 2, 3, three, three, out); }},
        {"hess_vec", [&] { korvex::hess_vec(scalar_tag, 3, two, three, out); }},
    };
    for (const MismatchCase& c : cases) {
        try {
            c.run();
            // Reached only if the call did not throw. ADD_FAILURE is non-fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << c.call << ": no error for a mismatched input";
        } catch (const korvex::dimension_error& failure) {
            const std::string message = failure.what();
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(message.rfind(c.call, 0), 0u) << message;
            EXPECT_NE(message.find("tape 4"), std::string::npos) << message;
            EXPECT_NE(message.find("expected"), std::string::npos) << message;
        }
    }
    // The library stays usable after the errors.
    Vector g;
    EXPECT_EQ(korvex::gradient(scalar_tag, 3, point, g), 0);
}

// A size that the tape does not have is reported by the pointer form, as for raw arrays.
TEST_F(TablesTest, SizesThatDifferFromTheTapeAreReportedByTheDriver) {
    // The vector has the two entries the call announces, so the overload's own size check has
    // nothing to object to; what remains is that the tape was recorded with three inputs.
    const Vector two = {1.0, 2.0};
    Vector g;
    EXPECT_THROW(korvex::gradient(scalar_tag, 2, two, g), korvex::dimension_error);
}

}  // namespace
}  // namespace korvex_test
