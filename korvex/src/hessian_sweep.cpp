// Hessian by forward-over-reverse in vector mode: every operation is reduced to its local first
// and second partial derivatives, then one forward sweep carries the tangents of a block of
// directions and one reverse sweep the adjoints of the value and of those tangents.
#include "hessian_sweep.h"

#include <algorithm>
#include <vector>

#include "forward_sweep.h"
#include "tape_walk.h"

namespace korvex::detail {
namespace {

/// r = phi(a, b) near the point: dr = a_ da + b_ db + (aa da^2 + 2 ab da db + bb db^2) / 2.
struct LocalPartials {
    double a = 0.0, b = 0.0, aa = 0.0, ab = 0.0, bb = 0.0;
};

/// Local partials from the values of the operands; unary operations take them from their Taylor
/// kernels, so each elementary function is differentiated in one place only.
LocalPartials local_partials(Op op, const Operands& values) {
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
        default: {
            // Along the path a + t: coefficient 0 of the derivative series is phi'(a), coefficient
            // 1 is phi''(a). The first partial comes from the degree-0 series, which is what the
            // gradient uses at a kink.
            double argument[2] = {a, 1.0};
            double result[2] = {r, 0.0};
            double auxiliary[2] = {values.auxiliary[0], 0.0};
            const double* extra[2] = {values.arg[1], values.arg[2]};
            const Operands path{result, auxiliary, {argument, extra[0], extra[1]}, values.constant};
            forward_coefficient(op, 1, path);
            double first[1] = {0.0};
            double series[2] = {0.0, 0.0};
            derivative_series(op, 0, path, first);
            derivative_series(op, 1, path, series);
            return {first[0], 0.0, series[1], 0.0, 0.0};
        }
    }
}

/// Directions per block: as many as fit a fixed budget of tangent storage, at least one.
std::size_t block_size(std::size_t locations, int n) {
    constexpr std::size_t budget_bytes = std::size_t{64} << 20;
    const std::size_t fit = budget_bytes / (2 * sizeof(double) * std::max<std::size_t>(locations, 1));
    return std::clamp<std::size_t>(fit, 1, static_cast<std::size_t>(std::max(n, 1)));
}

}  // namespace

void hessian_sweep(Tape& tape, const double* x, double* const* H) {
    const int n = tape.independent_count();
    forward_sweep_values(tape, x);
    tape.kept_degree = 0;

    std::vector<LocalPartials> partials(tape.ops.size());
    {
        double* const values = tape.taylor.data();
        std::size_t index = 0;
        walk_forward(tape, [&](const OpView& view) {
            partials[index++] = local_partials(view.op, operands_of(view, values, 1));
        });
    }

    // Adjoints of the values: the same for every direction.
    std::vector<double> value_adjoint(tape.slot_count, 0.0);
    value_adjoint[tape.dependents[0]] = 1.0;
    {
        std::size_t index = tape.ops.size();
        walk_backward(tape, [&](const OpView& view) {
            const LocalPartials& p = partials[--index];
            const double bar_r = value_adjoint[view.slot];
            if (bar_r == 0.0 || view.properties.differentiable_arguments == 0) return;
            value_adjoint[view.arguments[0]] += p.a * bar_r;
            if (view.properties.differentiable_arguments > 1) value_adjoint[view.arguments[1]] += p.b * bar_r;
        });
    }

    const std::size_t block = block_size(tape.slot_count, n);
    // Every location's tangent row is written by its operation; the adjoint rows accumulate.
    std::vector<double>& tangent = tape.tangents;
    std::vector<double>& tangent_adjoint = tape.adjoints;
    tangent.resize(tape.slot_count * block);
    tangent_adjoint.resize(tape.slot_count * block);
    std::vector<char> reached(tape.slot_count);
    const std::vector<double> zeros(block, 0.0);
    for (int first = 0; first < n; first += static_cast<int>(block)) {
        const std::size_t width = std::min<std::size_t>(block, static_cast<std::size_t>(n - first));

        // Tangents: independent first + k moves along direction k of the block.
        std::size_t index = 0;
        int independent = 0;
        walk_forward(tape, [&](const OpView& view) {
            const LocalPartials& p = partials[index++];
            double* dr = &tangent[view.slot * block];
            const int arguments = view.properties.differentiable_arguments;
            if (arguments == 0) {
                std::fill(dr, dr + width, 0.0);
                if (view.op == Op::independent) {
                    const int k = independent++ - first;
                    if (k >= 0 && static_cast<std::size_t>(k) < width) dr[k] = 1.0;
                }
                return;
            }
            const double* da = &tangent[view.arguments[0] * block];
            if (arguments == 1) {
                for (std::size_t k = 0; k < width; ++k) dr[k] = p.a * da[k];
            } else {
                const double* db = &tangent[view.arguments[1] * block];
                for (std::size_t k = 0; k < width; ++k) dr[k] = p.a * da[k] + p.b * db[k];
            }
        });

        // Adjoints of the tangents. A row is written at its first contribution and added to after
        // that, so rows that no path reaches cost nothing; an unreached row reads as zeros.
        std::fill(reached.begin(), reached.end(), 0);
        auto contribute = [&](slot_t location, auto&& term) {
            double* row = &tangent_adjoint[location * block];
            if (reached[location]) {
                for (std::size_t k = 0; k < width; ++k) row[k] += term(k);
            } else {
                for (std::size_t k = 0; k < width; ++k) row[k] = term(k);
                reached[location] = 1;
            }
        };
        index = tape.ops.size();
        walk_backward(tape, [&](const OpView& view) {
            const LocalPartials& p = partials[--index];
            const int arguments = view.properties.differentiable_arguments;
            const double bar_r = value_adjoint[view.slot];
            if (arguments == 0 || (bar_r == 0.0 && !reached[view.slot])) return;
            const double* bar_dr = reached[view.slot] ? &tangent_adjoint[view.slot * block] : zeros.data();
            const double* da = &tangent[view.arguments[0] * block];
            if (arguments == 1) {
                const double curvature = bar_r * p.aa;
                contribute(view.arguments[0], [&](std::size_t k) { return p.a * bar_dr[k] + curvature * da[k]; });
                return;
            }
            const double* db = &tangent[view.arguments[1] * block];
            contribute(view.arguments[0], [&](std::size_t k) {
                return p.a * bar_dr[k] + bar_r * (p.aa * da[k] + p.ab * db[k]);
            });
            contribute(view.arguments[1], [&](std::size_t k) {
                return p.b * bar_dr[k] + bar_r * (p.ab * da[k] + p.bb * db[k]);
            });
        });

        for (int i = first; i < n; ++i) {
            const slot_t location = tape.independents[i];
            const double* row = reached[location] ? &tangent_adjoint[location * block] : zeros.data();
            const int last = std::min(i, first + static_cast<int>(width) - 1);
            for (int j = first; j <= last; ++j) H[i][j] = row[j - first];
        }
    }
}

}  // namespace korvex::detail
