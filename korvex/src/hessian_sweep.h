// Second-order sweeps for Hessians: tangents along a block of directions forward, then adjoints
// of the values and of those tangents in reverse.
#pragma once

#include "tape_store.h"
#include "workspace.h"

namespace korvex::detail {

/// H[i][j] for 0 <= j <= i < n: the Hessian of the tape's only dependent at x.
void hessian_sweep(const Tape& tape, Workspace& workspace, const double* x, double* const* H);

}  // namespace korvex::detail
