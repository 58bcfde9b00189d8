// What the derivative drivers share.
#pragma once

#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// The zero-order forward sweep at x that every derivative driver starts from; its values are kept
/// for a reverse sweep of degree 0 (with clear_adjoints, ready for one with a single weight
/// vector). Returns the number of recorded comparisons whose outcome differs at x.
int sweep_values_at(const Tape& tape, Workspace& workspace, const double* x, bool clear_adjoints);

/// Whether jacobian takes the tape's Jacobian by tangent sweeps (a column each) rather than by
/// reverse sweeps (a row each): whichever needs fewer.
inline bool jacobian_by_tangents(const Tape& tape) {
    return tape.independents.size() <= tape.dependents.size();
}

/// What jacobian computes: J (m rows of n) at x, its values kept in workspace. Returns the changed
/// comparisons.
int jacobian_at(const Tape& tape, Workspace& workspace, const double* x, double* const* J);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
