// The drivers that sweep one tape for many points: the points go through the tape in blocks, each
// operation applied to every point of a block before the next, so that the tape is read once per
// block and the arithmetic runs across contiguous points. The operations that statements are made
// of are written out, so that their loops vectorise; every other operation takes its value and
// partials from the kernels of the one-point sweeps, point by point. Each sweep here does what one
// of the one-point sweeps does, in the same order, so the results are theirs bit for bit; a point
// where a NaN calls for the rerun with zero factors winning is handed to the one-point driver.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "drivers/driver_checks.h"
#include "drivers/jacobian_drivers.h"
#include "korvex/drivers.h"
#include "ops/local_partials.h"
#include "sweeps/register_map.h"
#include "sweeps/taylor_forward.h"
#include "sweeps/value_reverse.h"
#include "tape/comparison_count.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {

using detail::CallSite;
using detail::TapePointer;
using detail::Workspace;

namespace detail {
namespace {

// Every operation of the table goes through the sweeps here, written out or by the one-point
// kernels (forward_coefficient, first_partials), which read its definition. One without arithmetic
// of its own, such as a call of another tape, has to be refused by these drivers or given its own
// step: independents and constants have theirs, and Op::external (calls of other code) is
// refused (check_no_calls).
#define KORVEX_POINT_DRIVERS_SWEEP(name, ...)                                                \
    static_assert(Op::name == Op::independent || Op::name == Op::constant ||                 \
                      Op::name == Op::external ||                                            \
                      !std::is_base_of<no_arithmetic, definition<Op::name>>::value,          \
                  "an operation without arithmetic of its own: give it a step in the point " \
                  "drivers (point_drivers.cpp) or refuse it there");
KORVEX_OPERATIONS(KORVEX_POINT_DRIVERS_SWEEP)
#undef KORVEX_POINT_DRIVERS_SWEEP

/// Points per block: location s of point p of a block lives at s * width + p. Sixteen rather than
/// eight measured faster in bench/points_bench.cpp, most on the product: each operation's
/// bookkeeping is shared by more points, and its loops are still short enough to unroll.
constexpr std::size_t point_block = 16;
static_assert(point_block % 8 == 0 && point_block >= 8,
              "blocks are cut into fixed widths of 8 and 4 at the end");

/// A block width known at compile time, in which the loops over the points unroll.
template <std::size_t Points>
using FixedWidth = std::integral_constant<std::size_t, Points>;

template <typename Width>
struct is_fixed_width : std::false_type {};
template <std::size_t Points>
struct is_fixed_width<FixedWidth<Points>> : std::true_type {};

/// Calls sweep(width, first) for the blocks of P points, each of at most block points (block <=
/// point_block), its points first .. first + width - 1. width is a FixedWidth for blocks of
/// point_block, 8 and 4 points, which those of more points than that are cut into at the end, and a
/// std::size_t for the few points left. Each block has its own stride, its width, so that a single
/// point sweeps at unit stride.
template <typename Sweep>
void for_each_block(std::size_t P, std::size_t block, Sweep&& sweep) {
    for (std::size_t first = 0; first < P;) {
        const std::size_t width = std::min(block, P - first);
        if (width == point_block) {
            sweep(FixedWidth<point_block>{}, first);
            first += point_block;
        } else if (width >= 8) {
            sweep(FixedWidth<8>{}, first);
            first += 8;
        } else if (width >= 4) {
            sweep(FixedWidth<4>{}, first);
            first += 4;
        } else {
            sweep(width, first);
            first += width;
        }
    }
}

/// Rows of partials (a row has one entry per point of a block) that the forward sweep at points
/// stores for the gradient sweep after it: one per argument that derivatives flow into, except for
/// the operations whose partials are constants.
inline std::size_t stored_partials(const OpView& view) {
    switch (view.op) {
        case Op::add:
        case Op::sub:
        case Op::add_const:
        case Op::sub_const:
        case Op::const_sub:
        case Op::neg:
        case Op::mul_const:
        case Op::add_scaled:
            return 0;
        default:
            return view.properties.differentiable_arguments;
    }
}

/// Where the forward sweep at points keeps what: location s of point p at
/// values[storage_of[s] * width + p] (values[s * width + p] without storage_of, every location
/// kept), and, unless partials is null, the rows of stored_partials of each operation in recording
/// order, the row of the first argument first.
struct PointStorage {
    double* values;
    const location_t* storage_of;
    double* partials;
};

#if defined(__GNUC__)
/// Two points of a block in a vector register, where the compiler has vector types.
typedef double Pair __attribute__((vector_size(16)));
#endif

/// The entries of a lane (a double, or a Pair) at from.
template <typename Lane>
KORVEX_KERNEL Lane load_lane(const double* from) {
    Lane lane;
    std::memcpy(&lane, from, sizeof lane);
    return lane;
}

template <typename Lane>
KORVEX_KERNEL void store_lane(double* to, Lane lane) {
    std::memcpy(to, &lane, sizeof lane);
}

/// A lane with every entry value.
template <typename Lane>
KORVEX_KERNEL Lane lane_of(double value) {
    if constexpr (std::is_same<Lane, double>::value) {
        return value;
    } else {
        return Lane{value, value};
    }
}

/// contribution(bar, partial) entry by entry. A Pair keeps the product where the mask of bar != 0
/// is set and +0 elsewhere, as contribution has it without its branch: the branch, or a mask
/// formed one point at a time, kept these loops scalar.
template <typename Lane>
KORVEX_KERNEL Lane contributions(Lane bar, Lane partial) {
    if constexpr (std::is_same<Lane, double>::value) {
        return contribution(bar, partial);
    } else {
        const Lane product = bar * partial;
        const auto keep = bar != Lane{0.0, 0.0};
        std::remove_const_t<decltype(keep)> bits;
        std::memcpy(&bits, &product, sizeof bits);
        bits &= keep;
        Lane kept;
        std::memcpy(&kept, &bits, sizeof kept);
        return kept;
    }
}

/// Calls step(lane, p) for the lanes of the points of a block, the first at point p: in a block of
/// fixed width a Pair at a time where the compiler has vector types, else a double at a time.
template <typename Width, typename Step>
KORVEX_SWEEP_STEP inline void for_each_lane(Width width, Step&& step) {
#if defined(__GNUC__)
    if constexpr (is_fixed_width<Width>::value) {
        static_assert(Width::value % 2 == 0, "fixed widths go in pairs of points");
        for (std::size_t p = 0; p < Width::value; p += 2) step(Pair{}, p);
        return;
    }
#endif
    for (std::size_t p = 0; p < width; ++p) step(0.0, p);
}

/// Coefficient 0 of every location at the points of a block, point p at X[p], as the zero-order
/// forward sweep computes it; every recorded comparison is checked into counts[p] for point p
/// just before the operation after it, while its operands are alive in storage. InRegisters and
/// StorePartials say at compile time whether storage has storage_of and partials.
template <bool InRegisters, bool StorePartials, typename Width>
void point_values(const Tape& tape, const PointStorage& storage, Width width,
                  const double* const* X, ComparisonCount* counts) {
    const std::size_t w = width;
    double* const values = storage.values;
    const location_t* const storage_of = storage.storage_of;
    const auto at = [&](std::size_t location) KORVEX_SWEEP_STEP {
        return values + (InRegisters ? storage_of[location] : location) * w;
    };
    double* partials = storage.partials;
    std::size_t independent = 0;
    std::size_t operation = 0;
    std::size_t next_comparison = counts[0].next_position();
    const auto check_comparisons = [&](std::size_t position) {
        for (std::size_t p = 0; p < w; ++p)
            counts[p].check_before(position, values + p, storage_of, w);
        next_comparison = counts[0].next_position();
    };
    const auto step = [&](const OpView& view) KORVEX_SWEEP_STEP {
        if (operation++ == next_comparison) check_comparisons(operation - 1);
        double* const r = at(view.location);
        const double* const a = at(view.arguments[0]);
        const double* const b = at(view.arguments[1]);
        const double c = view.constants[0];
        const auto operands = [&](std::size_t p) KORVEX_SWEEP_STEP {
            return InRegisters ? operands_in_registers(view, values + p, w, storage_of)
                               : operands_of(view, values + p, w);
        };
        // The operations of statements from their definitions, inlined for a block of points.
        const Op op = view.op;
        const bool written =
            dispatch_likely<Op::add_scaled>(op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
                using D = definition_of<decltype(constant)>;
                if constexpr (decltype(constant)::value == Op::mul) {
                    // Its partials are the values of its arguments, stored from the lane that
                    // computes it.
                    for_each_lane(width, [&](auto lane, std::size_t p) KORVEX_SWEEP_STEP {
                        using Lane = decltype(lane);
                        const Lane x = load_lane<Lane>(a + p);
                        const Lane y = load_lane<Lane>(b + p);
                        store_lane(r + p, x * y);
                        if (StorePartials) {
                            store_lane(partials + p, y);
                            store_lane(partials + w + p, x);
                        }
                    });
                } else if constexpr (D::statement) {
                    for (std::size_t p = 0; p < w; ++p) D::coefficient(0, operands(p));
                    // square's partial, 2 a, is the one of a statement operation that is
                    // neither a constant nor an operand.
                    if (StorePartials && stored_partials(view) != 0) {
                        for (std::size_t p = 0; p < w; ++p) partials[p] = D::first(operands(p)).a;
                    }
                }
                return D::statement;
            });
        if (written) {
            // the partials of the others are constants
        } else if (op == Op::independent) {
            for (std::size_t p = 0; p < w; ++p) r[p] = X[p][independent];
            ++independent;
        } else if (op == Op::constant) {
            std::fill(r, r + w, c);
        } else {
            for (std::size_t p = 0; p < w; ++p) forward_coefficient(op, 0, operands(p));
            if (StorePartials && view.properties.differentiable_arguments != 0) {
                // The arguments are still there after the result is written: the register map
                // never gives a result the register of one of its arguments.
                const bool binary = view.properties.differentiable_arguments > 1;
                for (std::size_t p = 0; p < w; ++p) {
                    const FirstPartials partial = first_partials(op, operands(p));
                    partials[p] = partial.a;
                    if (binary) partials[w + p] = partial.b;
                }
            }
        }
        if (StorePartials) partials += stored_partials(view) * w;
    };
    walk_forward_over<false, true>(tape, step);
    check_comparisons(tape.ops.size());
}

/// A comparison count per point of a block.
template <std::size_t... Point>
std::array<ComparisonCount, sizeof...(Point)> counts_of(const Tape& tape,
                                                        std::index_sequence<Point...>) {
    return {{(static_cast<void>(Point), ComparisonCount(tape))...}};
}

/// point_values; returns the points of the block at which a recorded comparison has another
/// outcome than when recorded, each counted once. In branch_check::raise mode the first of them
/// throws branch_changed, with the message of a one-point driver at that point.
template <typename Width>
int values_of_block(const Tape& tape, const PointStorage& storage, Width width,
                    const double* const* X) {
    // Constructed for every block: a count walks the tape's comparisons once.
    std::array<ComparisonCount, point_block> counts =
        counts_of(tape, std::make_index_sequence<point_block>{});
    KORVEX_ASSERT(storage.partials == nullptr || storage.storage_of != nullptr);
    if (storage.partials != nullptr) {
        point_values<true, true>(tape, storage, width, X, counts.data());
    } else if (storage.storage_of != nullptr) {
        point_values<true, false>(tape, storage, width, X, counts.data());
    } else {
        point_values<false, false>(tape, storage, width, X, counts.data());
    }
    int changed = 0;
    for (std::size_t p = 0; p < width; ++p) changed += counts[p].result(tape) != 0 ? 1 : 0;
    return changed;
}

/// The sweep of values_reverse_sweep at the points of a block, on the partials that point_values
/// stored, whose end is partials_end: G[p] receives the gradient at point p, and nan[p] becomes
/// true where a NaN reached an independent's adjoint there. The adjoint of location s lives at
/// adjoints[storage_of[s] * width + p]; they must hold zeros, and the sweep leaves them so. Each
/// operation goes through the points a lane at a time: it takes its result's adjoints, leaves
/// zeros there and adds to its first argument before its second, so that x * x adds to its
/// argument twice in the same order as the one-point sweep. The register map never gives a result
/// the register of one of its arguments, so what is taken is never what is added to.
template <typename Width>
void point_gradients(const Tape& tape, const double* partials_end, double* adjoints,
                     const location_t* storage_of, Width width, double* const* G, bool* nan) {
    const std::size_t w = width;
    const auto at = [&](std::size_t location) KORVEX_SWEEP_STEP {
        return adjoints + static_cast<std::size_t>(storage_of[location]) * w;
    };
    double* const seed = at(tape.dependents[0]);
    for (std::size_t p = 0; p < w; ++p) seed[p] += 1.0;
    std::size_t independent = tape.independents.size();
    const double* partials = partials_end;
    const auto step = [&](const OpView& view) KORVEX_SWEEP_STEP {
        double* const taken = at(view.location);
        double* const bar_a = at(view.arguments[0]);
        double* const bar_b = at(view.arguments[1]);
        partials -= stored_partials(view) * w;
        const double* const partial_a = partials;
        const double* const partial_b = partials + w;
        const double c = view.constants[0];
        const Op op = view.op;
        // Takes the lane of the result's adjoints at p, leaving zeros, and adds add_a(bar) to the
        // first argument's and add_b(bar) to the second's where they are given.
        const auto sweep = [&](auto add_a, auto add_b) KORVEX_SWEEP_STEP {
            for_each_lane(width, [&](auto lane, std::size_t p) KORVEX_SWEEP_STEP {
                using Lane = decltype(lane);
                const Lane bar = load_lane<Lane>(taken + p);
                store_lane(taken + p, lane_of<Lane>(0.0));
                if constexpr (!std::is_same<decltype(add_a(bar, p)), std::nullptr_t>::value)
                    store_lane(bar_a + p, load_lane<Lane>(bar_a + p) + add_a(bar, p));
                if constexpr (!std::is_same<decltype(add_b(bar, p)), std::nullptr_t>::value)
                    store_lane(bar_b + p, load_lane<Lane>(bar_b + p) + add_b(bar, p));
            });
        };
        const auto same = [](auto bar, std::size_t) KORVEX_SWEEP_STEP { return bar; };
        const auto negated = [](auto bar, std::size_t) KORVEX_SWEEP_STEP { return -bar; };
        const auto nothing = [](auto, std::size_t) KORVEX_SWEEP_STEP { return nullptr; };
        const auto scaled = [c](auto bar, std::size_t) KORVEX_SWEEP_STEP {
            return contributions(bar, lane_of<decltype(bar)>(c));
        };
        const auto by_partial = [](const double* partial) {
            return [partial](auto bar, std::size_t p) KORVEX_SWEEP_STEP {
                return contributions(bar, load_lane<decltype(bar)>(partial + p));
            };
        };
        if (op == Op::add_scaled) {
            sweep(same, scaled);
        } else if (op == Op::add) {
            sweep(same, same);
        } else if (op == Op::sub) {
            sweep(same, negated);
        } else if (op == Op::mul_const) {
            sweep(scaled, nothing);
        } else if (op == Op::add_const || op == Op::sub_const) {
            sweep(same, nothing);
        } else if (op == Op::const_sub || op == Op::neg) {
            sweep(negated, nothing);
        } else if (op == Op::independent) {
            --independent;
            for (std::size_t p = 0; p < w; ++p) {
                G[p][independent] = taken[p];
                nan[p] |= taken[p] != taken[p];
            }
            std::fill(taken, taken + w, 0.0);
        } else if (view.properties.differentiable_arguments > 1) {
            // mul, whose partials are the values of its arguments, and all others.
            sweep(by_partial(partial_a), by_partial(partial_b));
        } else if (view.properties.differentiable_arguments == 1) {
            sweep(by_partial(partial_a), nothing);
        } else {
            sweep(nothing, nothing);
        }
    };
    walk_backward_over<false, true>(tape, step);
}

/// first_partials of an operation at the points of a block whose locations are all kept in values:
/// partial_a[p] and partial_b[p] at point p.
template <typename Width>
void partials_at_points(const OpView& view, double* values, Width width, double* partial_a,
                        double* partial_b) {
    for (std::size_t p = 0; p < width; ++p) {
        const FirstPartials partials =
            first_partials(view.op, operands_of(view, values + p, width));
        partial_a[p] = partials.a;
        partial_b[p] = partials.b;
    }
}

/// Flags the points of a block at which view is at a kink (fabs at 0, a tie of fmax or fmin):
/// there jacobian takes columns whose tangents follow the direction (tangent_forward.cpp), so those
/// points are handed to it.
inline void mark_kinks(const OpView& view, double* values, std::size_t w, bool* flags) {
    dispatch(view.op, [&](auto constant) KORVEX_KERNEL_LAMBDA {
        using D = definition_of<decltype(constant)>;
        if constexpr (D::has_kink) {
            for (std::size_t p = 0; p < w; ++p) {
                flags[p] |= D::at_kink(operands_of(view, values + p, w));
            }
        }
    });
}

/// The tangent sweep of jacobian_by_columns at the points of a block, along the unit directions of
/// independents first .. first + count - 1: tangent k of location s at point p lives at
/// (s count + k) width + p. J[p] receives those columns at point p, and non_finite[p] becomes true
/// where one of them came out NaN or infinite.
template <typename Width>
void point_columns(const Tape& tape, double* values, double* tangents, Width width,
                   std::size_t first, std::size_t count, double* const* const* J,
                   bool* non_finite) {
    const std::size_t w = width;
    const std::size_t row = count * w;
    std::size_t independent = 0;
    const auto step = [&](const OpView& view) KORVEX_SWEEP_STEP {
        mark_kinks(view, values, w, non_finite);
        double* const dr = tangents + view.location * row;
        const double* const da = tangents + static_cast<std::size_t>(view.arguments[0]) * row;
        const double* const db = tangents + static_cast<std::size_t>(view.arguments[1]) * row;
        const Op op = view.op;
        const int arguments = view.properties.differentiable_arguments;
        if (op == Op::independent) {
            for (std::size_t k = 0; k < count; ++k) {
                std::fill(dr + k * w, dr + (k + 1) * w, independent == first + k ? 1.0 : 0.0);
            }
            ++independent;
        } else if (arguments == 0) {
            std::fill(dr, dr + row, 0.0);
        } else if (op == Op::add) {
            for (std::size_t e = 0; e < row; ++e) dr[e] = da[e] + db[e];
        } else if (op == Op::sub) {
            for (std::size_t e = 0; e < row; ++e) dr[e] = da[e] - db[e];
        } else if (op == Op::add_const || op == Op::sub_const) {
            std::copy(da, da + row, dr);
        } else {
            double partial_a[point_block], partial_b[point_block];
            partials_at_points(view, values, width, partial_a, partial_b);
            for (std::size_t k = 0; k < count; ++k) {
                double* const r = dr + k * w;
                const double* const x = da + k * w;
                const double* const y = db + k * w;
                if (arguments == 1) {
                    for (std::size_t p = 0; p < w; ++p) r[p] = partial_a[p] * x[p];
                } else {
                    for (std::size_t p = 0; p < w; ++p) {
                        r[p] = partial_a[p] * x[p] + partial_b[p] * y[p];
                    }
                }
            }
        }
    };
    walk_forward_over<false, true>(tape, step);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        const double* const source = tangents + static_cast<std::size_t>(tape.dependents[i]) * row;
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t p = 0; p < w; ++p) {
                const double tangent = source[k * w + p];
                non_finite[p] |= !std::isfinite(tangent);
                J[p][i][first + k] = tangent;
            }
        }
    }
}

