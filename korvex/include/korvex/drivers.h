// Drivers that evaluate and differentiate a recorded tape.
//
// m and n are the numbers of dependents and independents the caller expects; they must match the
// tape. Taylor coefficients of one variable along a path x(t) = x_0 + x_1 t + ... + x_d t^d form a
// row of d + 1 doubles.
//
// Every driver that evaluates the tape at a point returns the number of comparisons recorded on it
// whose outcome differs at that point: 0 means the tape describes the function there (see
// set_branch_check in tape.h to throw instead). Reverse sweeps return 0: they run at the point of
// the forward sweep before them.
#pragma once

#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// Taylor forward sweep of degree d >= 0: X holds n rows of d + 1 coefficients of the independents,
/// Y receives m rows of d + 1 coefficients of the dependents. keep = d + 1 (or more) readies a
/// reverse sweep of degree d; keep = k > 0 one of degree k - 1; keep = 0 none.
KORVEX_API int forward(short tag, int m, int n, int d, int keep, const double* const* X,
                       double* const* Y);

/// Zero-order forward sweep: y (m entries) = F(x) for x (n entries).
KORVEX_API int forward(short tag, int m, int n, int keep, const double* x, double* y);

// The two forward sweeps under names that say which is which (the two overloads of forward differ
// only by one int and the pointer types, easy to mix up). They are the forms above, with the
// same checks, errors and results; errors name the call forward.

/// Zero-order forward sweep: y (m entries) = F(x) for x (n entries); keep = 1 readies a
/// first-order reverse sweep at x.
inline int forward_values(short tag, int m, int n, const double* x, double* y, int keep = 0) {
    return forward(tag, m, n, keep, x, y);
}

/// Taylor forward sweep of degree d >= 0: X holds n rows of d + 1 coefficients of the independents,
/// Y receives m rows of d + 1 coefficients of the dependents; keep as for forward above.
inline int forward_taylor(short tag, int m, int n, int d, int keep, const double* const* X,
                          double* const* Y) {
    return forward(tag, m, n, d, keep, X, Y);
}

/// First-order reverse sweep (d must be 0): z (n entries) = u^T F'(x) for weights u (m entries), at
/// the point of the last forward sweep kept (or the recorded point after trace_on with keep 1).
KORVEX_API int reverse(short tag, int m, int n, int d, const double* u, double* z);

/// Reverse sweep of degree d after a forward sweep of degree >= d kept with keep >= d + 1:
/// Z[j][k] (n rows of d + 1) = k-th Taylor coefficient of sum_i u_i dF_i/dx_j along that path.
KORVEX_API int reverse(short tag, int m, int n, int d, const double* u, double* const* Z);

/// Vector reverse sweep of degree d, each dependent its own weight: Z[i][j][k] = k-th Taylor
/// coefficient of dF_i/dx_j along the path of the last kept forward sweep. If nz is not null,
/// nz[i][j] (m rows of n) receives how F_i depends on x_j: 0 not at all, 1 linear, 2 polynomial,
/// 3 rational, 4 transcendental (the highest class of operation on any path in the tape). On a
/// tape that communicates (korvex/mpi.h), collective, with nz null: this process's block.
KORVEX_API int reverse(short tag, int m, int n, int d, double* const* const* Z, short* const* nz);

/// Gradient g (n entries) of the tape's only dependent at x.
KORVEX_API int gradient(short tag, int n, const double* x, double* g);

/// LOWER TRIANGLE ONLY. Hessian of the tape's only dependent at x: writes H[i][j] for
/// 0 <= j <= i < n, the lower triangle with the diagonal. No entry above the diagonal is written
/// (whatever H held there stays), so row i needs only i + 1 entries; read H[j][i] with j > i as
/// H[i][j]. The overload of tables.h that fills a table2 returns the whole symmetric matrix. At a
/// kink (fabs at exactly 0) it takes the right derivative of fabs, +1, where gradient takes 0:
/// functions smooth through the kink, such as fabs(x) * fabs(x), get their true Hessian, and
/// column j equals what a degree-1 forward and reverse sweep pair along +e_j gives wherever the
/// argument of fabs grows along e_j. On a tape that communicates (korvex/mpi.h), collective: this
/// process's block.
KORVEX_API int hessian(short tag, int n, const double* x, double* const* H);

/// The m x n Jacobian of the tape at x: J[i][j] = dF_i/dx_j (m rows of n). Uses forward or
/// reverse mode, whichever needs fewer sweeps for the shape; at a kink (fabs at 0, a tie of fmax
/// or fmin; see adouble.h) column j is the tangent along e_j, as jac_vec gives it, whatever the
/// shape. On a tape that communicates (korvex/mpi.h), collective: this process's block.
KORVEX_API int jacobian(short tag, int m, int n, const double* x, double* const* J);

/// Jv (m entries) = F'(x) v for a direction v (n entries): the tangent along v, as a forward sweep
/// of degree 1 gives it, also at a kink, where it takes its side from v (see adouble.h).
KORVEX_API int jac_vec(short tag, int m, int n, const double* x, const double* v, double* Jv);

/// uJ (n entries) = u^T F'(x) for weights u (m entries).
KORVEX_API int vec_jac(short tag, int m, int n, const double* x, const double* u, double* uJ);

/// Hv (n entries) = Hessian of the tape's only dependent at x, times v (n entries): one forward
/// sweep and one reverse sweep carrying the direction.
KORVEX_API int hess_vec(short tag, int n, const double* x, const double* v, double* Hv);

/// HV = Hessian at x times V, where V and HV have n rows of p (the directions are columns).
KORVEX_API int hess_mat(short tag, int n, int p, const double* x, const double* const* V,
                        double* const* HV);

/// LOWER TRIANGLE ONLY, as hessian: writes H[i][j] for 0 <= j <= i < n of sum_i w_i * Hessian(F_i)
/// at x, weights w (m entries); nothing above the diagonal is written. On a tape that communicates
/// (korvex/mpi.h), collective: this process's block.
KORVEX_API int lagrange_hessian(short tag, int m, int n, const double* x, const double* w,
                                double* const* H);

/// Hv (n entries) = (sum_i w_i * Hessian(F_i)) at x, times v (n entries).
KORVEX_API int lagrange_hess_vec(short tag, int m, int n, const double* x, const double* w,
                                 const double* v, double* Hv);

// One tape at many points. Each driver sweeps the tape once for blocks of points, with the points
// in the innermost loop, and gives at every point what the one-point driver named in its comment
// gives there, bit for bit. X holds P rows of n inputs, one per point. Each returns the number of
// points at which a recorded comparison has another outcome than when recorded (a point counts
// once, however many of its comparisons changed); on a tape set to branch_check::raise the first
// such point throws branch_changed, as the one-point driver would there, and the rows of the
// results are then unspecified. They keep nothing for a reverse sweep, as forward with keep = 0.

/// Y[p] (P rows of m) = F(X[p]), as the zero-order forward.
KORVEX_API int forward_points(short tag, int m, int n, int P, const double* const* X,
                              double* const* Y);

/// G[p] (P rows of n) = the gradient of the tape's only dependent at X[p], as gradient.
KORVEX_API int gradient_points(short tag, int n, int P, const double* const* X, double* const* G);

/// J[p] (P tables of m rows of n) = the Jacobian at X[p], as jacobian.
KORVEX_API int jacobian_points(short tag, int m, int n, int P, const double* const* X,
                               double* const* const* J);

}  // namespace abi_v1
}  // namespace korvex
