// Taylor coefficients of ODE solutions, x_{k+1} = tau / (k + 1) * y_k with y = F(x(t)), and the
// total derivatives of those coefficients with respect to the starting point.
#include <algorithm>
#include <vector>

#include "drivers/driver_checks.h"
#include "korvex/odedrivers.h"
#include "sweeps/taylor_forward.h"

namespace korvex {
inline namespace abi_v1 {

int forodec(short tag, int n, double tau, int dold, int dnew, double* const* X) {
    const detail::TapePointer tape = detail::find_tape(tag, "forodec");
    const detail::CallSite site{"forodec", tape.get()};
    detail::check_sizes(site, n, n);
    detail::check_not_negative(site, "dold", dold);
    if (dnew <= dold) detail::fail_degree_order(site, dold, dnew);
    detail::check_degree_storage(site, dnew);
    detail::check_table(site, "X", X, n);
    detail::Workspace& workspace = detail::workspace_for(*tape);
    detail::with_degree_storage(site, dnew, false,
                                [&] { detail::prepare_taylor(*tape, workspace, dnew); });
    const std::size_t stride = workspace.kept.stride();
    // y_k needs x_0 .. x_k only, so each degree's sweep yields the next coefficient of x.
    int changed = 0;
    for (int k = 0; k < dnew; ++k) {
        changed += detail::forward_sweep_coefficients(*tape, workspace, k, k, X);
        if (k < dold) continue;
        for (int i = 0; i < n; ++i) {
            const double y_k = workspace.taylor.data()[tape->dependents[i] * stride + k];
            X[i][k + 1] = tau / (k + 1) * y_k;
        }
    }
    return changed;
}

namespace {

/// Structural nonzeros of the partials A_k: every dependence shows in A_0, only nonlinear ones in
/// the higher coefficients (a linear dependence has a constant derivative).
bool partial_may_be_nonzero(short code, int k) { return k == 0 ? code > 0 : code > 1; }

/// Replaces each zero code whose total derivative B_k is structurally nonzero for some k <= deg
/// with -k for the smallest such k; the pattern of B_k follows the recurrence of the totals.
void mark_first_nonzero_totals(int n, int deg, short* const* nz) {
    const std::size_t size = static_cast<std::size_t>(n);
    auto at = [size](std::vector<char>& pattern, int k, int i, int j) -> char& {
        return pattern[(static_cast<std::size_t>(k) * size + i) * size + j];
    };
    std::vector<char> total(static_cast<std::size_t>(deg + 1) * size * size, 0);
    for (int k = 0; k <= deg; ++k) {
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                bool nonzero = partial_may_be_nonzero(nz[i][j], k);
                for (int l = 1; l <= k && !nonzero; ++l) {
                    for (int p = 0; p < n && !nonzero; ++p) {
                        nonzero = partial_may_be_nonzero(nz[i][p], k - l) && at(total, l - 1, p, j);
                    }
                }
                at(total, k, i, j) = nonzero;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (nz[i][j] != 0) continue;
            for (int k = 0; k <= deg; ++k) {
                if (at(total, k, i, j)) {
                    nz[i][j] = static_cast<short>(-k);
                    break;
                }
            }
        }
    }
}

}  // namespace

void accodec(int n, double tau, int deg, const double* const* const* A, double* const* const* B,
             short* const* nz) {
    const detail::CallSite site{"accodec", nullptr};
    detail::check_not_negative(site, "n", n);
    detail::check_degree(site, deg);
    detail::check_blocks(site, "A", A, n, n);
    detail::check_blocks(site, "B", B, n, n);
    if (nz != nullptr) detail::check_table(site, "nz", nz, n);
    // B_k = tau / (k + 1) * (A_k + sum_{l=1..k} A_{k-l} B_{l-1}), on copies of A and B that hold
    // each coefficient's n x n matrix contiguously, so the products run over plain rows.
    const std::size_t size = static_cast<std::size_t>(n);
    const std::size_t square = size * size;
    const std::size_t degrees = static_cast<std::size_t>(deg) + 1;
    std::vector<double> partial(degrees * square);
    std::vector<double> total(degrees * square);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = 0; j < size; ++j) {
            for (std::size_t k = 0; k < degrees; ++k)
                partial[k * square + i * size + j] = A[i][j][k];
        }
    }
    for (std::size_t k = 0; k < degrees; ++k) {
        double* b_k = &total[k * square];
        std::copy(&partial[k * square], &partial[k * square] + square, b_k);
        for (std::size_t l = 1; l <= k; ++l) {
            const double* a = &partial[(k - l) * square];
            const double* b = &total[(l - 1) * square];
            for (std::size_t i = 0; i < size; ++i) {
                double* row = b_k + i * size;
                for (std::size_t p = 0; p < size; ++p) {
                    const double factor = a[i * size + p];
                    const double* b_row = b + p * size;
                    for (std::size_t j = 0; j < size; ++j) row[j] += factor * b_row[j];
                }
            }
        }
        const double scale = tau / static_cast<double>(k + 1);
        for (std::size_t e = 0; e < square; ++e) b_k[e] *= scale;
    }
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = 0; j < size; ++j) {
            for (std::size_t k = 0; k < degrees; ++k) B[i][j][k] = total[k * square + i * size + j];
        }
    }
    if (nz != nullptr) mark_first_nonzero_totals(n, deg, nz);
}

}  // namespace abi_v1
}  // namespace korvex
