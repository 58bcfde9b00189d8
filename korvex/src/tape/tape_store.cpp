// The tapes of the process, kept by tag until they are replaced, removed or the process ends. The
// store is shared by all threads: a tape is handed out by shared pointer, so replacing or removing
// it leaves every sweep that holds it running on it.
#include "tape/tape_store.h"

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "korvex/error.h"
#include "korvex/tape.h"
#include "sweeps/register_map.h"
#include "tape/workspace.h"

namespace korvex {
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
    std::set<short> reserved;                     // negative tags handed out by reserve_tag
    short next_reservation = -1;                  // where reserve_tag looks first
};

constexpr std::size_t library_tag_count = 32768;  // the negative shorts

/// The library tag reserve_tag tries after tag: the next lower one, wrapping to -1.
short following_library_tag(short tag) {
    return tag == std::numeric_limits<short>::min() ? short{-1} : static_cast<short>(tag - 1);
}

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

TapePointer current_tape(short tag) {
    Store& s = store();
    std::shared_lock lock(s.mutex);
    const auto found = s.tapes.find(tag);
    return found == s.tapes.end() ? nullptr : found->second;
}

namespace {
KORVEX_THREAD_LOCAL const char* driver_in_progress = "a driver";
}  // namespace

const char* current_driver() noexcept { return driver_in_progress; }

TapePointer find_tape(short tag, const char* call) {
    driver_in_progress = call;
    const Recording* recording = active_recording();
    const bool recording_here = recording != nullptr && recording->tag == tag;
    if (!recording_here) {
        if (TapePointer tape = current_tape(tag)) return tape;
    }
    report_missing_tape(tag, call, recording_here);
}

TapeEntry prepare_tape_entry(short tag) {
    std::map<short, TapePointer> holder;
    holder.emplace(tag, nullptr);
    return holder.extract(tag);
}

namespace {

/// store_tape with the store's lock held.
TapePointer store_locked(Store& s, TapeEntry& entry, TapePointer tape) noexcept {
    const auto setting = s.branch_checks.find(entry.key());
    if (setting != s.branch_checks.end()) {
        tape->branch_mode.store(setting->second, std::memory_order_relaxed);
    }
    const auto found = s.tapes.find(entry.key());
    if (found != s.tapes.end()) return std::exchange(found->second, std::move(tape));
    entry.mapped() = std::move(tape);
    s.tapes.insert(std::move(entry));  // a prepared node: no allocation
    return nullptr;
}

/// Whether tag is one of the library's that no reserve_tag handed out: no tape may be stored under
/// it, so that code picking its tags by hand cannot overwrite a reserved tape.
bool unreserved_library_tag(const Store& s, short tag) {
    return tag < 0 && s.reserved.count(tag) == 0;
}

[[noreturn]] void report_unreserved_library_tag(short tag, const char* call) {
    throw recording_error(std::string(call) + ": tag " + std::to_string(tag) +
                          " is one of the library's (negative) tags and is not reserved; take "
                          "a tag from reserve_tag, or use a tag of 0 or more");
}

}  // namespace

// The replaced tape is handed back, not released under the lock: its last reference may free
// its storage, which takes longer than other threads should wait.
TapePointer store_tape(TapeEntry& entry, TapePointer tape) noexcept {
    Store& s = store();
    std::unique_lock lock(s.mutex);
    return store_locked(s, entry, std::move(tape));
}

TapePointer store_made_tape(TapeEntry& entry, TapePointer tape, const char* call) {
    Store& s = store();
    std::unique_lock lock(s.mutex);
    if (unreserved_library_tag(s, entry.key())) {
        lock.unlock();
        report_unreserved_library_tag(entry.key(), call);
    }
    return store_locked(s, entry, std::move(tape));
}

void claim_recording_tag(short tag, const char* call) {
    Store& s = store();
    std::unique_lock lock(s.mutex);
    if (unreserved_library_tag(s, tag)) {
        lock.unlock();
        report_unreserved_library_tag(tag, call);
    }
    if (!s.being_recorded.insert(tag).second) {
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
    if (mode != branch_check::count && mode != branch_check::raise) {
        throw argument_error("set_branch_check on tape " + std::to_string(tag) + ": mode " +
                             std::to_string(static_cast<int>(mode)) +
                             " given; branch_check::count or branch_check::raise is expected");
    }
    Store& s = store();
    std::unique_lock lock(s.mutex);
    s.branch_checks[tag] = mode;
    const auto found = s.tapes.find(tag);
    if (found != s.tapes.end()) found->second->branch_mode.store(mode, std::memory_order_relaxed);
}

short reserve_tag() {
    using namespace detail;
    Store& s = store();
    std::unique_lock lock(s.mutex);
    if (s.reserved.size() >= library_tag_count) {
        throw error("reserve_tag: all " + std::to_string(library_tag_count) +
                    " library tags (the negative ones) are reserved; release_tag gives them back");
    }
    // Handing the tags out in turn, rather than the highest free one, keeps a tag just released
    // from coming straight back, so that a stale copy of it meets a refusal rather than a
    // stranger's tape.
    short tag = s.next_reservation;
    while (s.reserved.count(tag) != 0 || s.tapes.count(tag) != 0 ||
           s.being_recorded.count(tag) != 0) {
        tag = following_library_tag(tag);
    }
    s.reserved.insert(tag);
    s.next_reservation = following_library_tag(tag);
    return tag;
}

void release_tag(short tag) {
    using namespace detail;
    TapePointer removed;
    {
        Store& s = store();
        std::unique_lock lock(s.mutex);
        const auto found = s.reserved.find(tag);
        if (found == s.reserved.end()) {
            lock.unlock();
            throw argument_error("release_tag(" + std::to_string(tag) + "): tag " +
                                 std::to_string(tag) +
                                 " is not reserved; release_tag takes a tag from reserve_tag");
        }
        if (s.being_recorded.count(tag) != 0) {
            lock.unlock();
            throw recording_error("release_tag(" + std::to_string(tag) + "): tape " +
                                  std::to_string(tag) +
                                  " is being recorded; end or abandon the recording first");
        }
        const auto tape = s.tapes.find(tag);
        if (tape != s.tapes.end()) {
            removed = std::move(tape->second);
            s.tapes.erase(tape);
        }
        s.branch_checks.erase(tag);
        s.reserved.erase(found);
    }
    removed.reset();  // outside the lock: the last reference frees the tape's storage
    detail::release_workspace(tag);
}

void remove_tape(short tag) {
    detail::erase_tape(tag);
    detail::release_workspace(tag);
}

}  // namespace abi_v1
}  // namespace korvex
