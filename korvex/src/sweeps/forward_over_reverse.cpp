// Hessian products by forward-over-reverse in vector mode: every operation is reduced to its local
// first and second partial derivatives, then one forward sweep carries the tangents of a block of
// directions and one reverse sweep the adjoints of the value and of those tangents.
#include "sweeps/forward_over_reverse.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ops/local_partials.h"
#include "sweeps/register_map.h"
#include "sweeps/taylor_forward.h"
#include "sweeps/taylor_reverse.h"
#include "sweeps/zero_factors.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

SecondOrderRun begin_second_order(const Tape& tape, Workspace& workspace, const double* weights,
                                  std::size_t block) {
    SecondOrderScratch& scratch = workspace.second_order;
    // Tangents are kept for every location, the reverse sweep reading them back; adjoints live in
    // the registers of the values alive at once (register_map.h), where a location's adjoint is
    // alive from its last use to the operation that writes it, as its value is the other way.
    const RegisterMap& map = registers_of(tape);
    workspace.tangents.resize(static_cast<std::size_t>(tape.location_count) * block);
    workspace.adjoints.scratch(static_cast<std::size_t>(map.count) * block);
    scratch.value_adjoint.resize(map.count);
    scratch.moving.resize(tape.location_count);
    // Blocks of more than 4 directions describe tangents by their shapes (see products).
    scratch.shape.resize(block > 4 ? tape.location_count : 0);
    scratch.reached.resize(map.count);
    scratch.zeros.assign(block, 0.0);
    scratch.products.resize(tape.independents.size() * block);
    return {weights, block, nullptr, 0};
}

SecondOrderRun begin_second_order_at(const Tape& tape, Workspace& workspace, const double* x,
                                     const double* weights, std::size_t block) {
    // Comparisons are checked by the value sweep alone: a tape with some gets one of its own, and
    // so does one with calls, whose inner tapes count theirs there.
    if (tape.comparisons.size() != 0 || !tape.calls.empty()) {
        const int changed = forward_sweep_values(tape, workspace, x);
        SecondOrderRun run = begin_second_order(tape, workspace, weights, block);
        run.changed = changed;
        return run;
    }
    prepare_taylor(tape, workspace, 0);
    SecondOrderRun run = begin_second_order(tape, workspace, weights, block);
    run.point = x;
    return run;
}

namespace {

/// The first partials of op as the second-order sweeps take them (second_order_first_partials).
KORVEX_KERNEL FirstPartials partials_of(Op op, const Operands& operands) {
    return dispatch(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
        return second_order_first_partials<decltype(constant)::value>(operands);
    });
}

/// The first and second partials of op, or only the first where curved is false.
KORVEX_KERNEL LocalPartials partials_of(Op op, const Operands& operands, bool curved) {
    return dispatch(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
        constexpr Op O = decltype(constant)::value;
        if (curved) return definition<O>::local(operands);
        const FirstPartials first = second_order_first_partials<O>(operands);
        LocalPartials p;
        p.a = first.a;
        p.b = first.b;
        return p;
    });
}

