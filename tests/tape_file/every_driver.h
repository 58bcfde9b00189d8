// Every driver of the taping library run on one tape, its results gathered in one list: two tapes
// that describe the same function in the same way give the same list, bit for bit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tape_file_check {

/// The results of every driver on the tape named tag at x (as many entries as it has
/// independents), with their return codes, the sparsity patterns, the structural statistics of
/// the tape and the size of the register map the sweeps made, in a fixed order. Directions, weights
/// and Taylor paths are fixed functions of x. The drivers for one dependent run only where the tape
/// has one, forodec only where it has as many dependents as independents.
std::vector<double> every_driver(short tag, const std::vector<double>& x);

/// The first entry where a and b differ in their bits, or a.size() when they are the same list; a
/// different length counts as a difference at the end of the shorter.
std::size_t first_difference(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace tape_file_check
