// r = phi(a, b) carries dr = phi_a da + phi_b db and
// d2r = phi_a d2a + phi_b d2b + phi_aa da da^T + phi_ab (da db^T + db da^T) + phi_bb db db^T,
// each location in the register the register map gives it.
#include "sweeps/second_order_forward.h"

#include <cmath>

#include "ops/local_partials.h"
#include "sweeps/register_map.h"
#include "sweeps/zero_factors.h"
#include "tape/comparison_count.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

/// Doubles a register holds: the gradient (n) and the lower triangle of the Hessian.
std::size_t derivative_width(std::size_t n) { return n + n * (n + 1) / 2; }

/// Bytes of storage forward-over-reverse needs per location at the least: a value, a value
/// adjoint, one tangent and its adjoint, and the bookkeeping of their shapes.
constexpr std::size_t reverse_bytes_per_location = 4 * sizeof(double) + sizeof(int) + 1;

}  // namespace

bool prefers_forward_hessian(const Tape& tape) {
    // Its partials are those of elementary operations: external calls have none.
    if (!tape.calls.empty()) return false;
    const std::size_t locations = tape.location_count;
    if (items_within_budget(reverse_bytes_per_location, locations) == locations) return false;
    const std::size_t n = tape.independents.size();
    // The cost per operation grows as n^2 against n for forward-over-reverse: worth it for few.
    constexpr std::size_t most_independents = 16;
    if (n > most_independents) return false;
    const std::size_t registers = registers_of(tape).count;
    const std::size_t bytes_per_register = (1 + derivative_width(n)) * sizeof(double);
    return items_within_budget(bytes_per_register, registers) == registers;
}

namespace {

/// One forward sweep of second order into H; with ZeroFactors a zero factor wins over an infinite
/// or NaN one in every product. Returns whether an entry of H came out infinite or NaN.
template <bool ZeroFactors>
bool forward_hessian(const Tape& tape, Workspace& workspace, const double* x, double* const* H,
                     ComparisonCount* count) {
    const RegisterMap& map = registers_of(tape);
    const location_t* registers = map.register_of.data();
    const std::size_t n = tape.independents.size();
    const std::size_t width = derivative_width(n);
    workspace.taylor.reset(map.count);
    workspace.tangents.resize(static_cast<std::size_t>(map.count) * width);
    double* const values = workspace.taylor.data();
    double* const derivatives = workspace.tangents.data();
    auto gradient_of = [&](location_t location) {
        return derivatives + registers[location] * width;
    };
    auto times = [](double x, double y) { return product_of<ZeroFactors>(x, y); };

    std::size_t independent = 0;
    std::size_t operation = 0;
    std::size_t next_comparison = count != nullptr ? count->next_position() : 0;
    KORVEX_ASSERT(tape.calls.empty());  // prefers_forward_hessian refuses tapes with calls
    walk_operations_forward(tape, [&](const OpView& view) KORVEX_SWEEP_STEP {
        if (count != nullptr && operation == next_comparison) {
            count->check_before(operation, values, registers, 1);
            next_comparison = count->next_position();
        }
        ++operation;
        const Operands operands = operands_in_registers(view, values, 1, registers);
        double* const g = gradient_of(static_cast<location_t>(view.location));
        double* const h = g + n;
        const unsigned arguments = view.properties.differentiable_arguments;
        if (view.op == Op::independent) {
            operands.result[0] = x[independent];
            for (std::size_t e = 0; e < width; ++e) g[e] = 0.0;
            g[independent++] = 1.0;
            return;
        }
        if (view.op == Op::constant) {
            operands.result[0] = operands.constant;
            for (std::size_t e = 0; e < width; ++e) g[e] = 0.0;
            return;
        }
        forward_coefficient(view.op, 0, operands);
        if (arguments == 0) {
            for (std::size_t e = 0; e < width; ++e) g[e] = 0.0;
            return;
        }
        const LocalPartials p = local_partials(view.op, operands);
        const double* ga = gradient_of(view.arguments[0]);
        // A unary operation reads its only argument twice, with no weight on the second.
        const double* gb = arguments > 1 ? gradient_of(view.arguments[1]) : ga;
        const double pb = arguments > 1 ? p.b : 0.0;
        const double* ha = ga + n;
        const double* hb = gb + n;
        for (std::size_t i = 0; i < n; ++i) g[i] = times(p.a, ga[i]) + times(pb, gb[i]);
        std::size_t e = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j <= i; ++j, ++e) {
                double entry = times(p.a, ha[e]) + times(times(p.aa, ga[i]), ga[j]);
                if (arguments > 1) {
                    entry += times(p.b, hb[e]) +
                             times(p.ab, times(ga[i], gb[j]) + times(ga[j], gb[i])) +
                             times(times(p.bb, gb[i]), gb[j]);
                }
                h[e] = entry;
            }
        }
    });
    if (count != nullptr) count->check_before(tape.ops.size(), values, registers, 1);
    const double* const h = gradient_of(tape.dependents[0]) + n;
    bool non_finite = false;
    std::size_t e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j, ++e) {
            H[i][j] = h[e];
            non_finite |= !std::isfinite(h[e]);
        }
    }
    return non_finite;
}

}  // namespace

int forward_hessian_sweep(const Tape& tape, Workspace& workspace, const double* x,
                          double* const* H) {
    // Values in registers: nothing is kept for a reverse sweep.
    workspace.kept.lay_out(1);
    ComparisonCount count(tape);
    ComparisonCount* const counting = tape.comparisons.size() != 0 ? &count : nullptr;
    // The trigger: an entry of H that is NaN or infinite. Comparisons are counted by the plain
    // pass, before the second: a tape set to raise throws there.
    int changed = 0;
    with_zero_factors(tape, [&](auto products) {
        constexpr bool zero_factors = decltype(products)::value;
        const bool non_finite =
            forward_hessian<zero_factors>(tape, workspace, x, H, zero_factors ? nullptr : counting);
        if (!zero_factors && counting != nullptr) changed = count.result(tape);
        return non_finite;
    });
    return changed;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
