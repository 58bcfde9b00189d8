// Higher-order reverse sweep: from the adjoints of a result's Taylor coefficients to those of its
// arguments, u_j += sum_{k=j..d} r_k (d r / d u)_{k-j}, operation by operation from the last.
#include "reverse_sweep.h"

#include "tape_walk.h"

namespace korvex::detail {
namespace {

/// bar_a[j] += factor * sum_{k=j..d} bar_r[k] f[k-j]
KORVEX_KERNEL void accumulate(double* bar_a, const double* bar_r, const double* f, int d, double factor) {
    // Row j takes only the terms with k >= j, since a coefficient of the argument affects the
    // result's coefficients of its own order and above. With d = 1, bar_a[0] gains factor *
    // (bar_r[0] f[0] + bar_r[1] f[1]) and bar_a[1] gains factor * bar_r[1] f[0].
    for (int j = 0; j <= d; ++j) {
        double sum = 0.0;
        for (int k = j; k <= d; ++k) sum += bar_r[k] * f[k - j];
        bar_a[j] += factor * sum;
    }
}

KORVEX_KERNEL bool all_zero(const double* x, int d) {
    for (int k = 0; k <= d; ++k) {
        // A NaN compares unequal to zero, so a row holding one is still propagated; a row of
        // negative zeros counts as zero.
        if (x[k] != 0.0) return false;
    }
    return true;
}

/// The sweep for any degree; with FirstOrder the degree is 0 at compile time.
template <bool FirstOrder>
void sweep(Tape& tape, int degree, const double* weights) {
    const int d = FirstOrder ? 0 : degree;
    // Taylor rows and adjoint rows have separate strides, because the forward sweep may have kept
    // more coefficients than the d + 1 used here.
    const std::size_t stride = static_cast<std::size_t>(tape.taylor_stride);
    const std::size_t adjoint_stride = static_cast<std::size_t>(d) + 1;
    tape.adjoints.assign(static_cast<std::size_t>(tape.slot_count) * adjoint_stride, 0.0);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        // Added, not assigned: a slot listed twice among the dependents gets the sum of both
        // weights.
        tape.adjoints[tape.dependents[i] * adjoint_stride + d] += weights[i];
    }

    // Series of partial derivatives, rebuilt per operation from the kept coefficients.
    std::vector<double> series(2 * adjoint_stride);
    double* const f = series.data();
    double* const g = f + adjoint_stride;

    // Taken after the assign above, which may move the adjoints' storage.
    double* const taylor = tape.taylor.data();
    double* const adjoints = tape.adjoints.data();
    walk_backward(tape, [&](const OpView& view) {
        const Op op = view.op;
        const double* bar_r = adjoints + view.slot * adjoint_stride;
        // Leaves this operation only; the walk goes on. Besides saving work, it keeps an infinite
        // partial from turning a zero adjoint into NaN.
        if (view.properties.differentiable_arguments == 0 || all_zero(bar_r, d)) return;

        const Operands operands = operands_of(view, taylor, stride);
        double* bar_a = adjoints + static_cast<std::size_t>(view.arguments[0]) * adjoint_stride;
        double* bar_b = view.properties.arguments > 1
                            ? adjoints + static_cast<std::size_t>(view.arguments[1]) * adjoint_stride
                            : nullptr;

        switch (op) {
            case Op::add:
                // For a + a both rows are the same, and the two loops together add bar_r twice, as
                // they must.
                for (int k = 0; k <= d; ++k) bar_a[k] += bar_r[k];
                for (int k = 0; k <= d; ++k) bar_b[k] += bar_r[k];
                break;
            case Op::sub:
                for (int k = 0; k <= d; ++k) bar_a[k] += bar_r[k];
                for (int k = 0; k <= d; ++k) bar_b[k] -= bar_r[k];
                break;
            case Op::mul:
                accumulate(bar_a, bar_r, operands.arg[1], d, 1.0);
                accumulate(bar_b, bar_r, operands.arg[0], d, 1.0);
                break;
            case Op::div: {
                // d r / d a = 1 / b,  d r / d b = -r / b
                const double* b = operands.arg[1];
                const double* r = operands.result;
                for (int k = 0; k <= d; ++k) {
                    // Increasing k matters: each quotient coefficient is computed from the earlier
                    // ones in the same series. The numerator 1 is constant, hence 0.0 for k > 0.
                    // With b[0] = 2 and r[0] = 3, f[0] is 0.5 and g[0] is 1.5; the minus sign of d
                    // r / d b comes in as the factor -1.0 below.
                    f[k] = k == 0 ? 1.0 / b[0] : quotient_coefficient(0.0, f, b, k);
                    g[k] = k == 0 ? r[0] / b[0] : quotient_coefficient(r[k], g, b, k);
                }
                accumulate(bar_a, bar_r, f, d, 1.0);
                accumulate(bar_b, bar_r, g, d, -1.0);
                break;
            }
            case Op::add_const:
                for (int k = 0; k <= d; ++k) bar_a[k] += bar_r[k];
                break;
            case Op::const_sub:
            case Op::neg:
                for (int k = 0; k <= d; ++k) bar_a[k] -= bar_r[k];
                break;
            case Op::mul_const:
                for (int k = 0; k <= d; ++k) bar_a[k] += operands.constant * bar_r[k];
                break;
            case Op::div_const:
                for (int k = 0; k <= d; ++k) bar_a[k] += bar_r[k] / operands.constant;
                break;
            default:
                derivative_series(op, d, operands, f);
                // Only the first argument receives an adjoint here, from the single series in f.
                accumulate(bar_a, bar_r, f, d, 1.0);
                break;
        }
    });
}

}  // namespace

void reverse_sweep(Tape& tape, int degree, const double* weights) {
    if (degree == 0) {
        // Fixing d at 0 reduces every coefficient loop to one pass.
        sweep<true>(tape, 0, weights);
    } else {
        sweep<false>(tape, degree, weights);
    }
}

}  // namespace korvex::detail
