// Recording tapes and reading their statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvex/detail/operations.h"
#include "korvex/detail/recording.h"
#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

namespace detail {
/// Starts a recording for a caller compiled with the operation table whose fingerprint is
/// caller_table (a korvex::error if it is not the library's); returns the recording's epoch.
KORVEX_API std::uint64_t start_recording(short tag, int keep, std::uint64_t caller_table);
}  // namespace detail

/// Starts recording the tape named tag in this thread; a tape already recorded under tag is
/// replaced when the recording ends, and stays available to sweeps until then. Each thread records
/// its own tape; a tag that another thread is recording is a recording_error. The negative tags are
/// the library's (see reserve_tag): one of them that is not reserved is a recording_error, so that
/// code which picks its tags by hand cannot overwrite a reserved tape. With keep = 1 the
/// tape is ready, in this thread, for a first-order reverse sweep right after trace_off, without a
/// forward sweep. Returns 1.
inline int trace_on(short tag, int keep = 0) {
    detail::start_recording(tag, keep, detail::inline_recording_fingerprint());
    return 1;
}

/// Ends the recording started by trace_on in this thread; the tape can then be swept by the
/// drivers, in any thread. The flag is accepted for compatibility and has no effect (tapes live in
/// memory). If it throws (an allocation failed), the recording is still in progress, unchanged.
KORVEX_API void trace_off(int flag = 0);

/// Abandons the recording in progress in this thread: the tag keeps the tape it had before
/// trace_on (or none), and the actives of the abandoned recording become constants. All the
/// storage of the recording is freed, none kept for the next one: after an allocation failed
/// while recording (std::bad_alloc from an operation, or from trace_off) it may hold most of the
/// memory there was. Throws recording_error if this thread records no tape.
KORVEX_API void trace_abort();

/// A recording that ends with its scope: the constructor calls trace_on, and the destructor
/// abandons the recording if it was not finished (by finish() or trace_off), e.g. when user code
/// throws between the two.
class KORVEX_API recording {
  public:
    explicit recording(short tag, int keep = 0)
        : epoch_(detail::start_recording(tag, keep, detail::inline_recording_fingerprint())),
          tag_(tag) {}
    ~recording();
    recording(const recording&) = delete;
    recording& operator=(const recording&) = delete;

    /// Ends the recording like trace_off.
    void finish();

  private:
    std::uint64_t epoch_;  // identifies the recording this guard started
    short tag_;
};

/// Entries of the array filled by tapestats.
enum tape_stat : std::size_t {
    stat_independents = 0,          ///< number of independents
    stat_dependents = 1,            ///< number of dependents
    stat_max_live = 2,              ///< most active values alive at once while recording (maxlive)
    stat_operations = 3,            ///< operations on the tape, after trace_off fused some
    stat_locations = 4,             ///< locations the sweeps use (a result or auxiliary each)
    stat_constants = 5,             ///< constants recorded
    stat_operation_bytes = 6,       ///< bytes of the operation and argument records, constants and
                                    ///< recorded comparisons included
    stat_kept_value_bytes = 7,      ///< bytes of Taylor coefficients kept for a reverse sweep
    stat_kept_degree = 8,           ///< degree a reverse sweep may have now, plus one (0: none)
    stat_registers = 9,             ///< registers of the sweeps that keep nothing (0: none yet)
    stat_register_map_bytes = 10,   ///< bytes of the map from locations to those registers
    stat_workspace_bytes = 11,      ///< bytes this thread's sweep storage for the tape holds
    stat_comparisons = 12,          ///< comparisons of actives recorded, with their outcomes
    stat_recorded_operations = 13,  ///< operations recorded, before trace_off fused some of them
                                    ///< (z += c * x records one already)
    stat_count = 14                 ///< number of entries
};

/// Fills stats[0 .. stat_count - 1] with the statistics of the tape named tag. The kept-value
/// entries describe this thread's workspace for the tape.
KORVEX_API void tapestats(short tag, std::size_t* stats);

/// What the drivers do when a comparison recorded on a tape has another outcome at the point they
/// evaluate it at (the tape then describes another branch of the function than the one there).
enum class branch_check : unsigned char {
    count,  ///< return the number of such comparisons (0: the tape describes the function there)
    raise,  ///< throw branch_changed, which names the tape, the count and the first of them
};

/// Sets what the drivers do on tape tag, and on every tape recorded under tag later, when a
/// recorded comparison changes outcome; the default is branch_check::count. Each sweep reads the
/// setting once, when it has checked the comparisons: a sweep running in another thread while it
/// changes follows the old setting or the new one, whole. A mode that is neither enumerator is an
/// argument_error, and the setting stays as it was.
KORVEX_API void set_branch_check(short tag, branch_check mode);

/// Reserves a tag for a tape of the caller's own: a negative tag that no other reservation holds
/// and under which no tape is stored. The negative tags are the library's: trace_on refuses one
/// that is not reserved, so only the holder of a reservation (in any of its threads) records under
/// it. Tags 0 and up are never handed out: tapes that a program numbers by hand keep their tags.
/// Thread-safe. Throws korvex::error when all 32768 negative tags are reserved.
KORVEX_API short reserve_tag();

/// Gives back a tag from reserve_tag: frees its tape (as remove_tape does) and its branch setting,
/// and lets a later reserve_tag hand it out again. Throws argument_error if tag is not reserved,
/// and recording_error if a thread is recording it.
KORVEX_API void release_tag(short tag);

/// Frees the tape named tag (once no sweep in another thread uses it) and this thread's sweep
/// storage for it; unknown tags are ignored.
KORVEX_API void remove_tape(short tag);

}  // namespace abi_v1
}  // namespace korvex
