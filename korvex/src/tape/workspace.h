// A thread's storage of the sweeps for one tag: per thread and per tape, so that any number of
// threads sweep one tape at once, each with its own forward and reverse pairing. It holds the kept
// forward coefficients, which the reverse sweeps read as KeptSweep says, and each sweep's scratch
// in a type declared beside that sweep, which says what it holds after which sweep and who reads
// it.
#pragma once

#include <vector>

#include "compose/call_scratch.h"
#include "drivers/point_scratch.h"
#include "sweeps/adjoints.h"
#include "sweeps/driver_seeds.h"
#include "sweeps/second_order_scratch.h"
#include "tape/kept_sweep.h"
#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

struct Workspace {
    /// Taylor coefficients of every location from the last forward sweep (location s at
    /// taylor[s * kept.stride() ..]), or values in registers after a sweep that keeps nothing.
    Stream<double> taylor;
    KeptSweep kept;

    /// The reverse sweeps' adjoints (taylor_reverse.h, value_reverse.h); forward-over-reverse
    /// borrows the storage for its tangent adjoints.
    Adjoints adjoints;
    /// Storage lent to one sweep at a time: the tangents of tangent_forward and of
    /// forward-over-reverse, the derivatives of the forward Hessian. No sweep reads what another
    /// left there.
    std::vector<double> tangents;
    /// An operation's derivative series in a reverse sweep of any degree: two of degree + 1.
    std::vector<double> partial_series;
    SecondOrderScratch second_order;
    DriverSeeds seeds;
    CallScratch calls;
    PointScratch points;
};

/// This thread's workspace for tag as it is (made empty if there is none); may throw
/// std::bad_alloc.
Workspace& workspace_entry(short tag);

/// This thread's workspace for tape, emptied of what it kept for an earlier tape of the same tag.
Workspace& workspace_for(const Tape& tape);

/// Frees this thread's workspace for tag, if there is one.
void release_workspace(short tag) noexcept;

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
