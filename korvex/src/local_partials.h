// Local first and second partial derivatives of every taped operation at a point: what the
// first- and second-order sweeps that work on values (not on Taylor series) propagate.
#pragma once

#include "taylor_kernels.h"

namespace korvex::detail {

/// r = phi(a, b) near the point, to first order: dr = a_ da + b_ db.
struct FirstPartials {
    double a = 0.0, b = 0.0;
};

/// First partials from the values of the operands (Operands of stride 1 suffice); unary
/// operations take them from the degree-0 series of their Taylor kernels.
KORVEX_KERNEL FirstPartials first_partials(Op op, const Operands& values) {
    const double b = values.arg[1][0];
    switch (op) {
        case Op::independent:
        case Op::constant:
        case Op::count:
            return {};
        case Op::add:
            return {1.0, 1.0};
        case Op::sub:
            return {1.0, -1.0};
        case Op::mul:
            return {b, values.arg[0][0]};
        case Op::div:
            return {1.0 / b, -values.result[0] / b};
        case Op::add_scaled:
            return {1.0, values.constant};
        default: {
            double first[1] = {0.0};
            derivative_series(op, 0, values, first);
            return {first[0], 0.0};
        }
    }
}

/// r = phi(a, b) near the point: dr = a_ da + b_ db + (aa da^2 + 2 ab da db + bb db^2) / 2.
struct LocalPartials {
    double a = 0.0, b = 0.0, aa = 0.0, ab = 0.0, bb = 0.0;
};

/// Local partials from the values of the operands; unary operations take them from their Taylor
/// kernels, so each elementary function is differentiated in one place only.
KORVEX_KERNEL LocalPartials local_partials(Op op, const Operands& values) {
    const double a = values.arg[0][0];
    const double b = values.arg[1][0];
    const double r = values.result[0];
    switch (op) {
        case Op::independent:
        case Op::constant:
        case Op::count:
            return {};
        case Op::add:
            return {1.0, 1.0, 0.0, 0.0, 0.0};
        case Op::sub:
            return {1.0, -1.0, 0.0, 0.0, 0.0};
        case Op::mul:
            return {b, a, 0.0, 1.0, 0.0};
        case Op::div:
            return {1.0 / b, -r / b, 0.0, -1.0 / (b * b), 2.0 * r / (b * b)};
        case Op::add_scaled:
            return {1.0, values.constant, 0.0, 0.0, 0.0};
        default: {
            // Along the path a + t, coefficient 1 of the derivative series is phi''(a). The first
            // partial comes from the degree-0 series, which is what the gradient uses at a kink.
            double argument[2] = {a, 1.0};
            double result[2] = {r, 0.0};
            // The auxiliary location exists only for operations that have one.
            double auxiliary[2] = {info(op).auxiliaries != 0 ? values.auxiliary[0] : 0.0, 0.0};
            const Operands path{result, auxiliary, {argument, values.arg[1], values.arg[2]},
                                values.constant};
            forward_coefficient(op, 1, path);
            double series[2] = {0.0, 0.0};
            derivative_series(op, 1, path, series);
            return {first_partials(op, values).a, 0.0, series[1], 0.0, 0.0};
        }
    }
}

}  // namespace korvex::detail