/// The vector reverse sweep of jacobian_by_rows at the points of a block, with the unit weight
/// vectors of dependents first .. first + count - 1: adjoint v of location s at point p lives at
/// (s count + v) width + p. J[p] receives those rows at point p, and nan[p] becomes true where a
/// NaN reached an independent's adjoint there. As there, an operation whose adjoints are all zero
/// at a point adds nothing there, a constant partial scales the adjoint and a partial from the
/// values is a sum of products started from 0.
template <typename Width>
void point_rows(const Tape& tape, double* values, double* adjoints, Width width, std::size_t first,
                std::size_t count, double* const* const* J, bool* nan) {
    const std::size_t w = width;
    const std::size_t row = count * w;
    const std::size_t m = tape.dependents.size();
    std::fill(adjoints, adjoints + static_cast<std::size_t>(tape.location_count) * row, 0.0);
    for (std::size_t v = 0; v < count; ++v) {
        for (std::size_t i = 0; i < m; ++i) {
            double* const seed =
                adjoints + static_cast<std::size_t>(tape.dependents[i]) * row + v * w;
            const double weight = i == first + v ? 1.0 : 0.0;
            for (std::size_t p = 0; p < w; ++p) seed[p] += weight;
        }
    }
    const auto step = [&](const OpView& view) KORVEX_SWEEP_STEP {
        if (view.properties.differentiable_arguments == 0) return;
        mark_kinks(view, values, w, nan);
        const double* const bar = adjoints + view.location * row;
        bool active[point_block];
        bool any = false;
        for (std::size_t p = 0; p < w; ++p) {
            active[p] = false;
            for (std::size_t v = 0; v < count; ++v) active[p] |= bar[v * w + p] != 0.0;
            any |= active[p];
        }
        if (!any) return;
        double* const bar_a = adjoints + static_cast<std::size_t>(view.arguments[0]) * row;
        double* const bar_b = adjoints + static_cast<std::size_t>(view.arguments[1]) * row;
        const double* const a = values + static_cast<std::size_t>(view.arguments[0]) * w;
        const double* const b = values + static_cast<std::size_t>(view.arguments[1]) * w;
        const double c = view.constants[0];
        // target += add(p, adjoint) at every active point p, for every weight vector.
        const auto each = [&](double* target, auto add) {
            for (std::size_t v = 0; v < count; ++v) {
                for (std::size_t p = 0; p < w; ++p) {
                    if (active[p]) target[v * w + p] += add(p, bar[v * w + p]);
                }
            }
        };
        const auto scaled = [&](double* target, double factor) {
            each(target, [factor](std::size_t, double adjoint) { return factor * adjoint; });
        };
        const auto by_partial = [&](double* target, const double* partial) {
            each(target,
                 [partial](std::size_t p, double adjoint) { return 0.0 + adjoint * partial[p]; });
        };
        const Op op = view.op;
        if (op == Op::add || op == Op::sub) {
            scaled(bar_a, 1.0);
            scaled(bar_b, op == Op::add ? 1.0 : -1.0);
        } else if (op == Op::add_const || op == Op::sub_const) {
            scaled(bar_a, 1.0);
        } else if (op == Op::const_sub || op == Op::neg) {
            scaled(bar_a, -1.0);
        } else if (op == Op::add_scaled) {
            scaled(bar_a, 1.0);
            scaled(bar_b, c);
        } else if (op == Op::mul_const) {
            scaled(bar_a, c);
        } else if (op == Op::div_const) {
            each(bar_a, [c](std::size_t, double adjoint) { return adjoint / c; });
        } else if (op == Op::cond_assign) {
            // Only the chosen argument gets the adjoint.
            const double* const condition =
                values + static_cast<std::size_t>(view.arguments[2]) * w;
            for (std::size_t p = 0; p < w; ++p) {
                if (!active[p]) continue;
                double* const target = condition[p] > 0 ? bar_a : bar_b;
                for (std::size_t v = 0; v < count; ++v) target[v * w + p] += 1.0 * bar[v * w + p];
            }
        } else if (op == Op::fmax || op == Op::fmin) {
            for (std::size_t p = 0; p < w; ++p) {
                if (!active[p]) continue;
                const double weight = extremum_weight(op == Op::fmax ? 1.0 : -1.0, a + p, b + p, 0);
                for (std::size_t v = 0; v < count; ++v) {
                    if (weight != 0.0) bar_a[v * w + p] += weight * bar[v * w + p];
                }
                for (std::size_t v = 0; v < count; ++v) {
                    if (weight != 1.0) bar_b[v * w + p] += (1.0 - weight) * bar[v * w + p];
                }
            }
        } else {
            // The partials there come from the derivative series of degree 0, which is what
            // first_partials gives: the values of the operands for mul, the same quotients for
            // div, atan2 and hypot, the series of the unary kernels for the others.
            double f[point_block], g[point_block];
            partials_at_points(view, values, width, f, g);
            by_partial(bar_a, f);
            if (view.properties.differentiable_arguments > 1) by_partial(bar_b, g);
        }
    };
    walk_backward_over<false, true>(tape, step);
    for (std::size_t j = 0; j < tape.independents.size(); ++j) {
        const double* const adjoint =
            adjoints + static_cast<std::size_t>(tape.independents[j]) * row;
        for (std::size_t v = 0; v < count; ++v) {
            for (std::size_t p = 0; p < w; ++p) {
                const double entry = adjoint[v * w + p];
                nan[p] |= entry != entry;
                J[p][first + v][j] = entry;
            }
        }
    }
}

