// Sparsity patterns of Jacobians and Hessians, and sparse derivatives evaluated through them.
//
// A pattern is structural: it holds at every point where the recorded control flow holds, and it
// covers both arguments of a conditional assignment. The pattern and its colouring are computed on
// the first sparse call on a tape and reused until the tag is recorded again. Every driver returns
// the number of recorded comparisons whose outcome differs at x (0: the tape describes the function
// there).
#pragma once

#include <vector>

#include "korvex/export.h"

namespace korvex {

/// A matrix in coordinate form: its structural nonzeros sorted by row, then column.
struct sparse_matrix {
    int rows = 0;                ///< number of rows
    int cols = 0;                ///< number of columns
    std::vector<int> row;        ///< row of each structural nonzero
    std::vector<int> col;        ///< column of each structural nonzero
    std::vector<double> value;   ///< their values; empty for a pattern
    int colors = 0;              ///< compressed directions the evaluation used; 0 for a pattern
};

/// The pattern of the m x n Jacobian of the tape named tag.
KORVEX_API int jac_pattern(short tag, int m, int n, sparse_matrix& P);

/// The pattern of the lower triangle (diagonal included) of the n x n Hessian of the sum of the
/// tape's dependents (for a single dependent, its Hessian): row >= col in every entry.
KORVEX_API int hess_pattern(short tag, int n, sparse_matrix& P);

/// The m x n Jacobian at x (n entries), on the pattern of jac_pattern.
KORVEX_API int sparse_jac(short tag, int m, int n, const double* x, sparse_matrix& J);

/// The lower triangle of the Hessian of the tape's only dependent at x, on the pattern of
/// hess_pattern.
KORVEX_API int sparse_hess(short tag, int n, const double* x, sparse_matrix& H);

/// The lower triangle of sum_i w_i * Hessian(F_i) at x, for the tape's m dependents F_i and
/// weights w (m entries), on the pattern of hess_pattern.
KORVEX_API int sparse_lagrange_hessian(short tag, int m, int n, const double* x, const double* w,
                            sparse_matrix& H);

}  // namespace korvex
