// Walking a tape's operations with their locations, arguments and constants.
#pragma once

#include "internal_assert.h"
#include "tape_store.h"
#include "taylor_kernels.h"

// For the lambda a sweep hands a walk (after its parameter list): the step is inlined into the
// walk's loop, where the compiler would otherwise call a large one once per operation.
#if defined(__GNUC__)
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
    std::size_t slot;         // location of the result; auxiliaries follow it
    const slot_t* arguments;  // properties.arguments entries
    const double* constants;  // properties.constants entries
};

/// Calls visit(view) for every operation in recording order.
template <typename Visit>
void walk_forward(const Tape& tape, Visit&& visit) {
    const slot_t* argument = tape.arguments.data();
    const double* constant = tape.constants.data();
    std::size_t slot = 0;
    for (const Op op : tape.ops) {
        KORVEX_ASSERT(op < Op::count);
        const OpInfo& properties = info(op);
        // Every argument was written before: sweeps read it in place, never ahead.
        for (unsigned a = 0; a < properties.arguments; ++a) KORVEX_ASSERT(argument[a] < slot);
        visit(OpView{op, properties, slot, argument, constant});
        argument += properties.arguments;
        constant += properties.constants;
        slot += 1u + properties.auxiliaries;
    }
    KORVEX_ASSERT(slot == tape.slot_count);
    KORVEX_ASSERT(argument ==
                  tape.arguments.data() + tape.arguments.size() - Tape::argument_padding);
    KORVEX_ASSERT(constant ==
                  tape.constants.data() + tape.constants.size() - Tape::constant_padding);
}

/// Calls visit(view) for every operation from the last recorded to the first.
template <typename Visit>
void walk_backward(const Tape& tape, Visit&& visit) {
    const slot_t* argument = tape.arguments.data() + tape.arguments.size() - Tape::argument_padding;
    const double* constant = tape.constants.data() + tape.constants.size() - Tape::constant_padding;
    std::size_t slot = tape.slot_count;
    for (const Op* position = tape.ops.end(); position != tape.ops.begin();) {
        const Op op = *--position;
        const OpInfo& properties = info(op);
        argument -= properties.arguments;
        constant -= properties.constants;
        slot -= 1u + properties.auxiliaries;
        visit(OpView{op, properties, slot, argument, constant});
    }
    KORVEX_ASSERT(slot == 0);
    KORVEX_ASSERT(argument == tape.arguments.data());
    KORVEX_ASSERT(constant == tape.constants.data());
}

/// The Taylor coefficients of an operation's result, auxiliary and arguments, in storage whose
/// locations hold stride coefficients each. The tape's argument and constant streams are padded
/// (Tape::argument_padding, Tape::constant_padding), so reading the widest operand list is safe for
/// every operation and saves the sweeps a branch per operation.
inline Operands operands_of(const OpView& view, double* taylor, std::size_t stride) {
    Operands operands;
    operands.result = taylor + view.slot * stride;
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
                                      const slot_t* registers) {
    auto at = [&](std::size_t location) {
        return storage + static_cast<std::size_t>(registers[location]) * stride;
    };
    Operands operands;
    operands.result = at(view.slot);
    operands.auxiliary = view.properties.auxiliaries != 0 ? at(view.slot + 1) : operands.result;
    operands.arg[0] = at(view.arguments[0]);
    operands.arg[1] = at(view.arguments[1]);
    operands.arg[2] = at(view.arguments[2]);
    operands.constant = view.constants[0];
    return operands;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
