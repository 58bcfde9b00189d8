// Reaching the processes of a tape's communication from the core library.
#include "compose/process_group.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvex {
// Lets the processes that share a tape's communication agree on a number, using the share hook of
// one of the tape's own external calls. of_every_process gathers the entries, and on_some_process
// and shared_block reduce them to one answer that is the same on each process. These are
// collective: every process of the group has to reach them, in the same order, or the others wait.
// group_hook is the strict way to find the hook, while the other two take the first call that
// tells its group.
inline namespace abi_v1 {
namespace detail {

namespace {

/// The tape's first communicating call that tells its group (linear_function::group).
std::vector<ExternalCall>::const_iterator first_communicating(const Tape& tape) {
    return std::find_if(tape.calls.begin(), tape.calls.end(), [](const ExternalCall& c) {
        return !c.local && c.linear->group().size > 0;
    });
}

}  // namespace

const long long* of_every_process(linear_function& hook, int count, const long long* mine) {
    // Kept by the thread, so that the sweeps that agree through it allocate nothing once warm.
    thread_local std::vector<long long> all;
    // Process r's entry e is at all[r * count + e]: with 3 processes and count = 2, the last one's
    // entries are all[4] and all[5]. The buffer must have its full size before share writes to it.
    all.resize(static_cast<std::size_t>(hook.group().size) * static_cast<std::size_t>(count));
    hook.share(count, mine, all.data());
    return all.data();
}

// The tape must have at least one call that is not local, since hook is set by such a call only.
linear_function& group_hook(CallSite site, const Tape& tape) {
    linear_function* hook = nullptr;
    for (const ExternalCall& call : tape.calls) {
        if (call.local) continue;
        if (call.linear->group().size < 1) {
            throw unsupported_derivative(
                std::string(site.call) + " on tape " + std::to_string(tape.tag) +
                ": the tape calls " + call.linear->name() +
                ", which communicates without telling its processes (linear_function::group); "
                "this driver numbers the independents of all of them, so a group is expected");
        }
        if (hook == nullptr) {
            // The first communicating call becomes the reference that each later one is compared
            // with.
            hook = call.linear;
        } else if (!hook->same_group(*call.linear)) {
            throw unsupported_derivative(
                std::string(site.call) + " on tape " + std::to_string(tape.tag) +
                ": the tape communicates within more than one group of processes (" + hook->name() +
                ", " + call.linear->name() +
                "); this driver numbers the independents of one group, so all of the tape's "
                "communication is expected on one communicator");
        }
    }
    return *hook;
}

bool on_some_process(const Tape& tape, bool mine) {
    const auto call = first_communicating(tape);
    // Without a group to ask, the answer is this process's own and no message is sent.
    if (call == tape.calls.end()) return mine;
    // share carries long long entries, so the flag travels as 0 or 1; flags 0, 1, 0 give true on
    // all three processes.
    const long long flag = mine ? 1 : 0;
    const long long* all = of_every_process(*call->linear, 1, &flag);
    return std::any_of(all, all + call->linear->group().size, [](long long e) { return e != 0; });
}

std::size_t shared_block(const Tape& tape, std::size_t bytes_per_location, std::size_t count) {
    std::size_t locations = tape.location_count;
    const auto call = first_communicating(tape);
    if (call != tape.calls.end()) {
        const long long mine = static_cast<long long>(locations);
        const long long* all = of_every_process(*call->linear, 1, &mine);
        // The largest tape decides: with 1000 and 4000 locations at 8 bytes each, both processes
        // reckon with 32000 bytes per item. They get the same block only if they also pass the
        // same count and bytes_per_location.
        locations =
            static_cast<std::size_t>(*std::max_element(all, all + call->linear->group().size));
    }
    return items_within_budget(bytes_per_location * locations, count);
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
