// The dense first- and second-order drivers beyond the gradient and the Hessian: Jacobians,
// Jacobian products and Hessian products of weighted sums of the dependents.
#include "drivers/jacobian_drivers.h"

#include <algorithm>
#include <vector>

#include "compose/collective_drivers.h"
#include "compose/process_group.h"
#include "drivers/driver_checks.h"
#include "korvex/drivers.h"
#include "sweeps/forward_over_reverse.h"
#include "sweeps/tangent_forward.h"
#include "sweeps/taylor_forward.h"
#include "sweeps/taylor_reverse.h"

namespace korvex {
// Turns a recorded tape and a point x into dense derivative tables or products. The public drivers
// look the tape up and check the caller's arrays before they take the workspace, so a rejected
// argument is reported before any sweep. First-order work then runs a value sweep at x, followed
// by tangent or reverse sweeps that read what that sweep left in the workspace; this order is
// required. Hessian products start instead from one second-order run that serves every block of
// directions. The local routes return the number of recorded comparisons that change outcome at x.
inline namespace abi_v1 {

using detail::CallSite;
using detail::Tape;
using detail::TapePointer;
using detail::Workspace;

namespace detail {

int sweep_values_at(const Tape& tape, Workspace& workspace, const double* x, bool clear_adjoints) {
    return forward_sweep_values(tape, workspace, x, clear_adjoints);
}

namespace {

/// J by tangent sweeps along blocks of unit directions: one column per direction.
void jacobian_by_columns(const Tape& tape, Workspace& workspace, double* const* J) {
    // The callback gets a block of columns with its rows packed at stride width. With first = 2
    // and width = 2, t[2 * i] and t[2 * i + 1] go to J[i][2] and J[i][3].
    unit_tangents(tape, workspace, [&](std::size_t first, std::size_t width, const double* t) {
        for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
            std::copy(t + i * width, t + (i + 1) * width, J[i] + first);
        }
    });
}

/// J by vector reverse sweeps with blocks of unit weight vectors: one row per weight vector.
void jacobian_by_rows(const Tape& tape, Workspace& workspace, double* const* J) {
    DriverSeeds& scratch = workspace.seeds;
    const std::size_t m = tape.dependents.size();
    const int n = tape.independent_count();
    // The weight vectors of a block are rows of length m in one buffer, sized for a full block and
    // reused by a shorter last one.
    const std::size_t block = weight_block(tape, 0, m);
    scratch.seeds.resize(block * m);
    for (std::size_t first = 0; first < m; first += block) {
        const std::size_t q = std::min(block, m - first);
        // The ones of the previous block must go, or its rows would be added into this one. With m
        // = 5 and blocks of 2, the last block has first = 4 and q = 1, and its only one is at
        // seeds[4].
        std::fill(scratch.seeds.begin(), scratch.seeds.end(), 0.0);
        for (std::size_t w = 0; w < q; ++w) scratch.seeds[w * m + first + w] = 1.0;
        reverse_sweep(tape, workspace, 0, q, scratch.seeds.data());
        for (std::size_t w = 0; w < q; ++w) {
            // The adjoints are read out here because the next block's reverse sweep reuses the
            // workspace.
            for (int j = 0; j < n; ++j)
                J[first + w][j] = weighted_derivative(tape, workspace, 0, q, w, j, 0);
        }
    }
}

/// HV = (sum_i w_i Hessian(F_i)) V at x, V and HV with n rows of p > 0, in blocks; returns the
/// recorded comparisons that change outcome at x.
int hessian_times(const Tape& tape, Workspace& workspace, const double* x, const double* weights,
                  int p, const double* const* V, double* const* HV) {
    std::vector<double>& directions = workspace.seeds.seeds;
    const std::size_t n = tape.independents.size();
    const std::size_t count = static_cast<std::size_t>(p);
    const std::size_t block = shared_block(tape, 2 * sizeof(double), count);
    // One run serves all the blocks, so the count in run.changed covers x once, however many
    // blocks p needs.
    SecondOrderRun run = begin_second_order_at(tape, workspace, x, weights, block);
    directions.resize(n * block);
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t width = std::min(block, count - first);
        for (std::size_t j = 0; j < n; ++j) {
            // Rows are packed at stride width, not block. With p = 5 and blocks of 2 the last
            // width is 1, and the directions are then n consecutive numbers.
            std::copy(V[j] + first, V[j] + first + width, directions.data() + j * width);
        }
        second_order_products(tape, workspace, run, width, Directions{directions.data(), nullptr});
        for (std::size_t j = 0; j < n; ++j) {
            const double* row = product_row(workspace, j);
            std::copy(row, row + width, HV[j] + first);
        }
    }
    return run.changed;
}

/// Hv = (sum_i w_i Hessian(F_i)) v at x; returns the recorded comparisons that change outcome
/// there.
int hessian_times_vector(const Tape& tape, Workspace& workspace, const double* x,
                         const double* weights, const double* v, double* Hv) {
    SecondOrderRun run = begin_second_order_at(tape, workspace, x, weights, 1);
    // A single direction already has the packed layout of n rows of one entry, so v is passed
    // without a copy.
    second_order_products(tape, workspace, run, 1, Directions{v, nullptr});
    for (std::size_t j = 0; j < tape.independents.size(); ++j) Hv[j] = *product_row(workspace, j);
    return run.changed;
}

}  // namespace

// The value sweep comes first because both routes and the kink test work from its results. With n
// = 3 and m = 2 it takes two reverse sweeps' worth of rows, unless x is at a kink; with n = m it
// takes columns.
int jacobian_at(const Tape& tape, Workspace& workspace, const double* x, double* const* J) {
    const int changed = sweep_values_at(tape, workspace, x, false);
    // A tangent sweep gives a column, a reverse sweep a row: take the fewer, but columns at a kink,
    // where column j must be the tangent along e_j (see jacobian in drivers.h).
    if (jacobian_by_tangents(tape) || meets_kink(tape, workspace)) {
        jacobian_by_columns(tape, workspace, J);
    } else {
        jacobian_by_rows(tape, workspace, J);
    }
    return changed;
}

}  // namespace detail

