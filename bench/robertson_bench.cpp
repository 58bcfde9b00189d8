// Taylor coefficients of the solution of x' = F(x) for the modified Robertson right-hand side
//     F0 = -sin(x2) + 1e8 x2 (1 - 1/x0),  F1 = -10 x0 + 3e7 x2 (1 - x1),  F2 = -F0 - F1,
// from (1, 0, 0) with tau = 5e-7, and their derivatives with respect to that point, at degrees 10,
// 20, 40 and 80. On a tape of F recorded once beforehand, each run at degree d does
//     forodec(tag, 3, tau, 0, d, X);  reverse(tag, 3, 3, d - 1, Z, nullptr);
//     accodec(3, tau, d - 1, Z, B, nullptr);
// (no dependence pattern is asked for).
//
// The reference does the same Taylor arithmetic by hand, in plain doubles, and yields the same
// numbers:
//  - the coefficients x_1 .. x_d: for k = 0 .. d - 1, coefficient k of F(x(t)) from those of
//    sin x2 and cos x2 (their joint recurrence), of q = 1/x0 (the quotient recurrence), and of the
//    products x2 (1 - q) and x2 (1 - x1) (convolutions); then x_{k+1} = tau y_k / (k + 1);
//  - in place of the vector reverse sweep, the coefficients 0 .. d - 1 of the Jacobian of F along
//    the path, from its closed form: dF0/dx0 = 1e8 x2 q^2 (two convolutions),
//    dF0/dx2 = -cos x2 + 1e8 (1 - q), dF1/dx0 = -10, dF1/dx1 = -3e7 x2, dF1/dx2 = 3e7 (1 - x1),
//    dF0/dx1 = 0 and the row of F2 the negated sum of the other two;
//  - the accodec recurrence B_k = tau / (k + 1) (A_k + sum_{l=1..k} A_{k-l} B_{l-1}) for
//    k = 0 .. d - 1, with 3 x 3 matrices.
// Every table either side writes is made once, outside the timed code.
#include <korvex/korvex.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "bench_support.h"

namespace {

constexpr short robertson_tag = 1;
constexpr int dimension = 3;
// About the radius of convergence of the series at the start: the coefficients stay of order one
// up to degree 80, where with tau = 1 they grow by some 10^6 a degree and overflow before 60.
constexpr double tau = 5e-7;
constexpr double start[dimension] = {1.0, 0.0, 0.0};

void record_robertson() {
    korvex::trace_on(robertson_tag);
    korvex::adouble x[dimension];
    for (int i = 0; i < dimension; ++i) x[i] <<= start[i];
    korvex::adouble f[dimension];
    f[0] = -sin(x[2]) + 1e8 * x[2] * (1.0 - 1.0 / x[0]);
    f[1] = -10.0 * x[0] + 3e7 * x[2] * (1.0 - x[1]);
    f[2] = -f[0] - f[1];
    double value = 0.0;
    for (korvex::adouble& component : f) component >>= value;
    korvex::trace_off();
}

/// sum_{j=0..k} a[j] b[k-j]
double convolution(const std::vector<double>& a, const std::vector<double>& b, int k) {
    double sum = 0.0;
    for (int j = 0; j <= k; ++j) sum += a[j] * b[k - j];
    return sum;
}

using Matrix = std::array<double, dimension * dimension>;  // row-major

/// The reference, as the comment at the top of this file says, for degrees up to max_degree.
class HandRobertson {
  public:
    explicit HandRobertson(int max_degree) {
        const auto size = static_cast<std::size_t>(max_degree) + 1;
        for (std::vector<double>* series :
             {&x_[0], &x_[1], &x_[2], &sin_, &cos_, &reciprocal_, &one_minus_reciprocal_,
              &one_minus_x1_, &reciprocal_squared_}) {
            series->assign(size, 0.0);
        }
        partials_.resize(size);
        totals_.resize(size);
    }

    void run(int d) {
        for (int i = 0; i < dimension; ++i) x_[i][0] = start[i];
        for (int k = 0; k < d; ++k) next_coefficient(k);
        for (int k = 0; k < d; ++k) jacobian_coefficient(k);
        for (int k = 0; k < d; ++k) total_coefficient(k);
    }

    /// Coefficient k of x_i, of dF_i/dx_j along the path, and of dx_{k+1}[i]/dx_0[j].
    double coefficient(int i, int k) const { return x_[i][k]; }
    double partial(int i, int j, int k) const { return partials_[k][i * dimension + j]; }
    double total(int i, int j, int k) const { return totals_[k][i * dimension + j]; }

