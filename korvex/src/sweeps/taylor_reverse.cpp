// Higher-order reverse sweep: from the adjoints of a result's Taylor coefficients to those of its
// arguments, u_j += sum_{k=j..d} r_k (d r / d u)_{k-j}, operation by operation from the last.
// One sweep carries q weight vectors at once, so the derivative series of each operation are
// built once for all of them.
#include "sweeps/taylor_reverse.h"

#include "compose/external_calls.h"
#include "compose/nested_tape.h"
#include "compose/process_group.h"
#include "sweeps/value_reverse.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

KORVEX_KERNEL bool all_zero(const double* x, std::size_t entries) {
    for (std::size_t e = 0; e < entries; ++e) {
        if (x[e] != 0.0) return false;
    }
    return true;
}

/// The adjoints of a call's inputs from its outputs', for degree 0 or 1 (a row of d + 1 per weight
/// vector): bar x_0 += bar y_0 F' + (sum_i bar y_1,i F_i'') x_1 and bar x_1 += bar y_1 F'.
void external_reverse(const OpView& view, double* taylor, std::size_t stride, double* adjoints,
                      std::size_t adjoint_stride, int d, std::size_t q, CallScratch& calls) {
    if (view.call->linear != nullptr) {
        // Each adjoint coefficient of each weight vector through the transpose; no curvature.
        linear_transpose(view, adjoints, adjoint_stride, adjoint_stride, calls);
        return;
    }
    if (view.call->nested != nullptr) {
        // The inner tape's coefficients again, from the inputs' kept ones, then its reverse.
        point_rows(view, taylor, stride, nullptr, calls);
        // The outputs' coefficients are those kept already: the recomputed ones go to scratch.
        const std::size_t row = static_cast<std::size_t>(d) + 1;
        if (calls.y.size() < row) calls.y.resize(row);
        for (unsigned i = 0; i < view.width; ++i) calls.out[i] = calls.y.data();
        view.call->nested->taylor(d, calls.in.data(), calls.out.data());
        view.call->nested->reverse(
            d, q,
            [&](std::size_t i, std::size_t w, int k) {
                return adjoints[(view.slot + i) * adjoint_stride + w * row +
                                static_cast<std::size_t>(k)];
            },
            [&](std::size_t j, std::size_t w, int k) -> double& {
                return adjoints[static_cast<std::size_t>(view.arguments[j]) * adjoint_stride +
                                w * row + static_cast<std::size_t>(k)];
            });
        return;
    }
    if (d >= 2) fail_unsupported(*view.call, "Taylor coefficients of degree 2 or more");
    const std::size_t row = static_cast<std::size_t>(d) + 1;
    for (int k = 0; k <= d; ++k) {
        call_adjoints(view, taylor, stride, adjoints, adjoint_stride, row, q,
                      static_cast<std::size_t>(k), static_cast<std::size_t>(k), calls);
    }
    if (d == 0) return;
    const std::size_t n = view.argument_count;
    for (std::size_t w = 0; w < q; ++w) {
        if (!call_weighted_hessian(view, taylor, stride, adjoints + w * row + 1, adjoint_stride,
                                   calls)) {
            continue;
        }
        const double* H = calls.matrix.data();
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                sum +=
                    H[j * n + k] * taylor[static_cast<std::size_t>(view.arguments[k]) * stride + 1];
            }
            adjoints[static_cast<std::size_t>(view.arguments[j]) * adjoint_stride + w * row] += sum;
        }
    }
}

/// Whether the adjoint of some independent holds a NaN.
bool independent_adjoint_is_nan(const Tape& tape, const Workspace& workspace,
                                std::size_t adjoint_stride) {
    for (const slot_t location : tape.independents) {
        const double* adjoint = workspace.adjoints.data() + location * adjoint_stride;
        for (std::size_t e = 0; e < adjoint_stride; ++e) {
            if (adjoint[e] != adjoint[e]) return true;
        }
    }
    return false;
}

