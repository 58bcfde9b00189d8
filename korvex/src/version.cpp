// The version this library was built as; compiled in so that it says what runs, not what a
// program was compiled against.
#include "korvex/version.h"

namespace korvex {
inline namespace abi_v1 {

version_info library_version() noexcept {
    return {KORVEX_VERSION_MAJOR, KORVEX_VERSION_MINOR, KORVEX_VERSION_PATCH};
}

const char* library_version_string() noexcept { return KORVEX_VERSION_STRING; }

}  // namespace abi_v1
}  // namespace korvex
