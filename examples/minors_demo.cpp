// Records the determinant of a matrix, expanded in minors, and checks it and its gradient.
#include <korvex/korvex.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>

using namespace korvex;

namespace {

int matrix_order = 0;             // the order n typed by the user
adouble** matrix_rows = nullptr;  // n rows of n entries; entry (i, j) is independent i*n + j
adouble active_zero = 0.0;        // made before any recording: enters the tape as the constant 0

/// The determinant of the submatrix of the first k rows and the columns set in the mask m,
/// expanded along its last row.
adouble expand_minors(int k, int m) {
    if (m == 0) return adouble(1.0);
    const adouble* row = matrix_rows[k - 1];
    adouble t = active_zero;
    int p = 1;
    int s = (k % 2 != 0) ? 1 : -1;
    for (int i = 0; i < matrix_order; ++i) {
        const int p1 = 2 * p;
        if (m % p1 >= p) {  // column i belongs to the submatrix
            if (m == p) {
                if (s > 0)
                    t += row[i];
                else
                    t -= row[i];
            } else {
                const adouble minor = expand_minors(k - 1, m - p);
                if (s > 0)
                    t += row[i] * minor;
                else
                    t -= row[i] * minor;
            }
            s = -s;
        }
        p = p1;
    }
    return t;
}

}  // namespace

int main() try {
    // Ask for the order n.
    std::cout << "COMPUTATION OF DETERMINANTS (KORVEX Documented Example)\n\n";
    std::cout << "order of matrix = ? \n";
    std::cin >> matrix_order;
    // Refuse input that is not an integer, negative orders and those whose 2^n overflows the int
    // column mask.
    if (!std::cin || matrix_order < 0 || matrix_order > 30) {
        std::cerr << "minors_demo: the order of the matrix must be an integer from 0 to 30, got "
                  << (std::cin ? std::to_string(matrix_order) : "input that is not an int") << '\n';
        return 2;
    }
    const int n = matrix_order;

    // Make the table of row pointers and the variable that receives the determinant.
    matrix_rows = new adouble*[n];
    adouble determinant;

    // Record tape 1, ready for a reverse sweep as soon as the recording ends.
    trace_on(1, 1);
    double determinant_value = 0.0;
    double expected = 1.0;
    int column_mask = 1;

    // Mark the entries j / (i + 1) as independents, row by row, and add the identity; det(X + I)
    // is 1 plus the sum of the diagonal entries of X.
    for (int i = 0; i < n; ++i) {
        column_mask *= 2;
        matrix_rows[i] = new adouble[n];
        for (int j = 0; j < n; ++j) matrix_rows[i][j] <<= j / (i + 1.0);
        expected += matrix_rows[i][i].getValue();
        matrix_rows[i][i] += 1.0;
    }

    // Record the determinant over all columns and mark it as the only dependent.
    determinant = expand_minors(n, column_mask - 1);
    determinant >>= determinant_value;

    // First check: the recorded determinant against its closed form.
    std::printf("\n %f - %f = %f  (should be 0)\n", determinant_value, expected,
                determinant_value - expected);
    trace_off(0);

    // One reverse sweep gives the gradient: components 0 .. n-1 are the cofactors of row 0.
    const double weight = 1.0;
    double* gradient_of_det = new double[n * n];
    reverse(1, 1, n * n, 0, &weight, gradient_of_det);

    // Second check: each row times the cofactors of row 0 gives det for row 0, else 0.
    std::cout << " \n first base? : ";
    for (int i = 0; i < n; ++i) {
        adouble row_sum = 0.0;
        for (int j = 0; j < n; ++j) row_sum += gradient_of_det[j] * matrix_rows[i][j];
        std::cout << row_sum.getValue() << " ";
    }
    std::cout << "\n";
    return 1;
} catch (const std::bad_alloc&) {
    std::cerr << "minors_demo: out of memory: the tape or an array does not fit\n";
    return 2;
} catch (const std::exception& failure) {
    std::cerr << "minors_demo: " << failure.what() << '\n';
    return 2;
}
