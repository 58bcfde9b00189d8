// Taylor forward sweeps over a tape, into a workspace.
#pragma once

#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Sizes the workspace's Taylor storage for degree d and forgets what a previous sweep kept.
void prepare_taylor(const Tape& tape, Workspace& workspace, int degree);

// Every sweep that computes the values (coefficient 0) of a point checks the tape's recorded
// comparisons there, and returns how many of them have another outcome than when recorded (0: the
// tape describes the function at that point). If there are any and the tape is set to
// branch_check::raise, it throws branch_changed instead, with nothing kept for a reverse sweep.

/// Forward sweep of degree d: independent i gets the coefficients X[i][0 .. d]. Every location's
/// coefficients 0 .. d land in workspace.taylor. Returns the changed comparisons.
int forward_sweep(const Tape& tape, Workspace& workspace, int degree, const double* const* X);

/// Zero-order forward sweep at x (n values), or at the recorded point if x is null (where no
/// comparison can change). With clear_adjoints it also zeroes the adjoint of every result, for a
/// first-order reverse sweep. Returns the changed comparisons.
int forward_sweep_values(const Tape& tape, Workspace& workspace, const double* x,
                         bool clear_adjoints = false);

/// Computes coefficients first .. last of every location, given coefficients 0 .. first-1 of all
/// of them (from earlier calls) and coefficients first .. last of independent i in X[i]. Storage
/// must be prepared for a degree >= last. Returns the changed comparisons when first is 0, else 0.
int forward_sweep_coefficients(const Tape& tape, Workspace& workspace, int first, int last,
                               const double* const* X);

/// Forward sweep of degree d that keeps nothing for a reverse sweep: its storage holds only the
/// values alive at once (register_map.h). Y[i] receives coefficients 0 .. d of dependent i.
/// Returns the changed comparisons.
int forward_sweep_unkept(const Tape& tape, Workspace& workspace, int degree, const double* const* X,
                         double* const* Y);

/// Zero-order forward sweep at x that keeps nothing, in register storage: y = F(x). Returns the
/// changed comparisons.
int forward_values_unkept(const Tape& tape, Workspace& workspace, const double* x, double* y);

/// Copies coefficients 0 .. d of dependent i into Y[i].
void read_dependents(const Tape& tape, const Workspace& workspace, int degree, double* const* Y);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
