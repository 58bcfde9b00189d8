// Sparse drivers: the pattern and colouring of a tape are made once and kept with it; each call
// then evaluates one compressed product per colour and reads every nonzero directly from it.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/driver_checks.h"
#include "drivers/jacobian_drivers.h"
#include "korvex/detail/sparse_rows.h"
#include "korvex/error.h"
#include "korvex/sparse.h"
#include "sparse/coloring.h"
#include "sparse/sparsity.h"
#include "sweeps/forward_over_reverse.h"
#include "sweeps/tangent_forward.h"
#include "sweeps/taylor_reverse.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// A Jacobian pattern with what its compressed evaluation needs.
struct JacobianPlan {
    RowPattern pattern;
    /// Colours of the columns (one tangent direction each), or with by_rows of the rows (one
    /// weight vector each), whichever needs fewer.
    Coloring coloring;
    bool by_rows = false;
};

/// The lower triangle of a Hessian pattern with what its compressed evaluation needs.
struct HessianPlan {
    RowPattern pattern;
    Coloring coloring;  // star colouring: one direction per colour
    /// For each nonzero: the product of a row of the Hessian with a colour's direction that holds
    /// it alone.
    struct Source {
        std::size_t row;
        int color;
    };
    std::vector<Source> source;
};

struct SparsityCache {
    // A mutex, not a once flag: a bad_alloc out of the callable of std::call_once can leave the
    // flag stuck, and every later sparse call on the tape would wait for ever.
    std::mutex mutex;
    std::atomic<bool> jacobian_pattern_made{false}, jacobian_plan_made{false};
    std::atomic<bool> hessian_pattern_made{false}, hessian_plan_made{false};
    std::atomic<bool> later_rows_plan_made{false};
    JacobianPlan jacobian;
    /// The Jacobian of the dependents after the first, coloured without the first row, which is
    /// often dense (an objective beside its constraints).
    JacobianPlan later_rows;
    HessianPlan hessian;
};

std::shared_ptr<SparsityCache> make_sparsity_cache() { return std::make_shared<SparsityCache>(); }

