// Taylor forward sweeps: one pass over the tape, each operation's coefficients from its
// arguments' (operation by operation for a whole degree range, or degree by degree).
#include "sweeps/taylor_forward.h"

#include "compose/external_calls.h"
#include "compose/nested_tape.h"
#include "sweeps/register_map.h"
#include "tape/comparison_count.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

void prepare_taylor(const Tape& tape, Workspace& workspace, int degree) {
    workspace.kept.lay_out(degree + 1);
    workspace.taylor.reset(static_cast<std::size_t>(tape.location_count) * workspace.kept.stride());
}

namespace {

/// The value of an operation that is not one statements are mostly made of, its locations mapped
/// through registers unless that is null. Out of line, so that the zero-order loop over the
/// common ones stays small and keeps its state off the stack; it takes the operation's place in
/// scalars, which need no memory on the way.
[[gnu::noinline]] void uncommon_value(Op op, std::size_t location, const location_t* arguments,
                                      const double* constants, double* values,
                                      const location_t* registers) {
    const OpView view = view_of<false>(op, location, arguments, constants, nullptr);
    forward_coefficient(op, 0,
                        registers != nullptr ? operands_in_registers(view, values, 1, registers)
                                             : operands_of(view, values, 1));
}

/// The last value an operation of statements gave, and its location: a statement mostly reads the
/// one before it as its first argument (p *= x, z += a * w), which then comes from a register
/// instead of through the store and load of its location, the latency of the sweep's chain (its
/// second argument is read from memory: testing it too cost the chained Rosenbrock function's
/// sweep 7 % more instructions for no time saved). Every location is written once in a sweep
/// (register storage reuses one only after its location's last read), so the value stays that
/// of its location, whatever the operations between.
struct CarriedValue {
    std::size_t location = static_cast<std::size_t>(-1);
    double value = 0.0;

    /// The value at location, which an earlier operation has written to values.
    KORVEX_KERNEL double read(std::size_t at, const double* stored) const {
        return at == location ? value : *stored;
    }
};

/// The value of op (forward_coefficient of degree 0), the operations of statements with their
/// recurrence inlined and carrying their result.
template <bool InRegisters>
KORVEX_KERNEL void value_of(const OpView& view, double* values, const location_t* registers,
                            CarriedValue& carried) {
    const auto operands = [&] {
        return InRegisters ? operands_in_registers(view, values, 1, registers)
                           : operands_of(view, values, 1);
    };
    // One call of the uncommon path, not one per operation: the loop stays small.
    const bool inlined = dispatch(view.op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
        using D = definition_of<decltype(constant)>;
        if constexpr (D::statement) {
            Operands o = operands();
            const double first = carried.read(view.arguments[0], o.arg[0]);
            o.arg[0] = &first;
            double* const stored = o.result;
            double result = 0.0;
            o.result = &result;
            D::coefficient(0, o);
            *stored = result;
            carried.location = view.location;
            carried.value = result;
        }
        return D::statement;
    });
    if (!inlined) {
        uncommon_value(view.op, view.location, view.arguments, view.constants, values,
                       InRegisters ? registers : nullptr);
    }
}

/// Coefficients lowest .. highest of a call's outputs: values by evaluate, the first-order ones
/// by tangents; the function has no way to give higher ones unless it is linear or a tape.
void external_coefficients(const OpView& view, double* taylor, std::size_t stride, int lowest,
                           int highest, const location_t* registers, CallScratch& calls) {
    if (view.call->linear != nullptr) {
        // Every coefficient goes through the same linear map.
        linear_apply(view, taylor + lowest, stride, static_cast<std::size_t>(highest - lowest + 1),
                     registers, calls);
        return;
    }
    if (view.call->nested != nullptr) {
        // An inner tape gives every degree; its coefficients below lowest come out as before.
        point_rows(view, taylor, stride, registers, calls);
        const int changed = view.call->nested->taylor(highest, calls.in.data(), calls.out.data());
        if (lowest == 0) nested_changes() += changed;
        return;
    }
    if (highest >= 2) fail_unsupported(*view.call, "Taylor coefficients of degree 2 or more");
    if (lowest == 0) evaluate_call(view, taylor, stride, registers, calls);
    if (highest == 1) call_tangents(view, taylor, stride, taylor + 1, stride, 1, registers, calls);
}

/// Computes coefficients first .. last of every location; independent i gets
/// independent_coefficient(i, k). With ZeroOrder the degree range is 0 .. 0 at compile time. With
/// InRegisters, location s is stored at registers[s] instead of s. With CheckComparisons, each
/// recorded comparison is checked into count just before the operation after it, which in
/// registers may take over those of its operands (register_map.h).
template <bool ZeroOrder, bool ClearAdjoints = false, bool InRegisters = false,
          bool CheckComparisons = false, typename IndependentCoefficient>
