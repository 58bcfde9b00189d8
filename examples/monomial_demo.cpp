// Records x^n by recursive squaring and checks forward Taylor coefficients against reverse sweeps.
#include <korvex/korvex.h>

#include <cstddef>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <string>

using namespace korvex;

namespace {

/// x^n as (x^(n/2))^2 * x^(n mod 2) for n > 0, 1 for n = 0 and 1 / x^(-n) for n < 0.
adouble power(adouble x, int n) {
    adouble z(1.0);
    if (n > 0) {
        const int h = n / 2;
        z = power(x, h);
        z *= z;
        if (2 * h != n) z *= x;
        return z;
    }
    if (n == 0) return z;
    const adouble t = power(x, -n);
    return 1.0 / t;
}

}  // namespace

int main() try {
    // Ask for the degree n of the monomial.
    std::cout << "COMPUTATION OF N-TH POWER (KORVEX Documented Example)\n\n";
    std::cout << "monomial degree=? \n";
    int n = 0;
    std::cin >> n;
    // X needs room for its two set coefficients, and n + 4 must be an int.
    if (!std::cin || n < -2 || n > std::numeric_limits<int>::max() - 4) {
        std::cerr << "monomial_demo: the monomial degree must be an integer from -2 to "
                  << std::numeric_limits<int>::max() - 4 << ", got "
                  << (std::cin ? std::to_string(n) : "input that is not an int") << '\n';
        return 2;
    }

    // Make the Taylor rows: the path x(t) = 0.5 + t in X, room for y's coefficients in Y and for
    // the reverse sweeps' results in Z.
    double** X = myalloc2(1, static_cast<std::size_t>(n + 4));
    double** Y = myalloc2(1, static_cast<std::size_t>(n + 4));
    X[0][0] = 0.5;
    X[0][1] = 1.0;
    for (int k = 0; k < n + 2; ++k) X[0][k + 2] = 0.0;
    double** Z = myalloc2(1, static_cast<std::size_t>(n + 2));

    // Record y = x^n on tape 1, with x independent at 0.5.
    adouble y;
    adouble x;
    trace_on(1, 0);
    x <<= X[0][0];
    y = power(x, n);
    y >>= Y[0][0];
    trace_off(0);

    // For each degree i, a forward sweep gives Y_i; the reverse sweep of the degree before gave
    // Z_(i-1), the coefficient of dy/dx, and along x(t) = 0.5 + t the chain rule makes
    // Y_i = Z_(i-1) / i. Degree 0 is checked against the recorded value.
    const double u = 1.0;
    for (int i = 0; i < n + 2; ++i) {
        forward(1, 1, 1, i, i + 1, X, Y);
        const double reference = (i == 0) ? y.getValue() : (Z[0][i] = Z[0][i - 1] / i);
        std::cout << Y[0][i] << " - " << reference << " = " << Y[0][i] - reference
                  << " (should be 0)\n";
        reverse(1, 1, 1, i, &u, Z);
    }
    return 1;
} catch (const std::bad_alloc&) {
    std::cerr << "monomial_demo: out of memory: the tape or an array does not fit\n";
    return 2;
} catch (const std::exception& failure) {
    std::cerr << "monomial_demo: " << failure.what() << '\n';
    return 2;
}
