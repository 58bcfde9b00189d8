// Hessian products by forward-over-reverse in vector mode: every operation is reduced to its local
// first and second partial derivatives, then one forward sweep carries the tangents of a block of
// directions and one reverse sweep the adjoints of the value and of those tangents.
#include "hessian_sweep.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "forward_sweep.h"
#include "local_partials.h"
#include "tape_walk.h"

namespace korvex::detail {

void begin_second_order(const Tape& tape, Workspace& workspace, const double* weights,
                        std::size_t block) {
    DerivativeScratch& scratch = workspace.derivatives;
    scratch.first_block = true;
    scratch.value_adjoint.assign(tape.slot_count, 0.0);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        scratch.value_adjoint[tape.dependents[i]] += weights[i];
    }
    // An operation's tangent row is written by it; the adjoint rows accumulate.
    const std::size_t rows = static_cast<std::size_t>(tape.slot_count) * block;
    workspace.tangents.resize(rows);
    workspace.adjoints.resize(rows);
    workspace.adjoints_cleared = false;
    scratch.shape.resize(tape.slot_count);
    scratch.reached.resize(tape.slot_count);
    scratch.zeros.assign(block, 0.0);
}

namespace {

/// The products for a block of width directions; with Width > 0 the width is that at compile
/// time, so that the few directions of a sparse Hessian cost unrolled loops.
template <std::size_t Width, bool ZeroFactors>
void products(const Tape& tape, Workspace& workspace, std::size_t block_width,
              const Directions& directions) {
    const std::size_t width = Width > 0 ? Width : block_width;
    DerivativeScratch& scratch = workspace.derivatives;
    // The first block also finds each location's value adjoint (in reverse, where it is final on
    // reaching its location): later blocks reuse them.
    const bool first_block = scratch.first_block;
    scratch.first_block = false;
    scratch.width = width;
    double* const value_adjoint = scratch.value_adjoint.data();
    double* const values = workspace.taylor.data();
    double* const tangent = workspace.tangents.data();
    double* const tangent_adjoint = workspace.adjoints.data();
    int* const shape = scratch.shape.data();
    char* const reached = scratch.reached.data();
    const double* const zeros = scratch.zeros.data();
    // A tangent that is a unit vector of the block (an independent's, for unit directions) or
    // zero (a constant's) is not stored but described by its shape, and its terms are added entry
    // by entry. Rows are width apart: a block narrower than the storage packs them.
    constexpr int stored_row = DerivativeScratch::stored_row;
    constexpr int zero_row = DerivativeScratch::zero_row;
    // A location's tangent as its row (zeros when not stored) and its unit entry, if it has one;
    // each shape is read once per operation.
    struct Tangent {
        const double* row;
        int unit;
    };
    auto tangent_of = [&](slot_t location) {
        const int kind = shape[location];
        return Tangent{kind == stored_row ? tangent + location * width : zeros, kind};
    };
    auto add_unit = [](double* row, const Tangent& t, double factor) {
        if (t.unit >= 0) row[t.unit] += factor;
    };

    std::size_t independent = 0;
    walk_forward(tape, [&](const OpView& view) {
        const int arguments = view.properties.differentiable_arguments;
        if (arguments == 0) {
            if (view.op != Op::independent) {
                shape[view.slot] = zero_row;
            } else if (directions.unit != nullptr) {
                shape[view.slot] = directions.unit[independent++];
            } else {
                const double* d = directions.dense + independent++ * width;
                std::copy(d, d + width, tangent + view.slot * width);
                shape[view.slot] = stored_row;
            }
            return;
        }
        const Tangent ta = tangent_of(view.arguments[0]);
        const Tangent tb = arguments > 1 ? tangent_of(view.arguments[1]) : Tangent{zeros, zero_row};
        if (ta.unit == zero_row && tb.unit == zero_row) {
            shape[view.slot] = zero_row;
            return;
        }
        shape[view.slot] = stored_row;
        double* dr = tangent + view.slot * width;
        const FirstPartials p = second_order_first_partials(view.op, operands_of(view, values, 1));
        for (std::size_t k = 0; k < width; ++k) {
            dr[k] = product_of<ZeroFactors>(p.a, ta.row[k]) + product_of<ZeroFactors>(p.b, tb.row[k]);
        }
        add_unit(dr, ta, p.a);
        add_unit(dr, tb, p.b);
    });

    // Adjoints of the tangents. A row is written at its first contribution and added to after
    // that, so rows that no path reaches cost nothing; an unreached row reads as zeros.
    // Contribution to the row of target: scale * bar_dr + ca * (tangent of a) + cb * (tangent of b).
    std::fill(reached, reached + tape.slot_count, 0);
    auto contribute = [&](slot_t target, double scale, const double* bar_dr, double ca,
                          const Tangent& ta, double cb, const Tangent& tb) {
        if (scale == 0.0 && ca == 0.0 && cb == 0.0) return;  // as above: not 0 * NaN
        double* row = tangent_adjoint + target * width;
        const double* da = ta.row;
        const double* db = tb.row;
        auto term = [&](std::size_t k) {
            return product_of<ZeroFactors>(scale, bar_dr[k]) + product_of<ZeroFactors>(ca, da[k]) +
                   product_of<ZeroFactors>(cb, db[k]);
        };
        if (reached[target]) {
            for (std::size_t k = 0; k < width; ++k) row[k] += term(k);
        } else {
            for (std::size_t k = 0; k < width; ++k) row[k] = term(k);
            reached[target] = 1;
        }
        add_unit(row, ta, ca);
        add_unit(row, tb, cb);
    };
    // Where no second partial meets a nonzero value adjoint, the tangent adjoint passes back
    // through the first partials alone.
    auto pass_back = [&](slot_t target, double scale, const double* bar_dr) {
        if (scale == 0.0) return;
        double* row = tangent_adjoint + target * width;
        if (reached[target]) {
            for (std::size_t k = 0; k < width; ++k) row[k] += product_of<ZeroFactors>(scale, bar_dr[k]);
        } else {
            for (std::size_t k = 0; k < width; ++k) row[k] = product_of<ZeroFactors>(scale, bar_dr[k]);
            reached[target] = 1;
        }
    };
    walk_backward(tape, [&](const OpView& view) {
        const int arguments = view.properties.differentiable_arguments;
        const double bar_r = value_adjoint[view.slot];
        if (arguments == 0 || (bar_r == 0.0 && !reached[view.slot])) return;
        // Partials are found where they are used rather than stored: finding them again costs
        // less than the memory traffic of keeping them.
        const Operands operands = operands_of(view, values, 1);
        const bool curved = bar_r != 0.0 && view.properties.curvature != 0;
        LocalPartials p;
        if (curved) {
            p = local_partials(view.op, operands);
        } else {
            const FirstPartials first = second_order_first_partials(view.op, operands);
            p.a = first.a;
            p.b = first.b;
        }
        const slot_t a = view.arguments[0];
        const slot_t b = arguments > 1 ? view.arguments[1] : a;
        if (first_block && bar_r != 0.0) {
            value_adjoint[a] += product_of<ZeroFactors>(p.a, bar_r);
            if (arguments > 1) value_adjoint[b] += product_of<ZeroFactors>(p.b, bar_r);
        }
        if (!curved) {
            if (!reached[view.slot]) return;
            const double* bar_dr = tangent_adjoint + view.slot * width;
            pass_back(a, p.a, bar_dr);
            if (arguments > 1) pass_back(b, p.b, bar_dr);
            return;
        }
        const double* bar_dr = reached[view.slot] ? tangent_adjoint + view.slot * width : zeros;
        const Tangent ta = tangent_of(a);
        if (arguments == 1) {
            contribute(a, p.a, bar_dr, product_of<ZeroFactors>(bar_r, p.aa), ta, 0.0, Tangent{zeros, zero_row});
            return;
        }
        const Tangent tb = tangent_of(b);
        const double ab = product_of<ZeroFactors>(bar_r, p.ab);
        contribute(a, p.a, bar_dr, product_of<ZeroFactors>(bar_r, p.aa), ta, ab, tb);
        contribute(b, p.b, bar_dr, ab, ta, product_of<ZeroFactors>(bar_r, p.bb), tb);
    });
}

/// The products for a block of width directions, with the loops unrolled for the narrowest.
template <bool ZeroFactors>
void products_of_width(const Tape& tape, Workspace& workspace, std::size_t width,
                       const Directions& directions) {
    switch (width) {
        case 1:
            return products<1, ZeroFactors>(tape, workspace, width, directions);
        case 2:
            return products<2, ZeroFactors>(tape, workspace, width, directions);
        case 3:
            return products<3, ZeroFactors>(tape, workspace, width, directions);
        case 4:
            return products<4, ZeroFactors>(tape, workspace, width, directions);
        default:
            return products<0, ZeroFactors>(tape, workspace, width, directions);
    }
}

/// Copies count entries from source to target; returns whether one is infinite or NaN: its
/// exponent bits are all ones, so adding one to the exponent carries into the sign bit. Integer
/// arithmetic on entries already in cache, so the test adds next to nothing to the copy.
bool copy_finding_non_finite(const double* source, double* target, std::size_t count) {
    constexpr std::uint64_t exponent = 0x7ff0000000000000ull, exponent_one = 0x0010000000000000ull;
    std::uint64_t carried = 0;
    for (std::size_t e = 0; e < count; ++e) {
        std::uint64_t bits;
        std::memcpy(&bits, &source[e], sizeof bits);
        carried |= (bits & exponent) + exponent_one;
        target[e] = source[e];
    }
    return (carried & 0x8000000000000000ull) != 0;
}

}  // namespace

