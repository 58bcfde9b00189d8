// Row tables: the row pointers and the rows in one block, so that one free releases them.
#include "korvex/alloc.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace korvex {
// Builds two- and three-level tables of doubles in one malloc block, pointers in front and values
// behind, so that indexing works as with separate rows. Sizes go through the checked helpers
// before the allocation, and overflow and exhausted memory both surface as std::bad_alloc.
inline namespace abi_v1 {
namespace {

/// a * b, or throws std::bad_alloc if the product does not fit.
std::size_t checked_product(std::size_t a, std::size_t b) {
    // Dividing keeps the test itself from overflowing; b = 0 is excluded first because it cannot
    // be a divisor.
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) throw std::bad_alloc();
    return a * b;
}

std::size_t checked_sum(std::size_t a, std::size_t b) {
    if (a > std::numeric_limits<std::size_t>::max() - b) throw std::bad_alloc();
    return a + b;
}

void* allocate_block(std::size_t bytes) {
    // malloc(0) may return null, which the next line would take for failure, so an empty table
    // still gets one byte.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

double** myalloc2(std::size_t rows, std::size_t cols) {
    const std::size_t values = checked_product(rows, cols);
    const std::size_t bytes = checked_sum(checked_product(rows, sizeof(double*)),
                                          checked_product(values, sizeof(double)));
    auto** table = static_cast<double**>(allocate_block(bytes));
    auto* data = reinterpret_cast<double*>(table + rows);
    // With cols = 3, row 2 starts at data + 6. With cols = 0 all rows share one address and hold
    // nothing.
    for (std::size_t i = 0; i < rows; ++i) table[i] = data + i * cols;
    return table;
}

double*** myalloc3(std::size_t a, std::size_t b, std::size_t c) {
    const std::size_t rows = checked_product(a, b);
    const std::size_t values = checked_product(rows, c);
    const std::size_t bytes = checked_sum(
        checked_sum(checked_product(a, sizeof(double**)), checked_product(rows, sizeof(double*))),
        checked_product(values, sizeof(double)));
    auto*** table = static_cast<double***>(allocate_block(bytes));
    auto** row_pointers = reinterpret_cast<double**>(table + a);
    auto* data = reinterpret_cast<double*>(row_pointers + rows);
    for (std::size_t i = 0; i < a; ++i) {
        table[i] = row_pointers + i * b;
        // For b = 3 and c = 4, table[1][2] is data + (3 + 2) * 4 = data + 20.
        for (std::size_t j = 0; j < b; ++j) table[i][j] = data + (i * b + j) * c;
    }
    return table;
}

void myfree2(double** table) { std::free(table); }

void myfree3(double*** table) { std::free(table); }

}  // namespace abi_v1
}  // namespace korvex
