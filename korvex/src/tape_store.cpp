// The tapes of the process, kept by tag until they are replaced, removed or the process ends. The
// store is shared by all threads: a tape is handed out by shared pointer, so replacing or removing
// it leaves every sweep that holds it running on it.
#include "tape_store.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "korvex/error.h"
#include "korvex/tape.h"
#include "register_map.h"
#include "workspace.h"

namespace korvex {
// Keeps a process-wide table of tapes behind one reader-writer lock: lookups copy a shared pointer
// under the shared lock, changes take the exclusive one. Storing a tape takes two steps,
// prepare_tape_slot for the allocation that may fail and then store_tape, which is noexcept.
// Branch settings and tags under recording sit in the same store, so the one lock orders them
// against tape replacement.
inline namespace abi_v1 {
namespace detail {

Tape::Tape() = default;
Tape::~Tape() = default;

namespace {

struct Store {
    std::shared_mutex mutex;
    std::map<short, TapePointer> tapes;
    std::set<short> being_recorded;
    std::map<short, branch_check> branch_checks;  // tags whose setting is not the default
};

Store& store() {
    static Store instance;
    return instance;
}

[[noreturn, gnu::cold, gnu::noinline]] void report_missing_tape(short tag, const char* call,
                                                                bool recording_here) {
    if (recording_here) {
        throw recording_error(std::string(call) + ": tape " + std::to_string(tag) +
                              " is still being recorded; call trace_off first");
    }
    throw tape_not_found(std::string(call) + ": tape " + std::to_string(tag) +
                         " has not been recorded");
}

}  // namespace

// The pointer is copied while the shared lock is held, so the caller owns a reference before a
// writer can drop the store's.
TapePointer current_tape(short tag) {
    Store& s = store();
    std::shared_lock lock(s.mutex);
    const auto found = s.tapes.find(tag);
    return found == s.tapes.end() ? nullptr : found->second;
}

namespace {
// Holds the caller's pointer, not a copy of the text, so the string given to find_tape must
// outlive later current_driver calls in this thread.
KORVEX_THREAD_LOCAL const char* driver_in_progress = "a driver";
}  // namespace

const char* current_driver() noexcept { return driver_in_progress; }

TapePointer find_tape(short tag, const char* call) {
    driver_in_progress = call;
    const Recording* recording = active_recording();
    const bool recording_here = recording != nullptr && recording->tag == tag;
    // A tape stored earlier under the tag is refused while this thread records it anew; other
    // threads still get that earlier tape.
    if (!recording_here) {
        if (TapePointer tape = current_tape(tag)) return tape;
    }
    report_missing_tape(tag, call, recording_here);
}

// Allocates the map node in a temporary map and extracts it, so the node can later move into the
// store's map.
TapeSlot prepare_tape_slot(short tag) {
    std::map<short, TapePointer> holder;
    holder.emplace(tag, nullptr);
    return holder.extract(tag);
}

TapePointer store_tape(TapeSlot& slot, TapePointer tape) noexcept {
    TapePointer replaced;
    {
        Store& s = store();
        std::unique_lock lock(s.mutex);
        // Applied under the same lock as set_branch_check, so a mode set before the tape existed,
        // or during its recording, still reaches it.
        const auto setting = s.branch_checks.find(slot.key());
        if (setting != s.branch_checks.end()) {
            tape->branch_mode.store(setting->second, std::memory_order_relaxed);
        }
        const auto found = s.tapes.find(slot.key());
        if (found != s.tapes.end()) {
            replaced = std::exchange(found->second, std::move(tape));
        } else {
            slot.mapped() = std::move(tape);
            s.tapes.insert(std::move(slot));  // a prepared node: no allocation
        }
    }
    return replaced;
}

void claim_recording_tag(short tag, const char* call) {
    Store& s = store();
    std::unique_lock lock(s.mutex);
    if (!s.being_recorded.insert(tag).second) {
        // Unlocks first, so that building the message does not hold up other threads.
        lock.unlock();
        throw recording_error(std::string(call) + ": tape " + std::to_string(tag) +
                              " is being recorded by another thread");
    }
}

void release_recording_tag(short tag) noexcept {
    Store& s = store();
    std::unique_lock lock(s.mutex);
    s.being_recorded.erase(tag);
}

void erase_tape(short tag) {
    // Declared outside the locked block: if this is the last reference, the tape is destroyed
    // after the lock is released.
    TapePointer removed;
    {
        Store& s = store();
        std::unique_lock lock(s.mutex);
        const auto found = s.tapes.find(tag);
        if (found == s.tapes.end()) return;
        removed = std::move(found->second);
        s.tapes.erase(found);
    }
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex

namespace korvex {
inline namespace abi_v1 {

void set_branch_check(short tag, branch_check mode) {
    using namespace detail;
    Store& s = store();
    std::unique_lock lock(s.mutex);
    // Kept even when the tag has no tape, and erase_tape leaves it, so the mode also applies to
    // tapes stored later under this tag.
    s.branch_checks[tag] = mode;
    const auto found = s.tapes.find(tag);
    if (found != s.tapes.end()) found->second->branch_mode.store(mode, std::memory_order_relaxed);
}

void remove_tape(short tag) {
    detail::erase_tape(tag);
    // Frees the calling thread's workspace only; those of other threads stay.
    detail::release_workspace(tag);
}

}  // namespace abi_v1
}  // namespace korvex
