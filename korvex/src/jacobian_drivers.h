// What the derivative drivers share.
#pragma once

#include "tape_store.h"
#include "workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// The zero-order forward sweep at x that every derivative driver starts from; its values are kept
/// for a reverse sweep of degree 0 (with clear_adjoints, ready for one with a single weight
/// vector). Returns the number of recorded comparisons whose outcome differs at x.
int sweep_values_at(const Tape& tape, Workspace& workspace, const double* x, bool clear_adjoints);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
