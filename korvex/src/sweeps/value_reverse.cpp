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

/// A contribution to an adjoint not yet added to it: a statement's to the argument it reads first,
/// mostly the result of the statement just before it (p *= x, z += a * w), whose visit then takes
/// it from a register instead of through the store and load of its adjoint, the latency of the
/// sweep's chain. It is the last contribution that adjoint has had (any other goes first to
/// release it), so adding it at the visit gives the sum in the order of memory.
struct HeldContribution {
    std::size_t location = 0;
    double value = 0.0;  // 0 when none is held: an adjoint is never -0, and adding +0 keeps it

    /// Adds it to its adjoint, where a contribution to the same adjoint comes next.
    KORVEX_KERNEL void release(double* adjoints) {
        adjoints[location] += value;
        value = 0.0;
    }
    /// bar, the adjoint of location as memory has it, with the held contribution if it is to
    /// location; any other is released.
    KORVEX_KERNEL double take(std::size_t at, double bar, double* adjoints) {
        if (location == at) {
            bar += value;
        } else {
            adjoints[location] += value;
        }
        value = 0.0;
        return bar;
    }
};

/// The adjoints as a statement's add_adjoints writes them: its first contribution is held.
class HoldingFirst {
  public:
    HoldingFirst(double* adjoints, HeldContribution& held) : adjoints_(adjoints), held_(held) {}

    /// adjoints[location] += or -= a contribution.
    class Slot {
      public:
        KORVEX_KERNEL Slot(HoldingFirst& to, location_t at) : to_(to), at_(at) {}
        KORVEX_KERNEL void operator+=(double contribution) { to_.add(at_, contribution); }
        KORVEX_KERNEL void operator-=(double contribution) {
            to_.adjoints_[to_.released(at_)] -= contribution;
        }

      private:
        HoldingFirst& to_;
        location_t at_;
    };

    KORVEX_KERNEL Slot operator[](location_t at) { return Slot(*this, at); }

  private:
    KORVEX_KERNEL void add(location_t at, double contribution) {
        if (first_) {
            held_.location = at;
            held_.value = contribution;
        } else {
            adjoints_[released(at)] += contribution;
        }
        first_ = false;
    }
    /// at, the held contribution added to its adjoint first if it is at's.
    KORVEX_KERNEL location_t released(location_t at) {
        first_ = false;
        if (held_.location == at) held_.release(adjoints_);
        return at;
    }

    double* adjoints_;
    HeldContribution& held_;
    bool first_ = true;
};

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
    HeldContribution held;
    const auto step = [&](const OpView& view) KORVEX_SWEEP_STEP {
        if (view.call != nullptr) {
            held.release(adjoints);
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
        double bar = adjoints[view.location];
        adjoints[view.location] = 0.0;
        // The operations statements are made of add their partials here (add_adjoints of their
        // definitions); every other operation, and any new one, through add_uncommon_partials,
        // called from one place so that the loop stays small. The fused z += c * x comes first:
        // it is what tapes of long sums are mostly made of.
        const bool inlined =
            dispatch_likely<Op::add_scaled>(view.op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
                using D = definition_of<decltype(constant)>;
                if constexpr (D::statement) {
                    D::add_adjoints(held.take(view.location, bar, adjoints),
                                    HoldingFirst(adjoints, held), view.arguments, values,
                                    view.constants[0]);
                }
                return D::statement;
            });
        if (inlined) return;
        if (view.properties.differentiable_arguments == 0) {
            // Nothing flows out of independents and constants: a contribution held for another
            // location stays held.
            if (held.location == view.location) bar = held.take(view.location, bar, adjoints);
        } else {
            bar = held.take(view.location, bar, adjoints);
        }
        if (view.op == Op::independent) {
            // Final here, while its adjoint is in cache: every use comes after it on the tape.
            z[--independent] = bar;
            nan_reached_independent |= bar != bar;
        } else if (view.properties.differentiable_arguments != 0) {
            // floor, ceil and constants have none: nothing flows into their arguments.
            add_uncommon_partials(view.op, view.location, view.arguments, view.constants, values,
                                  adjoints, bar);
        }
    };
    walk_backward_inlined<true>(tape, step);
    workspace.adjoints.leave_zeroed(locations);
    return nan_reached_independent;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
