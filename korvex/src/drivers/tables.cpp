// The one check of the vector and table overloads of the drivers, kept out of line so that the
// inline overloads carry no message text.
#include "korvex/tables.h"

#include <string>

#include "internal_assert.h"
#include "korvex/error.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

void check_table_extent(const char* call, short tag, const char* argument, std::size_t given,
                        std::size_t expected, const char* unit) {
    KORVEX_ASSERT(call != nullptr && argument != nullptr && unit != nullptr);
    if (given == expected) return;
    throw dimension_error(std::string(call) + " on tape " + std::to_string(tag) + ": " + argument +
                          " holds " + std::to_string(given) + " " + unit + ", " +
                          std::to_string(expected) + " expected");
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
