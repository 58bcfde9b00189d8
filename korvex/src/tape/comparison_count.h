// The recorded comparisons of a tape, checked at a new point by the sweeps that compute values.
#pragma once

#include <cstddef>
#include <limits>

#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Counts the recorded comparisons that change outcome at the point being swept, as they are
/// checked against its values in recording order.
class ComparisonCount {
  public:
    explicit ComparisonCount(const Tape& tape)
        : next_(tape.comparisons.begin()), end_(tape.comparisons.end()) {}

    /// Operations recorded before the next comparison to check; none is left when it is more than
    /// the tape has.
    std::size_t next_position() const {
        return next_ != end_ ? next_->position : std::numeric_limits<std::size_t>::max();
    }

    /// Checks the comparisons recorded after `position` operations or fewer, location s at
    /// values[storage_of[s] * stride] (at values[s * stride] without storage_of). Out of line: a
    /// sweep calls it between operations, and its own loop stays as small as without it.
    void check_before(std::size_t position, const double* values, const location_t* storage_of,
                      std::size_t stride);

    /// The count; throws branch_changed instead if it is not 0 and the tape asks for that. Nothing
    /// is kept for a reverse sweep while the count is taken, so a throw leaves the workspace
    /// consistent.
    int result(const Tape& tape) const;

  private:
    const Comparison* next_;
    const Comparison* end_;
    int changed_ = 0;
    const Comparison* first_ = nullptr;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
