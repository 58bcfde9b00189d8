// The storage of the drivers at many points (point_drivers.cpp), reused between their calls: the
// values of a block of points, the partials the forward sweep stores for the gradient sweep after
// it, and that sweep's adjoints (or the Jacobian sweeps' tangents and adjoints). Only those drivers
// read or write it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sweeps/adjoints.h"
#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

class PointScratch {
  public:
    Stream<double> values;
    Stream<double> partials;
    /// The gradient sweep at points takes every adjoint it reads and leaves it zero, so that its
    /// next call need not clear them (Adjoints::zeroed); the Jacobian sweeps use them as scratch.
    Adjoints derivatives;

    /// Rows of partials (one per point of a block each) that the forward sweep stores for tape,
    /// counted by count_rows() the first time and kept for the later calls on the same tape.
    template <typename CountRows>
    std::size_t partial_rows(const Tape& tape, CountRows&& count_rows) {
        if (partial_rows_tape_ != tape.id) {
            partial_rows_ = count_rows();
            partial_rows_tape_ = tape.id;
        }
        return partial_rows_;
    }

    std::size_t bytes() const {
        return (values.capacity() + partials.capacity()) * sizeof(double) + derivatives.bytes();
    }

  private:
    std::uint64_t partial_rows_tape_ = 0;
    std::size_t partial_rows_ = 0;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
