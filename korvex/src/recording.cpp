// Starting and ending the recording of a tape.
#include <string>

#include "korvex/error.h"
#include "korvex/tape.h"
#include "forward_sweep.h"
#include "tape_store.h"

namespace korvex::detail {

Recording* active_recording = nullptr;
std::size_t live_actives = 0;
std::size_t max_live_actives = 0;

namespace {

/// The recording in progress lives here.
Recording& recording_storage() {
    static Recording recording;
    return recording;
}

/// The tape being re-recorded: it cannot be swept while its tag is recorded, so its storage
/// serves the new recording and its sweeps, and a loop that re-records a tape allocates nothing.
std::unique_ptr<Tape>& recycled_tape() {
    static std::unique_ptr<Tape> tape;
    return tape;
}

void swap_streams(Recording& recording, Tape& tape) {
    recording.ops.swap(tape.ops);
    recording.arguments.swap(tape.arguments);
    recording.constants.swap(tape.constants);
    recording.independents.swap(tape.independents);
    recording.independent_values.swap(tape.independent_values);
    recording.dependents.swap(tape.dependents);
}

std::uint32_t next_epoch() {
    static std::uint32_t epoch = 0;
    if (++epoch == 0) ++epoch;  // 0 marks actives that are on no tape
    return epoch;
}

}  // namespace

void make_room(Recording& recording) {
    // Room for the widest operation: three arguments and one constant.
    if (!recording.ops.has_room(1)) recording.ops.grow(1);
    if (!recording.arguments.has_room(3)) recording.arguments.grow(3);
    if (!recording.constants.has_room(1)) recording.constants.grow(1);
}

void keep_value(Recording& recording, Op op, double value) {
    const unsigned auxiliaries = info(op).auxiliaries;
    if (!recording.values.has_room(1u + auxiliaries)) recording.values.grow(1u + auxiliaries);
    recording.values.append(value);
    for (unsigned i = 0; i < auxiliaries; ++i) recording.values.append(0.0);
    if (auxiliaries != 0) recording.values_complete = false;
}

void report_location_overflow(const Recording& recording) {
    throw error("trace_on(" + std::to_string(recording.tag) +
                "): the tape needs more than 4294967295 locations");
}

}  // namespace korvex::detail

namespace korvex {

int trace_on(short tag, int keep) {
    using namespace detail;
    if (active_recording != nullptr) {
        throw recording_error("trace_on(" + std::to_string(tag) + "): tape " +
                              std::to_string(active_recording->tag) +
                              " is being recorded; call trace_off before starting another");
    }
    if (keep < 0) {
        throw argument_error("trace_on(" + std::to_string(tag) + ", " + std::to_string(keep) +
                             "): keep must not be negative");
    }
    Recording& recording = recording_storage();
    recycled_tape() = take_tape(tag);
    if (recycled_tape()) swap_streams(recording, *recycled_tape());
    recording.ops.clear();
    recording.arguments.clear();
    recording.constants.clear();
    recording.independents.clear();
    recording.independent_values.clear();
    recording.dependents.clear();
    recording.values.clear();
    recording.keep_values = keep > 0;
    recording.values_complete = true;
    recording.slot_count = 0;
    recording.epoch = next_epoch();
    recording.tag = tag;
    max_live_actives = live_actives;
    active_recording = &recording;
    return 1;
}

void trace_off(int /*flag*/) {
    using namespace detail;
    if (active_recording == nullptr) {
        throw recording_error("trace_off: no tape is being recorded; call trace_on first");
    }
    Recording& recording = *active_recording;
    active_recording = nullptr;

    std::unique_ptr<Tape> tape =
        recycled_tape() ? std::move(recycled_tape()) : std::make_unique<Tape>();
    tape->tag = recording.tag;
    swap_streams(recording, *tape);
    tape->slot_count = recording.slot_count;
    for (std::size_t i = 0; i < Tape::argument_padding; ++i) tape->arguments.push_back(0);
    for (std::size_t i = 0; i < Tape::constant_padding; ++i) tape->constants.push_back(0.0);
    tape->max_live = max_live_actives;
    tape->kept_degree = -1;
    tape->adjoints_cleared = false;
    if (recording.keep_values) {
        // A first-order reverse sweep may follow at once: it needs the values at the recorded
        // point. The recording kept them, except the auxiliary values of some elementary
        // functions, which a zero-order sweep recomputes exactly as the actives computed the rest.
        if (recording.values_complete) {
            tape->taylor.swap(recording.values);
            tape->taylor_stride = 1;
        } else {
            forward_sweep_values(*tape, nullptr);
        }
        tape->kept_degree = 0;
    }
    store_tape(std::move(tape));
}

}  // namespace korvex
