// What the sweeps do at an external call (Op::external): gather the call's inputs, hand them to
// the function and scatter what it returns.
#pragma once

#include <cstddef>
#include <vector>

#include "compose/call_scratch.h"
#include "korvex/compose.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Records y = F(x) for the function that owner refers to (a TapeFunction if nested), which the
/// tape then keeps.
void record_call(std::shared_ptr<external_reference> owner, bool nested, int n, const adouble* x,
                 int m, adouble* y, const double* values = nullptr);

/// Throws unsupported_derivative: the call's function, the driver in progress and what it lacks.
[[noreturn, gnu::cold]] void fail_unsupported(const ExternalCall& call, const char* missing);

/// Sizes scratch for the tape's calls, with rows of `columns` entries (and an n x n matrix), so
/// that the sweep after it allocates nothing; does nothing on a tape without calls.
void prepare_calls(const Tape& tape, CallScratch& scratch, std::size_t columns,
                   bool with_matrix = false);

/// The values of the call's inputs into scratch.x, with location s at values[s * stride] (or at
/// values[registers[s] * stride]).
inline void gather_inputs(const OpView& view, const double* values, std::size_t stride,
                          const location_t* registers, CallScratch& scratch) {
    for (unsigned j = 0; j < view.argument_count; ++j) {
        const std::size_t location =
            registers != nullptr ? registers[view.arguments[j]] : view.arguments[j];
        scratch.x[j] = values[location * stride];
    }
}

/// The outputs' values, location view.location + i, the same way.
inline void gather_outputs(const OpView& view, const double* values, std::size_t stride,
                           const location_t* registers, CallScratch& scratch) {
    for (unsigned i = 0; i < view.width; ++i) {
        const std::size_t location =
            registers != nullptr ? registers[view.location + i] : view.location + i;
        scratch.y[i] = values[location * stride];
    }
}

/// Points scratch.in[j] at base + (location of input j) * stride, and scratch.out[i] likewise at
/// output i's: the row tables a function reads and writes in place.
inline void point_rows(const OpView& view, double* base, std::size_t stride,
                       const location_t* registers, CallScratch& scratch) {
    const auto at = [registers](std::size_t location) -> std::size_t {
        return registers != nullptr ? registers[location] : location;
    };
    for (unsigned j = 0; j < view.argument_count; ++j) {
        scratch.in[j] = base + at(view.arguments[j]) * stride;
    }
    for (unsigned i = 0; i < view.width; ++i)
        scratch.out[i] = base + at(view.location + i) * stride;
}

/// A linear call's outputs' rows from its inputs': `entries` entries each, at
/// base + (location) * stride (or at their registers).
void linear_apply(const OpView& view, double* base, std::size_t stride, std::size_t entries,
                  const location_t* registers, CallScratch& scratch);

/// Adds A^T times a linear call's outputs' adjoint rows (`entries` entries each, at
/// adjoints + location * stride) to its inputs'.
void linear_transpose(const OpView& view, double* adjoints, std::size_t stride, std::size_t entries,
                      CallScratch& scratch);

/// Evaluates the call at its inputs' values and writes its outputs' values.
void evaluate_call(const OpView& view, double* values, std::size_t stride,
                   const location_t* registers, CallScratch& scratch);

/// Tangents of the outputs from those of the inputs: rows of p at tangent[location * row_stride],
/// at the values (stride apart) a forward sweep left.
void call_tangents(const OpView& view, const double* values, std::size_t stride, double* tangent,
                   std::size_t row_stride, std::size_t p, const location_t* registers,
                   CallScratch& scratch);

/// Adds q rows of U F' to the inputs' adjoints, U's rows the outputs' adjoints: the adjoint of
/// location s for weight vector w is at adjoints[s * adjoint_stride + w * entry_stride + offset],
/// and `into_offset` is where the inputs' ones receive it.
void call_adjoints(const OpView& view, const double* values, std::size_t stride, double* adjoints,
                   std::size_t adjoint_stride, std::size_t entry_stride, std::size_t q,
                   std::size_t from_offset, std::size_t into_offset, CallScratch& scratch);

/// scratch.matrix (n x n, symmetric, full) = sum_i w_i F_i'' at the call's inputs, w the outputs'
/// entries of weights (one per location, `weight_stride` apart); false where all weights are 0.
bool call_weighted_hessian(const OpView& view, const double* values, std::size_t stride,
                           const double* weights, std::size_t weight_stride, CallScratch& scratch);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