void sweep(const Tape& tape, Workspace& workspace, int first, int last,
           IndependentCoefficient&& independent_coefficient, const location_t* registers = nullptr,
           ComparisonCount* count = nullptr) {
    double* const taylor = workspace.taylor.data();
    double* const adjoints =
        ClearAdjoints ? workspace.adjoints.scratch(tape.location_count) : nullptr;
    const std::size_t stride = ZeroOrder ? 1 : workspace.kept.stride();
    const int lowest = ZeroOrder ? 0 : first;
    const int highest = ZeroOrder ? 0 : last;
    int independent = 0;
    std::size_t operation = 0;
    std::size_t next_comparison = CheckComparisons ? count->next_position() : 0;
    CallScratch& calls = workspace.calls;
    prepare_calls(tape, calls, 1);
    CarriedValue carried;
    const auto step = [&](const OpView& view) KORVEX_SWEEP_STEP {
        if constexpr (CheckComparisons) {
            if (operation == next_comparison) {
                count->check_before(operation, taylor, registers, stride);
                next_comparison = count->next_position();
            }
            ++operation;
        }
        const auto operands = [&] {
            return InRegisters ? operands_in_registers(view, taylor, stride, registers)
                               : operands_of(view, taylor, stride);
        };
        double* r = operands().result;
        if constexpr (ClearAdjoints) {
            // An auxiliary's too (the result's again where there is none, saving a branch): a
            // recording of the tag keeps cleared adjoints for its new tape, whose locations
            // differ.
            static_assert(max_auxiliaries() <= 1, "one auxiliary at most is cleared");
            adjoints[view.location] = 0.0;
            adjoints[view.location + view.properties.auxiliaries] = 0.0;
        }
        if (view.call != nullptr) {
            if constexpr (ClearAdjoints) {
                for (unsigned i = 1; i < view.width; ++i) adjoints[view.location + i] = 0.0;
            }
            external_coefficients(view, taylor, stride, lowest, highest,
                                  InRegisters ? registers : nullptr, calls);
            return;
        }
        if (view.op == Op::independent) {
            for (int k = lowest; k <= highest; ++k) r[k] = independent_coefficient(independent, k);
            ++independent;
        } else if (view.op == Op::constant) {
            for (int k = lowest; k <= highest; ++k) r[k] = k == 0 ? view.constants[0] : 0.0;
        } else if constexpr (ZeroOrder) {
            value_of<InRegisters>(view, taylor, registers, carried);
        } else {
            const Operands o = operands();
            for (int k = lowest; k <= highest; ++k) forward_coefficient(view.op, k, o);
        }
    };
    // Values in place make a step small enough to inline for every statement operation; the
    // sweeps in registers, less often long, keep one copy of it. The value sweeps carry a value
    // from one operation to the next.
    if constexpr (ZeroOrder) {
        walk_forward_inlined<!InRegisters>(tape, step);
    } else {
        walk_forward(tape, step);
    }
    if constexpr (CheckComparisons) count->check_before(tape.ops.size(), taylor, registers, stride);
}

/// sweep, checking the recorded comparisons on the way where the tape has any (each while its
/// operands are fresh in cache, and before their registers are taken over); returns their count.
/// A tape without comparisons runs the plain sweep.
template <bool ZeroOrder, bool ClearAdjoints = false, bool InRegisters = false,
          typename IndependentCoefficient>
int checking_sweep(const Tape& tape, Workspace& workspace, int first, int last,
                   IndependentCoefficient&& independent_coefficient,
                   const location_t* registers = nullptr) {
    // The changed comparisons of the inner tapes it calls join the count.
    const int inner_before = nested_changes();
    if (tape.comparisons.size() == 0) {
        sweep<ZeroOrder, ClearAdjoints, InRegisters>(tape, workspace, first, last,
                                                     independent_coefficient, registers);
        return nested_changes() - inner_before;
    }
    ComparisonCount count(tape);
    sweep<ZeroOrder, ClearAdjoints, InRegisters, true>(tape, workspace, first, last,
                                                       independent_coefficient, registers, &count);
    return count.result(tape) + (nested_changes() - inner_before);
}

}  // namespace

