// Reverse sweeps over a tape: adjoints of Taylor coefficients.
#pragma once

#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Reverse sweep of degree d on the coefficients kept by the last forward sweep (which must have
/// kept degree >= d), for q weight vectors u_w = weights[w m .. w m + m - 1]: seeds the adjoint of
/// coefficient d of dependent i with u_w[i] and leaves the adjoints of all locations in
/// workspace.adjoints, q rows of d + 1 per location.
void reverse_sweep(const Tape& tape, Workspace& workspace, int degree, std::size_t weight_count,
                   const double* weights);

/// First-order reverse sweep with one weight vector: z[j] (n entries) = sum_i u_i dF_i/dx_j,
/// written as the sweep passes each independent.
void first_order_reverse_sweep(const Tape& tape, Workspace& workspace, const double* weights,
                               double* z);

/// After reverse_sweep of degree d with q weight vectors: coefficient k of
/// (sum_i u_w[i] dF_i/dx_j) along the path, which is the adjoint of coefficient d - k of
/// independent j for weight vector w.
inline double weighted_derivative(const Tape& tape, const Workspace& workspace, int degree,
                                  std::size_t weight_count, std::size_t w, int j, int k) {
    const std::size_t row = static_cast<std::size_t>(degree) + 1;
    const std::size_t location = tape.independents[static_cast<std::size_t>(j)];
    return workspace.adjoints
        .data()[(location * weight_count + w) * row + static_cast<std::size_t>(degree - k)];
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
