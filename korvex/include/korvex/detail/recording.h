// The recording in progress: the streams that taped operations are appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvex/detail/operations.h"

namespace korvex::detail {

/// Index of a location: the result of one recorded operation (each result gets a location of its own).
using slot_t = std::uint32_t;

/// What is being written while a tape is recorded; handed to the tape store by trace_off.
struct Recording {
    std::vector<Op> ops;
    std::vector<slot_t> arguments;
    std::vector<double> constants;
    std::vector<slot_t> independents;       // location of independent number i
    std::vector<double> independent_values;  // the value each independent was given
    std::vector<slot_t> dependents;         // location of dependent number i
    slot_t slot_count = 0;
    std::uint32_t epoch = 0;  // tells locations of this recording from those of earlier ones
    short tag = 0;
    int keep = 0;
};

/// The recording in progress, or null when no tape is being recorded.
extern Recording* active_recording;

/// Live active values (korvex::badouble and its kinds) and the most there were at once since trace_on.
extern std::size_t live_actives;
extern std::size_t max_live_actives;

/// Throws when a recording has used up the location index range.
[[noreturn]] void report_location_overflow(const Recording& recording);

inline slot_t claim_slots(Recording& recording, unsigned count) {
    const slot_t first = recording.slot_count;
    if (std::numeric_limits<slot_t>::max() - first < count) report_location_overflow(recording);
    recording.slot_count = first + count;
    return first;
}

inline slot_t record_op(Recording& recording, Op op) {
    recording.ops.push_back(op);
    return claim_slots(recording, 1u + info(op).auxiliaries);
}

inline slot_t record_constant(Recording& recording, double value) {
    recording.constants.push_back(value);
    return record_op(recording, Op::constant);
}

inline void count_new_active() noexcept {
    if (++live_actives > max_live_actives) max_live_actives = live_actives;
}

inline void count_released_active() noexcept { --live_actives; }

}  // namespace korvex::detail
