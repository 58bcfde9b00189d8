// Starting, ending and abandoning the recording of a tape. Every thread records its own tape; a
// finished tape goes to the shared store, which it can only enter whole.
#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "korvex/error.h"
#include "korvex/tape.h"
#include "recording/tape_optimizer.h"
#include "sweeps/taylor_forward.h"
#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

KORVEX_THREAD_LOCAL ThreadState thread_state = {nullptr, 0, 0};

namespace {

/// This thread's recording; its streams keep their storage from one recording to the next.
Recording& thread_recording() {
    static thread_local Recording recording;
    return recording;
}

void swap_streams(Recording& recording, Tape& tape) noexcept {
    recording.ops.swap(tape.ops);
    recording.arguments.swap(tape.arguments);
    recording.constants.swap(tape.constants);
    recording.comparisons.swap(tape.comparisons);
    recording.calls.swap(tape.calls);
    recording.independents.swap(tape.independents);
    recording.independent_values.swap(tape.independent_values);
    recording.dependents.swap(tape.dependents);
}

/// Set while trace_off lets go of the tape it replaced: the recording that the replaced tape's
/// storage is handed to if no other thread still sweeps it.
KORVEX_THREAD_LOCAL Recording* recycling_into = nullptr;

/// Deletes a tape once its last reference goes, in whichever thread that is. The reference count
/// orders every sweep of the tape before this call (unlike reading the count), so the storage may
/// be written again here.
void release_tape(Tape* tape) noexcept {
    Recording* const into = recycling_into;
    if (into != nullptr) {
        swap_streams(*into, *tape);
        // The functions live as long as the tapes that call them. Their release may release
        // inner tapes, which must not recycle into the recording meanwhile.
        std::vector<ExternalCall> released;
        released.swap(into->calls);
        recycling_into = nullptr;
        released.clear();
        recycling_into = into;
    }
    delete tape;
}

void end_recording(Recording& recording) noexcept {
    release_recording_tag(recording.tag);
    thread_state.recording = nullptr;
}

/// Frees the storage of an abandoned recording, which may be as large as memory allowed (a
/// recording that failed for want of it): kept for the next recording in the thread, it would go
/// on to a tape of any size.
void release_storage(Recording& recording) noexcept {
    recording.ops = Stream<Op>();
    recording.arguments = Stream<location_t>();
    recording.constants = Stream<double>();
    recording.comparisons = Stream<Comparison>();
    recording.values = Stream<double>();
    std::vector<location_t>().swap(recording.independents);
    std::vector<double>().swap(recording.independent_values);
    std::vector<location_t>().swap(recording.dependents);
    recording.room_end = nullptr;
}

}  // namespace

// Epochs are unique in the process, not only in a thread: an active of one thread's recording
// used in another thread's is a constant there. 64 bits never wrap.
std::uint64_t next_epoch() noexcept {
    static std::atomic<std::uint64_t> epoch{0};
    return epoch.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 marks actives on no tape
}

void make_room(Recording& recording) {
    constexpr std::size_t widest_locations = 1 + max_auxiliaries();
    const std::size_t free_locations =
        std::numeric_limits<location_t>::max() - recording.location_count;
    if (free_locations < widest_locations) report_location_overflow(recording);
    // A batch at least, so that a stream that fills slowly (the constants of a tape with few)
    // does not send every operation here.
    constexpr std::size_t batch = 64;
    const auto reserve = [](auto& stream, std::size_t per_operation) {
        if (!stream.has_room(batch * per_operation)) stream.grow(batch * per_operation);
        return (stream.capacity() - stream.size()) / per_operation;
    };
    std::size_t room = free_locations / widest_locations;
    room = std::min(room, reserve(recording.ops, 1));
    // No room until every stream has grown: the bound must point into the operations' storage
    // as it is now, also when a later stream fails to grow.
    recording.room_end = recording.ops.data();
    room = std::min(room, reserve(recording.arguments, max_arguments()));
    room = std::min(room, reserve(recording.constants, 1));
    if (recording.keep_values) room = std::min(room, reserve(recording.values, widest_locations));
    recording.room_end = recording.ops.end() + room;
}

void take_back_independent(Recording& recording) noexcept {
    if (recording.independents.size() > recording.independent_values.size()) {
        recording.independents.pop_back();
    }
    recording.ops.shrink_to(recording.ops.size() - 1);
    recording.location_count -= 1;
    if (recording.keep_values) recording.values.shrink_to(recording.values.size() - 1);
}

