// The scratch of the forward-over-reverse sweeps (forward_over_reverse.cpp). begin_second_order
// sizes it for a block width; each block's sweep writes every entry it reads, and leaves the
// block's products in products, which product_row reads until the next block. Nothing else reads
// or writes it.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

struct SecondOrderScratch {
    /// The unit direction of an independent that does not move in a block of a second-order
    /// sweep (the others have theirs, 0 .. width - 1).
    static constexpr int zero_row = -2;

    std::vector<double> value_adjoint;  // one per register (register_map.h)
    std::vector<char> moving;           // whether a location's tangent is not zero
    std::vector<int> shape;             // the same for wide blocks, with unit directions
    std::vector<char> reached;          // whether a register's tangent adjoint is passed to
    std::vector<double> zeros;          // a block of zeros: the row of a location without one
    std::vector<double> products;       // row j: the last block's products of independent j
    std::size_t width = 0;              // directions in the last block
    /// Hessian products on a tape with calls: the point and the Taylor rows of one direction.
    std::vector<double> call_rows;
    std::vector<const double*> call_row_pointers;

    std::size_t bytes() const {
        return (value_adjoint.capacity() + zeros.capacity() + products.capacity() +
                call_rows.capacity()) *
                   sizeof(double) +
               shape.capacity() * sizeof(int) + moving.capacity() + reached.capacity() +
               call_row_pointers.capacity() * sizeof(const double*);
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