/// The products for a block of width directions; with Width > 0 the width is that at compile
/// time, so that the few directions of a sparse Hessian cost unrolled loops. WithValues: the
/// forward sweep also finds the values, at point.
template <std::size_t Width, bool ZeroFactors, bool WithValues>
void products(const Tape& tape, Workspace& workspace, const double* weights, const double* point,
              std::size_t block_width, const Directions& directions) {
    const std::size_t width = Width > 0 ? Width : block_width;
    SecondOrderScratch& scratch = workspace.second_order;
    scratch.width = width;
    const RegisterMap& map = *assigned_registers(tape);  // assigned by begin_second_order
    const location_t* const register_of = map.register_of.data();
    double* const values = workspace.taylor.data();
    double* const tangent = workspace.tangents.data();
    const double* const zeros = scratch.zeros.data();

    // A tangent as a sweep reads it: its row (zeros where none is written) plus 1 at entry unit,
    // if unit >= 0. In a block of a few directions every location's row is written, and a mark
    // says whether it is zero; in a wide one, where rows are long, a unit vector (an independent's
    // tangent) or zero is only described by its shape, and its terms are added entry by entry.
    constexpr bool wide = Width == 0;
    constexpr int stored_row = -1;
    constexpr int zero_row = SecondOrderScratch::zero_row;
    struct Tangent {
        const double* row;
        int unit;
    };
    char* const moving = scratch.moving.data();
    int* const shape = scratch.shape.data();
    auto mark = [&](std::size_t location, int kind) {
        if constexpr (wide) {
            shape[location] = kind;
        } else {
            moving[location] = kind != zero_row;
        }
    };
    auto moves = [&](location_t location) {
        if constexpr (wide) {
            return shape[location] != zero_row;
        } else {
            return moving[location] != 0;
        }
    };
    auto tangent_of = [&](location_t location) {
        if constexpr (wide) {
            const int kind = shape[location];
            return Tangent{kind == stored_row ? tangent + location * width : zeros, kind};
        } else {
            return Tangent{tangent + location * width, zero_row};
        }
    };
    auto add_unit = [](double* row, const Tangent& t, double factor) {
        if (t.unit >= 0) row[t.unit] += factor;
    };
    auto write_zeros = [&](double* row) {
        if constexpr (!wide) {
            for (std::size_t k = 0; k < width; ++k) row[k] = 0.0;
        }
    };

    // Every location gets its tangent. An operation none of whose arguments move (whose tangents
    // are zero in every direction) costs no partials.
    std::size_t independent = 0;
    // Tapes with calls take products_through_calls: these walks need no call test.
    KORVEX_ASSERT(tape.calls.empty());
    walk_operations_forward(tape, [&](const OpView& view) KORVEX_SWEEP_STEP {
        const Operands operands = operands_of(view, values, 1);
        if constexpr (WithValues) {
            if (view.op == Op::independent) {
                operands.result[0] = point[independent];
            } else if (view.op == Op::constant) {
                operands.result[0] = operands.constant;
            } else {
                forward_coefficient(view.op, 0, operands);
            }
        }
        double* dr = tangent + view.location * width;
        const int arguments = view.properties.differentiable_arguments;
        if (arguments == 0) {
            if (view.op != Op::independent) {
                write_zeros(dr);
                mark(view.location, zero_row);
            } else if (directions.unit != nullptr) {
                const int unit = directions.unit[independent++];
                if constexpr (wide) {
                    mark(view.location, unit >= 0 ? unit : zero_row);
                } else {
                    write_zeros(dr);
                    if (unit >= 0) dr[unit] = 1.0;
                    mark(view.location, unit >= 0 ? stored_row : zero_row);
                }
            } else {
                const double* d = directions.dense + independent++ * width;
                for (std::size_t k = 0; k < width; ++k) dr[k] = d[k];
                mark(view.location, stored_row);
            }
            return;
        }
        const location_t a = view.arguments[0];
        const location_t b = view.arguments[1];
        const bool binary = arguments > 1;
        if (!moves(a) && !(binary && moves(b))) {
            write_zeros(dr);
            mark(view.location, zero_row);
            return;
        }
        mark(view.location, stored_row);
        const FirstPartials p = partials_of(view.op, operands);
        const Tangent ta = tangent_of(a);
        const Tangent tb = binary ? tangent_of(b) : Tangent{zeros, zero_row};
        for (std::size_t k = 0; k < width; ++k) {
            dr[k] =
                product_of<ZeroFactors>(p.a, ta.row[k]) + product_of<ZeroFactors>(p.b, tb.row[k]);
        }
        add_unit(dr, ta, p.a);
        add_unit(dr, tb, p.b);
    });
    if constexpr (WithValues) workspace.kept.keep(0);

    // Adjoints of the values and of the tangents, in registers: each gathers the contributions of
    // the operations that read its location and is taken at the operation that writes it, which
    // leaves the register to the next location. A tangent adjoint row is written at its first
    // contribution and added to after that, so that no row is ever cleared; one without any
    // (unmarked) reads as zeros. An independent's is its row of the products.
    double* const value_adjoint = scratch.value_adjoint.data();
    // Sized by begin_second_order, and every row written before it is read (reached).
    double* const tangent_adjoint = workspace.adjoints.scratch(0);
    char* const reached = scratch.reached.data();  // whether a tangent adjoint row is written
    double* const product_rows = scratch.products.data();
    std::fill(value_adjoint, value_adjoint + map.count, 0.0);
    std::fill(reached, reached + map.count, 0);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        value_adjoint[register_of[tape.dependents[i]]] += weights[i];
    }
    // Adds term(k) to entry k of target's tangent adjoint row; returns the row.
    auto add_to = [&](location_t target, auto term) {
        const location_t row_register = register_of[target];
        double* row = tangent_adjoint + row_register * width;
        if (reached[row_register]) {
            for (std::size_t k = 0; k < width; ++k) row[k] += term(k);
        } else {
            for (std::size_t k = 0; k < width; ++k) row[k] = term(k);
            reached[row_register] = 1;
        }
        return row;
    };
    // Contribution to the row of target: scale * bar_dr + ca * (tangent of a) + cb * (tangent of
    // b).
    auto contribute = [&](location_t target, double scale, const double* bar_dr, double ca,
                          const Tangent& ta, double cb, const Tangent& tb) {
        if (scale == 0.0 && ca == 0.0 && cb == 0.0) return;  // as above: not 0 * NaN
        double* row = add_to(target, [&](std::size_t k) {
            return product_of<ZeroFactors>(scale, bar_dr[k]) +
                   product_of<ZeroFactors>(ca, ta.row[k]) + product_of<ZeroFactors>(cb, tb.row[k]);
        });
        add_unit(row, ta, ca);
        add_unit(row, tb, cb);
    };
    // Where no second partial meets a nonzero value adjoint, the tangent adjoint passes back
    // through the first partials alone.
    auto pass_back = [&](location_t target, double scale, const double* bar_dr) {
        if (scale == 0.0) return;
        add_to(target, [&](std::size_t k) { return product_of<ZeroFactors>(scale, bar_dr[k]); });
    };
    std::size_t independents_left = tape.independents.size();
    walk_operations_backward(tape, [&](const OpView& view) KORVEX_SWEEP_STEP {
        const location_t result = register_of[view.location];
        const double bar_r = value_adjoint[result];
        const bool passed_to = reached[result] != 0;
        const double* const bar_dr = passed_to ? tangent_adjoint + result * width : zeros;
        value_adjoint[result] = 0.0;
        reached[result] = 0;
        const int arguments = view.properties.differentiable_arguments;
        if (arguments == 0) {
            if (view.op == Op::independent) {
                double* product = product_rows + --independents_left * width;
                for (std::size_t k = 0; k < width; ++k) product[k] = bar_dr[k];
            }
            return;
        }
        if (bar_r == 0.0 && !passed_to) return;
        // Partials are found where they are used rather than stored: finding them again costs
        // less than the memory traffic of keeping them.
        const Operands operands = operands_of(view, values, 1);
        const bool curved = bar_r != 0.0 && view.properties.curvature != 0;
        const LocalPartials p = partials_of(view.op, operands, curved);
        const location_t a = view.arguments[0];
        const location_t b = arguments > 1 ? view.arguments[1] : a;
        if (bar_r != 0.0) {
            value_adjoint[register_of[a]] += product_of<ZeroFactors>(p.a, bar_r);
            if (arguments > 1) value_adjoint[register_of[b]] += product_of<ZeroFactors>(p.b, bar_r);
        }
        if (!curved) {
            if (!passed_to) return;
            pass_back(a, p.a, bar_dr);
            if (arguments > 1) pass_back(b, p.b, bar_dr);
            return;
        }
        const Tangent ta = tangent_of(a);
        if (arguments == 1) {
            contribute(a, p.a, bar_dr, product_of<ZeroFactors>(bar_r, p.aa), ta, 0.0,
                       Tangent{zeros, zero_row});
            return;
        }
        const Tangent tb = tangent_of(b);
        const double ab = product_of<ZeroFactors>(bar_r, p.ab);
        contribute(a, p.a, bar_dr, product_of<ZeroFactors>(bar_r, p.aa), ta, ab, tb);
        contribute(b, p.b, bar_dr, ab, ta, product_of<ZeroFactors>(bar_r, p.bb), tb);
    });
}

