// Hessians by a forward sweep of second order in register storage: each location carries its
// value, its gradient and the lower triangle of its Hessian with respect to the independents, and
// needs them only while it is alive. For a long tape and few independents this stays within a fixed
// budget where forward-over-reverse needs storage for every location.
#pragma once

#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Whether the forward sweep of second order is the one to use for the Hessian of tape: the
/// storage of forward-over-reverse for every location exceeds the sweep budget, and the forward
/// sweep's, which grows as n^2 per register, fits it.
bool prefers_forward_hessian(const Tape& tape);

/// H[i][j] for 0 <= j <= i < n: the Hessian of the tape's only dependent at x, with the local
/// partials every second-order sweep uses. Keeps nothing for a reverse sweep. Returns the changed
/// comparisons, as the forward sweeps do (taylor_forward.h).
int forward_hessian_sweep(const Tape& tape, Workspace& workspace, const double* x,
                          double* const* H);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