/// The sweep for any degree and any number of weight vectors; with FirstOrder the degree is 0 at
/// compile time, with UnitStride so is the stride of the kept coefficients (a zero-order forward
/// sweep kept them), and with SingleWeight the number of weight vectors is 1. Returns whether the
/// adjoint of an independent came out NaN.
template <bool FirstOrder, bool UnitStride, bool SingleWeight, bool ZeroFactors>
bool sweep(const Tape& tape, Workspace& workspace, int degree, std::size_t weight_count,
           const double* weights, double* gradient) {
    const int d = FirstOrder ? 0 : degree;
    const std::size_t q = SingleWeight ? 1 : weight_count;
    const std::size_t stride = UnitStride ? 1 : static_cast<std::size_t>(workspace.taylor_stride);
    const std::size_t row = static_cast<std::size_t>(d) + 1;
    const std::size_t adjoint_stride = q * row;
    const std::size_t m = tape.dependents.size();
    if (!(FirstOrder && SingleWeight && workspace.adjoints_cleared)) {
        workspace.adjoints.assign(static_cast<std::size_t>(tape.slot_count) * adjoint_stride, 0.0);
    }
    workspace.adjoints_cleared = false;
    for (std::size_t w = 0; w < q; ++w) {
        for (std::size_t i = 0; i < m; ++i) {
            workspace.adjoints[tape.dependents[i] * adjoint_stride + w * row + d] +=
                weights[w * m + i];
        }
    }

    // Series of partial derivatives, rebuilt per operation from the kept coefficients.
    workspace.partial_series.resize(2 * row);
    double* const f = workspace.partial_series.data();
    double* const g = f + row;

    double* const taylor = workspace.taylor.data();
    double* const adjoints = workspace.adjoints.data();
    std::size_t independent = tape.independents.size();
    bool nan_reached_independent = false;
    CallScratch& calls = workspace.calls;
    prepare_calls(tape, calls, q, d == 1);
    walk_backward(tape, [&](const OpView& view) KORVEX_SWEEP_STEP {
        const Op op = view.op;
        if (view.call != nullptr) {
            external_reverse(view, taylor, stride, adjoints, adjoint_stride, d, q, calls);
            return;
        }
        const double* bar_r = adjoints + view.slot * adjoint_stride;
        if (FirstOrder && SingleWeight && op == Op::independent && gradient != nullptr) {
            // Final here: every use of the independent comes after it on the tape.
            gradient[--independent] = bar_r[0];
            nan_reached_independent |= bar_r[0] != bar_r[0];
            return;
        }
        if (view.properties.differentiable_arguments == 0 || all_zero(bar_r, adjoint_stride))
            return;

        const ReverseStep step{d,      q,      bar_r,     adjoints,       adjoint_stride,
                               taylor, stride, view.slot, view.arguments, view.constants,
                               f,      g};
        dispatch(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
            definition_of<decltype(constant)>::template reverse<ZeroFactors>(step);
        });
    });
    if (FirstOrder && SingleWeight && gradient != nullptr) return nan_reached_independent;
    return independent_adjoint_is_nan(tape, workspace, adjoint_stride);
}

/// The sweep, plain first; again with zero factors winning if a NaN reached an independent (a NaN
/// that reaches none changes no result).
template <bool FirstOrder, bool UnitStride, bool SingleWeight>
void sweep_with_zero_factors(const Tape& tape, Workspace& workspace, int degree,
                             std::size_t weight_count, const double* weights, double* gradient) {
    if (repeat_sweep(tape, sweep<FirstOrder, UnitStride, SingleWeight, false>(
                               tape, workspace, degree, weight_count, weights, gradient))) {
        sweep<FirstOrder, UnitStride, SingleWeight, true>(tape, workspace, degree, weight_count,
                                                          weights, gradient);
    }
}

}  // namespace

void reverse_sweep(const Tape& tape, Workspace& workspace, int degree, std::size_t weight_count,
                   const double* weights) {
    if (degree == 0 && weight_count == 1 && workspace.taylor_stride == 1) {
        sweep_with_zero_factors<true, true, true>(tape, workspace, 0, 1, weights, nullptr);
    } else if (degree == 0 && weight_count == 1) {
        sweep_with_zero_factors<true, false, true>(tape, workspace, 0, 1, weights, nullptr);
    } else if (degree == 0 && workspace.taylor_stride == 1) {
        // Several weight vectors at first order: the degree loops fold away.
        sweep_with_zero_factors<true, true, false>(tape, workspace, 0, weight_count, weights,
                                                   nullptr);
    } else if (degree == 0) {
        sweep_with_zero_factors<true, false, false>(tape, workspace, 0, weight_count, weights,
                                                    nullptr);
    } else {
        sweep_with_zero_factors<false, false, false>(tape, workspace, degree, weight_count, weights,
                                                     nullptr);
    }
}

void first_order_reverse_sweep(const Tape& tape, Workspace& workspace, const double* weights,
                               double* z) {
    if (workspace.taylor_stride == 1) {
        if (repeat_sweep(tape, values_reverse_sweep(tape, workspace, weights, z))) {
            sweep<true, true, true, true>(tape, workspace, 0, 1, weights, z);
        }
    } else {
        sweep_with_zero_factors<true, false, true>(tape, workspace, 0, 1, weights, z);
    }
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
