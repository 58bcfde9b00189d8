// One backward walk over the tape: an operation's partials are computed from the kept values
// and added to its arguments' adjoints at once, those of the operations of statements inlined,
// the others through first_partials. Writing them to a stream in the forward sweep for
// a flat backward loop was measured too: the extra 24 bytes per location written and read again
// cost more than the dispatch they save.
#include "sweeps/value_reverse.h"

#include <cstddef>

#include "compose/external_calls.h"
#include "ops/local_partials.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

/// Adds bar times the partials of an operation that statements are seldom made of to its
/// arguments' adjoints. Out of line, so that the loop over the common ones keeps its state off
/// the stack; the operation's place comes in scalars, which need no memory on the way.
[[gnu::noinline]] void add_uncommon_partials(Op op, std::size_t location,
                                             const location_t* arguments, const double* constants,
                                             double* values, double* adjoints, double bar) {
    const OpView view = view_of<false>(op, location, arguments, constants, nullptr);
    const FirstPartials partials = first_partials(op, operands_of(view, values, 1));
    adjoints[arguments[0]] += contribution(bar, partials.a);
    if (view.properties.differentiable_arguments > 1) {
        adjoints[arguments[1]] += contribution(bar, partials.b);
    }
}

}  // namespace

bool values_reverse_sweep(const Tape& tape, Workspace& workspace, const double* weights,
                          double* z) {
    const std::size_t locations = tape.location_count;
    double* const adjoints = workspace.adjoints.zeroed(locations);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i)
        adjoints[tape.dependents[i]] += weights[i];

    double* const values = workspace.taylor.data();
    std::size_t independent = tape.independents.size();
    bool nan_reached_independent = false;
    CallScratch& calls = workspace.calls;
    prepare_calls(tape, calls, 1);
    walk_backward<true>(tape, [&](const OpView& view) KORVEX_SWEEP_STEP {
        if (view.call != nullptr) {
            if (view.call->linear != nullptr) {
                linear_transpose(view, adjoints, 1, 1, calls);
            } else {
                call_adjoints(view, values, 1, adjoints, 1, 0, 1, 0, 0, calls);
            }
            for (unsigned i = 0; i < view.width; ++i) adjoints[view.location + i] = 0.0;
            return;
        }
        // Taken and zeroed: the sweep leaves every adjoint 0 for the next one, so that the forward
        // sweep before it need not clear them.
        const double bar = adjoints[view.location];
        adjoints[view.location] = 0.0;
        // The operations statements are made of add their partials here (add_adjoints of their
        // definitions); every other operation, and any new one, through add_uncommon_partials,
        // called from one place so that the loop stays small. The fused z += c * x comes first:
        // it is what tapes of long sums are mostly made of.
        const bool inlined =
            dispatch_likely<Op::add_scaled>(view.op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
                using D = definition_of<decltype(constant)>;
                if constexpr (D::statement) {
                    D::add_adjoints(bar, adjoints, view.arguments, values, view.constants[0]);
                }
                return D::statement;
            });
        if (inlined) return;
        if (view.op == Op::independent) {
            // Final here, while its adjoint is in cache: every use comes after it on the tape.
            z[--independent] = bar;
            nan_reached_independent |= bar != bar;
        } else if (view.properties.differentiable_arguments != 0) {
            // floor, ceil and constants have none: nothing flows into their arguments.
            add_uncommon_partials(view.op, view.location, view.arguments, view.constants, values,
                                  adjoints, bar);
        }
    });
    workspace.adjoints.leave_zeroed(locations);
    return nan_reached_independent;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
