// The recorded tapes, by tag, with the storage their sweeps keep between driver calls.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "korvex/detail/recording.h"

namespace korvex::detail {

/// A finished recording and what its sweeps leave behind.
struct Tape {
    /// Entries appended to the argument and constant streams, so that a sweep may read the widest
    /// operand list of any operation at every position.
    static constexpr std::size_t argument_padding = 3;
    static constexpr std::size_t constant_padding = 1;

    short tag = 0;
    Stream<Op> ops;
    Stream<slot_t> arguments;  // followed by argument_padding zeros
    Stream<double> constants;  // followed by constant_padding zeros
    std::vector<slot_t> independents;
    std::vector<double> independent_values;
    std::vector<slot_t> dependents;
    slot_t slot_count = 0;
    std::size_t max_live = 0;

    /// Taylor coefficients of every location from the last forward sweep: location s holds
    /// taylor[s * taylor_stride .. s * taylor_stride + taylor_stride - 1].
    Stream<double> taylor;
    int taylor_stride = 0;
    /// Highest degree a reverse sweep may have on the kept coefficients; -1 when none are kept.
    int kept_degree = -1;

    /// Scratch for reverse sweeps and Hessians, reused between calls.
    std::vector<double> adjoints;
    /// The adjoints hold one zero per location, ready for a first-order reverse sweep with one
    /// weight vector (left so by a zero-order forward sweep that cleared them).
    bool adjoints_cleared = false;
    std::vector<double> tangents;

    int independent_count() const { return static_cast<int>(independents.size()); }
    int dependent_count() const { return static_cast<int>(dependents.size()); }
};

/// How many of count items, each needing bytes_per_item of sweep storage, a sweep handles at once:
/// as many as fit a fixed budget, at least one and at most count.
inline std::size_t items_within_budget(std::size_t bytes_per_item, std::size_t count) {
    constexpr std::size_t budget_bytes = std::size_t{64} << 20;
    return std::clamp<std::size_t>(budget_bytes / std::max<std::size_t>(bytes_per_item, 1), 1,
                                   std::max<std::size_t>(count, 1));
}

/// The tape named tag, for a driver named call; throws if it was never recorded or is being
/// recorded now.
Tape& find_tape(short tag, const char* call);

/// Stores tape under its tag, replacing (and freeing) a tape recorded earlier under that tag.
void store_tape(std::unique_ptr<Tape> tape);

/// Removes the tape named tag from the store and hands it over (null if there is none).
std::unique_ptr<Tape> take_tape(short tag);

/// Frees the tape named tag, if there is one.
void erase_tape(short tag);

}  // namespace korvex::detail
