// Taylor coefficients of ODE solutions, x_{k+1} = tau / (k + 1) * y_k with y = F(x(t)), and the
// total derivatives of those coefficients with respect to the starting point.
#include "korvex/odedrivers.h"

#include <string>
#include <vector>

#include "driver_checks.h"
#include "forward_sweep.h"

namespace korvex {

int forodec(short tag, int n, double tau, int dold, int dnew, double* const* X) {
    detail::Tape& tape = detail::find_tape(tag, "forodec");
    detail::check_sizes(tape, "forodec", n, n);
    detail::check_not_negative("forodec", "dold", dold);
    if (dnew <= dold) {
        throw argument_error("forodec: dnew = " + std::to_string(dnew) +
                             " given; it must exceed dold = " + std::to_string(dold));
    }
    detail::check_rows("forodec", "X", X, n);
    detail::prepare_taylor(tape, dnew);
    const std::size_t stride = static_cast<std::size_t>(tape.taylor_stride);
    // y_k needs x_0 .. x_k only, so each degree's sweep yields the next coefficient of x.
    for (int k = 0; k < dnew; ++k) {
        detail::forward_sweep_coefficients(tape, k, k, X);
        if (k < dold) continue;
        for (int i = 0; i < n; ++i) {
            const double y_k = tape.taylor[tape.dependents[i] * stride + k];
            X[i][k + 1] = tau / (k + 1) * y_k;
        }
    }
    tape.kept_degree = dnew - 1;
    return 0;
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
    detail::check_not_negative("accodec", "n", n);
    detail::check_degree("accodec", deg);
    detail::check_rows("accodec", "A", A, n);
    detail::check_rows("accodec", "B", B, n);
    // B_k = tau / (k + 1) * (A_k + sum_{l=1..k} A_{k-l} B_{l-1})
    for (int k = 0; k <= deg; ++k) {
        const double scale = tau / (k + 1);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                double sum = A[i][j][k];
                for (int l = 1; l <= k; ++l) {
                    for (int p = 0; p < n; ++p) sum += A[i][p][k - l] * B[p][j][l - 1];
                }
                B[i][j][k] = scale * sum;
            }
        }
    }
    if (nz != nullptr) mark_first_nonzero_totals(n, deg, nz);
}

}  // namespace korvex
