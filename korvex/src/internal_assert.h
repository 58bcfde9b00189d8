// KORVEX_ASSERT(condition): a check of the library's own invariants, never of a caller's
// arguments (those raise a korvex::error). With KORVEX_DEBUG_ASSERTIONS defined (every Debug
// build, or -DKORVEX_DEBUG_ASSERTIONS=ON) a false condition prints its file, line and text to
// standard error and aborts. Otherwise nothing is evaluated, but the condition is still compiled
// inside an unevaluated sizeof so that it keeps naming what exists.
#pragma once

#if defined(KORVEX_DEBUG_ASSERTIONS)

#include <cstdio>
#include <cstdlib>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

[[noreturn]] inline void assertion_failed(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: korvex internal assertion failed: %s\n", file, line, condition);
    std::abort();
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex

#define KORVEX_ASSERT(condition)  \
    (static_cast<bool>(condition) \
         ? static_cast<void>(0)   \
         : ::korvex::detail::assertion_failed(__FILE__, __LINE__, #condition))

#else

#define KORVEX_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))

#endif
