// The drivers of the C++ library on two functions that python/tests/reference_functions.py writes
// the same way in Python: the Python tests compare what the package returns, on tapes recorded from
// Python, with what this program prints for tapes recorded in C++.
//
// Reads from standard input: x (4 numbers), v (4), y (3), w (3), and the Taylor coefficients of
// the vector function's inputs, 3 rows of 4. Prints one line per result: a name, then its numbers
// (matrices row by row; sparse matrices as row, column, value triples).
#include <cstdio>
#include <iostream>
#include <vector>

#include "korvex/korvex.h"

namespace {

using korvex::adouble;

template <typename Active>
Active scalar_function(const Active* x) {
    Active f = 0.0;
    for (int i = 0; i + 1 < 4; ++i) {
        const Active d = x[i + 1] - x[i] * x[i];
        f = f + 100.0 * d * d + (1.0 - x[i]) * (1.0 - x[i]);
    }
    f = f + sin(x[0]) * exp(0.5 * x[3]) + log(1.0 + x[1] * x[1]) +
        sqrt(x[2] * x[2] + 1.0) / (2.0 + cos(x[3])) + atan2(x[0], x[1]) + pow(x[2], 3.0) / 7.0 +
        tanh(x[1] - x[3]);
    return f;
}

template <typename Active>
void vector_function(const Active* y, Active* out) {
    out[0] = y[0] * y[1] * y[2];
    out[1] = sin(y[0]) + y[1] / y[2];
    out[2] = exp(y[0] - y[2]) * hypot(y[1], y[2]);
}

void print(const char* name, const double* values, std::size_t count) {
    std::printf("%s", name);
    for (std::size_t k = 0; k < count; ++k) std::printf(" %.17g", values[k]);
    std::printf("\n");
}

void print_sparse(const char* name, const korvex::sparse_matrix& s) {
    std::printf("%s", name);
    for (std::size_t k = 0; k < s.value.size(); ++k) {
        std::printf(" %d %d %.17g", s.row[k], s.col[k], s.value[k]);
    }
    std::printf("\n");
}

std::vector<double> read(std::size_t count) {
    std::vector<double> values(count);
    for (double& v : values) std::cin >> v;
    return values;
}

}  // namespace

int main() {
    const std::vector<double> x = read(4), v = read(4), y = read(3), w = read(3), X = read(12);
    if (!std::cin) {
        std::fprintf(stderr, "cpp_reference: expected 26 numbers on standard input\n");
        return 2;
    }
    const short scalar_tag = 1, vector_tag = 2;
    {
        korvex::recording rec(scalar_tag);
        adouble ax[4];
        for (int i = 0; i < 4; ++i) ax[i] <<= x[i];
        double f = 0;
        scalar_function(ax) >>= f;
        rec.finish();
    }
    {
        korvex::recording rec(vector_tag);
        adouble ay[3], out[3];
        for (int i = 0; i < 3; ++i) ay[i] <<= y[i];
        vector_function(ay, out);
        double ignored = 0;
        for (adouble& o : out) o >>= ignored;
        rec.finish();
    }

    double f = 0;
    korvex::forward(scalar_tag, 1, 4, 0, x.data(), &f);
    print("function", &f, 1);
    double g[4];
    korvex::gradient(scalar_tag, 4, x.data(), g);
    print("gradient", g, 4);
    double h[4][4] = {};
    double* rows[4] = {h[0], h[1], h[2], h[3]};
    korvex::hessian(scalar_tag, 4, x.data(), rows);
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) h[i][j] = h[j][i];
    }
    print("hessian", &h[0][0], 16);
    double hv[4];
    korvex::hess_vec(scalar_tag, 4, x.data(), v.data(), hv);
    print("hess_vec", hv, 4);
    korvex::sparse_matrix sh;
    korvex::sparse_hess(scalar_tag, 4, x.data(), sh);
    print_sparse("sparse_hessian_lower", sh);

    double F[3];
    korvex::forward(vector_tag, 3, 3, 0, y.data(), F);
    print("vector_function", F, 3);
    double j[3][3];
    double* jrows[3] = {j[0], j[1], j[2]};
    korvex::jacobian(vector_tag, 3, 3, y.data(), jrows);
    print("jacobian", &j[0][0], 9);
    double l[3][3] = {};
    double* lrows[3] = {l[0], l[1], l[2]};
    korvex::lagrange_hessian(vector_tag, 3, 3, y.data(), w.data(), lrows);
    for (int i = 0; i < 3; ++i) {
        for (int k = i + 1; k < 3; ++k) l[i][k] = l[k][i];
    }
    print("lagrange_hessian", &l[0][0], 9);
    korvex::sparse_matrix sj;
    korvex::sparse_jac(vector_tag, 3, 3, y.data(), sj);
    print_sparse("sparse_jacobian", sj);
    const double* in[3] = {&X[0], &X[4], &X[8]};
    double t[3][4];
    double* out[3] = {t[0], t[1], t[2]};
    korvex::forward(vector_tag, 3, 3, 3, 0, in, out);
    print("taylor", &t[0][0], 12);
    return 0;
}
