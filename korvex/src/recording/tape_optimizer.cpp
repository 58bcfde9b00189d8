// The fusing pass: one scan of the argument stream finds the last read of every location, one walk
// rewrites the streams from the front, never writing past what it has read.
#include "recording/tape_optimizer.h"

#include <algorithm>
#include <limits>
#include <new>

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

/// A scaled temporary followed by its possible reader.
bool fusable_pair(Op first, Op second) {
    return (first == Op::mul_const) & ((second == Op::add) | (second == Op::sub));
}

/// The pass costs about as much as a sweep of the operations it reads; on a long tape with fewer
/// than one fusable pair in this many operations, the sweeps it saves do not pay for it. A short
/// tape is fused whatever it holds: the pass costs next to nothing there, and every tape that
/// has a pair to fuse sweeps the same way.
constexpr std::size_t operations_per_pair_worth_it = 16;
constexpr std::size_t short_tape_operations = 4096;

}  // namespace

OptimizerScratch* prepare_optimizer(const Recording& recording) noexcept {
    // Without branches, and in runs of 255 counted in a byte, so that the compiler scans many
    // operations per instruction: next to nothing on tapes with nothing to fuse.
    const Op* const ops = recording.ops.data();
    const std::size_t count = recording.ops.size();
    std::size_t pairs = 0;
    for (std::size_t start = 1; start < count; start += 255) {
        const std::size_t end = std::min(count, start + 255);
        std::uint8_t run = 0;
        for (std::size_t i = start; i < end; ++i) run += fusable_pair(ops[i - 1], ops[i]);
        pairs += run;
    }
    // The pass reads operands by the table's counts, which an external call does not have.
    if (pairs == 0 || !recording.calls.empty()) return nullptr;
    if (count > short_tape_operations && pairs * operations_per_pair_worth_it < count)
        return nullptr;
    // Every place in the argument stream has a number below read_later.
    if (recording.arguments.size() >= std::numeric_limits<location_t>::max()) return nullptr;
    static thread_local OptimizerScratch scratch;
    try {
        scratch.per_location.resize(recording.location_count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return &scratch;
}

namespace {

/// Sets last_read[s] to the last place in the argument stream that reads location s: stores
/// alone, each one replacing the one before, so the scan runs at the speed of the stream (a count
/// would wait on its own increments). A location nothing reads keeps whatever it held.
void find_last_reads(const Recording& recording, location_t* last_read) noexcept {
    const location_t* const argument_stream = recording.arguments.data();
    const auto argument_count = static_cast<location_t>(recording.arguments.size());
    for (location_t position = 0; position < argument_count; ++position) {
        last_read[argument_stream[position]] = position;
    }
    // A dependent is read by the caller, and a compared location by every sweep that checks the
    // comparison: either is read after every operation.
    constexpr location_t read_later = std::numeric_limits<location_t>::max();
    for (const location_t dependent : recording.dependents) last_read[dependent] = read_later;
    for (const Comparison& comparison : recording.comparisons) {
        last_read[comparison.left] = read_later;
        if (comparison.right != no_location) last_read[comparison.right] = read_later;
    }
}

/// Gives the comparisons, independents and dependents the locations the rewrite renumbered them
/// to.
void renumber_references(Recording& recording, const location_t* renumbered) noexcept {
    Comparison* const comparisons = recording.comparisons.data();
    for (std::size_t i = 0; i < recording.comparisons.size(); ++i) {
        comparisons[i].left = renumbered[comparisons[i].left];
        if (comparisons[i].right != no_location) {
            comparisons[i].right = renumbered[comparisons[i].right];
        }
    }
    for (location_t& independent : recording.independents) independent = renumbered[independent];
    for (location_t& dependent : recording.dependents) dependent = renumbered[dependent];
}

}  // namespace

// One walk of about 80 lines: its read and write cursors stay locals of the loop, which is what
// keeps the pass at a few instructions per operation; a helper per case would pass them all by
// reference.
void optimize_recording(Recording& recording, OptimizerScratch& scratch) noexcept {
    location_t* const last_read = scratch.per_location.data();
    find_last_reads(recording, last_read);

    Op* const ops = recording.ops.data();
    location_t* const arguments = recording.arguments.data();
    double* const constants = recording.constants.data();
    double* const values = recording.keep_values ? recording.values.data() : nullptr;
    // Location s is renumbered when the rewrite reaches it, after its last read was looked at.
    location_t* const renumbered = last_read;
    const std::size_t count = recording.ops.size();
    std::size_t read_argument = 0, read_constant = 0;
    std::size_t written_ops = 0, written_arguments = 0, written_constants = 0;
    location_t location = 0, new_location = 0;
    // A comparison stays between the same operations: one recorded between a fused pair comes
    // before the fused operation, whose arguments it does not read.
    Comparison* comparison = recording.comparisons.data();
    Comparison* const comparisons_end = comparison + recording.comparisons.size();
    const auto place_comparisons_before = [&](std::size_t position) {
        for (; comparison != comparisons_end && comparison->position <= position; ++comparison) {
            comparison->position = written_ops;
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Op op = ops[i];
        place_comparisons_before(i);
        if (i + 1 < count && fusable_pair(op, ops[i + 1])) {
            // t = c * b at location, then x + y or x - y at location + 1: fused where t is one of
            // x, y (not the minuend) and nothing reads it after.
            const location_t t = location;
            const location_t b = arguments[read_argument];
            const double c = constants[read_constant];
            const location_t x = arguments[read_argument + 1];
            const location_t y = arguments[read_argument + 2];
            const bool subtracted = ops[i + 1] == Op::sub;
            const auto place_of_y = static_cast<location_t>(read_argument + 2);
            const bool read_once_as_y = y == t && x != t && last_read[t] == place_of_y;
            const bool read_once_as_x =
                x == t && y != t && !subtracted && last_read[t] == place_of_y - 1;
            if (read_once_as_y || read_once_as_x) {
                place_comparisons_before(i + 1);
                ops[written_ops++] = Op::add_scaled;
                arguments[written_arguments++] = renumbered[y == t ? x : y];
                arguments[written_arguments++] = renumbered[b];
                constants[written_constants++] = subtracted ? -c : c;
                renumbered[t + 1] = new_location;
                if (values != nullptr) values[new_location] = values[t + 1];
                ++i;
                read_argument += 3;
                read_constant += 1;
                location += 2;
                new_location += 1;
                continue;
            }
        }
        // Unrolled: the pass must cost a few instructions per operation, not a loop over each
        // operation's arguments.
        const OpInfo& properties = info(op);
        ops[written_ops++] = op;
        const location_t* const from = arguments + read_argument;
        location_t* const to = arguments + written_arguments;
        // In increasing order: an entry is written no later than where it is read.
        const unsigned argument_count = properties.arguments;
        if (argument_count > 0) to[0] = renumbered[from[0]];
        if (argument_count > 1) to[1] = renumbered[from[1]];
        if (argument_count > 2) to[2] = renumbered[from[2]];
        read_argument += properties.arguments;
        written_arguments += properties.arguments;
        if (properties.constants != 0) constants[written_constants++] = constants[read_constant++];
        const unsigned width = 1u + properties.auxiliaries;
        for (unsigned k = 0; k < width; ++k) renumbered[location + k] = new_location + k;
        if (values != nullptr) {
            for (unsigned k = 0; k < width; ++k) values[new_location + k] = values[location + k];
        }
        location += width;
        new_location += width;
    }
    place_comparisons_before(count);
    renumber_references(recording, renumbered);
    recording.ops.shrink_to(written_ops);
    recording.arguments.shrink_to(written_arguments);
    recording.constants.shrink_to(written_constants);
    if (values != nullptr) recording.values.shrink_to(new_location);
    recording.location_count = new_location;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
