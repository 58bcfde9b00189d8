// The whole-derivative drivers on a tape that communicates (linear_function::local false): every
// process of the group calls the same driver, and all run the same sweeps, in which only the owner
// of the current column (or row) of the whole distributed function seeds it.
#pragma once

#include "drivers/driver_checks.h"
#include "korvex/compose.h"
#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// J (m rows of n): the derivatives of this process's dependents with respect to its own
/// independents, the other processes' held fixed. Returns the changed comparisons at x.
int collective_jacobian(CallSite site, const Tape& tape, Workspace& workspace, const double* x,
                        double* const* J);

/// The vector reverse sweep of degree d over this process's dependents, after a forward sweep kept
/// for it: Z[i][j][k], the k-th coefficient of the derivative of dependent i with respect to
/// independent j, the other processes' dependents weighted 0 (as jacobian).
void collective_reverse(CallSite site, const Tape& tape, Workspace& workspace, int d,
                        double* const* const* Z);

/// H[i][j] for 0 <= j <= i < n: the lower triangle of the block of this process's independents in
/// the Hessian of the sum over all processes of their weighted dependents (weights: this process's
/// m, or null for the one dependent of hessian, weighted 1). Returns the changed comparisons at x.
int collective_hessian(CallSite site, const Tape& tape, Workspace& workspace, const double* x,
                       const double* weights, double* const* H);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