/// The products for a block of width directions, with the loops unrolled for the narrowest.
template <bool ZeroFactors, bool WithValues>
void products_of_width(const Tape& tape, Workspace& workspace, const SecondOrderRun& run,
                       std::size_t width, const Directions& directions) {
    const double* const w = run.weights;
    const double* const x = run.point;
    switch (width) {
        case 1:
            return products<1, ZeroFactors, WithValues>(tape, workspace, w, x, width, directions);
        case 2:
            return products<2, ZeroFactors, WithValues>(tape, workspace, w, x, width, directions);
        case 3:
            return products<3, ZeroFactors, WithValues>(tape, workspace, w, x, width, directions);
        case 4:
            return products<4, ZeroFactors, WithValues>(tape, workspace, w, x, width, directions);
        default:
            return products<0, ZeroFactors, WithValues>(tape, workspace, w, x, width, directions);
    }
}

/// The products on a tape with external calls, whose functions give first-order tangents and
/// weighted Hessians but no partials to carry a block of directions: a degree-1 forward sweep and
/// a degree-1 reverse sweep per direction (the rule at a call is that of external_reverse in
/// taylor_reverse.cpp), then the values as a zero-order sweep leaves them.
void products_through_calls(const Tape& tape, Workspace& workspace, const SecondOrderRun& run,
                            std::size_t width, const Directions& directions) {
    SecondOrderScratch& scratch = workspace.second_order;
    scratch.width = width;
    const std::size_t n = tape.independents.size();
    std::vector<double>& rows = scratch.call_rows;  // a point and a direction each, then x
    rows.resize(3 * n);
    double* const x = rows.data() + 2 * n;
    std::vector<const double*>& X = scratch.call_row_pointers;
    X.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = run.point != nullptr
                   ? run.point[j]
                   : workspace.taylor.data()[tape.independents[j] * workspace.kept.stride()];
        rows[2 * j] = x[j];
        X[j] = rows.data() + 2 * j;
    }
    for (std::size_t k = 0; k < width; ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            rows[2 * j + 1] = directions.unit != nullptr
                                  ? (directions.unit[j] == static_cast<int>(k) ? 1.0 : 0.0)
                                  : directions.dense[j * width + k];
        }
        forward_sweep(tape, workspace, 1, X.data());
        reverse_sweep(tape, workspace, 1, 1, run.weights);
        for (std::size_t j = 0; j < n; ++j) {
            scratch.products[j * width + k] =
                weighted_derivative(tape, workspace, 1, 1, 0, static_cast<int>(j), 1);
        }
    }
    forward_sweep_values(tape, workspace, x);
}

}  // namespace

