// Row tables of doubles for the drivers' arguments and results.
#pragma once

#include <cstddef>

#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// A table of rows x cols doubles in one block: T[i] points to row i. Free it with myfree2.
KORVEX_API double** myalloc2(std::size_t rows, std::size_t cols);

/// A table of a x b x c doubles in one block: T[i][j] points to a row of c. Free it with myfree3.
KORVEX_API double*** myalloc3(std::size_t a, std::size_t b, std::size_t c);

/// Frees a table from myalloc2; null is ignored.
KORVEX_API void myfree2(double** table);

/// Frees a table from myalloc3; null is ignored.
KORVEX_API void myfree3(double*** table);

}  // namespace abi_v1
}  // namespace korvex