namespace {

/// Runs make unless made says it has run: once per tape, by whichever thread comes first, while
/// the others wait. If make throws, a later call tries again.
template <typename Make>
void make_once(SparsityCache& cache, std::atomic<bool>& made, Make&& make) {
    if (made.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (made.load(std::memory_order_relaxed)) return;
    make();
    made.store(true, std::memory_order_release);
}

const RowPattern& cached_jacobian_pattern(const Tape& tape) {
    SparsityCache& cache = *tape.sparsity;
    make_once(cache, cache.jacobian_pattern_made,
              [&] { cache.jacobian.pattern = jacobian_pattern(tape); });
    return cache.jacobian.pattern;
}

/// Colours pattern's columns (one tangent direction each) or its rows (one weight vector each),
/// whichever needs fewer, into plan.
void color_jacobian(const RowPattern& pattern, JacobianPlan& plan) {
    // A column colouring needs at least as many colours as the longest row has entries, and
    // building its graph costs the sum of the rows' squared lengths (a row colouring, the same
    // with columns). The side with the lower bound is coloured first; the other only if its bound
    // leaves it a chance to need fewer, so that a dense row or column, which would make its side's
    // graph quadratic, is never built into one.
    const RowPattern by_column = transposed(pattern);
    const RowPattern* sides[2] = {&pattern, &by_column};
    std::size_t longest[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        const RowPattern& lines = *sides[side];
        for (int i = 0; i < lines.rows; ++i) {
            longest[side] = std::max(longest[side], lines.start[i + 1] - lines.start[i]);
        }
    }
    const int first = longest[1] < longest[0] ? 1 : 0;
    // Colouring the columns of a pattern's transpose colours the pattern's rows.
    Coloring best = column_coloring(first == 0 ? pattern : by_column);
    bool by_rows = first == 1;
    const int other = 1 - first;
    if (longest[other] < static_cast<std::size_t>(best.count)) {
        Coloring alternative = column_coloring(other == 0 ? pattern : by_column);
        if (alternative.count < best.count) {
            best = std::move(alternative);
            by_rows = other == 1;
        }
    }
    plan.by_rows = by_rows;
    plan.coloring = std::move(best);
}

const JacobianPlan& jacobian_plan(const Tape& tape) {
    SparsityCache& cache = *tape.sparsity;
    const RowPattern& pattern = cached_jacobian_pattern(tape);
    make_once(cache, cache.jacobian_plan_made, [&] { color_jacobian(pattern, cache.jacobian); });
    return cache.jacobian;
}

/// The plan of the Jacobian's rows 1 .. m - 1 (a tape with m >= 1 dependents), numbered from 0.
const JacobianPlan& later_rows_plan(const Tape& tape) {
    SparsityCache& cache = *tape.sparsity;
    make_once(cache, cache.later_rows_plan_made, [&] {
        cache.later_rows.pattern = jacobian_pattern(tape, 1);
        color_jacobian(cache.later_rows.pattern, cache.later_rows);
    });
    return cache.later_rows;
}

const RowPattern& cached_hessian_pattern(const Tape& tape) {
    SparsityCache& cache = *tape.sparsity;
    make_once(cache, cache.hessian_pattern_made,
              [&] { cache.hessian.pattern = hessian_pattern(tape); });
    return cache.hessian.pattern;
}

const HessianPlan& hessian_plan(const Tape& tape) {
    SparsityCache& cache = *tape.sparsity;
    const RowPattern& pattern = cached_hessian_pattern(tape);
    make_once(cache, cache.hessian_plan_made, [&] {
        HessianPlan& plan = cache.hessian;
        plan.coloring = star_coloring(pattern);
        const std::vector<int> rows = star_recovery_rows(pattern, plan.coloring);
        plan.source.resize(pattern.nonzeros());
        for (int i = 0; i < pattern.rows; ++i) {
            for (std::size_t e = pattern.start[i]; e < pattern.start[i + 1]; ++e) {
                const int other = rows[e] == i ? pattern.columns[e] : i;
                plan.source[e] = {static_cast<std::size_t>(rows[e]), plan.coloring.color[other]};
            }
        }
    });
    return cache.hessian;
}

/// Sets the coordinates of result to pattern's, with values to come when with_values.
void copy_pattern(const RowPattern& pattern, bool with_values, sparse_matrix& result) {
    result.rows = pattern.rows;
    result.cols = pattern.cols;
    result.row.resize(pattern.nonzeros());
    result.col.assign(pattern.columns.begin(), pattern.columns.end());
    for (int i = 0; i < pattern.rows; ++i) {
        std::fill(result.row.begin() + static_cast<std::ptrdiff_t>(pattern.start[i]),
                  result.row.begin() + static_cast<std::ptrdiff_t>(pattern.start[i + 1]), i);
    }
    result.value.resize(with_values ? pattern.nonzeros() : 0);
    result.colors = 0;
}

/// The values of the Hessian of sum_i weights[i] F_i on the cached pattern at x; returns the
/// recorded comparisons that change outcome there.
int sparse_hessian_values(const Tape& tape, Workspace& workspace, const double* x,
                          const double* weights, sparse_matrix& H) {
    const HessianPlan& plan = hessian_plan(tape);
    copy_pattern(plan.pattern, true, H);
    const std::size_t colors = static_cast<std::size_t>(plan.coloring.count);
    H.colors = plan.coloring.count;
    if (colors == 0) return sweep_values_at(tape, workspace, x, false);
    // Independent j moves along the direction of its colour.
    SecondOrderRun run = begin_second_order_at(tape, workspace, x, weights, colors);
    second_order_products(tape, workspace, run, colors,
                          Directions{nullptr, plan.coloring.color.data()});
    for (std::size_t e = 0; e < plan.source.size(); ++e) {
        H.value[e] = product_row(workspace, plan.source[e].row)[plan.source[e].color];
    }
    return run.changed;
}

/// J on plan's pattern at x, plan row i being the tape's dependent first_row + i; returns the
/// recorded comparisons that change outcome there.
int sparse_jacobian_values(const Tape& tape, const JacobianPlan& plan, int first_row,
                           const double* x, sparse_matrix& J) {
    Workspace& workspace = workspace_for(tape);
    const int changed = sweep_values_at(tape, workspace, x, false);
    const RowPattern& pattern = plan.pattern;
    copy_pattern(pattern, true, J);
    const std::size_t colors = static_cast<std::size_t>(plan.coloring.count);
    J.colors = plan.coloring.count;
    if (colors == 0) return changed;
    DriverSeeds& scratch = workspace.seeds;
    const std::vector<int>& color = plan.coloring.color;
    const int rows = pattern.rows;
    if (plan.by_rows && meets_kink(tape, workspace)) {
        // At a kink column j must be the tangent along e_j, which no weight vector gives.
        unit_tangents(tape, workspace, [&](std::size_t first, std::size_t width, const double* t) {
            for (int i = 0; i < rows; ++i) {
                const double* tangents = t + (first_row + i) * width;
                for (std::size_t e = pattern.start[i]; e < pattern.start[i + 1]; ++e) {
                    const std::size_t j = static_cast<std::size_t>(pattern.columns[e]);
                    if (j >= first && j < first + width) J.value[e] = tangents[j - first];
                }
            }
        });
    } else if (plan.by_rows) {
        // Weight vector c sums the dependents of colour c; row i of J is in its adjoints.
        const std::size_t dependents = static_cast<std::size_t>(tape.dependent_count());
        scratch.seeds.assign(colors * dependents, 0.0);
        for (int i = 0; i < rows; ++i) scratch.seeds[color[i] * dependents + first_row + i] = 1.0;
        reverse_sweep(tape, workspace, 0, colors, scratch.seeds.data());
        for (int i = 0; i < rows; ++i) {
            for (std::size_t e = pattern.start[i]; e < pattern.start[i + 1]; ++e) {
                J.value[e] = weighted_derivative(tape, workspace, 0, colors, color[i],
                                                 pattern.columns[e], 0);
            }
        }
    } else {
        // Direction c moves the independents of colour c; column j of J is in its tangents.
        const int n = pattern.cols;
        scratch.seeds.assign(static_cast<std::size_t>(n) * colors, 0.0);
        for (int j = 0; j < n; ++j) scratch.seeds[j * colors + color[j]] = 1.0;
        scratch.results.resize(static_cast<std::size_t>(tape.dependent_count()) * colors);
        tangent_sweep(tape, workspace, colors, scratch.seeds.data(), scratch.results.data());
        for (int i = 0; i < rows; ++i) {
            const double* tangents = scratch.results.data() + (first_row + i) * colors;
            for (std::size_t e = pattern.start[i]; e < pattern.start[i + 1]; ++e) {
                J.value[e] = tangents[color[pattern.columns[e]]];
            }
        }
    }
    return changed;
}

}  // namespace
}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex

