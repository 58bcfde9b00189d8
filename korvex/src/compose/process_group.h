// The processes that a tape's sweeps meet at its communicating calls (linear_function::local
// false), reached through the hook of those calls: the core library itself calls no MPI.
#pragma once

#include "drivers/driver_checks.h"
#include "korvex/compose.h"
#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// The tape's first communicating call, through which a driver reaches the group; throws
/// unsupported_derivative if the tape's calls do not all communicate within one group.
linear_function& group_hook(CallSite site, const Tape& tape);

/// Every process's count entries of mine, in rank order (hook.group().size * count entries),
/// through hook (collective); valid until the next call in this thread.
const long long* of_every_process(linear_function& hook, int count, const long long* mine);

/// Whether mine holds on some process of the group that the tape communicates with (collective).
bool on_some_process(const Tape& tape, bool mine);

/// Whether a sweep that came out NaN or infinite here (mine) is to be repeated with zero factors:
/// on a tape that communicates, where it did on any process, since a sweep that one process
/// repeated alone would meet its peers' next sweep's messages.
inline bool repeat_sweep(const Tape& tape, bool mine) {
    return tape.communicates ? on_some_process(tape, mine) : mine;
}

/// How many of count directions (or weight vectors) a sweep takes at once, with bytes_per_location
/// of storage for each per location of the tape: on a tape that communicates, the same on every
/// process (as many as fit the group's largest tape), since a block is one message per
/// communication (collective).
std::size_t shared_block(const Tape& tape, std::size_t bytes_per_location, std::size_t count);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
