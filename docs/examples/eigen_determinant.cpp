// The guide's Eigen example: the gradient of det(A) by a tape, checked against det(A) A^{-T}, and
// the tape evaluated at a matrix where partial pivoting picks another row. Exits with 1 when a
// result differs from what the guide says.
#include <cmath>
#include <cstdio>

#include "korvex/eigen.h"
#include "korvex/korvex.h"

int main() {
    using Matrix = Eigen::Matrix<korvex::adouble, Eigen::Dynamic, Eigen::Dynamic>;
    Eigen::MatrixXd A(3, 3);
    A << 1.0, 2.0, 0.5, 4.0, -1.0, 3.0, -2.0, 0.5, 1.0;

    // Record det(A) at A on a tape of our own; the independents are A's entries, column by column.
    const short tag = korvex::reserve_tag();
    double det = 0.0;
    {
        korvex::trace_on(tag);
        Matrix a(3, 3);
        for (int k = 0; k < 9; ++k) a(k) <<= A(k);
        korvex::adouble d = a.partialPivLu().determinant();
        d >>= det;
        korvex::trace_off();
    }

    // d det(A) / dA = det(A) A^{-T}.
    Eigen::MatrixXd gradient(3, 3);
    korvex::gradient(tag, 9, A.data(), gradient.data());
    const Eigen::MatrixXd expected = A.determinant() * A.inverse().transpose();
    std::printf("det(A) = %g, gradient error %.1e\n", det, (gradient - expected).norm());

    // Partial pivoting chose row 1 (|4| is the largest of column 0) and recorded that choice.
    // Where another row wins, the drivers count the comparisons that now come out otherwise: the
    // tape does not describe det there, and it must be recorded again at that matrix.
    Eigen::MatrixXd B = A;
    B(0, 0) = 9.0;
    double det_b = 0.0;
    const int changed = korvex::forward_values(tag, 1, 9, B.data(), &det_b);
    std::printf("at B: %d changed comparisons\n", changed);
    korvex::release_tag(tag);
    return (gradient - expected).norm() < 1e-12 && changed > 0 ? 0 : 1;
}