/// Rows of partials the forward sweep at points stores for tape, counted once per tape.
std::size_t partial_rows(const Tape& tape, PointScratch& points) {
    return points.partial_rows(tape, [&tape] {
        std::size_t rows = 0;
        walk_operations_forward(tape,
                                [&rows](const OpView& view) { rows += stored_partials(view); });
        return rows;
    });
}

/// The storage of the point drivers for blocks of up to point_block points: every location's
/// values, or (in_registers) only those alive at once, with the partials of the gradient sweep
/// (store_partials). The sweeps keep nothing for a reverse sweep, as forward with keep = 0.
PointStorage point_storage(const Tape& tape, Workspace& workspace, bool in_registers,
                           bool store_partials) {
    workspace.kept.forget();
    PointScratch& points = workspace.points;
    const RegisterMap* const registers = in_registers ? &registers_of(tape) : nullptr;
    const std::size_t locations = registers != nullptr ? registers->count : tape.location_count;
    points.values.reset(locations * point_block);
    const location_t* const storage_of =
        registers != nullptr ? registers->register_of.data() : nullptr;
    if (!store_partials) return {points.values.data(), storage_of, nullptr};
    // One more row than needed: a tape without partials still gets storage to point at.
    points.partials.reset((partial_rows(tape, points) + 1) * point_block);
    return {points.values.data(), storage_of, points.partials.data()};
}

