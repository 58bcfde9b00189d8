// Taylor coefficients of a stiff chemical-kinetics ODE, their Jacobians and nonzero pattern.
#include <korvex/korvex.h>

#include <cstddef>
#include <exception>
#include <iostream>
#include <new>
#include <string>

using namespace korvex;

namespace {

/// Records the modified Robertson right-hand side F on the tape named tag: x[0 .. 2] become
/// independents 0 .. 2, F_0 .. F_2 dependents 0 .. 2, and y[0 .. 2] receives F(x).
void record_rhs(short tag, double* x, double* y) {
    adouble ax[3];
    adouble ay[3];
    trace_on(tag, 0);
    for (int i = 0; i < 3; ++i) ax[i] <<= x[i];
    // F_2 is formed from the recorded F_0 and F_1, not from x again.
    ay[0] = -sin(ax[2]) + 1.0e8 * ax[2] * (1.0 - 1.0 / ax[0]);
    ay[1] = -10.0 * ax[0] + 3.0e7 * ax[2] * (1.0 - ax[1]);
    ay[2] = -ay[0] - ay[1];
    for (int i = 0; i < 3; ++i) ay[i] >>= y[i];
    trace_off(1);
}

}  // namespace

int main() try {
    // Ask for the degree d of the Taylor series.
    std::cout << "MODIFIED ROBERTSON TEST PROBLEM (KORVEX Documented Example)\n\n";
    std::cout << "degree of Taylor series =?\n";
    int d = 0;
    std::cin >> d;
    if (!std::cin || d < 1) {
        std::cerr
            << "kinetics_demo: the degree of the Taylor series must be a positive integer, got "
            << (std::cin ? std::to_string(d) : "input that is not an int") << '\n';
        return 2;
    }

    // Make the Taylor rows of the solution, the partial and total derivatives and the pattern.
    short** pattern = new short*[3];
    double** X = myalloc2(3, static_cast<std::size_t>(d) + 1);
    double*** A = myalloc3(3, 3, d);
    double*** B = myalloc3(3, 3, d);

    // Start the solution at the point (1, 0, 0).
    double point[3];
    double value[3];
    for (int i = 0; i < 3; ++i) {
        point[i] = (i == 0) ? 1.0 : 0.0;
        X[i][0] = point[i];
        pattern[i] = new short[3];
    }

    // Record F on tape 1.
    record_rhs(1, point, value);

    // Taylor coefficients of the solution up to degree d, the Jacobians of F's coefficients with
    // their nonzero pattern, and the total derivatives of the solution's coefficients.
    forodec(1, 3, 1.0, 0, d, X);
    reverse(1, 3, 3, d - 1, A, pattern);
    accodec(3, 1.0, d - 1, A, B, pattern);

    // Show the pattern and what its codes mean.
    std::cout << "nonzero pattern:\n";
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) std::cout << pattern[i][j] << "\t";
        std::cout << "\n";
    }
    std::cout << "\n";
    std::cout << " 4 = transcend , 3 = rational , 2 = polynomial ,"
              << " 1 = linear , 0 = zero \n";
    std::cout << " negative number k indicate that entries of all"
              << " B_j with j < -k vanish \n";
    return 1;
} catch (const std::bad_alloc&) {
    std::cerr << "kinetics_demo: out of memory: the tape or an array does not fit\n";
    return 2;
} catch (const std::exception& failure) {
    std::cerr << "kinetics_demo: " << failure.what() << '\n';
    return 2;
}
