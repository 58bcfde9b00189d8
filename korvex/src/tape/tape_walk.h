// Walking a tape's operations with their locations, arguments and constants.
#pragma once

#include "internal_assert.h"
#include "ops/series.h"
#include "ops/taylor_kernels.h"
#include "tape/tape_store.h"

// For the lambda a sweep hands a walk (after its parameter list): the step is inlined into the
// walk's loop, where the compiler would otherwise call a large one once per operation. Not in
// builds for the address sanitizer (KORVEX_NO_FORCED_INLINING, see series.h).
#if defined(__GNUC__) && !defined(KORVEX_NO_FORCED_INLINING)
#define KORVEX_SWEEP_STEP __attribute__((always_inline))
#else
#define KORVEX_SWEEP_STEP
#endif

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// One operation as a sweep sees it.
struct OpView {
    Op op;
    const OpInfo& properties;
    std::size_t location;  // location of the result; auxiliaries (or a call's outputs) follow it
    const location_t* arguments;  // argument_count entries
    const double* constants;      // properties.constants entries
    unsigned argument_count;      // properties.arguments, or a call's inputs
    unsigned width;               // locations written: 1 + auxiliaries, or a call's outputs
    const ExternalCall* call;     // the call of an Op::external, else null
};

/// The view of an operation other than a call, whose properties are given.
KORVEX_SWEEP_STEP inline OpView plain_view(Op op, const OpInfo& properties, std::size_t location,
                                           const location_t* argument, const double* constant) {
    return OpView{op,
                  properties,
                  location,
                  argument,
                  constant,
                  properties.arguments,
                  1u + properties.auxiliaries,
                  nullptr};
}

/// The view of op at the given position; next_call is the call an Op::external refers to. Without
/// WithCalls the tape has none, and no operation is looked at for one.
template <bool WithCalls>
inline OpView view_of(Op op, std::size_t location, const location_t* argument,
                      const double* constant, const ExternalCall* next_call) {
    const OpInfo& properties = info(op);
    if (WithCalls && op == Op::external) {
        return OpView{op,       properties,        location,           argument,
                      constant, next_call->inputs, next_call->outputs, next_call};
    }
    return plain_view(op, properties, location, argument, constant);
}

/// Whether the walks with Statements, for sweeps whose visits are small (the first-order sweeps
/// on values), visit O with its shape known at compile time: the operations whose definitions
/// say statements are mostly made of them, and the independents and constants every tape is full
/// of. Each is then dispatched on before anything else, the visit's own tests of the operation
/// fold away, and the walk steps by constants instead of by the table's counts.
template <Op O>
constexpr bool walked_known = definition<O>::statement || O == Op::independent || O == Op::constant;

/// Visits every operation in recording order; with Statements, the statement operations each
/// with a view known at compile time (the visit is inlined once for each of them).
template <bool WithCalls, bool Statements, typename Visit>
KORVEX_SWEEP_STEP inline void walk_forward_over(const Tape& tape, Visit& visit) {
    const location_t* argument = tape.arguments.data();
    const double* constant = tape.constants.data();
    const ExternalCall* call = tape.calls.data();
    std::size_t location = 0;
    for (const Op op : tape.ops) {
        if constexpr (Statements) {
            switch (op) {
#define KORVEX_VISIT_KNOWN(OP, ...)                                                             \
    case Op::OP:                                                                                \
        if constexpr (walked_known<Op::OP>) {                                                   \
            const OpView view = plain_view(Op::OP, info(Op::OP), location, argument, constant); \
            visit(view);                                                                        \
            argument += view.argument_count;                                                    \
            constant += view.properties.constants;                                              \
            location += view.width;                                                             \
            continue;                                                                           \
        }                                                                                       \
        break;
                KORVEX_OPERATIONS(KORVEX_VISIT_KNOWN)
#undef KORVEX_VISIT_KNOWN
                default:
                    break;
            }
        }
        KORVEX_ASSERT(op < Op::count);
        const OpView view = view_of<WithCalls>(op, location, argument, constant, call);
        // Every argument was written before: sweeps read it in place, never ahead.
        for (unsigned a = 0; a < view.argument_count; ++a) KORVEX_ASSERT(argument[a] < location);
        visit(view);
        argument += view.argument_count;
        constant += view.properties.constants;
        location += view.width;
        if (WithCalls) call += view.call != nullptr;
    }
    KORVEX_ASSERT(location == tape.location_count);
    KORVEX_ASSERT(argument ==
                  tape.arguments.data() + tape.arguments.size() - Tape::argument_padding);
    KORVEX_ASSERT(constant ==
                  tape.constants.data() + tape.constants.size() - Tape::constant_padding);
}

