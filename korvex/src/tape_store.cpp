// The tapes of the process, kept by tag until they are replaced, removed or the process ends.
#include "tape_store.h"

#include <map>
#include <string>

#include "korvex/error.h"
#include "korvex/tape.h"

namespace korvex::detail {
namespace {

std::map<short, std::unique_ptr<Tape>>& tapes() {
    static std::map<short, std::unique_ptr<Tape>> store;
    return store;
}

}  // namespace

Tape& find_tape(short tag, const char* call) {
    if (active_recording != nullptr && active_recording->tag == tag) {
        throw recording_error(std::string(call) + ": tape " + std::to_string(tag) +
                              " is still being recorded; call trace_off first");
    }
    const auto found = tapes().find(tag);
    if (found == tapes().end()) {
        throw tape_not_found(std::string(call) + ": tape " + std::to_string(tag) +
                             " has not been recorded");
    }
    return *found->second;
}

void store_tape(std::unique_ptr<Tape> tape) {
    const short tag = tape->tag;
    tapes()[tag] = std::move(tape);
}

std::unique_ptr<Tape> take_tape(short tag) {
    const auto found = tapes().find(tag);
    if (found == tapes().end()) return nullptr;
    std::unique_ptr<Tape> tape = std::move(found->second);
    tapes().erase(found);
    return tape;
}

void erase_tape(short tag) { tapes().erase(tag); }

}  // namespace korvex::detail

namespace korvex {

void remove_tape(short tag) { detail::erase_tape(tag); }

}  // namespace korvex
