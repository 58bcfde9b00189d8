// The drivers: argument checks, then sweeps of the tape in this thread's workspace, then results
// copied to the caller. Each holds the tape it started on until it returns, whatever other threads
// record or remove meanwhile.
#include "korvex/drivers.h"

#include <algorithm>
#include <vector>

#include "compose/collective_drivers.h"
#include "drivers/driver_checks.h"
#include "korvex/tape.h"
#include "sweeps/dependence_pattern.h"
#include "sweeps/forward_over_reverse.h"
#include "sweeps/register_map.h"
#include "sweeps/second_order_forward.h"
#include "sweeps/taylor_forward.h"
#include "sweeps/taylor_reverse.h"
#include "sweeps/value_reverse.h"

namespace korvex {
// Evaluates a taped function and its derivatives, keeping the sweep results in a workspace apart
// from the tape, which the drivers only read. A forward with keep > 0 leaves its coefficients in
// the workspace, and a later reverse on the same thread finds them there through workspace.kept;
// without them it throws. Forward with keep = 0 takes separate routes that write straight to the
// caller's arrays. The vector reverse and hessian hand a tape that communicates with other
// processes to collective versions, and gradient and hessian need no earlier forward.
inline namespace abi_v1 {

using detail::CallSite;
using detail::TapePointer;
using detail::Workspace;

namespace {

/// The workspace of a reverse sweep of degree d, after checking the sizes and the kept sweep.
Workspace& kept_workspace(CallSite site, int m, int n, int d) {
    detail::check_sizes(site, m, n);
    detail::check_degree(site, d);
    // Has to follow check_degree, since it converts d to an unsigned type and relies on d >= 0.
    detail::check_degree_storage(site, d);
    Workspace& workspace = detail::workspace_for(*site.tape);
    detail::check_kept(site, workspace, d);
    return workspace;
}

}  // namespace

namespace detail {

// Runs the value sweep and then one reverse sweep with weight 1 on the single dependent, which
// makes g the gradient. The caller must have checked that the tape is scalar and that x and g have
// their entries. The return value is that of the forward sweep.
int gradient_at(const Tape& tape, Workspace& workspace, const double* x, double* g) {
    const int changed = forward_sweep_values(tape, workspace, x, true);
    const double weight = 1.0;
    first_order_reverse_sweep(tape, workspace, &weight, g);
    return changed;
}

}  // namespace detail

int forward(short tag, int m, int n, int d, int keep, const double* const* X, double* const* Y) {
    const TapePointer tape = detail::find_tape(tag, "forward");
    const CallSite site{"forward", tape.get()};
    detail::check_sizes(site, m, n);
    detail::check_degree(site, d);
    detail::check_degree_storage(site, d);
    detail::check_not_negative(site, "keep", keep);
    detail::check_table(site, "X", X, n);
    detail::check_table(site, "Y", Y, m);
    Workspace& workspace = detail::workspace_for(*tape);
    // Nothing is left for a reverse here, so the sweep may work in registers and fills Y itself.
    // The argument true makes a failed allocation be measured in registers too, where the tape has
    // a map.
    if (keep == 0) {
        return detail::with_degree_storage(
            site, d, true, [&] { return detail::forward_sweep_unkept(*tape, workspace, d, X, Y); });
    }
    // A kept sweep stores coefficients for every location, hence false: the storage is measured by
    // the tape's full location count.
    const int changed = detail::with_degree_storage(
        site, d, false, [&] { return detail::forward_sweep(*tape, workspace, d, X); });
    detail::read_dependents(*tape, workspace, d, Y);
    // keep is at least 1 at this point, so the degree cannot be negative: d = 3 with keep = 2
    // records 1, with keep = 9 it records 3.
    workspace.kept.keep(std::min(keep - 1, d));
    return changed;
}

int forward(short tag, int m, int n, int keep, const double* x, double* y) {
    const TapePointer tape = detail::find_tape(tag, "forward");
    const CallSite site{"forward", tape.get()};
    detail::check_sizes(site, m, n);
    detail::check_not_negative(site, "keep", keep);
    detail::check_rows(site, "x", x, n);
    detail::check_rows(site, "y", y, m);
    Workspace& workspace = detail::workspace_for(*tape);
    // The unkept route writes y directly, so the copy loop below serves the kept sweep alone.
    if (keep == 0) return detail::forward_values_unkept(*tape, workspace, x, y);
    const int changed = detail::forward_sweep_values(*tape, workspace, x);
    for (int i = 0; i < m; ++i) y[i] = detail::value_of_dependent(*tape, workspace, i);
    return changed;
}

int reverse(short tag, int m, int n, int d, const double* u, double* z) {
    const TapePointer tape = detail::find_tape(tag, "reverse");
    const CallSite site{"reverse", tape.get()};
    detail::check_sizes(site, m, n);
    // Tested before the kept sweep, so that a wrong degree is reported as such and not as a
    // missing forward.
    if (d != 0) detail::fail_vector_degree(site, d);
    Workspace& workspace = detail::workspace_for(*tape);
    detail::check_kept(site, workspace, 0);
    detail::check_rows(site, "u", u, m);
    detail::check_rows(site, "z", z, n);
    detail::first_order_reverse_sweep(*tape, workspace, u, z);
    return 0;
}

int reverse(short tag, int m, int n, int d, const double* u, double* const* Z) {
    const TapePointer tape = detail::find_tape(tag, "reverse");
    const CallSite site{"reverse", tape.get()};
    // Sizes, degree and the kept sweep are checked in here, before u and Z are looked at.
    Workspace& workspace = kept_workspace(site, m, n, d);
    detail::check_rows(site, "u", u, m);
    detail::check_table(site, "Z", Z, n);
    detail::reverse_sweep(*tape, workspace, d, 1, u);
    for (int j = 0; j < n; ++j) {
        for (int k = 0; k <= d; ++k) {
            Z[j][k] = detail::weighted_derivative(*tape, workspace, d, 1, 0, j, k);
        }
    }
    return 0;
}

int reverse(short tag, int m, int n, int d, double* const* const* Z, short* const* nz) {
    const TapePointer tape = detail::find_tape(tag, "reverse");
    const CallSite site{"reverse", tape.get()};
    Workspace& workspace = kept_workspace(site, m, n, d);
    detail::check_blocks(site, "Z", Z, m, n);
    // With n = 0 the rows of nz have no entries, so a count of 0 is passed and null rows are
    // accepted.
    if (nz != nullptr) detail::check_table(site, "nz", nz, n > 0 ? m : 0);
    if (tape->communicates) {
        // The pattern is refused before the collective sweep starts, so Z is still untouched when
        // this throws.
        if (nz != nullptr) detail::fail_communicates(site);
        detail::collective_reverse(site, *tape, workspace, d, Z);
        return 0;
    }
    // Every dependent is its own weight vector; they share sweeps, as many at once as a fixed
    // budget of adjoint storage allows.
    const std::size_t dependents = static_cast<std::size_t>(m);
    const std::size_t block = detail::weight_block(*tape, d, dependents);
    // The buffer belongs to the workspace and keeps its capacity, which spares later calls the
    // allocation. resize leaves old entries in place, so the fill in the loop is needed from the
    // first block on.
    std::vector<double>& weights = workspace.seeds.seeds;
    weights.resize(block * dependents);
    // The step relies on block being at least 1 when there are dependents. With m = 0 the body
    // never runs.
    for (std::size_t first = 0; first < dependents; first += block) {
        const std::size_t q = std::min(block, dependents - first);
        std::fill(weights.begin(), weights.end(), 0.0);
        // Gives row w its one in the column of dependent first + w. For m = 7, block = 3 and first
        // = 3, w = 2 sets entry 2 * 7 + 3 + 2 = 19, which is row 2, column 5.
        for (std::size_t w = 0; w < q; ++w) weights[w * dependents + first + w] = 1.0;
        detail::reverse_sweep(*tape, workspace, d, q, weights.data());
        // Results are copied out block by block, because the next sweep works in the same
        // workspace. Index w counts within the block, first + w across all dependents.
        for (std::size_t w = 0; w < q; ++w) {
            for (int j = 0; j < n; ++j) {
                for (int k = 0; k <= d; ++k) {
                    Z[first + w][j][k] =
                        detail::weighted_derivative(*tape, workspace, d, q, w, j, k);
                }
            }
        }
    }
    if (nz != nullptr) detail::dependence_pattern(*tape, nz);
    return 0;
}

int gradient(short tag, int n, const double* x, double* g) {
    // The returned object owns a hold on the tape, so it has to stay alive until the sweeps below
    // are done.
    const detail::DriverCall driver = detail::scalar_call_at("gradient", tag, n, x);
    detail::check_rows(driver.site, "g", g, n);
    return detail::gradient_at(*driver.tape, driver.workspace(), x, g);
}

int hessian(short tag, int n, const double* x, double* const* H) {
    const detail::DriverCall driver = detail::scalar_call_at("hessian", tag, n, x);
    detail::check_table(driver.site, "H", H, n);
    Workspace& workspace = driver.workspace();
    // Asked first, so a communicating tape goes the collective way whatever
    // prefers_forward_hessian would say of it.
    if (driver.tape->communicates) {
        return detail::collective_hessian(driver.site, *driver.tape, workspace, x, nullptr, H);
    }
    // Both sweeps take the same arguments and fill H; the choice depends on the tape alone, not on
    // x.
    if (detail::prefers_forward_hessian(*driver.tape))
        return detail::forward_hessian_sweep(*driver.tape, workspace, x, H);
    return detail::hessian_sweep(*driver.tape, workspace, x, H);
}

void tapestats(short tag, std::size_t* stats) {
    const TapePointer tape = detail::find_tape(tag, "tapestats");
    const CallSite site{"tapestats", tape.get()};
    // Tests for null only. The caller's array must reach up to the highest stat_ index stored
    // below.
    detail::check_rows(site, "stats", stats, 1);
    // The kept degree and the workspace bytes describe the calling thread; a forward run on
    // another thread does not show up in them.
    const Workspace& workspace = detail::workspace_for(*tape);
    stats[stat_independents] = tape->independents.size();
    stats[stat_dependents] = tape->dependents.size();
    stats[stat_max_live] = tape->max_live;
    stats[stat_operations] = tape->ops.size();
    stats[stat_recorded_operations] = tape->recorded_operations;
    stats[stat_locations] = tape->location_count;
    const std::size_t constants = tape->constants.size() - detail::Tape::constant_padding;
    stats[stat_constants] = constants;
    stats[stat_operation_bytes] =
        tape->ops.size() * sizeof(detail::Op) +
        (tape->arguments.size() - detail::Tape::argument_padding) * sizeof(detail::location_t) +
        constants * sizeof(double) + tape->comparisons.size() * sizeof(detail::Comparison);
    const int kept_degree = workspace.kept.degree();
    // No special case is needed when nothing is kept: a degree of -1 makes the factor 0. With 50
    // locations and degree 1 the result is 50 * 2 * 8 = 800.
    stats[stat_kept_value_bytes] = static_cast<std::size_t>(tape->location_count) *
                                   static_cast<std::size_t>(kept_degree + 1) * sizeof(double);
    stats[stat_kept_degree] = static_cast<std::size_t>(kept_degree + 1);
    // Null when the tape has no register map, and both register figures are then 0.
    const detail::RegisterMap* registers = detail::assigned_registers(*tape);
    stats[stat_registers] = registers != nullptr ? registers->count : 0;
    stats[stat_register_map_bytes] =
        registers != nullptr ? registers->register_of.capacity() * sizeof(detail::location_t) : 0;
    // The vectors count by capacity, not size, so memory held over from earlier, larger sweeps is
    // included.
    stats[stat_workspace_bytes] = (workspace.taylor.capacity() + workspace.tangents.capacity() +
                                   workspace.partial_series.capacity()) *
                                      sizeof(double) +
                                  workspace.adjoints.bytes() + workspace.second_order.bytes() +
                                  workspace.seeds.bytes() + workspace.points.bytes();
    stats[stat_comparisons] = tape->comparisons.size();
}

}  // namespace abi_v1
}  // namespace korvex
