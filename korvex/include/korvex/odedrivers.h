// Taylor coefficients of solutions of autonomous ODEs x' = tau F(x), and their Jacobians.
#pragma once

#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// For a tape of F with n dependents and n independents: given X[i][0 .. dold] (n rows of dnew +
/// 1), fills X[i][k + 1] = tau / (k + 1) * y_k[i] for k = dold .. dnew - 1, where y = F(x(t)). The
/// tape is left ready for a reverse sweep of degree dnew - 1 along the solution. Returns the number
/// of recorded comparisons whose outcome differs at x_0, as every driver does (drivers.h).
KORVEX_API int forodec(short tag, int n, double tau, int dold, int dnew, double* const* X);

/// From the partials A[i][j][k] = d y_k[i] / d x_0[j] (as the vector reverse of degree deg writes
/// them), the total derivatives B[i][j][k] = d x_{k+1}[i] / d x_0[j], k = 0 .. deg. A is only
/// read. If nz is not null, an entry of code 0 whose B_k is structurally nonzero for some k <= deg
/// becomes -k for the smallest such k: the entries of all B_j with j < k vanish.
KORVEX_API void accodec(int n, double tau, int deg, const double* const* const* A,
                        double* const* const* B, short* const* nz);

}  // namespace abi_v1
}  // namespace korvex