void second_order_products(const Tape& tape, Workspace& workspace, SecondOrderRun& run,
                           std::size_t width, const Directions& directions) {
    // The trigger: an entry of the block's products that is NaN or infinite. Values are found
    // once, with the first block's plain pass, and kept: the second pass and later blocks read
    // them.
    with_zero_factors(tape, [&](auto products) {
        constexpr bool zero_factors = decltype(products)::value;
        if (!tape.calls.empty()) {
            products_through_calls(tape, workspace, run, width, directions);
        } else if (zero_factors) {
            begin_second_order(tape, workspace, run.weights, run.block);
            products_of_width<true, false>(tape, workspace, run, width, directions);
        } else if (run.point != nullptr) {
            products_of_width<false, true>(tape, workspace, run, width, directions);
        } else {
            products_of_width<false, false>(tape, workspace, run, width, directions);
        }
        run.point = nullptr;
        return any_not_finite(workspace.second_order.products.data(),
                              tape.independents.size() * width);
    });
}

void hessian_lower_triangle(const Tape& tape, Workspace& workspace, const double* weights,
                            double* const* H) {
    const std::size_t n = tape.independents.size();
    // Directions per block: each needs a tangent per location and a tangent adjoint per register.
    const std::size_t block = items_within_budget(2 * sizeof(double) * tape.location_count, n);
    SecondOrderRun run = begin_second_order(tape, workspace, weights, block);
    std::vector<int>& unit = workspace.seeds.unit;
    unit.resize(n);
    for (std::size_t first = 0; first < n; first += block) {
        // Independent first + k moves along direction k of the block.
        const std::size_t width = std::min(block, n - first);
        for (std::size_t j = 0; j < n; ++j) {
            unit[j] = j >= first && j < first + width ? static_cast<int>(j - first)
                                                      : SecondOrderScratch::zero_row;
        }
        second_order_products(tape, workspace, run, width, Directions{nullptr, unit.data()});
        // Rows above the block hold only entries above the diagonal.
        for (std::size_t i = first; i < n; ++i) {
            const double* row = product_row(workspace, i);
            const std::size_t last = std::min(i + 1, first + width);
            std::copy(row, row + (last - first), H[i] + first);
        }
    }
}

int hessian_sweep(const Tape& tape, Workspace& workspace, const double* x, double* const* H) {
    const int changed = forward_sweep_values(tape, workspace, x);
    const double weight = 1.0;
    hessian_lower_triangle(tape, workspace, &weight, H);
    return changed;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
