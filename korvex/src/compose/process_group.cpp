// Reaching the processes of a tape's communication from the core library.
#include "compose/process_group.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

namespace {

std::vector<ExternalCall>::const_iterator first_communicating(const Tape& tape) {
    return std::find_if(tape.calls.begin(), tape.calls.end(),
                        [](const ExternalCall& c) { return !c.local; });
}

/// Every process's value of mine, in rank order, through call (collective).
std::vector<long long> of_every_process(const ExternalCall& call, long long mine) {
    std::vector<long long> all(static_cast<std::size_t>(call.linear->group().size));
    call.linear->share(1, &mine, all.data());
    return all;
}

}  // namespace

linear_function& group_hook(CallSite site, const Tape& tape) {
    linear_function* hook = nullptr;
    for (const ExternalCall& call : tape.calls) {
        if (call.local) continue;
        if (hook == nullptr) {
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
    if (call == tape.calls.end()) return mine;
    const std::vector<long long> all = of_every_process(*call, mine ? 1 : 0);
    return std::any_of(all.begin(), all.end(), [](long long e) { return e != 0; });
}

std::size_t shared_block(const Tape& tape, std::size_t bytes_per_location, std::size_t count) {
    std::size_t locations = tape.slot_count;
    const auto call = first_communicating(tape);
    if (call != tape.calls.end()) {
        const std::vector<long long> all =
            of_every_process(*call, static_cast<long long>(locations));
        locations = static_cast<std::size_t>(*std::max_element(all.begin(), all.end()));
    }
    return items_within_budget(bytes_per_location * locations, count);
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
