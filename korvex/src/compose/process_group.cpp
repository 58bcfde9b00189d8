// Reaching the processes of a tape's communication from the core library.
#include "compose/process_group.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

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
    const auto call = std::find_if(tape.calls.begin(), tape.calls.end(),
                                   [](const ExternalCall& c) { return !c.local; });
    if (call == tape.calls.end()) return mine;
    std::vector<long long> all(static_cast<std::size_t>(call->linear->group().size));
    const long long flag = mine ? 1 : 0;
    call->linear->share(1, &flag, all.data());
    return std::any_of(all.begin(), all.end(), [](long long e) { return e != 0; });
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
