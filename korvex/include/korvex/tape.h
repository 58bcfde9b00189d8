// Recording tapes and reading their statistics.
#pragma once

#include <cstddef>

namespace korvex {

/// Starts recording the tape named tag; a tape already recorded under tag is replaced when the
/// recording ends. With keep = 1 the tape is ready for a first-order reverse sweep right after
/// trace_off, without a forward sweep. Returns 1.
int trace_on(short tag, int keep = 0);

/// Ends the recording started by trace_on; the tape can then be swept by the drivers. The flag is
/// accepted for compatibility and has no effect (tapes live in memory).
void trace_off(int flag = 0);

/// Entries of the array filled by tapestats.
enum tape_stat : std::size_t {
    stat_independents = 0,      ///< number of independents
    stat_dependents = 1,        ///< number of dependents
    stat_max_live = 2,          ///< most active values alive at once while recording (maxlive)
    stat_operations = 3,        ///< operations recorded
    stat_locations = 4,         ///< locations the sweeps use (a result or auxiliary each)
    stat_constants = 5,         ///< constants recorded
    stat_operation_bytes = 6,   ///< bytes of the operation and argument records, constants included
    stat_kept_value_bytes = 7,  ///< bytes of Taylor coefficients kept for a reverse sweep
    stat_kept_degree = 8,       ///< degree a reverse sweep may have now, plus one (0: none)
    stat_count = 9              ///< number of entries
};

/// Fills stats[0 .. stat_count - 1] with the statistics of the tape named tag.
void tapestats(short tag, std::size_t* stats);

/// Frees the tape named tag and its sweep storage; unknown tags are ignored.
void remove_tape(short tag);

}  // namespace korvex
