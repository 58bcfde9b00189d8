// Records the product of n inputs and checks the library's value, gradient and Hessian of it.
#include <korvex/korvex.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>

using namespace korvex;

int main() try {
    // Ask for the number n of independents.
    std::cout << "KETTLEWICKS PRODUCT (KORVEX Documented Example)\n\n";
    std::cout << "number of independent variables = ?  \n";
    int n = 0;
    std::cin >> n;
    if (!std::cin || n < 0) {
        std::cerr << "kettlewick: the number of independents must be a non-negative integer, got "
                  << (std::cin ? std::to_string(n) : "input that is not an int") << '\n';
        return 2;
    }

    // Make the point, and already now the gradient g and the rows of the lower triangle H of the
    // Hessian, so that an n too large for memory is refused before anything is recorded. The
    // triangle is asked for in one piece first: each row may fit where all of them do not.
    double* p = new double[n];
    double v = 0.0;
    double* g = new double[n];
    auto allocate = [](std::size_t bytes) {
        void* block = std::malloc(bytes);
        if (block == nullptr && bytes > 0) throw std::bad_alloc();
        return block;
    };
    const std::size_t rows = static_cast<std::size_t>(n);
    std::free(allocate(rows * (rows + 1) / 2 * sizeof(double)));
    double** H = static_cast<double**>(allocate(rows * sizeof(double*)));
    for (int i = 0; i < n; ++i) H[i] = static_cast<double*>(allocate((i + 1) * sizeof(double)));

    // Make the independents and the product, which starts at 1; fix the point p_i = (i+1)/(i+2).
    adouble* x = new adouble[n];
    adouble y = 1.0;
    for (int i = 0; i < n; ++i) p[i] = (i + 1.0) / (i + 2.0);

    // Record y = x_0 * x_1 * ... * x_(n-1) on tape 1, marking each x_i just before its use.
    trace_on(1, 0);
    for (int i = 0; i < n; ++i) {
        x[i] <<= p[i];
        y *= x[i];
    }
    y >>= v;
    delete[] x;  // the tape no longer needs the independents
    trace_off(1);

    // Show how many active values were alive at once while recording.
    std::size_t stats[stat_count];
    tapestats(1, stats);
    std::cout << "maxlive " << stats[stat_max_live] << "\n";

    // Differentiate the tape at p once and twice.
    gradient(1, n, p, g);
    hessian(1, n, p, H);

    // Compare with the closed forms: y = 1/(n+1), dy/dx_i = y/x_i and, below the diagonal,
    // d2y/dx_i dx_j = (dy/dx_i)/x_j.
    const double function_error = v - 1.0 / (n + 1.0);
    double gradient_error = 0.0;
    double hessian_error = 0.0;
    for (int i = 0; i < n; ++i) {
        gradient_error += std::fabs(g[i] - v / p[i]);
        for (int j = 0; j < i; ++j) hessian_error += std::fabs(H[i][j] - g[i] / p[j]);
    }
    std::cout << function_error << " error in function \n";
    std::cout << gradient_error << " error in gradient \n";
    std::cout << hessian_error << " consistency check \n";
    return 0;
} catch (const std::bad_alloc&) {
    std::cerr << "kettlewick: out of memory: the tape or an array does not fit\n";
    return 2;
} catch (const std::exception& failure) {
    std::cerr << "kettlewick: " << failure.what() << '\n';
    return 2;
}
