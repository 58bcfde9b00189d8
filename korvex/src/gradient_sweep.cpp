// One backward walk over the tape: an operation's partials are computed from the kept values
// and added to its arguments' adjoints at once. Writing them to a stream in the forward sweep for
// a flat backward loop was measured too: the extra 24 bytes per location written and read again
// cost more than the dispatch they save.
#include "gradient_sweep.h"

#include <cstddef>

#include "local_partials.h"
#include "tape_walk.h"

namespace korvex::detail {
namespace {

/// bar * partial, or +0 where bar is 0: an operation whose result nothing depends on adds nothing
/// to its arguments, even where its partial is infinite or NaN. The compiler makes the test a
/// branch, which is right: an adjoint is seldom 0, and a predicted branch keeps the test off the
/// chain of adjoint updates (masking the bits instead made W7's reverse sweep 1.7 times slower).
inline double contribution(double bar, double partial) {
    const double product = bar * partial;
    return bar != 0.0 ? product : 0.0;
}

}  // namespace

bool values_reverse_sweep(const Tape& tape, Workspace& workspace, const double* weights, double* z) {
    const std::size_t locations = tape.slot_count;
    if (!workspace.adjoints_cleared) workspace.adjoints.assign(locations, 0.0);
    workspace.adjoints_cleared = false;
    double* const adjoints = workspace.adjoints.data();
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) adjoints[tape.dependents[i]] += weights[i];

    // The second partial of an operation of one argument, 0, goes to a cell of its own, so that
    // every operation updates two adjoints and the loop has no branch on the arity.
    double discarded = 0.0;
    double* const values = workspace.taylor.data();
    walk_backward(tape, [&](const OpView& view) {
        const int arguments = view.properties.differentiable_arguments;
        if (arguments == 0) return;
        const double bar = adjoints[view.slot];
        const FirstPartials partials = first_partials(view.op, operands_of(view, values, 1));
        const bool binary = arguments > 1;
        adjoints[view.arguments[0]] += contribution(bar, partials.a);
        *(binary ? adjoints + view.arguments[1] : &discarded) += contribution(bar, binary ? partials.b : 0.0);
    });
    bool nan_reached_independent = false;
    for (std::size_t j = 0; j < tape.independents.size(); ++j) {
        z[j] = adjoints[tape.independents[j]];
        nan_reached_independent |= z[j] != z[j];
    }
    return nan_reached_independent;
}

}  // namespace korvex::detail
