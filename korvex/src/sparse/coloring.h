// Graph colourings that compress sparse derivatives: columns (or rows) of one colour are
// evaluated together in one direction (or one weight vector).
#pragma once

#include <vector>

#include "sparse/sparsity.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// A colour in 0 .. count - 1 for each column (or row, or vertex).
struct Coloring {
    std::vector<int> color;
    int count = 0;
};

/// Columns of pattern that share no row get one colour: a distance-2 colouring of the columns in
/// the bipartite row-column graph, greedy in smallest-last order. Each Jacobian entry (i, j) is
/// then read directly from row i of the direction of colour(j).
Coloring column_coloring(const RowPattern& pattern);

/// A star colouring of the symmetric pattern whose lower triangle lower holds: adjacent vertices
/// differ and every path on four vertices uses three colours or more. Greedy in smallest-last
/// order. Each Hessian entry is then read directly from one product with a colour's direction
/// (star_recovery_rows tells which).
Coloring star_coloring(const RowPattern& lower);

/// For each entry (i, j) of lower, in order, the row r in {i, j} whose product with the direction
/// of the other's colour holds that entry alone: (H d)[r] = H[r][other] for d the sum of the unit
/// vectors of that colour. Diagonal entries have r = i.
std::vector<int> star_recovery_rows(const RowPattern& lower, const Coloring& coloring);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
