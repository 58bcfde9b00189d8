// Storage of the vector-mode derivative sweeps (tangents along many directions, Hessian products)
// and of the drivers that seed and read them; part of a workspace, reused between calls.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

struct DerivativeScratch {
    /// The unit direction of an independent that does not move in a block of a second-order
    /// sweep (the others have theirs, 0 .. width - 1).
    static constexpr int zero_row = -2;

    std::vector<double> value_adjoint;  // one per register (register_map.h)
    std::vector<char> moving;           // whether a location's tangent is not zero
    std::vector<int> shape;             // the same for wide blocks, with unit directions
    std::vector<char> reached;          // whether a register's tangent adjoint is passed to
    std::vector<double> zeros;          // a block of zeros: the row of a location without one
    std::vector<int> unit;              // unit directions of the independents, set by callers
    std::vector<double> seeds;          // directions or weight vectors, set by callers
    std::vector<double> compressed;     // products the callers read their results from
    std::size_t width = 0;              // directions in the last block
    const double* weights = nullptr;    // of the dependents, for the value adjoints
    const double* point = nullptr;      // where the first block is to find the values, if it is

    std::size_t bytes() const {
        return (value_adjoint.capacity() + zeros.capacity() + seeds.capacity() +
                compressed.capacity()) *
                   sizeof(double) +
               (unit.capacity() + shape.capacity()) * sizeof(int) + moving.capacity() +
               reached.capacity();
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