void second_order_products(const Tape& tape, Workspace& workspace, std::size_t width,
                           const Directions& directions, bool zero_factors) {
    if (zero_factors) {
        products_of_width<true>(tape, workspace, width, directions);
    } else {
        products_of_width<false>(tape, workspace, width, directions);
    }
}

const double* product_row(const Tape& tape, const Workspace& workspace, std::size_t j) {
    const DerivativeScratch& scratch = workspace.derivatives;
    const slot_t location = tape.independents[j];
    return scratch.reached[location] ? workspace.adjoints.data() + location * scratch.width
                                     : scratch.zeros.data();
}

void hessian_lower_triangle(const Tape& tape, Workspace& workspace, const double* weights,
                            double* const* H) {
    const std::size_t n = tape.independents.size();
    // Directions per block: each needs a tangent and a tangent adjoint per location.
    const std::size_t block = items_within_budget(2 * sizeof(double) * tape.slot_count, n);
    // Plain products first; again with zero factors winning only where an entry came out NaN (or
    // infinite: the second pass then gives the same), so that the loops carry no test.
    auto sweep = [&](bool zero_factors) {
        begin_second_order(tape, workspace, weights, block);
        std::vector<int>& unit = workspace.derivatives.unit;
        unit.resize(n);
        bool non_finite = false;
        for (std::size_t first = 0; first < n; first += block) {
            // Independent first + k moves along direction k of the block.
            const std::size_t width = std::min(block, n - first);
            for (std::size_t j = 0; j < n; ++j) {
                unit[j] = j >= first && j < first + width ? static_cast<int>(j - first)
                                                          : DerivativeScratch::zero_row;
            }
            second_order_products(tape, workspace, width, Directions{nullptr, unit.data()}, zero_factors);
            // Rows above the block hold only entries above the diagonal.
            for (std::size_t i = first; i < n; ++i) {
                const std::size_t last = std::min(i + 1, first + width);
                non_finite |= copy_finding_non_finite(product_row(tape, workspace, i), H[i] + first, last - first);
            }
        }
        return non_finite;
    };
    if (sweep(false)) sweep(true);
}

int hessian_sweep(const Tape& tape, Workspace& workspace, const double* x, double* const* H) {
    const int changed = forward_sweep_values(tape, workspace, x);
    workspace.kept_degree = 0;
    const double weight = 1.0;
    hessian_lower_triangle(tape, workspace, &weight, H);
    return changed;
}

}  // namespace korvex::detail