namespace {

// The sweeps of forward_sweep and forward_sweep_values, out of line: the kept state they leave is
// recorded by the callers after them, so that nothing but the sweep's own state is alive through
// its loop, which then keeps that state in registers (the zero-order sweep of a gradient took 8 %
// more instructions with the record inside).

[[gnu::noinline]] int taylor_sweep(const Tape& tape, Workspace& workspace, int degree,
                                   const double* const* X) {
    prepare_taylor(tape, workspace, degree);
    const auto from_rows = [X](int i, int k) { return X[i][k]; };
    if (degree == 0) return checking_sweep<true>(tape, workspace, 0, 0, from_rows);
    return checking_sweep<false>(tape, workspace, 0, degree, from_rows);
}

[[gnu::noinline]] int values_sweep(const Tape& tape, Workspace& workspace, const double* x,
                                   bool clear_adjoints) {
    // A zero-order sweep writes no adjoint: those a reverse sweep left zero stay so.
    prepare_taylor(tape, workspace, 0);
    if (x == nullptr) {
        const double* recorded = tape.independent_values.data();
        sweep<true>(tape, workspace, 0, 0, [recorded](int i, int) { return recorded[i]; });
        return 0;
    }
    const auto from_values = [x](int i, int) { return x[i]; };
    if (clear_adjoints && !workspace.adjoints.zeroed_for(tape.location_count)) {
        // Zeroing the adjoints here costs less than a pass of its own: the lines are written
        // while the sweep waits on its arithmetic.
        const int changed = checking_sweep<true, true>(tape, workspace, 0, 0, from_values);
        workspace.adjoints.leave_zeroed(tape.location_count);
        return changed;
    }
    return checking_sweep<true>(tape, workspace, 0, 0, from_values);
}

}  // namespace

int forward_sweep(const Tape& tape, Workspace& workspace, int degree, const double* const* X) {
    const int changed = taylor_sweep(tape, workspace, degree, X);
    workspace.kept.keep(degree);
    return changed;
}

int forward_sweep_values(const Tape& tape, Workspace& workspace, const double* x,
                         bool clear_adjoints) {
    const int changed = values_sweep(tape, workspace, x, clear_adjoints);
    workspace.kept.keep(0);
    return changed;
}

int forward_sweep_coefficients(const Tape& tape, Workspace& workspace, int first, int last,
                               const double* const* X) {
    const auto from_rows = [X](int i, int k) { return X[i][k]; };
    const int changed = first == 0 ? checking_sweep<false>(tape, workspace, first, last, from_rows)
                                   : (sweep<false>(tape, workspace, first, last, from_rows), 0);
    workspace.kept.keep(last);
    return changed;
}

namespace {

/// A forward sweep of degree d in register storage; hands dependent i's coefficients to
/// read_dependent(i, coefficients). Returns the changed comparisons.
template <typename IndependentCoefficient, typename ReadDependent>
int sweep_in_registers(const Tape& tape, Workspace& workspace, int degree,
                       IndependentCoefficient&& independent_coefficient,
                       ReadDependent&& read_dependent) {
    const RegisterMap& map = registers_of(tape);
    workspace.kept.lay_out(degree + 1);
    const std::size_t stride = workspace.kept.stride();
    workspace.taylor.reset(static_cast<std::size_t>(map.count) * stride);
    const location_t* registers = map.register_of.data();
    const int changed = degree == 0
                            ? checking_sweep<true, false, true>(tape, workspace, 0, 0,
                                                                independent_coefficient, registers)
                            : checking_sweep<false, false, true>(
                                  tape, workspace, 0, degree, independent_coefficient, registers);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        read_dependent(i, workspace.taylor.data() + registers[tape.dependents[i]] * stride);
    }
    return changed;
}

}  // namespace

int forward_sweep_unkept(const Tape& tape, Workspace& workspace, int degree, const double* const* X,
                         double* const* Y) {
    return sweep_in_registers(
        tape, workspace, degree, [X](int i, int k) { return X[i][k]; },
        [Y, degree](std::size_t i, const double* coefficients) {
            for (int k = 0; k <= degree; ++k) Y[i][k] = coefficients[k];
        });
}

int forward_values_unkept(const Tape& tape, Workspace& workspace, const double* x, double* y) {
    return sweep_in_registers(
        tape, workspace, 0, [x](int i, int) { return x[i]; },
        [y](std::size_t i, const double* value) { y[i] = value[0]; });
}

void read_dependents(const Tape& tape, const Workspace& workspace, int degree, double* const* Y) {
    const std::size_t stride = workspace.kept.stride();
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        const double* source = workspace.taylor.data() + tape.dependents[i] * stride;
        for (int k = 0; k <= degree; ++k) Y[i][k] = source[k];
    }
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