void report_location_overflow(const Recording& recording) {
    throw error("trace_on(" + std::to_string(recording.tag) +
                "): the tape needs more than 4294967295 locations");
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex

namespace korvex {
inline namespace abi_v1 {

std::uint64_t detail::start_recording(short tag, int keep, std::uint64_t caller_table) {
    using namespace detail;
    if (caller_table != inline_recording_fingerprint()) {
        throw error("trace_on(" + std::to_string(tag) +
                    "): the program was compiled with korvex headers whose operation table or "
                    "recording layout differs from this library's; rebuild it against the headers "
                    "of the installed library");
    }
    if (const Recording* in_progress = active_recording()) {
        throw recording_error("trace_on(" + std::to_string(tag) + "): tape " +
                              std::to_string(in_progress->tag) +
                              " is being recorded; call trace_off before starting another");
    }
    if (keep < 0) {
        throw argument_error("trace_on(" + std::to_string(tag) + ", " + std::to_string(keep) +
                             "): keep must not be negative");
    }
    claim_recording_tag(tag, ("trace_on(" + std::to_string(tag) + ")").c_str());
    Recording& recording = thread_recording();
    recording.ops.clear();
    recording.arguments.clear();
    recording.constants.clear();
    recording.comparisons.clear();
    recording.calls.clear();
    recording.independents.clear();
    recording.independent_values.clear();
    recording.dependents.clear();
    recording.values.clear();
    recording.keep_values = keep > 0;
    recording.values_complete = true;
    recording.location_count = 0;
    recording.room_end = recording.ops.data();
    recording.epoch = next_epoch();
    recording.tag = tag;
    thread_state.max_live_actives = thread_state.live_actives;
    thread_state.recording = &recording;
    return recording.epoch;
}

void trace_off(int /*flag*/) {
    using namespace detail;
    Recording* const in_progress = active_recording();
    if (in_progress == nullptr) {
        throw recording_error("trace_off: no tape is being recorded; call trace_on first");
    }
    Recording& recording = *in_progress;

    // Everything that may fail comes first, while the recording is still intact.
    std::shared_ptr<Tape> tape(new Tape, release_tape);
    TapeEntry entry = prepare_tape_entry(recording.tag);
    if (!recording.arguments.has_room(Tape::argument_padding)) {
        recording.arguments.grow(Tape::argument_padding);
    }
    if (!recording.constants.has_room(Tape::constant_padding)) {
        recording.constants.grow(Tape::constant_padding);
    }
    Workspace* kept = nullptr;
    if (recording.keep_values) {
        kept = &workspace_entry(recording.tag);
        if (!recording.values_complete) kept->taylor.reset(recording.location_count);
        // Adjoints a gradient sweep left zero stay zero for the new tape: only locations it has
        // beyond the old one's are cleared, not every one, before the gradient that usually
        // follows a recording.
        kept->adjoints.keep_zeroed_for(recording.location_count);
    }
    OptimizerScratch* const optimizer = prepare_optimizer(recording);

    // From here on nothing allocates.
    tape->recorded_operations = recording.ops.size();
    if (optimizer != nullptr) optimize_recording(recording, *optimizer);
    tape->tag = recording.tag;
    tape->id = recording.epoch;
    swap_streams(recording, *tape);
    for (std::size_t i = 0; i < Tape::argument_padding; ++i) tape->arguments.append(0);
    for (std::size_t i = 0; i < Tape::constant_padding; ++i) tape->constants.append(0.0);
    tape->location_count = recording.location_count;
    for (const ExternalCall& call : tape->calls) {
        tape->widest_call = std::max<std::size_t>(tape->widest_call, call.inputs + call.outputs);
        tape->communicates |= !call.local;
    }
    tape->max_live =
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(thread_state.max_live_actives, 0));
    if (kept != nullptr) {
        // A first-order reverse sweep may follow at once in this thread: it needs the values at the
        // recorded point. The recording kept them, except the auxiliary values of some elementary
        // functions, which a zero-order sweep recomputes exactly as the actives computed the rest.
        kept->kept.adopt(tape->id);
        if (recording.values_complete) {
            kept->taylor.swap(recording.values);
            kept->kept.lay_out(1);
            kept->kept.keep(0);
        } else {
            forward_sweep_values(*tape, *kept, nullptr);
        }
    }
    TapePointer replaced = store_tape(entry, std::move(tape));
    end_recording(recording);
    // If no sweep in another thread holds the replaced tape, its storage serves the next recording
    // in this thread, so a loop that records and differentiates allocates nothing after its first
    // pass; otherwise the thread whose sweep ends last frees it.
    recycling_into = &recording;
    replaced.reset();
    recycling_into = nullptr;
}

void trace_abort() {
    using namespace detail;
    Recording* const in_progress = active_recording();
    if (in_progress == nullptr) {
        throw recording_error("trace_abort: no tape is being recorded; call trace_on first");
    }
    end_recording(*in_progress);
    release_storage(*in_progress);
}

recording::~recording() {
    const detail::Recording* in_progress = detail::active_recording();
    if (in_progress != nullptr && in_progress->epoch == epoch_) trace_abort();
}

void recording::finish() {
    const detail::Recording* in_progress = detail::active_recording();
    if (in_progress == nullptr || in_progress->epoch != epoch_) {
        throw recording_error("recording::finish: the recording of tape " + std::to_string(tag_) +
                              " has ended already");
    }
    trace_off();
}

}  // namespace abi_v1
}  // namespace korvex
