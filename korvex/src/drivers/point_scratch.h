// The storage of the drivers at many points (point_drivers.cpp), reused between their calls: the
// values of a block of points, the partials the forward sweep stores for the gradient sweep after
// it and the values carried between its segments (point_segments.h), and that sweep's adjoints (or
// the Jacobian sweeps' tangents and adjoints). Only those drivers read or write it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/point_segments.h"
#include "sweeps/adjoints.h"
#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

class PointScratch {
  public:
    Stream<double> values;
    Stream<double> partials;
    Stream<double> carried;
    /// The gradient sweep at points takes every adjoint it reads and leaves it zero, so that its
    /// next call need not clear them (Adjoints::zeroed); the Jacobian sweeps use them as scratch.
    Adjoints derivatives;

    /// The segments of the gradient sweep on tape, made by make() the first time and kept for the
    /// later calls on the same tape.
    template <typename Make>
    const PointSegments& segments(const Tape& tape, Make&& make) {
        if (segments_tape_ != tape.id) {
            segments_tape_ = 0;
            segments_ = make();
            segments_tape_ = tape.id;
        }
        return segments_;
    }

    std::size_t bytes() const {
        return (values.capacity() + partials.capacity() + carried.capacity()) * sizeof(double) +
               derivatives.bytes();
    }

  private:
    std::uint64_t segments_tape_ = 0;
    PointSegments segments_;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
