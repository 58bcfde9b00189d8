// Second-order sweeps by forward-over-reverse in vector mode: tangents along a block of directions
// forward, then adjoints of the values and of those tangents in reverse, for any weighted sum of
// the dependents. Their storage is the workspace's tangents (a row per location), adjoints (a row
// per register of the values alive at once, as Adjoints::scratch) and second_order.
#pragma once

#include <cstddef>

#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// How the independents move in one block of width directions: along the rows of dense (n x
/// width, row-major; row j for independent j), or each along one unit vector of the block (unit[j]
/// in 0 .. width - 1) or not at all (unit[j] = SecondOrderScratch::zero_row).
struct Directions {
    const double* dense;
    const int* unit;
};

/// The blocks of products at one point, from begin_second_order to the last block: what every
/// block's sweep needs to know, held by the caller and handed to each.
struct SecondOrderRun {
    const double* weights;  // of the dependents
    std::size_t block;      // directions per block at most
    /// The point whose values the first block finds on its way (null after it), or null where a
    /// forward sweep kept them.
    const double* point;
    /// The recorded comparisons that change outcome at the point (see taylor_forward.h).
    int changed;
};

/// Readies blocks of products for the Hessian of sum_i weights[i] F_i at the values of the last
/// zero-order forward sweep in workspace, with up to block directions per block.
SecondOrderRun begin_second_order(const Tape& tape, Workspace& workspace, const double* weights,
                                  std::size_t block);

/// begin_second_order at x, whose values the first block finds on its way where the tape has no
/// comparisons to check (else a zero-order forward sweep first); either way they are kept as by
/// sweep_values_at after the first block.
SecondOrderRun begin_second_order_at(const Tape& tape, Workspace& workspace, const double* x,
                                     const double* weights, std::size_t block);

/// (sum_i w_i Hessian(F_i)) times a block of width <= run.block directions; product_row gives
/// the result. Plain first, and again with zero factors winning (the rule of adouble.h) where an
/// entry of the block came out NaN or infinite.
void second_order_products(const Tape& tape, Workspace& workspace, SecondOrderRun& run,
                           std::size_t width, const Directions& directions);

/// Row j (width entries) of the last block's products: row j of the Hessian times the directions.
inline const double* product_row(const Workspace& workspace, std::size_t j) {
    return workspace.second_order.products.data() + j * workspace.second_order.width;
}

/// H[i][j] for 0 <= j <= i < n: the lower triangle of sum_i weights[i] Hessian(F_i) at the values
/// of the last zero-order forward sweep, in blocks of unit directions.
void hessian_lower_triangle(const Tape& tape, Workspace& workspace, const double* weights,
                            double* const* H);

/// H[i][j] for 0 <= j <= i < n: the Hessian of the tape's only dependent at x. Returns the
/// recorded comparisons that change outcome at x (see taylor_forward.h).
int hessian_sweep(const Tape& tape, Workspace& workspace, const double* x, double* const* H);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
