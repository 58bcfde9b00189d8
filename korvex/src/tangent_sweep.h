// First-order forward sweep in vector mode: the tangents of every location along p directions.
#pragma once

#include <cstddef>

#include "tape_store.h"
#include "workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Tangents at the values of the last zero-order forward sweep in workspace along p directions,
/// independent j moving along directions[j p .. j p + p - 1]; dependent i's tangents land in
/// dependent_tangents[i p .. i p + p - 1]. The tangents of all locations (p each) are kept in
/// workspace.tangents.
void tangent_sweep(const Tape& tape, Workspace& workspace, std::size_t p, const double* directions,
                   double* dependent_tangents);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