namespace korvex {
inline namespace abi_v1 {

using detail::CallSite;
using detail::TapePointer;
using detail::Workspace;

int jac_pattern(short tag, int m, int n, sparse_matrix& P) {
    const TapePointer tape = detail::find_tape(tag, "jac_pattern");
    const CallSite site{"jac_pattern", tape.get()};
    detail::check_local(site);
    detail::check_sizes(site, m, n);
    detail::copy_pattern(detail::cached_jacobian_pattern(*tape), false, P);
    return 0;
}

int hess_pattern(short tag, int n, sparse_matrix& P) {
    const TapePointer tape = detail::find_tape(tag, "hess_pattern");
    const CallSite site{"hess_pattern", tape.get()};
    detail::check_local(site);
    detail::check_not_negative(site, "number of independents", n);
    if (n != tape->independent_count()) {
        detail::fail_count(site, "independents", n, tape->independent_count());
    }
    detail::copy_pattern(detail::cached_hessian_pattern(*tape), false, P);
    return 0;
}

int sparse_jac(short tag, int m, int n, const double* x, sparse_matrix& J) {
    const detail::DriverCall driver =
        detail::call_at("sparse_jac", tag, m, n, x, detail::Reach::local_tapes);
    return detail::sparse_jacobian_values(*driver.tape, detail::jacobian_plan(*driver.tape), 0, x,
                                          J);
}

int detail::sparse_jac_after_first_row(short tag, int m, int n, const double* x, sparse_matrix& J) {
    const detail::DriverCall driver =
        detail::call_at("sparse_jac_after_first_row", tag, m, n, x, detail::Reach::local_tapes);
    if (m < 1) {
        throw argument_error("sparse_jac_after_first_row: tape " + std::to_string(tag) +
                             " has no dependent; the rows after the first need at least one");
    }
    return detail::sparse_jacobian_values(*driver.tape, detail::later_rows_plan(*driver.tape), 1, x,
                                          J);
}

int sparse_hess(short tag, int n, const double* x, sparse_matrix& H) {
    const detail::DriverCall driver =
        detail::scalar_call_at("sparse_hess", tag, n, x, detail::Reach::local_tapes);
    Workspace& workspace = driver.workspace();
    const double weight = 1.0;
    return detail::sparse_hessian_values(*driver.tape, workspace, x, &weight, H);
}

int sparse_lagrange_hessian(short tag, int m, int n, const double* x, const double* w,
                            sparse_matrix& H) {
    const detail::DriverCall driver =
        detail::call_at("sparse_lagrange_hessian", tag, m, n, x, detail::Reach::local_tapes);
    detail::check_rows(driver.site, "w", w, m);
    Workspace& workspace = driver.workspace();
    return detail::sparse_hessian_values(*driver.tape, workspace, x, w, H);
}

}  // namespace abi_v1
}  // namespace korvex
