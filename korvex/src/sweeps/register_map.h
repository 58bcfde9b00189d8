// Storage for the values alive at once: a forward sweep whose coefficients no reverse sweep reads
// needs a location only from an operation's result to its last use, and locations whose lives do
// not overlap share a register.
#pragma once

#include <vector>

#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// The register of every location of a tape: location s lives in register_of[s] from the
/// operation that writes it to the last one that reads it (to the end, for a dependent). An
/// operation's result and auxiliaries never share a register with its arguments, so a kernel may
/// read an argument's coefficients after it has written some of the result's.
struct RegisterMap {
    std::vector<location_t> register_of;
    location_t count = 0;  // registers used
};

/// The register map of tape, assigned on first use and kept with the tape; safe to call from any
/// number of threads at once. May throw std::bad_alloc, and then assigns nothing.
const RegisterMap& registers_of(const Tape& tape);

/// The register map of tape if a sweep has assigned it already, or null.
const RegisterMap* assigned_registers(const Tape& tape);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