/// Row q of a table that the checks let be null, as they do where its rows have no entries; null
/// then.
template <typename Row>
Row row_of(const Row* table, std::size_t q) {
    return table != nullptr ? table[q] : nullptr;
}

/// The rows of such a table from row first on, or null.
template <typename Row>
const Row* rows_from(const Row* table, std::size_t first) {
    return table != nullptr ? table + first : nullptr;
}

/// Sweeps the blocks of P points (block points each but the last) and returns the points whose
/// comparisons changed. A block of one point goes to the one-point driver, at_point(q) at point q,
/// whose sweep at unit stride does the same with less bookkeeping; any other gets its values in
/// storage (values_of_block) and then derivatives(width, first) for its points first ... Where
/// derivatives marks a point in redo[p], that point goes to at_point too. The one-point driver
/// returns its count of changed comparisons, and nothing of it is kept.
template <typename AtPoint, typename Derivatives>
int sweep_blocks(const Tape& tape, Workspace& workspace, const PointStorage& storage, std::size_t P,
                 std::size_t block, const double* const* X, AtPoint&& at_point,
                 Derivatives&& derivatives) {
    int changed = 0;
    for_each_block(P, block, [&](auto width, std::size_t first) {
        if (width == 1) {
            changed += at_point(first) != 0 ? 1 : 0;
        } else {
            changed += values_of_block(tape, storage, width, rows_from(X, first));
            bool redo[point_block] = {};
            derivatives(width, first, redo);
            for (std::size_t p = 0; p < width; ++p) {
                if (redo[p]) at_point(first + p);
            }
        }
        workspace.kept.forget();
    });
    return changed;
}

