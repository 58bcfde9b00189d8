// The recorded tapes, by tag. A tape is immutable once recorded and shared by every thread that
// sweeps it; what a sweep leaves behind lives in a per-thread workspace (workspace.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "korvex/detail/recording.h"
#include "korvex/tape.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

struct RegisterMap;

/// The sparsity patterns and colourings of a tape, made on the first sparse call on it.
struct SparsityCache;
std::shared_ptr<SparsityCache> make_sparsity_cache();

/// A finished recording.
struct Tape {
    Tape();
    ~Tape();

    /// Entries appended to the argument and constant streams, so that a sweep may read the widest
    /// operand list of any operation at every position.
    static constexpr std::size_t argument_padding = 3;
    static constexpr std::size_t constant_padding = 1;

    short tag = 0;
    /// Unique among all tapes of the process (the epoch of its recording): tells a workspace
    /// whether what it keeps belongs to this tape.
    std::uint64_t id = 0;
    Stream<Op> ops;
    Stream<location_t> arguments;  // followed by argument_padding zeros
    Stream<double> constants;      // followed by constant_padding zeros
    std::vector<location_t> independents;
    std::vector<double> independent_values;
    std::vector<location_t> dependents;
    Stream<Comparison> comparisons;   // in recording order
    std::vector<ExternalCall> calls;  // those of the external operations, in recording order
    /// The most inputs plus outputs of any call: the size of the scratch a sweep gathers them in.
    std::size_t widest_call = 0;
    bool communicates = false;  // some call is linear and not local (linear_function::local)
    location_t location_count = 0;
    std::size_t max_live = 0;
    std::size_t recorded_operations = 0;  // before the fusing pass (tape_optimizer.h)
    /// The one setting that may change after recording: set_branch_check writes it while other
    /// threads sweep, and each sweep reads it once.
    mutable std::atomic<branch_check> branch_mode{branch_check::count};

    /// Derived once from the operations, on first use, by whichever thread needs it first.
    mutable std::mutex registers_mutex;
    mutable std::unique_ptr<const RegisterMap> registers;
    mutable std::atomic<bool> registers_ready{false};

    /// Patterns and colourings of the sparse drivers, made when first asked for; a tape recorded
    /// again starts with none.
    std::shared_ptr<SparsityCache> sparsity = make_sparsity_cache();

    int independent_count() const { return static_cast<int>(independents.size()); }
    int dependent_count() const { return static_cast<int>(dependents.size()); }
};

using TapePointer = std::shared_ptr<const Tape>;

/// How many of count items, each needing bytes_per_item of sweep storage, a sweep handles at once:
/// as many as fit a fixed budget, at least one and at most count.
inline std::size_t items_within_budget(std::size_t bytes_per_item, std::size_t count) {
    constexpr std::size_t budget_bytes = std::size_t{64} << 20;
    return std::clamp<std::size_t>(budget_bytes / std::max<std::size_t>(bytes_per_item, 1), 1,
                                   std::max<std::size_t>(count, 1));
}

/// A number no recording or tape of the process had before: the epoch of a new recording, or the
/// id of a tape made otherwise (a loaded one).
std::uint64_t next_epoch() noexcept;

/// The tape named tag, for a driver named call; throws if it was never recorded, or if this thread
/// is recording it now. The caller's reference keeps the tape alive while it sweeps, whatever other
/// threads record or remove meanwhile.
TapePointer find_tape(short tag, const char* call);

/// The call that last looked up a tape in this thread (find_tape): the driver whose sweeps run,
/// for errors raised deep inside them.
const char* current_driver() noexcept;

/// The tape named tag, or null.
TapePointer current_tape(short tag);

/// An entry of the store made ahead of time, so that storing a tape cannot fail.
using TapeEntry = std::map<short, TapePointer>::node_type;

/// The entry that store_tape needs for tag; may throw std::bad_alloc.
TapeEntry prepare_tape_entry(short tag);

/// Makes tape the tape of tag and returns the one it replaces (null if none); entry is the one
/// from prepare_tape_entry for that tag, used if the store has none.
TapePointer store_tape(TapeEntry& entry, TapePointer tape) noexcept;

/// store_tape for a tape made otherwise than by recording it (a loaded one), named in errors as
/// call: throws recording_error, and stores nothing, if tag is one of the library's tags that
/// reserve_tag did not hand out (trace_on refuses those too).
TapePointer store_made_tape(TapeEntry& entry, TapePointer tape, const char* call);

/// Claims tag for a recording in this thread; throws recording_error naming the tag if another
/// thread records it. release_recording_tag gives it back.
void claim_recording_tag(short tag, const char* call);
void release_recording_tag(short tag) noexcept;

/// Forgets the tape named tag, if there is one.
void erase_tape(short tag);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
