// Register assignment by one backward pass over the tape: a location becomes live at its last
// read (the first one met walking backward) and dies at the operation that writes it.
#include "sweeps/register_map.h"

#include <mutex>

#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

constexpr location_t unassigned = ~location_t{0};

std::unique_ptr<RegisterMap> assign_registers(const Tape& tape) {
    auto map = std::make_unique<RegisterMap>();
    std::vector<location_t>& register_of = map->register_of;
    register_of.assign(tape.location_count, unassigned);
    std::vector<location_t> free_registers;
    location_t count = 0;
    auto take = [&](location_t location) {
        if (register_of[location] != unassigned) return;
        if (free_registers.empty()) {
            register_of[location] = count++;
        } else {
            register_of[location] = free_registers.back();
            free_registers.pop_back();
        }
    };
    // Dependents are read after the sweep: live to its end.
    for (const location_t dependent : tape.dependents) take(dependent);
    // A recorded comparison reads its operands between the operation before it and the one after
    // it, which the sweep may run in their registers.
    const Comparison* unmet = tape.comparisons.end();
    std::size_t operations_before = tape.ops.size();
    walk_backward(tape, [&](const OpView& view) {
        for (; unmet != tape.comparisons.begin() && (unmet - 1)->position >= operations_before;
             --unmet) {
            take((unmet - 1)->left);
            if ((unmet - 1)->right != no_location) take((unmet - 1)->right);
        }
        --operations_before;
        const unsigned arguments = view.argument_count;
        for (unsigned i = 0; i < arguments; ++i) take(view.arguments[i]);
        // The result and auxiliaries take their registers while the arguments hold theirs, so
        // they get others; a result nothing reads still needs one while the operation runs.
        const std::size_t written = view.width;
        for (std::size_t i = 0; i < written; ++i) take(static_cast<location_t>(view.location + i));
        for (std::size_t i = 0; i < written; ++i)
            free_registers.push_back(register_of[view.location + i]);
    });
    map->count = count;
    return map;
}

}  // namespace

const RegisterMap& registers_of(const Tape& tape) {
    // A mutex, not std::call_once: a bad_alloc out of call_once's callable leaves the flag
    // stuck where pthread_once does not unwind (ThreadSanitizer's, some platforms), and every
    // later sweep of the tape waits for ever.
    if (const RegisterMap* assigned = assigned_registers(tape)) return *assigned;
    std::lock_guard<std::mutex> lock(tape.registers_mutex);
    if (!tape.registers) {
        tape.registers = assign_registers(tape);
        tape.registers_ready.store(true, std::memory_order_release);
    }
    return *tape.registers;
}

const RegisterMap* assigned_registers(const Tape& tape) {
    return tape.registers_ready.load(std::memory_order_acquire) ? tape.registers.get() : nullptr;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
