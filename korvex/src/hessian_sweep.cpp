// Hessian by forward-over-reverse in vector mode: every operation is reduced to its local first
// and second partial derivatives, then one forward sweep carries the tangents of a block of
// directions and one reverse sweep the adjoints of the value and of those tangents.
#include "hessian_sweep.h"

#include <algorithm>
#include <vector>

#include "forward_sweep.h"
#include "local_partials.h"
#include "tape_walk.h"

namespace korvex::detail {

void hessian_sweep(const Tape& tape, Workspace& workspace, const double* x, double* const* H) {
    const int n = tape.independent_count();
    forward_sweep_values(tape, workspace, x);
    workspace.kept_degree = 0;

    std::vector<LocalPartials> partials(tape.ops.size());
    {
        double* const values = workspace.taylor.data();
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

    // Directions per block: each needs a tangent and a tangent adjoint per location.
    const std::size_t block = items_within_budget(2 * sizeof(double) * tape.slot_count,
                                                  static_cast<std::size_t>(n));
    // An operation's tangent row is written by it; the adjoint rows accumulate.
    std::vector<double>& tangent = workspace.tangents;
    std::vector<double>& tangent_adjoint = workspace.adjoints;
    tangent.resize(tape.slot_count * block);
    tangent_adjoint.resize(tape.slot_count * block);
    std::vector<char> reached(tape.slot_count);
    const std::vector<double> zeros(block, 0.0);
    // An independent's tangent is a unit vector of the block or zero, and a constant's is zero:
    // such rows are not stored but described by `shape`, and their terms added entry by entry.
    constexpr int stored_row = -1;
    constexpr int zero_row = -2;
    std::vector<int> shape(tape.slot_count, zero_row);
    auto tangent_row = [&](slot_t location) {
        return shape[location] == stored_row ? &tangent[location * block] : zeros.data();
    };
    auto add_unit = [&](double* row, slot_t location, double factor) {
        if (shape[location] >= 0) row[shape[location]] += factor;
    };
    for (int first = 0; first < n; first += static_cast<int>(block)) {
        const std::size_t width = std::min<std::size_t>(block, static_cast<std::size_t>(n - first));

        // Tangents: independent first + k moves along direction k of the block.
        std::size_t index = 0;
        int independent = 0;
        walk_forward(tape, [&](const OpView& view) {
            const LocalPartials& p = partials[index++];
            const int arguments = view.properties.differentiable_arguments;
            if (arguments == 0) {
                const int k = view.op == Op::independent ? independent++ - first : -1;
                shape[view.slot] = k >= 0 && static_cast<std::size_t>(k) < width ? k : zero_row;
                return;
            }
            shape[view.slot] = stored_row;
            double* dr = &tangent[view.slot * block];
            const slot_t a = view.arguments[0];
            const slot_t b = arguments > 1 ? view.arguments[1] : a;
            const double pb = arguments > 1 ? p.b : 0.0;
            const double* da = tangent_row(a);
            const double* db = tangent_row(b);
            for (std::size_t k = 0; k < width; ++k) dr[k] = p.a * da[k] + pb * db[k];
            add_unit(dr, a, p.a);
            add_unit(dr, b, pb);
        });

        // Adjoints of the tangents. A row is written at its first contribution and added to after
        // that, so rows that no path reaches cost nothing; an unreached row reads as zeros.
        // Contribution to the row of target: scale * bar_dr + ca * (tangent of a) + cb * (tangent
        // of b).
        std::fill(reached.begin(), reached.end(), 0);
        auto contribute = [&](slot_t target, double scale, const double* bar_dr, double ca,
                              slot_t a, double cb, slot_t b) {
            double* row = &tangent_adjoint[target * block];
            const double* da = tangent_row(a);
            const double* db = tangent_row(b);
            if (reached[target]) {
                for (std::size_t k = 0; k < width; ++k) row[k] += scale * bar_dr[k] + ca * da[k] + cb * db[k];
            } else {
                for (std::size_t k = 0; k < width; ++k) row[k] = scale * bar_dr[k] + ca * da[k] + cb * db[k];
                reached[target] = 1;
            }
            add_unit(row, a, ca);
            add_unit(row, b, cb);
        };
        index = tape.ops.size();
        walk_backward(tape, [&](const OpView& view) {
            const LocalPartials& p = partials[--index];
            const int arguments = view.properties.differentiable_arguments;
            const double bar_r = value_adjoint[view.slot];
            if (arguments == 0 || (bar_r == 0.0 && !reached[view.slot])) return;
            const double* bar_dr = reached[view.slot] ? &tangent_adjoint[view.slot * block] : zeros.data();
            const slot_t a = view.arguments[0];
            if (arguments == 1) {
                contribute(a, p.a, bar_dr, bar_r * p.aa, a, 0.0, a);
                return;
            }
            const slot_t b = view.arguments[1];
            contribute(a, p.a, bar_dr, bar_r * p.aa, a, bar_r * p.ab, b);
            contribute(b, p.b, bar_dr, bar_r * p.ab, a, bar_r * p.bb, b);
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
