// The dependence pattern of a tape: which class of operations lies between each pair of an
// independent and a dependent.
#pragma once

#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// nz[i][j] = highest dependence class on any path from independent j to dependent i (0 if none).
void dependence_pattern(const Tape& tape, short* const* nz);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
