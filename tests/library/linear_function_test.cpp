// Linear external functions (korvex::linear_function): every sweep calls apply or its transpose at
// any degree, so every driver must equal the same product recorded operation by operation.
#include <memory>
#include <vector>

#include "korvex/compose.h"
#include "library_support.h"

namespace korvex_test {
namespace {

using korvex::adouble;

// record_model indexes x[0], x[1] and y[0] to y[2] directly, so changing either size means
// changing its formulas too.
constexpr int rows = 3, cols = 2;
constexpr double A[rows][cols] = {{1.5, -0.5}, {0.0, 2.0}, {0.25, 0.75}};

/// y = A x, with A as above; `local` as it says.
class Product final : public korvex::linear_function {
  public:
    explicit Product(bool local) : local_(local) {}
    const char* name() const override { return "product"; }
    bool local() const override { return local_; }
    // Each of the entries columns is multiplied by A on its own, since a linear map never mixes
    // Taylor coefficients. Y is cleared before summing, so its old contents do not matter, but it
    // must not overlap X, which is read again for every row. At x = (0.4, -0.8) the result is
    // (1.0, -1.6, -0.5).
    void apply(int, int, int entries, const double* const* X, double* const* Y) override {
        for (int i = 0; i < rows; ++i) {
            for (int e = 0; e < entries; ++e) {
                Y[i][e] = 0.0;
                for (int j = 0; j < cols; ++j) Y[i][e] += A[i][j] * X[j][e];
            }
        }
    }
    void apply_transpose(int, int, int entries, const double* const* U, double* const* Z) override {
        for (int j = 0; j < cols; ++j) {
            for (int e = 0; e < entries; ++e) {
                // Unlike apply, this adds to Z without clearing it, so whatever adjoints Z already
                // holds are kept.
                for (int i = 0; i < rows; ++i) Z[j][e] += A[i][j] * U[i][e];
            }
        }
    }

  private:
    // Only reported through local(); the arithmetic is the same for both values.
    bool local_;
};

/// Records F(x) = (sin(y0) y1 + y2^2, y0 y2) for y = A x, the product by `product` or, when it is
/// null, operation by operation.
void record_model(short tag, const std::shared_ptr<Product>& product) {
    korvex::trace_on(tag);
    adouble x[cols], y[rows];
    // The sweeps later run at other points, which the tape allows because the model has no
    // branches.
    x[0] <<= 0.4;
    x[1] <<= -0.8;
    if (product != nullptr) {
        korvex::call_external(product, cols, x, rows, y);
    } else {
        for (int i = 0; i < rows; ++i) y[i] = A[i][0] * x[0] + A[i][1] * x[1];
    }
    // The product alone would have a zero Hessian; these nonlinear terms make second derivatives
    // that must pass through A and its transpose.
    adouble f0 = sin(y[0]) * y[1] + y[2] * y[2], f1 = y[0] * y[2];
    double out = 0.0;
    f0 >>= out;
    f1 >>= out;
    korvex::trace_off();
}

TEST(LinearFunction, EveryDegreeAndDriverEqualsTheProductRecordedFlat) {
    const short tag = 1, flat = 2;
    record_model(tag, std::make_shared<Product>(true));
    record_model(flat, nullptr);
    for (int d = 0; d <= 4; ++d) {
        korvex::table2 X(cols, d + 1), Y(2, d + 1), YF(2, d + 1);
        for (int j = 0; j < cols; ++j) {
            // For d = 2 the rows are 0.3, 0.1, -0.1 and 0.6, 0.4, 0.2, so the higher coefficients
            // are exercised as well.
            for (int k = 0; k <= d; ++k) X[j][k] = 0.3 * (j + 1) - 0.2 * k;
        }
        // Keeping d + 1 coefficients is what lets the reverse sweep of degree d below run on the
        // same tape, so forward must come first.
        korvex::forward(tag, 2, cols, d, d + 1, X, Y);
        korvex::forward(flat, 2, cols, d, d + 1, X, YF);
        const double u[2] = {0.7, -1.1};
        korvex::table2 Z(cols, d + 1), ZF(cols, d + 1);
        korvex::reverse(tag, 2, cols, d, u, Z);
        korvex::reverse(flat, 2, cols, d, u, ZF);
        for (int k = 0; k <= d; ++k) {
            for (int i = 0; i < 2; ++i) EXPECT_NEAR(YF[i][k], Y[i][k], 1e-14) << d << " " << k;
            for (int j = 0; j < cols; ++j) EXPECT_NEAR(ZF[j][k], Z[j][k], 1e-14) << d << " " << k;
        }
    }
    const double x[cols] = {0.9, 0.1};
    korvex::table2 J(2, cols), JF(2, cols);
    korvex::jacobian(tag, 2, cols, x, J);
    korvex::jacobian(flat, 2, cols, x, JF);
    korvex::table2 H(cols, cols), HF(cols, cols);
    const double w[2] = {1.0, -0.5};
    korvex::lagrange_hessian(tag, 2, cols, x, w, H);
    korvex::lagrange_hessian(flat, 2, cols, x, w, HF);
    for (int j = 0; j < cols; ++j) {
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(JF[i][j], J[i][j], 1e-14);
        // The Hessian is symmetric, so comparing the lower triangle, k <= j, is enough.
        for (int k = 0; k <= j; ++k) EXPECT_NEAR(HF[j][k], H[j][k], 1e-14);
    }
}

TEST(LinearFunction, DriversOfWholeMatricesRefuseOneThatIsNotLocal) {
    const short tag = 3;
    // The false flag is the only difference from the product that the previous test accepts in
    // these drivers.
    record_model(tag, std::make_shared<Product>(false));
    const double x[cols] = {0.9, 0.1};
    korvex::table2 J(2, cols), H(cols, cols);
    const double w[2] = {1.0, -0.5};
    EXPECT_THROW(korvex::jacobian(tag, 2, cols, x, J), korvex::unsupported_derivative);
    EXPECT_THROW(korvex::lagrange_hessian(tag, 2, cols, x, w, H), korvex::unsupported_derivative);
    korvex::sparse_matrix P;
    EXPECT_THROW(korvex::jac_pattern(tag, 2, cols, P), korvex::unsupported_derivative);
    // The drivers that take their directions still work, here as with a local product.
    double uJ[cols], uJF[cols];
    record_model(4, nullptr);
    // One weight vector w gives one row, w times the Jacobian, of length cols.
    korvex::vec_jac(tag, 2, cols, x, w, uJ);
    korvex::vec_jac(4, 2, cols, x, w, uJF);
    for (int j = 0; j < cols; ++j) EXPECT_NEAR(uJF[j], uJ[j], 1e-14);
}

}  // namespace
}  // namespace korvex_test
