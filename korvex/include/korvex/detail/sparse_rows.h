// A sparse Jacobian of part of a tape's dependents, for korvex's own optimiser adapter, which
// records an objective and its constraints on one tape.
#pragma once

#include "korvex/export.h"
#include "korvex/sparse.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// sparse_jac of the tape's dependents 1 .. m - 1 alone, as rows 0 .. m - 2 of J (m >= 1): their
/// pattern and colouring leave out the first dependent's row, which is dense for a typical
/// objective and would make every colouring need as many colours as there are independents. Made
/// once per tape, like sparse_jac's, and kept with it.
KORVEX_API int sparse_jac_after_first_row(short tag, int m, int n, const double* x,
                                          sparse_matrix& J);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
