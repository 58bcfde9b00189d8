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
inline namespace abi_v1 {

using detail::CallSite;
using detail::Tape;
using detail::TapePointer;
using detail::Workspace;

namespace detail {

int sweep_values_at(const Tape& tape, Workspace& workspace, const double* x, bool clear_adjoints) {
    const int changed = forward_sweep_values(tape, workspace, x, clear_adjoints);
    workspace.kept_degree = 0;
    return changed;
}

namespace {

/// J by tangent sweeps along blocks of unit directions: one column per direction.
void jacobian_by_columns(const Tape& tape, Workspace& workspace, double* const* J) {
    unit_tangents(tape, workspace, [&](std::size_t first, std::size_t width, const double* t) {
        for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
            std::copy(t + i * width, t + (i + 1) * width, J[i] + first);
        }
    });
}

/// J by vector reverse sweeps with blocks of unit weight vectors: one row per weight vector.
void jacobian_by_rows(const Tape& tape, Workspace& workspace, double* const* J) {
    DerivativeScratch& scratch = workspace.derivatives;
    const std::size_t m = tape.dependents.size();
    const int n = tape.independent_count();
    const std::size_t block = weight_block(tape, 0, m);
    scratch.seeds.resize(block * m);
    for (std::size_t first = 0; first < m; first += block) {
        const std::size_t q = std::min(block, m - first);
        std::fill(scratch.seeds.begin(), scratch.seeds.end(), 0.0);
        for (std::size_t w = 0; w < q; ++w) scratch.seeds[w * m + first + w] = 1.0;
        reverse_sweep(tape, workspace, 0, q, scratch.seeds.data());
        for (std::size_t w = 0; w < q; ++w) {
            for (int j = 0; j < n; ++j)
                J[first + w][j] = weighted_derivative(tape, workspace, 0, q, w, j, 0);
        }
    }
}

/// HV = (sum_i w_i Hessian(F_i)) V at x, V and HV with n rows of p > 0, in blocks; returns the
/// recorded comparisons that change outcome at x.
int hessian_times(const Tape& tape, Workspace& workspace, const double* x, const double* weights,
                  int p, const double* const* V, double* const* HV) {
    std::vector<double>& directions = workspace.derivatives.seeds;
    const std::size_t n = tape.independents.size();
    const std::size_t count = static_cast<std::size_t>(p);
    const std::size_t block = shared_block(tape, 2 * sizeof(double), count);
    const int changed = begin_second_order_at(tape, workspace, x, weights, block);
    directions.resize(n * block);
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t width = std::min(block, count - first);
        for (std::size_t j = 0; j < n; ++j) {
            std::copy(V[j] + first, V[j] + first + width, directions.data() + j * width);
        }
        second_order_products_with_zero_factors(tape, workspace, block, width,
                                                Directions{directions.data(), nullptr});
        for (std::size_t j = 0; j < n; ++j) {
            const double* row = product_row(workspace, j);
            std::copy(row, row + width, HV[j] + first);
        }
    }
    return changed;
}

/// Hv = (sum_i w_i Hessian(F_i)) v at x; returns the recorded comparisons that change outcome
/// there.
int hessian_times_vector(const Tape& tape, Workspace& workspace, const double* x,
                         const double* weights, const double* v, double* Hv) {
    const int changed = begin_second_order_at(tape, workspace, x, weights, 1);
    second_order_products_with_zero_factors(tape, workspace, 1, 1, Directions{v, nullptr});
    for (std::size_t j = 0; j < tape.independents.size(); ++j) Hv[j] = *product_row(workspace, j);
    return changed;
}

}  // namespace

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
    const TapePointer tape = detail::find_tape(tag, "jacobian");
    const CallSite site{"jacobian", tape.get()};
    detail::check_sizes(site, m, n);
    detail::check_rows(site, "x", x, n);
    detail::check_table(site, "J", J, n > 0 ? m : 0);
    Workspace& workspace = detail::workspace_for(*tape);
    if (tape->communicates) return detail::collective_jacobian(site, *tape, workspace, x, J);
    return detail::jacobian_at(*tape, workspace, x, J);
}