  private:
    /// Coefficient k of y = F(x(t)), from coefficients 0 .. k of x, and x_{k+1} from it.
    void next_coefficient(int k) {
        const std::vector<double>& x0 = x_[0];
        const std::vector<double>& x1 = x_[1];
        const std::vector<double>& x2 = x_[2];
        if (k == 0) {
            sin_[0] = std::sin(x2[0]);
            cos_[0] = std::cos(x2[0]);
            reciprocal_[0] = 1.0 / x0[0];
        } else {
            double sin_sum = 0.0;
            double cos_sum = 0.0;
            for (int j = 1; j <= k; ++j) {
                sin_sum += j * x2[j] * cos_[k - j];
                cos_sum += j * x2[j] * sin_[k - j];
            }
            sin_[k] = sin_sum / k;
            cos_[k] = -cos_sum / k;
            double quotient_sum = 0.0;
            for (int j = 0; j < k; ++j) quotient_sum += reciprocal_[j] * x0[k - j];
            reciprocal_[k] = -quotient_sum / x0[0];
        }
        const double unit = k == 0 ? 1.0 : 0.0;
        one_minus_reciprocal_[k] = unit - reciprocal_[k];
        one_minus_x1_[k] = unit - x1[k];
        const double y0 = -sin_[k] + 1e8 * convolution(x2, one_minus_reciprocal_, k);
        const double y1 = -10.0 * x0[k] + 3e7 * convolution(x2, one_minus_x1_, k);
        const double y[dimension] = {y0, y1, -y0 - y1};
        for (int i = 0; i < dimension; ++i) x_[i][k + 1] = tau / (k + 1) * y[i];
    }

    /// Coefficient k of the Jacobian of F along the path.
    void jacobian_coefficient(int k) {
        reciprocal_squared_[k] = convolution(reciprocal_, reciprocal_, k);
        Matrix& a = partials_[k];
        a[0] = 1e8 * convolution(x_[2], reciprocal_squared_, k);
        a[1] = 0.0;
        a[2] = -cos_[k] + 1e8 * one_minus_reciprocal_[k];
        a[3] = k == 0 ? -10.0 : 0.0;
        a[4] = -3e7 * x_[2][k];
        a[5] = 3e7 * one_minus_x1_[k];
        for (int j = 0; j < dimension; ++j) a[6 + j] = -a[j] - a[3 + j];
    }

    /// B_k = tau / (k + 1) (A_k + sum_{l=1..k} A_{k-l} B_{l-1})
    void total_coefficient(int k) {
        Matrix sum = partials_[k];
        for (int l = 1; l <= k; ++l) {
            const Matrix& a = partials_[k - l];
            const Matrix& b = totals_[l - 1];
            for (int i = 0; i < dimension; ++i) {
                for (int j = 0; j < dimension; ++j) {
                    for (int p = 0; p < dimension; ++p) {
                        sum[i * dimension + j] += a[i * dimension + p] * b[p * dimension + j];
                    }
                }
            }
        }
        for (int e = 0; e < dimension * dimension; ++e) totals_[k][e] = tau / (k + 1) * sum[e];
    }

    std::vector<double> x_[dimension];
    std::vector<double> sin_, cos_, reciprocal_, one_minus_reciprocal_, one_minus_x1_;
    std::vector<double> reciprocal_squared_;
    std::vector<Matrix> partials_;  // A_k
    std::vector<Matrix> totals_;    // B_k
};

/// Whether the library's tables hold the reference's numbers.
bool agrees_with(const HandRobertson& hand, int d, const double* const* X,
                 const double* const* const* Z, const double* const* const* B) {
    std::vector<double> library;
    std::vector<double> reference;
    for (int i = 0; i < dimension; ++i) {
        for (int k = 0; k <= d; ++k) {
            library.push_back(X[i][k]);
            reference.push_back(hand.coefficient(i, k));
        }
        for (int j = 0; j < dimension; ++j) {
            for (int k = 0; k < d; ++k) {
                library.push_back(Z[i][j][k]);
                reference.push_back(hand.partial(i, j, k));
                library.push_back(B[i][j][k]);
                reference.push_back(hand.total(i, j, k));
            }
        }
    }
    return bench::agree(library, reference, 1e-9);
}

void robertson_ode(benchmark::State& state) {
    const auto d = static_cast<int>(state.range(0));
    record_robertson();
    double** X = korvex::myalloc2(dimension, d + 1);
    double*** Z = korvex::myalloc3(dimension, dimension, d);
    double*** B = korvex::myalloc3(dimension, dimension, d);
    HandRobertson hand(d);
    bench::compare_with_reference(
        state, 3.0, [&] { hand.run(d); },
        [&] {
            for (int i = 0; i < dimension; ++i) X[i][0] = start[i];
            korvex::forodec(robertson_tag, dimension, tau, 0, d, X);
            korvex::reverse(robertson_tag, dimension, dimension, d - 1, Z, nullptr);
            korvex::accodec(dimension, tau, d - 1, Z, B, nullptr);
        });
    if (!agrees_with(hand, d, X, Z, B))
        state.SkipWithError("the results disagree with the reference");
    korvex::myfree3(B);
    korvex::myfree3(Z);
    korvex::myfree2(X);
}

}  // namespace

BENCHMARK(robertson_ode)
    ->Arg(10)
    ->Arg(20)
    ->Arg(40)
    ->Arg(80)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