/// Visits every operation from the last recorded to the first; Statements as for
/// walk_forward_over.
template <bool WithCalls, bool Statements, typename Visit>
KORVEX_SWEEP_STEP inline void walk_backward_over(const Tape& tape, Visit& visit) {
    const location_t* argument =
        tape.arguments.data() + tape.arguments.size() - Tape::argument_padding;
    const double* constant = tape.constants.data() + tape.constants.size() - Tape::constant_padding;
    const ExternalCall* call = tape.calls.data() + tape.calls.size();
    std::size_t location = tape.location_count;
    for (const Op* position = tape.ops.end(); position != tape.ops.begin();) {
        const Op op = *--position;
        if constexpr (Statements) {
            switch (op) {
#define KORVEX_VISIT_KNOWN(OP, ...)                                              \
    case Op::OP:                                                                 \
        if constexpr (walked_known<Op::OP>) {                                    \
            constexpr const OpInfo& properties = info(Op::OP);                   \
            argument -= properties.arguments;                                    \
            constant -= properties.constants;                                    \
            location -= 1u + properties.auxiliaries;                             \
            visit(plain_view(Op::OP, properties, location, argument, constant)); \
            continue;                                                            \
        }                                                                        \
        break;
                KORVEX_OPERATIONS(KORVEX_VISIT_KNOWN)
#undef KORVEX_VISIT_KNOWN
                default:
                    break;
            }
        }
        const OpInfo& properties = info(op);
        const ExternalCall* this_call = nullptr;
        if (WithCalls && op == Op::external) this_call = --call;
        const unsigned arguments = this_call != nullptr ? this_call->inputs : properties.arguments;
        const unsigned width =
            this_call != nullptr ? this_call->outputs : 1u + properties.auxiliaries;
        argument -= arguments;
        constant -= properties.constants;
        location -= width;
        const OpView view{op,       properties, location, argument,
                          constant, arguments,  width,    this_call};
        visit(view);
    }
    KORVEX_ASSERT(location == 0);
    KORVEX_ASSERT(argument == tape.arguments.data());
    KORVEX_ASSERT(constant == tape.constants.data());
}

// A sweep tells an external call by view.call != nullptr: on a tape without calls the walks are
// instantiated with view.call null at compile time, and that test costs its loop nothing.

/// walk_forward and walk_backward for sweeps that never meet a call: the tape has none.
template <typename Visit>
void walk_operations_forward(const Tape& tape, Visit&& visit) {
    walk_forward_over<false, false>(tape, visit);
}
template <typename Visit>
void walk_operations_backward(const Tape& tape, Visit&& visit) {
    walk_backward_over<false, false>(tape, visit);
}

/// Calls visit(view) for every operation in recording order; with Statements, as
/// walk_forward_over says, on tapes without calls (those with calls are walked plainly: one more
/// set of inlined visits would cost compile time for little). Inlined into its caller: for a sweep
/// that hands state from one operation to the next (a carried value), which then stays in
/// registers instead of in the closure of its step, behind a pointer.
template <bool Statements, typename Visit>
KORVEX_SWEEP_STEP inline void walk_forward_inlined(const Tape& tape, Visit& visit) {
    if (tape.calls.empty()) {
        walk_forward_over<false, Statements>(tape, visit);
    } else {
        walk_forward_over<true, false>(tape, visit);
    }
}

/// Calls visit(view) for every operation from the last recorded to the first; Statements and
/// the inlining as for walk_forward_inlined.
template <bool Statements, typename Visit>
KORVEX_SWEEP_STEP inline void walk_backward_inlined(const Tape& tape, Visit& visit) {
    if (tape.calls.empty()) {
        walk_backward_over<false, Statements>(tape, visit);
    } else {
        walk_backward_over<true, false>(tape, visit);
    }
}

/// walk_forward_inlined and walk_backward_inlined out of line, for the other sweeps: the higher
/// order sweeps of small tapes took longer with the walk inlined into them.
template <bool Statements = false, typename Visit>
void walk_forward(const Tape& tape, Visit&& visit) {
    walk_forward_inlined<Statements>(tape, visit);
}
template <bool Statements = false, typename Visit>
void walk_backward(const Tape& tape, Visit&& visit) {
    walk_backward_inlined<Statements>(tape, visit);
}

/// The input locations of a call, positions among them in ascending order, that output i depends
/// on: visit(location) for each.
template <typename Visit>
void for_each_input_of_output(const OpView& view, std::size_t i, Visit&& visit) {
    const ExternalCall& call = *view.call;
    for (std::uint32_t e = call.pattern_start[i]; e < call.pattern_start[i + 1]; ++e) {
        visit(view.arguments[call.pattern[e]]);
    }
}

/// The Taylor coefficients of an operation's result, auxiliary and arguments, in storage whose
/// locations hold stride coefficients each. The tape's argument and constant streams are padded
/// (Tape::argument_padding, Tape::constant_padding), so reading the widest operand list is safe for
/// every operation and saves the sweeps a branch per operation.
inline Operands operands_of(const OpView& view, double* taylor, std::size_t stride) {
    Operands operands;
    operands.result = taylor + view.location * stride;
    operands.auxiliary = operands.result + stride;
    operands.arg[0] = taylor + static_cast<std::size_t>(view.arguments[0]) * stride;
    operands.arg[1] = taylor + static_cast<std::size_t>(view.arguments[1]) * stride;
    operands.arg[2] = taylor + static_cast<std::size_t>(view.arguments[2]) * stride;
    operands.constant = view.constants[0];
    return operands;
}

/// The same in register storage (register_map.h): location s lives at registers[s]. An auxiliary
/// has a register of its own, not necessarily the one after the result's.
inline Operands operands_in_registers(const OpView& view, double* storage, std::size_t stride,
                                      const location_t* registers) {
    auto at = [&](std::size_t location) {
        return storage + static_cast<std::size_t>(registers[location]) * stride;
    };
    Operands operands;
    operands.result = at(view.location);
    operands.auxiliary = view.properties.auxiliaries != 0 ? at(view.location + 1) : operands.result;
    operands.arg[0] = at(view.arguments[0]);
    operands.arg[1] = at(view.arguments[1]);
    operands.arg[2] = at(view.arguments[2]);
    operands.constant = view.constants[0];
    return operands;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