/// What a driver at P points X (n entries each) starts from, on a tape without calls: the shape of
/// its function checked by check_shape(site), then P and X.
template <typename CheckShape>
DriverCall points_call(const char* call, short tag, int n, int P, const double* const* X,
                       CheckShape&& check_shape) {
    DriverCall driver(call, tag);
    check_no_calls(driver.site);
    check_shape(driver.site);
    check_not_negative(driver.site, "number of points", P);
    check_table(driver.site, "X", X, n > 0 ? P : 0);
    return driver;
}

}  // namespace
}  // namespace detail

int forward_points(short tag, int m, int n, int P, const double* const* X, double* const* Y) {
    const detail::DriverCall driver = detail::points_call(
        "forward_points", tag, n, P, X, [&](CallSite site) { detail::check_sizes(site, m, n); });
    detail::check_table(driver.site, "Y", Y, m > 0 ? P : 0);
    Workspace& workspace = driver.workspace();
    const detail::PointStorage storage =
        detail::point_storage(*driver.tape, workspace, true, false);
    return detail::sweep_blocks(
        *driver.tape, workspace, storage, P, detail::point_block, X,
        [&](std::size_t q) {
            return detail::forward_values_unkept(*driver.tape, workspace, detail::row_of(X, q),
                                                 detail::row_of(Y, q));
        },
        [&](auto width, std::size_t first, bool*) {
            for (int i = 0; i < m; ++i) {
                const double* const value =
                    storage.values + storage.storage_of[driver.tape->dependents[i]] * width;
                for (std::size_t p = 0; p < width; ++p) Y[first + p][i] = value[p];
            }
        });
}

