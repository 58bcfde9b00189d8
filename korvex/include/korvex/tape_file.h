// Tapes as files and byte strings: record once, evaluate in another process. The format is
// described in docs/tape-format.md; `korvex-check-tape FILE` reports what a file holds or the first
// thing wrong with it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

// Thread-safe as the recording functions are: a tape may be saved while other threads sweep it,
// and loaded under a tag while other threads sweep the tape it replaces (each sweep keeps the tape
// it started on). An allocation that fails while loading throws std::bad_alloc and changes
// nothing.

/// Writes the tape named tag to path: first to a new file beside it, which then replaces path
/// whole, so that no reader ever finds a partly written tape under that name. Throws
/// tape_not_found if tag holds no tape, and korvex::error naming path if the file cannot be
/// written. The tag's branch_check setting is not part of the file (it belongs to the tag).
KORVEX_API void save_tape(short tag, const std::string& path);

/// Makes the tape in the file at path the tape of tag, replacing the one it had, if any. The file
/// is checked whole before anything changes: a file that cannot be read, or that is not a tape
/// this library can sweep safely, throws format_error naming path and the first problem found, and
/// tag keeps its previous tape. The loaded tape takes tag's branch_check setting. A negative tag
/// must come from reserve_tag, as for trace_on (recording_error otherwise).
KORVEX_API void load_tape(short tag, const std::string& path);

/// The tape named tag in the format that save_tape writes.
KORVEX_API std::vector<unsigned char> serialize_tape(short tag);

/// load_tape from the size bytes at data (as serialize_tape or save_tape made them).
KORVEX_API void deserialize_tape(short tag, const unsigned char* data, std::size_t size);

}  // namespace abi_v1
}  // namespace korvex
