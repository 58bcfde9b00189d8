// The recording in progress: the streams that taped operations are appended to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvex/detail/operations.h"
#include "korvex/export.h"

// The recording fast path is a few loads, compares and stores per operation: it is worth inlining
// into every expression, even where the compiler's heuristics would rather call it.
#if defined(__GNUC__)
#define KORVEX_RECORDING inline __attribute__((always_inline))
#else
#define KORVEX_RECORDING inline
#endif

namespace korvex {
inline namespace abi_v1 {

class external_function;  // korvex/compose.h
class linear_function;    // korvex/compose.h

namespace detail {

class external_reference;  // korvex/compose.h
class TapeFunction;        // a tape called by another (call_tape), inside the library

/// Index of a location: the result of one recorded operation (each result gets a location of its
/// own).
using location_t = std::uint32_t;

/// A growable array of plain values that recording appends to through a cursor. Storage grows by
/// doubling in large blocks and is never initialised ahead of the cursor.
template <typename T>
class Stream {
    static_assert(std::is_trivially_copyable_v<T>, "streams hold plain values");

  public:
    T* data() noexcept { return storage_.get(); }
    const T* data() const noexcept { return storage_.get(); }
    const T* begin() const noexcept { return storage_.get(); }
    const T* end() const noexcept { return cursor_; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(cursor_ - storage_.get()); }
    std::size_t capacity() const noexcept {
        return static_cast<std::size_t>(limit_ - storage_.get());
    }
    /// The last value appended (the stream is not empty).
    T& back() noexcept { return cursor_[-1]; }
    void clear() noexcept { cursor_ = storage_.get(); }
    /// Keeps the first count values (count <= size()).
    void shrink_to(std::size_t count) noexcept { cursor_ = storage_.get() + count; }
    void swap(Stream& other) noexcept {
        storage_.swap(other.storage_);
        std::swap(cursor_, other.cursor_);
        std::swap(limit_, other.limit_);
    }

    /// True when count more values fit without growing.
    bool has_room(std::size_t count) const noexcept {
        return static_cast<std::size_t>(limit_ - cursor_) >= count;
    }
    /// Appends a value; the caller has made sure there is room.
    void append(T value) noexcept { *cursor_++ = value; }
    void push_back(T value) {
        if (!has_room(1)) grow(1);
        append(value);
    }
    /// Makes the stream hold count values whose contents are left undefined (the old ones are not
    /// kept): storage for results that are about to be overwritten.
    void reset(std::size_t count) {
        if (capacity() < count) {
            storage_.reset(new T[count]);
            limit_ = storage_.get() + count;
        }
        cursor_ = storage_.get() + count;
    }
    /// Makes room for count more values.
    void grow(std::size_t count) {
        const std::size_t used = size();
        const std::size_t wanted = std::max({2 * capacity(), used + count, std::size_t{4096}});
        std::unique_ptr<T[]> larger(new T[wanted]);
        if (used != 0) std::memcpy(larger.get(), storage_.get(), used * sizeof(T));
        storage_ = std::move(larger);
        cursor_ = storage_.get() + used;
        limit_ = storage_.get() + wanted;
    }

  private:
    std::unique_ptr<T[]> storage_;
    T* cursor_ = nullptr;
    T* limit_ = nullptr;
};

/// How two values are ordered, one bit each, so that the orderings under which a comparison has a
/// given outcome form a set.
enum ordering : std::uint8_t {
    ordered_less = 1,
    ordered_equal = 2,
    ordered_greater = 4,
    unordered = 8,  // a NaN on either side
    every_ordering = 15,
};

inline std::uint8_t ordering_of(double a, double b) noexcept {
    return a < b ? ordered_less : a > b ? ordered_greater : a == b ? ordered_equal : unordered;
}

/// The six comparison operators, and the orderings under which each is true.
enum class relation : std::uint8_t { less, less_equal, greater, greater_equal, equal, not_equal };

inline constexpr std::uint8_t true_orderings[] = {
    ordered_less,    ordered_less | ordered_equal,
    ordered_greater, ordered_greater | ordered_equal,
    ordered_equal,   ordered_less | ordered_greater | unordered,
};

/// The relation that holds of (b, a) when r holds of (a, b): c < x is x > c.
constexpr relation mirrored(relation r) noexcept {
    switch (r) {
        case relation::less:
            return relation::greater;
        case relation::less_equal:
            return relation::greater_equal;
        case relation::greater:
            return relation::less;
        case relation::greater_equal:
            return relation::less_equal;
        case relation::equal:
        case relation::not_equal:
            return r;
    }
    return r;  // not reached: the switch names every relation
}

/// A location that no operation has: marks the right operand of a comparison with a double.
inline constexpr location_t no_location = std::numeric_limits<location_t>::max();

/// A comparison made while recording, with its outcome. At another point the outcome is the same
/// exactly when the ordering of the operands there is one of `keeps_outcome`. Comparisons are kept
/// beside the operations, not among them: they have no result and no derivative, so only the
/// sweeps that compute values see them, and those check each just before the operation that
/// follows it.
struct Comparison {
    double constant;       // the right operand when right is no_location
    std::size_t position;  // operations before it (trace_off's fusing pass moves it along)
    location_t left;
    location_t right;
    relation op;
    bool outcome;                // as recorded
    std::uint8_t keeps_outcome;  // bits of enum ordering
};

/// A call of code outside the tape (Op::external): y = F(x) for n input locations, read from the
/// argument stream, and m >= 1 output locations, the operation's result and the ones after it.
struct ExternalCall {
    std::shared_ptr<external_reference> owner;  // keeps function alive
    external_function* function = nullptr;
    /// For call_tape, the inner tape's function (also `function`); the sweeps give it Taylor
    /// coefficients of every degree. Null for an external function.
    TapeFunction* nested = nullptr;
    /// For a linear_function, the function (also `function`): the sweeps call apply and
    /// apply_transpose at every degree.
    linear_function* linear = nullptr;
    /// False where the function is linear and communicates (linear_function::local).
    bool local = true;
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    /// The structure of F'(x) as the function declared it when it was recorded: output i depends
    /// on the inputs pattern[pattern_start[i] .. pattern_start[i + 1]) (positions among the n).
    std::vector<std::uint32_t> pattern_start;
    std::vector<std::uint32_t> pattern;
};

/// What is being written while a tape is recorded; handed to the tape store by trace_off.
struct Recording {
    Stream<Op> ops;
    Stream<location_t> arguments;
    Stream<double> constants;
    Stream<Comparison> comparisons;
    std::vector<ExternalCall> calls;         // the external operations, in recording order
    std::vector<location_t> independents;    // location of independent number i
    std::vector<double> independent_values;  // the value each independent was given
    std::vector<location_t> dependents;      // location of dependent number i
    /// With keep_values (trace_on with keep = 1), the value of every location as recorded; an
    /// auxiliary location gets no value, which values_complete tells.
    Stream<double> values;
    bool keep_values = false;
    bool values_complete = true;
    location_t location_count = 0;
    /// Tells locations of this recording from those of every other one, in any thread: actives
    /// whose epoch differs are constants of this tape.
    std::uint64_t epoch = 0;
    short tag = 0;
    /// Where the operation stream's end may reach before make_room must run again: up to there,
    /// every operation fits with max_arguments() arguments, one constant, 1 + max_auxiliaries()
    /// kept values and its locations. A pointer, so that no store of a count or a location can
    /// alias it. Code that appends to the streams by other means resets it to ops.data(), so that
    /// the next operation counts afresh.
    const Op* room_end = nullptr;
};

/// What code that records inline was compiled against: the operation table and the size of the
/// recording it appends to (a field added to Recording changes it). trace_on passes the caller's,
/// so a program built against other headers is refused instead of writing past the streams.
constexpr std::uint64_t inline_recording_fingerprint() {
    return (op_table_fingerprint() ^ sizeof(Recording)) * 1099511628211ull;
}

/// Recording state of one thread. Each thread records its own tape; actives made in a thread
/// belong to that thread's recording.
struct ThreadState {
    Recording* recording;  // the recording in progress, or null
    // Live active values (korvex::badouble and its kinds) made minus those released in this
    // thread, and the most there were at once since trace_on. Signed: an active may be released
    // in another thread than the one that made it.
    std::ptrdiff_t live_actives;
    std::ptrdiff_t max_live_actives;
};

// An extern thread_local variable is reached through a wrapper that checks for dynamic
// initialisation on every access; __thread promises there is none, so an access is one load
// relative to the thread pointer, as cheap as a plain global on the recording fast path.
#if defined(__GNUC__)
#define KORVEX_THREAD_LOCAL __thread
#else
#define KORVEX_THREAD_LOCAL thread_local
#endif

extern KORVEX_API KORVEX_THREAD_LOCAL ThreadState thread_state;

/// The recording in progress in this thread, or null when this thread records no tape.
inline Recording* active_recording() noexcept { return thread_state.recording; }

/// Throws when a recording has used up the location index range.
[[noreturn]] KORVEX_API void report_location_overflow(const Recording& recording);

/// The most location arguments any operation reads: recording reserves room for them up front.
constexpr unsigned max_arguments() {
    unsigned most = 0;
    for (const OpInfo& entry : op_table) most = entry.arguments > most ? entry.arguments : most;
    return most;
}

/// Grows the streams where fewer than a batch of the widest operations fit, and sets
/// recording.room_end to match; throws, changing nothing that was recorded,
/// where there is no location for one more operation or no memory. Out of line, so that the
/// recording fast path stays small.
[[gnu::cold]] KORVEX_API void make_room(Recording& recording);

/// Appends op after its arguments and constants, and returns its result location; value is the
/// result's value, kept when the recording keeps values. The room was checked by append_op_growing.
inline location_t finish_op(Recording& recording, Op op, double value) noexcept {
    recording.ops.append(op);
    const location_t first = recording.location_count;
    const unsigned auxiliaries = info(op).auxiliaries;
    recording.location_count = first + 1 + auxiliaries;
    if (recording.keep_values) {
        recording.values.append(value);
        // An auxiliary location gets its value from a zero-order sweep at trace_off.
        for (unsigned i = 0; i < auxiliaries; ++i) recording.values.append(0.0);
        if (auxiliaries != 0) recording.values_complete = false;
    }
    return first;
}

/// Appends op with its arguments and Constants (0 or 1) constants, c, where the room is there.
template <std::size_t Constants, typename... Locations>
inline location_t append_op(Recording& recording, Op op, double value, double c,
                            Locations... arguments) noexcept {
    (recording.arguments.append(arguments), ...);
    if (Constants != 0) recording.constants.append(c);
    return finish_op(recording, op, value);
}

/// append_op after growing the streams. Out of line and cold, so that the fast path calls nothing:
/// a call there would make the compiler keep the statement's values in memory around it.
template <std::size_t Constants, typename... Locations>
[[gnu::cold, gnu::noinline]] location_t grow_and_append_op(Recording& recording, Op op,
                                                           double value, double c,
                                                           Locations... arguments) {
    make_room(recording);
    return append_op<Constants>(recording, op, value, c, arguments...);
}

/// Appends op whole, growing the streams where it does not fit: an operation is recorded whole or
/// not at all. One bound stands for the room in every stream and for the locations left, so the
/// fast path makes one test instead of five.
template <std::size_t Constants, typename... Locations>
inline location_t append_op_growing(Recording& recording, Op op, double value, double c,
                                    Locations... arguments) {
    static_assert(sizeof...(Locations) <= max_arguments() && Constants <= 1,
                  "make_room reserves the widest operation");
    if (recording.ops.end() >= recording.room_end) {
        return grow_and_append_op<Constants>(recording, op, value, c, arguments...);
    }
    return append_op<Constants>(recording, op, value, c, arguments...);
}

/// Records op with result value, reading the locations arguments...; returns its location.
template <typename... Locations>
inline location_t record_op(Recording& recording, Op op, double value, Locations... arguments) {
    return append_op_growing<0>(recording, op, value, 0.0, arguments...);
}

/// Records op with result value, reading the constant c and the locations arguments...; returns
/// its result location.
template <typename... Locations>
inline location_t record_op_with_constant(Recording& recording, Op op, double value, double c,
                                          Locations... arguments) {
    return append_op_growing<1>(recording, op, value, c, arguments...);
}

/// Takes back the independent just recorded, whose location or value did not fit in its list: the
/// recording is then as it was before it.
[[gnu::cold]] KORVEX_API void take_back_independent(Recording& recording) noexcept;

/// Grows list geometrically; out of line, so that the check that calls it stays small enough to
/// be inlined on the recording fast path.
template <typename T>
[[gnu::cold, gnu::noinline]] void grow_for_one(std::vector<T>& list) {
    list.reserve(std::max<std::size_t>(2 * list.capacity(), 64));
}

/// Makes sure one more entry fits in list without reallocating.
template <typename T>
inline void make_room_for_one(std::vector<T>& list) {
    if (list.size() == list.capacity()) grow_for_one(list);
}

inline location_t record_constant(Recording& recording, double value) {
    return record_op_with_constant(recording, Op::constant, value, value);
}

/// The orderings of the operands under which `a op b` has outcome: Comparison::keeps_outcome.
constexpr std::uint8_t orderings_keeping(relation op, bool outcome) noexcept {
    const std::uint8_t holds = true_orderings[static_cast<std::size_t>(op)];
    return static_cast<std::uint8_t>(outcome ? holds : every_ordering & ~holds);
}

/// Records that `left op right` had outcome, where right is a location or, if it is no_location,
/// the double constant.
inline void record_comparison(Recording& recording, relation op, location_t left, location_t right,
                              double constant, bool outcome) {
    recording.comparisons.push_back(Comparison{constant, recording.ops.size(), left, right, op,
                                               outcome, orderings_keeping(op, outcome)});
}

inline void count_new_active() noexcept {
    ThreadState& state = thread_state;
    if (++state.live_actives > state.max_live_actives) state.max_live_actives = state.live_actives;
}

inline void count_released_active() noexcept { --thread_state.live_actives; }

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