int gradient_points(short tag, int n, int P, const double* const* X, double* const* G) {
    const detail::DriverCall driver = detail::points_call(
        "gradient_points", tag, n, P, X, [&](CallSite site) { detail::check_scalar(site, n); });
    detail::check_table(driver.site, "G", G, n > 0 ? P : 0);
    Workspace& workspace = driver.workspace();
    const detail::PointStorage storage = detail::point_storage(*driver.tape, workspace, true, true);
    // The adjoint of a location is alive from its last use to the operation that writes it: the
    // same span as its value, so it can live in the same register.
    const std::size_t entries =
        static_cast<std::size_t>(detail::registers_of(*driver.tape).count) * detail::point_block;
    double* const adjoints = workspace.points.derivatives.zeroed(entries);
    const int changed = detail::sweep_blocks(
        *driver.tape, workspace, storage, P, detail::point_block, X,
        [&](std::size_t q) {
            return detail::gradient_at(*driver.tape, workspace, detail::row_of(X, q),
                                       detail::row_of(G, q));
        },
        [&](auto width, std::size_t first, bool* nan) {
            const double* const partials_end =
                storage.partials + detail::partial_rows(*driver.tape, workspace.points) * width;
            detail::point_gradients(*driver.tape, partials_end, adjoints, storage.storage_of, width,
                                    detail::rows_from(G, first), nan);
        });
    // The gradient sweep at points takes every adjoint it reads and leaves it zero.
    workspace.points.derivatives.leave_zeroed(entries);
    return changed;
}

