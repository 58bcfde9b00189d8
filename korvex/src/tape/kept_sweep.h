// Which forward sweep a workspace's Taylor coefficients come from, and what a reverse sweep may do
// with them. Every sweep that writes the coefficients says so here first, and the one that leaves
// them complete says how far; the reverse drivers ask here before they read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal_assert.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

class KeptSweep {
  public:
    /// Makes tape_id (Tape::id) the tape whose coefficients these are; returns whether it is
    /// another than before, in which case nothing is kept (a tape recorded again under the same
    /// tag is a new tape).
    bool adopt(std::uint64_t tape_id) {
        if (tape_id == tape_id_) return false;
        tape_id_ = tape_id;
        degree_ = -1;
        return true;
    }

    /// The coefficients are being written at stride doubles per location (or per register):
    /// nothing is kept until keep says how far they are complete.
    void lay_out(int stride) {
        KORVEX_ASSERT(stride >= 1);
        stride_ = stride;
        degree_ = -1;
    }

    /// A forward sweep left coefficients 0 .. degree of every location: a reverse sweep of that
    /// degree or less may read them.
    void keep(int degree) {
        KORVEX_ASSERT(degree >= 0 && degree < stride_);
        degree_ = degree;
    }

    /// The coefficients no longer describe a point of the tape (storage taken by another sweep).
    void forget() { degree_ = -1; }

    /// The highest degree a reverse sweep may have; -1 when nothing is kept.
    int degree() const { return degree_; }
    bool covers(int degree) const { return degree_ >= degree; }

    /// Doubles per location: location s holds coefficients at s * stride() ..
    std::size_t stride() const { return static_cast<std::size_t>(stride_); }
    /// Values only, one per location, as a zero-order sweep or a recording leaves them.
    bool unit_stride() const { return stride_ == 1; }

  private:
    std::uint64_t tape_id_ = 0;
    int degree_ = -1;
    int stride_ = 0;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
