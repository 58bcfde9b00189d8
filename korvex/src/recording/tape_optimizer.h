// Fewer operations per statement: a finished recording is rewritten in place before it becomes a
// tape. `t = c * x; z = z + t` records a scaled temporary and an add; where the temporary is read
// by that add alone, the two become one add_scaled (z - t likewise, with -c). `z += c * x` on the
// temporary itself records add_scaled at once (adouble.h), and leaves the pass nothing to do.
//
// Values are those of the recorded operations bit for bit: a + c b is evaluated as a + (c b),
// the rounding of the two operations, and a - c b as a + (-c) b, which is the same number; the
// derivative sweeps add the same products in the same order, so their results too are the same
// bits but for the sign of a zero (the unfused chain adds an adjoint or coefficient to +0 first)
// and, in the Hessian's tangents, where a tangent is infinite (the unfused chain multiplies an
// unused tangent by 0 there).
#pragma once

#include <cstdint>
#include <vector>

#include "korvex/detail/recording.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// What the pass needs besides the recording, sized ahead of time so that the pass itself cannot
/// fail: one entry per location, first the last place in the argument stream that reads it, then
/// (from the moment the rewrite passes it) the location it moves to.
struct OptimizerScratch {
    std::vector<location_t> per_location;
};

/// The scratch for optimising recording, sized, or null when the pass would gain too little to
/// pay for itself or its scratch cannot be allocated (the tape is then kept as recorded).
OptimizerScratch* prepare_optimizer(const Recording& recording) noexcept;

/// Fuses every scaled single-use temporary into the add or sub that reads it right after, and
/// renumbers the locations, the kept values, the independents, the dependents and the operands of
/// the recorded comparisons to match; each comparison keeps its place between operations. A
/// temporary that a comparison or the caller reads is not fused. Allocates nothing.
void optimize_recording(Recording& recording, OptimizerScratch& scratch) noexcept;

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
