// The first-order reverse sweep with one weight vector on values kept at unit stride (by a
// zero-order forward sweep, or by a recording with keep = 1): each operation's first partials,
// from its definition, go straight into the adjoints of its arguments.
#pragma once

#include "ops/definition.h"
#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// z[j] (n entries) = sum_i u_i dF_i/dx_j with u_i = weights[i], on the values in
/// workspace.taylor (workspace.kept.unit_stride()), with plain products: returns whether the
/// adjoint of an independent came out NaN, where the sweep with zero factors winning must run.
bool values_reverse_sweep(const Tape& tape, Workspace& workspace, const double* weights, double* z);

/// What gradient computes: g (n entries) = the gradient of the tape's only dependent at x, by a
/// zero-order forward sweep and a first-order reverse sweep that keep their values in workspace.
/// Returns the changed comparisons.
int gradient_at(const Tape& tape, Workspace& workspace, const double* x, double* g);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