int jac_vec(short tag, int m, int n, const double* x, const double* v, double* Jv) {
    const TapePointer tape = detail::find_tape(tag, "jac_vec");
    const CallSite site{"jac_vec", tape.get()};
    detail::check_sizes(site, m, n);
    detail::check_rows(site, "x", x, n);
    detail::check_rows(site, "v", v, n);
    detail::check_rows(site, "Jv", Jv, m);
    Workspace& workspace = detail::workspace_for(*tape);
    const int changed = detail::sweep_values_at(*tape, workspace, x, false);
    detail::tangent_sweep(*tape, workspace, 1, v, Jv);
    return changed;
}

int vec_jac(short tag, int m, int n, const double* x, const double* u, double* uJ) {
    const TapePointer tape = detail::find_tape(tag, "vec_jac");
    const CallSite site{"vec_jac", tape.get()};
    detail::check_sizes(site, m, n);
    detail::check_rows(site, "x", x, n);
    detail::check_rows(site, "u", u, m);
    detail::check_rows(site, "uJ", uJ, n);
    Workspace& workspace = detail::workspace_for(*tape);
    const int changed = detail::sweep_values_at(*tape, workspace, x, true);
    detail::first_order_reverse_sweep(*tape, workspace, u, uJ);
    return changed;
}

int hess_vec(short tag, int n, const double* x, const double* v, double* Hv) {
    const TapePointer tape = detail::find_tape(tag, "hess_vec");
    const CallSite site{"hess_vec", tape.get()};
    detail::check_scalar(site, n);
    detail::check_rows(site, "x", x, n);
    detail::check_rows(site, "v", v, n);
    detail::check_rows(site, "Hv", Hv, n);
    Workspace& workspace = detail::workspace_for(*tape);
    const double weight = 1.0;
    return detail::hessian_times_vector(*tape, workspace, x, &weight, v, Hv);
}

int hess_mat(short tag, int n, int p, const double* x, const double* const* V, double* const* HV) {
    const TapePointer tape = detail::find_tape(tag, "hess_mat");
    const CallSite site{"hess_mat", tape.get()};
    detail::check_scalar(site, n);
    detail::check_not_negative(site, "number of directions", p);
    detail::check_rows(site, "x", x, n);
    detail::check_table(site, "V", V, p > 0 ? n : 0);
    detail::check_table(site, "HV", HV, p > 0 ? n : 0);
    Workspace& workspace = detail::workspace_for(*tape);
    const double weight = 1.0;
    if (p == 0) return detail::sweep_values_at(*tape, workspace, x, false);
    return detail::hessian_times(*tape, workspace, x, &weight, p, V, HV);
}

int lagrange_hessian(short tag, int m, int n, const double* x, const double* w, double* const* H) {
    const TapePointer tape = detail::find_tape(tag, "lagrange_hessian");
    const CallSite site{"lagrange_hessian", tape.get()};
    detail::check_sizes(site, m, n);
    detail::check_rows(site, "x", x, n);
    detail::check_rows(site, "w", w, m);
    detail::check_table(site, "H", H, n);
    Workspace& workspace = detail::workspace_for(*tape);
    if (tape->communicates) return detail::collective_hessian(site, *tape, workspace, x, w, H);
    const int changed = detail::sweep_values_at(*tape, workspace, x, false);
    detail::hessian_lower_triangle(*tape, workspace, w, H);
    return changed;
}

int lagrange_hess_vec(short tag, int m, int n, const double* x, const double* w, const double* v,
                      double* Hv) {
    const TapePointer tape = detail::find_tape(tag, "lagrange_hess_vec");
    const CallSite site{"lagrange_hess_vec", tape.get()};
    detail::check_sizes(site, m, n);
    detail::check_rows(site, "x", x, n);
    detail::check_rows(site, "w", w, m);
    detail::check_rows(site, "v", v, n);
    detail::check_rows(site, "Hv", Hv, n);
    Workspace& workspace = detail::workspace_for(*tape);
    return detail::hessian_times_vector(*tape, workspace, x, w, v, Hv);
}

}  // namespace abi_v1
}  // namespace korvex