int jacobian_points(short tag, int m, int n, int P, const double* const* X,
                    double* const* const* J) {
    const detail::DriverCall driver = detail::points_call(
        "jacobian_points", tag, n, P, X, [&](CallSite site) { detail::check_sizes(site, m, n); });
    if (m > 0 && n > 0) detail::check_blocks(driver.site, "J", J, P, m);
    Workspace& workspace = driver.workspace();
    const detail::PointStorage storage =
        detail::point_storage(*driver.tape, workspace, false, false);
    double* const values = storage.values;
    // As jacobian: columns by tangents in blocks of directions, or rows by reverse sweeps with as
    // many weight vectors at once as jacobian takes (an operation adds nothing at a point where
    // all of them give it a zero adjoint, so the blocks decide the sign of a zero). Points per
    // block are as many as keep the adjoints within the budget of one-point sweeps.
    const bool by_tangents = detail::jacobian_by_tangents(*driver.tape);
    const std::size_t locations = driver.tape->location_count;
    const std::size_t results = static_cast<std::size_t>(by_tangents ? n : m);
    const std::size_t per_block =
        by_tangents
            ? detail::items_within_budget(sizeof(double) * locations * detail::point_block, results)
            : detail::weight_block(*driver.tape, 0, results);
    const std::size_t block =
        by_tangents ? detail::point_block
                    : detail::items_within_budget(sizeof(double) * locations * per_block,
                                                  detail::point_block);
    double* const derivatives = workspace.points.derivatives.scratch(locations * per_block * block);
    return detail::sweep_blocks(
        *driver.tape, workspace, storage, P, block, X,
        [&](std::size_t q) {
            return detail::jacobian_at(*driver.tape, workspace, detail::row_of(X, q),
                                       detail::row_of(J, q));
        },
        [&](auto width, std::size_t first, bool* redo) {
            for (std::size_t from = 0; from < results; from += per_block) {
                const std::size_t count = std::min(per_block, results - from);
                if (by_tangents) {
                    detail::point_columns(*driver.tape, values, derivatives, width, from, count,
                                          detail::rows_from(J, first), redo);
                } else {
                    detail::point_rows(*driver.tape, values, derivatives, width, from, count,
                                       detail::rows_from(J, first), redo);
                }
            }
        });
}

}  // namespace abi_v1
}  // namespace korvex
