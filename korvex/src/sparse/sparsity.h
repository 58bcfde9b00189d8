// Sparsity patterns of a tape's Jacobian and Hessian, read off its operations without values.
#pragma once

#include <cstddef>
#include <vector>

#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// A pattern in compressed rows: row i has the columns columns[start[i] .. start[i + 1]),
/// ascending.
struct RowPattern {
    int rows = 0;
    int cols = 0;
    std::vector<std::size_t> start{0};
    std::vector<int> columns;

    std::size_t nonzeros() const { return columns.size(); }
};

/// The m x n pattern of the tape's Jacobian: (i, j) where a path leads from independent j to
/// dependent i. Index sets travel forward (sets of independents) or in reverse (sets of
/// dependents), whichever the shape makes smaller, or the other where the first grows large.
/// With first_dependent > 0, the pattern of the dependents from that one on alone (row i for
/// dependent first_dependent + i), found without the others' operations.
RowPattern jacobian_pattern(const Tape& tape, int first_dependent = 0);

/// The lower triangle (diagonal included) of the pattern of the Hessian of any weighted sum of the
/// tape's dependents: (i, j) where an operation whose result reaches a dependent has a nonzero
/// second partial between arguments that depend on independents i and j.
RowPattern hessian_pattern(const Tape& tape);

/// The pattern with rows and columns exchanged.
RowPattern transposed(const RowPattern& pattern);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
