// Sparsity patterns of Jacobians and Hessians, and sparse derivatives evaluated through them.
//
// A pattern is structural: it holds at every point where the recorded control flow holds, whatever
// the values there (a product recorded at 0 still has its entry), and it covers both arguments of a
// conditional assignment. The first sparse call on a tape finds the pattern and a colouring of it
// and keeps them with the tape, for every thread; later calls cost one zero-order sweep and one
// sweep carrying as many directions as there are colours, and store, beyond the tape and the
// calling thread's workspace, only the nonzeros and those directions at each location. Recording
// the tag again starts afresh. Every driver returns the number of recorded comparisons whose
// outcome differs at x (0: the tape describes the function there).
#pragma once

#include <vector>

#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// A matrix in coordinate form: its structural nonzeros sorted by row, then column. The drivers
/// overwrite every member, reusing the vectors' storage.
struct sparse_matrix {
    int rows = 0;               ///< number of rows
    int cols = 0;               ///< number of columns
    std::vector<int> row;       ///< row of each structural nonzero
    std::vector<int> col;       ///< column of each structural nonzero
    std::vector<double> value;  ///< their values; empty for a pattern
    int colors = 0;             ///< compressed directions the evaluation used; 0 for a pattern
                                ///< and for a matrix without nonzeros
};

/// The pattern of the m x n Jacobian of the tape named tag: (i, j) wherever a path of operations
/// leads from independent j to dependent i.
KORVEX_API int jac_pattern(short tag, int m, int n, sparse_matrix& P);

/// The pattern of the lower triangle (diagonal included) of the n x n Hessians of the tape's
/// dependents, all of them together: the pattern of any weighted sum of them (for a single
/// dependent, of its Hessian). row >= col in every entry; a product x_0 x_1^2 gives (1, 0) and
/// (1, 1) but not (0, 0).
KORVEX_API int hess_pattern(short tag, int n, sparse_matrix& P);

/// The m x n Jacobian at x (n entries), on the pattern of jac_pattern: by tangent directions, one
/// per colour of a column colouring, or by weight vectors, one per colour of a row colouring,
/// whichever needs fewer (3 for a tridiagonal Jacobian). At a kink (see adouble.h) column j is the
/// tangent along e_j, as for jacobian: where it would sweep by weight vectors, it then sweeps by
/// tangents along the unit directions.
KORVEX_API int sparse_jac(short tag, int m, int n, const double* x, sparse_matrix& J);

/// The lower triangle of the Hessian of the tape's only dependent at x, on the pattern of
/// hess_pattern: one forward-over-reverse sweep with a direction per colour of a star colouring,
/// from which each entry is read directly (3 colours for a tridiagonal Hessian).
KORVEX_API int sparse_hess(short tag, int n, const double* x, sparse_matrix& H);

/// The lower triangle of sum_i w_i * Hessian(F_i) at x, for the tape's m dependents F_i and
/// weights w (m entries), on the pattern of hess_pattern.
KORVEX_API int sparse_lagrange_hessian(short tag, int m, int n, const double* x, const double* w,
                                       sparse_matrix& H);

}  // namespace abi_v1
}  // namespace korvex
