// First-order forward sweep in vector mode: the tangents of every location along p directions.
#pragma once

#include <algorithm>
#include <cstddef>

#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Tangents at the values of the last zero-order forward sweep in workspace along p directions,
/// independent j moving along directions[j p .. j p + p - 1]; dependent i's tangents land in
/// dependent_tangents[i p .. i p + p - 1]. The tangents of all locations (p each) are kept in
/// workspace.tangents.
void tangent_sweep(const Tape& tape, Workspace& workspace, std::size_t p, const double* directions,
                   double* dependent_tangents);

/// Whether the values of the last zero-order forward sweep in workspace put an operation on a kink
/// (fabs at 0, a tie of fmax or fmin). There a tangent takes its side from its direction, which a
/// reverse sweep cannot do, so the Jacobian drivers then work by tangents.
bool meets_kink(const Tape& tape, Workspace& workspace);

/// Tangent sweeps along the unit directions, a block at a time: for each block of columns first ..
/// first + width - 1, store(first, width, tangents), where tangents[i width + k] is the tangent of
/// dependent i along column first + k.
template <typename Store>
void unit_tangents(const Tape& tape, Workspace& workspace, Store&& store) {
    DriverSeeds& scratch = workspace.seeds;
    const std::size_t m = tape.dependents.size();
    const std::size_t n = tape.independents.size();
    const std::size_t block = items_within_budget(sizeof(double) * tape.location_count, n);
    scratch.seeds.resize(n * block);
    scratch.results.resize(m * block);
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t width = std::min(block, n - first);
        std::fill(scratch.seeds.begin(), scratch.seeds.end(), 0.0);
        for (std::size_t k = 0; k < width; ++k) scratch.seeds[(first + k) * width + k] = 1.0;
        tangent_sweep(tape, workspace, width, scratch.seeds.data(), scratch.results.data());
        store(first, width, static_cast<const double*>(scratch.results.data()));
    }
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
