// Differentiating programs too large or too opaque to record flat: time loops reversed with
// binomial checkpointing.
#pragma once

#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// The gradient of J = objective(x_steps, p) where x_{k+1} = step(x_k, p) for k = 0 .. steps - 1.
/// step_tag is a tape with n + np independents (the state, then the parameters) and n dependents;
/// objective_tag a tape with n + np independents and 1 dependent. Writes J, the gradient with
/// respect to x_0 (gx0, n entries) and to p (gp, np entries).
///
/// The loop is reversed with the binomial checkpointing schedule: it stores at most `snapshots`
/// states (x_0 among them) and evaluates every step once with its values kept for the reverse
/// sweep, plus the fewest zero-order step evaluations possible with that many snapshots, which
/// loop_step_evaluations tells. Memory beyond the two tapes is the snapshots, a few vectors of
/// n + np entries and one sweep's storage of each tape, whatever the number of steps.
///
/// Returns the comparisons that change outcome, summed over the steps (each step counted once,
/// however often the schedule evaluates it) and the objective.
KORVEX_API int loop_gradient(short step_tag, short objective_tag, int n, int np, long steps,
                             int snapshots, const double* x0, const double* p, double* J,
                             double* gx0, double* gp);

/// The zero-order step evaluations that loop_gradient makes for `steps` steps with `snapshots`
/// snapshots, on top of the one kept evaluation of each step; the fewest any schedule needs. With
/// s snapshots, a schedule that evaluates no step more than r times besides its kept evaluation
/// reverses at most C(s + r, s) steps; for l steps, with r the least such that l <= C(s + r, s),
/// the fewest evaluations are r l - C(s + r, r - 1) (0 for l <= 1).
KORVEX_API long loop_step_evaluations(long steps, int snapshots);

}  // namespace abi_v1
}  // namespace korvex
