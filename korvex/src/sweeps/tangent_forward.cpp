// First-order forward sweep carrying p tangent directions at once: each operation's local
// partials are found once and applied to all of them.
#include "sweeps/tangent_forward.h"

#include <algorithm>
#include <cmath>

#include "compose/external_calls.h"
#include "ops/local_partials.h"
#include "sweeps/zero_factors.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

namespace {

/// Tangents through a kink (see at_kink), where no partial serves every direction: each direction
/// takes the coefficient that a forward sweep of degree 1 along it gives, so that the sign of the
/// tangent decides the side, as the rule of fabs along a path has it. Out of line: kinks are rare.
[[gnu::noinline, gnu::cold]] void kink_tangents(Op op, const Operands& values, std::size_t p,
                                                const double* da, const double* db, double* dr) {
    for (std::size_t k = 0; k < p; ++k) {
        double a[2] = {values.arg[0][0], da[k]};
        double b[2] = {values.arg[1][0], db != nullptr ? db[k] : 0.0};
        double r[2] = {values.result[0], 0.0};
        forward_coefficient(op, 1, Operands{r, r, {a, b, b}, values.constant});
        dr[k] = r[1];
    }
}

/// The sweep; with ZeroFactors a zero tangent entry times an infinite partial is 0 (the rule of
/// adouble.h). Returns whether a dependent's tangent came out NaN or infinite.
template <bool ZeroFactors>
bool tangents(const Tape& tape, Workspace& workspace, std::size_t p, const double* directions,
              double* dependent_tangents) {
    auto times = [](double x, double y) { return product_of<ZeroFactors>(x, y); };
    workspace.tangents.resize(static_cast<std::size_t>(tape.location_count) * p);
    double* const dx = workspace.tangents.data();
    double* const values = workspace.taylor.data();
    std::size_t independent = 0;
    CallScratch& calls = workspace.calls;
    prepare_calls(tape, calls, 1);
    walk_forward(tape, [&](const OpView& view) KORVEX_SWEEP_STEP {
        double* dr = dx + view.location * p;
        if (view.call != nullptr) {
            call_tangents(view, values, 1, dx, p, p, nullptr, calls);
            return;
        }
        const int arguments = view.properties.differentiable_arguments;
        if (view.op == Op::independent) {
            std::copy(directions + independent * p, directions + (independent + 1) * p, dr);
            ++independent;
            return;
        }
        if (arguments == 0) {
            std::fill(dr, dr + p, 0.0);
            return;
        }
        const double* da = dx + static_cast<std::size_t>(view.arguments[0]) * p;
        const double* db =
            arguments == 1 ? nullptr : dx + static_cast<std::size_t>(view.arguments[1]) * p;
        dispatch(view.op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
            using D = definition_of<decltype(constant)>;
            const Operands operands = operands_of(view, values, 1);
            if constexpr (D::has_kink) {
                if (D::at_kink(operands)) return kink_tangents(view.op, operands, p, da, db, dr);
            }
            // The partials of the operations of statements are constants or operands: inlined,
            // the sums and differences need no products.
            const FirstPartials partials = D::first(operands);
            if constexpr (info(decltype(constant)::value).differentiable_arguments == 1) {
                for (std::size_t k = 0; k < p; ++k) dr[k] = times(partials.a, da[k]);
            } else {
                for (std::size_t k = 0; k < p; ++k) {
                    dr[k] = times(partials.a, da[k]) + times(partials.b, db[k]);
                }
            }
        });
    });
    bool non_finite = false;
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        const double* source = dx + static_cast<std::size_t>(tape.dependents[i]) * p;
        non_finite |= any_not_finite(source, p);
        std::copy(source, source + p, dependent_tangents + i * p);
    }
    return non_finite;
}

}  // namespace

void tangent_sweep(const Tape& tape, Workspace& workspace, std::size_t p, const double* directions,
                   double* dependent_tangents) {
    // The trigger: a dependent's tangent that is NaN or infinite.
    with_zero_factors(tape, [&](auto products) {
        return tangents<decltype(products)::value>(tape, workspace, p, directions,
                                                   dependent_tangents);
    });
}

bool meets_kink(const Tape& tape, Workspace& workspace) {
    double* const values = workspace.taylor.data();
    bool kink = false;
    walk_forward(
        tape, [&](const OpView& view) { kink |= at_kink(view.op, operands_of(view, values, 1)); });
    return kink;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
