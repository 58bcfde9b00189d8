// Higher-order reverse sweep: from the adjoints of a result's Taylor coefficients to those of its
// arguments, u_j += sum_{k=j..d} r_k (d r / d u)_{k-j}, operation by operation from the last.
// One sweep carries q weight vectors at once, so the derivative series of each operation are
// built once for all of them.
#include "sweeps/taylor_reverse.h"

#include "compose/external_calls.h"
#include "compose/nested_tape.h"
#include "sweeps/value_reverse.h"
#include "sweeps/zero_factors.h"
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
                return adjoints[(view.location + i) * adjoint_stride + w * row +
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
bool independent_adjoint_is_nan(const Tape& tape, const double* adjoints,
                                std::size_t adjoint_stride) {
    for (const location_t location : tape.independents) {
        if (any_nan(adjoints + location * adjoint_stride, adjoint_stride)) return true;
    }
    return false;
}

/// What a reverse sweep takes as constants at compile time, so that its loops fold: the degree
/// (first order, or any), the stride of the kept coefficients (values alone, as a zero-order
/// forward sweep keeps them, or that of the kept sweep) and the number of weight vectors.
enum class Degree { first, any };
enum class Kept { values, any_stride };
enum class Weights { one, many };

/// The sweep for any degree and any number of weight vectors, in the shape given at compile time.
/// Returns whether the adjoint of an independent came out NaN.
template <Degree D, Kept K, Weights W, bool ZeroFactors>
bool sweep(const Tape& tape, Workspace& workspace, int degree, std::size_t weight_count,
           const double* weights, double* gradient) {
    constexpr bool first_order = D == Degree::first;
    constexpr bool one_weight = W == Weights::one;
    const int d = first_order ? 0 : degree;
    const std::size_t q = one_weight ? 1 : weight_count;
    const std::size_t stride = K == Kept::values ? 1 : workspace.kept.stride();
    const std::size_t row = static_cast<std::size_t>(d) + 1;
    const std::size_t adjoint_stride = q * row;
    const std::size_t m = tape.dependents.size();
    // Those a sweep left zero serve as they are (Adjoints::zeroed).
    double* const adjoints =
        workspace.adjoints.zeroed(static_cast<std::size_t>(tape.location_count) * adjoint_stride);
    for (std::size_t w = 0; w < q; ++w) {
        for (std::size_t i = 0; i < m; ++i) {
            adjoints[tape.dependents[i] * adjoint_stride + w * row + d] += weights[w * m + i];
        }
    }

    // Series of partial derivatives, rebuilt per operation from the kept coefficients.
    workspace.partial_series.resize(2 * row);
    double* const f = workspace.partial_series.data();
    double* const g = f + row;

    double* const taylor = workspace.taylor.data();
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
        const double* bar_r = adjoints + view.location * adjoint_stride;
        if (first_order && one_weight && op == Op::independent && gradient != nullptr) {
            // Final here: every use of the independent comes after it on the tape.
            gradient[--independent] = bar_r[0];
            nan_reached_independent |= bar_r[0] != bar_r[0];
            return;
        }
        if (view.properties.differentiable_arguments == 0 || all_zero(bar_r, adjoint_stride))
            return;

        const ReverseStep step{d,      q,      bar_r,         adjoints,       adjoint_stride,
                               taylor, stride, view.location, view.arguments, view.constants,
                               f,      g};
        dispatch(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
            definition_of<decltype(constant)>::template reverse<ZeroFactors>(step);
        });
    });
    if (first_order && one_weight && gradient != nullptr) return nan_reached_independent;
    return independent_adjoint_is_nan(tape, adjoints, adjoint_stride);
}

/// The sweep, plain first; again with zero factors winning if a NaN reached an independent (a NaN
/// that reaches none changes no result).
template <Degree D, Kept K, Weights W>
void sweep_with_zero_factors(const Tape& tape, Workspace& workspace, int degree,
                             std::size_t weight_count, const double* weights, double* gradient) {
    with_zero_factors(tape, [&](auto products) {
        return sweep<D, K, W, decltype(products)::value>(tape, workspace, degree, weight_count,
                                                         weights, gradient);
    });
}

}  // namespace

void reverse_sweep(const Tape& tape, Workspace& workspace, int degree, std::size_t weight_count,
                   const double* weights) {
    const bool values = workspace.kept.unit_stride();
    if (degree == 0 && weight_count == 1 && values) {
        sweep_with_zero_factors<Degree::first, Kept::values, Weights::one>(tape, workspace, 0, 1,
                                                                           weights, nullptr);
    } else if (degree == 0 && weight_count == 1) {
        sweep_with_zero_factors<Degree::first, Kept::any_stride, Weights::one>(tape, workspace, 0,
                                                                               1, weights, nullptr);
    } else if (degree == 0 && values) {
        // Several weight vectors at first order: the degree loops fold away.
        sweep_with_zero_factors<Degree::first, Kept::values, Weights::many>(
            tape, workspace, 0, weight_count, weights, nullptr);
    } else if (degree == 0) {
        sweep_with_zero_factors<Degree::first, Kept::any_stride, Weights::many>(
            tape, workspace, 0, weight_count, weights, nullptr);
    } else {
        sweep_with_zero_factors<Degree::any, Kept::any_stride, Weights::many>(
            tape, workspace, degree, weight_count, weights, nullptr);
    }
}

void first_order_reverse_sweep(const Tape& tape, Workspace& workspace, const double* weights,
                               double* z) {
    if (!workspace.kept.unit_stride()) {
        sweep_with_zero_factors<Degree::first, Kept::any_stride, Weights::one>(tape, workspace, 0,
                                                                               1, weights, z);
        return;
    }
    // On values alone the plain pass is the sweep with the statement operations written out.
    with_zero_factors(tape, [&](auto products) {
        if constexpr (products) {
            return sweep<Degree::first, Kept::values, Weights::one, true>(tape, workspace, 0, 1,
                                                                          weights, z);
        } else {
            return values_reverse_sweep(tape, workspace, weights, z);
        }
    });
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
