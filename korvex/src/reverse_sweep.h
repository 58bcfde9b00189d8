// Reverse sweeps over a tape: adjoints of Taylor coefficients.
#pragma once

#include "tape_store.h"

namespace korvex::detail {

/// Reverse sweep of degree d on the coefficients kept by the last forward sweep (which must have
/// kept degree >= d): seeds the adjoint of coefficient d of dependent i with weights[i] and leaves
/// the adjoints of all locations in tape.adjoints, d + 1 per location.
void reverse_sweep(Tape& tape, int degree, const double* weights);

/// After reverse_sweep of degree d: coefficient k of (sum_i u_i dF_i/dx_j) along the path, which
/// is the adjoint of coefficient d - k of independent j.
inline double weighted_derivative(const Tape& tape, int degree, int j, int k) {
    const std::size_t location = tape.independents[static_cast<std::size_t>(j)];
    return tape.adjoints[location * static_cast<std::size_t>(degree + 1) + (degree - k)];
}

}  // namespace korvex::detail