int jacobian(short tag, int m, int n, const double* x, double* const* J) {
    const detail::DriverCall driver = detail::call_at("jacobian", tag, m, n, x);
    // With n = 0 the rows have no entries, so no row pointers are required and J may be null.
    detail::check_table(driver.site, "J", J, n > 0 ? m : 0);
    Workspace& workspace = driver.workspace();
    // A tape that communicates leaves for the collective driver before any local sweep is made.
    if (driver.tape->communicates) {
        return detail::collective_jacobian(driver.site, *driver.tape, workspace, x, J);
    }
    return detail::jacobian_at(*driver.tape, workspace, x, J);
}

int jac_vec(short tag, int m, int n, const double* x, const double* v, double* Jv) {
    const detail::DriverCall driver = detail::call_at("jac_vec", tag, m, n, x);
    detail::check_rows(driver.site, "v", v, n);
    detail::check_rows(driver.site, "Jv", Jv, m);
    Workspace& workspace = driver.workspace();
    const int changed = detail::sweep_values_at(*driver.tape, workspace, x, false);
    detail::tangent_sweep(*driver.tape, workspace, 1, v, Jv);
    return changed;
}

int vec_jac(short tag, int m, int n, const double* x, const double* u, double* uJ) {
    const detail::DriverCall driver = detail::call_at("vec_jac", tag, m, n, x);
    detail::check_rows(driver.site, "u", u, m);
    detail::check_rows(driver.site, "uJ", uJ, n);
    Workspace& workspace = driver.workspace();
    // The adjoints are cleared here, unlike in jac_vec, because a reverse sweep with the single
    // weight vector u follows.
    const int changed = detail::sweep_values_at(*driver.tape, workspace, x, true);
    detail::first_order_reverse_sweep(*driver.tape, workspace, u, uJ);
    return changed;
}

int hess_vec(short tag, int n, const double* x, const double* v, double* Hv) {
    const detail::DriverCall driver = detail::scalar_call_at("hess_vec", tag, n, x);
    detail::check_rows(driver.site, "v", v, n);
    detail::check_rows(driver.site, "Hv", Hv, n);
    Workspace& workspace = driver.workspace();
    // The function has one dependent, so a weight of 1 makes the weighted sum its own Hessian.
    const double weight = 1.0;
    return detail::hessian_times_vector(*driver.tape, workspace, x, &weight, v, Hv);
}

int hess_mat(short tag, int n, int p, const double* x, const double* const* V, double* const* HV) {
    const detail::DriverCall driver = detail::scalar_call_at("hess_mat", tag, n, x);
    detail::check_not_negative(driver.site, "number of directions", p);
    detail::check_table(driver.site, "V", V, p > 0 ? n : 0);
    detail::check_table(driver.site, "HV", HV, p > 0 ? n : 0);
    Workspace& workspace = driver.workspace();
    const double weight = 1.0;
    // hessian_times needs p > 0. Without directions a value sweep still runs, so that the caller
    // gets the count of changed comparisons; V and HV are not touched.
    if (p == 0) return detail::sweep_values_at(*driver.tape, workspace, x, false);
    return detail::hessian_times(*driver.tape, workspace, x, &weight, p, V, HV);
}

int lagrange_hessian(short tag, int m, int n, const double* x, const double* w, double* const* H) {
    const detail::DriverCall driver = detail::call_at("lagrange_hessian", tag, m, n, x);
    detail::check_rows(driver.site, "w", w, m);
    detail::check_table(driver.site, "H", H, n);
    Workspace& workspace = driver.workspace();
    if (driver.tape->communicates) {
        return detail::collective_hessian(driver.site, *driver.tape, workspace, x, w, H);
    }
    // The Hessian step takes no x: it relies on the values this sweep has just left in the
    // workspace. With w = {2, -1} the result is twice the Hessian of the first dependent minus
    // that of the second.
    const int changed = detail::sweep_values_at(*driver.tape, workspace, x, false);
    detail::hessian_lower_triangle(*driver.tape, workspace, w, H);
    return changed;
}

int lagrange_hess_vec(short tag, int m, int n, const double* x, const double* w, const double* v,
                      double* Hv) {
    const detail::DriverCall driver = detail::call_at("lagrange_hess_vec", tag, m, n, x);
    detail::check_rows(driver.site, "w", w, m);
    detail::check_rows(driver.site, "v", v, n);
    detail::check_rows(driver.site, "Hv", Hv, n);
    Workspace& workspace = driver.workspace();
    // This is the route of hess_vec with the caller's weights; for m = 1 and w = {1} both make the
    // same computation.
    return detail::hessian_times_vector(*driver.tape, workspace, x, w, v, Hv);
}

}  // namespace abi_v1
}  // namespace korvex
