// Central differences with an error estimate, the independent check of every derivative.
#pragma once

#include <functional>
#include <vector>

namespace differential {

/// Estimates of f'(0), component by component, for a vector function f of one variable.
struct Difference {
    std::vector<double> estimate;
    std::vector<double> tolerance;  // how far a correct derivative may lie from the estimate
    std::vector<bool> resolved;     // false: no step size gave a trustworthy estimate; skip it
};

/// Central differences D(h) = (f(h) - f(-h)) / 2h for h = h0, h0 / 2, ... (24 steps, none below
/// 1e-13), where h0 is first_step or 1e-2 if that is smaller.
///
/// For smooth f, D(h) = f'(0) + c h^2 + O(h^4): successive differences e = |D(h) - D(h/2)| shrink
/// fourfold with each halving, and the last estimate of a run is within e / 3 of f'(0), e the
/// last difference. A component is resolved at the largest steps h, h/2, h/4, h/8 where
///   - at each step f is close to linear: |f(h) + f(-h) - 2 f(0)| <= 0.1 |f(h) - f(-h)| + R. A
///     step that reaches past a pole or a kink fails this (f jumps, or underflows to the same 0
///     on both sides, and then D(h) = 0 would look perfectly converged);
///   - each of the three differences e is at most 0.35 times the one before (plus r), and at
///     least 1/8 of it (minus r): the estimates converge as a smooth function's do once the h^2
///     term dominates (by 1/4 per halving). Faster shrinking means a higher-order term still
///     dominates and may hide a small h^2 term of the other sign. Across a kink D(h)
///     carries an error of order (distance to the kink) / h, which grows as h shrinks, or,
///     mixed with the h^2 term, shrinks by no more than about 1/2 per halving; where f varies
///     on a scale far below h (sin of a value near a pole of tan) the estimates jump about. Two
///     estimates may agree by chance; four in a row, converging fast, do not;
///   - the last difference is at most 1e-3 of the estimate (plus r);
///   - r is at most 0.1 of the estimate, unless every estimate is exactly 0 (f does not depend
///     on the variable): otherwise f is computed too inexactly (a value near a pole feeding a
///     steep function) for differences to tell anything.
/// Here R = 1e3 eps S bounds the rounding error of a value of f, and r = R / (h/8) that of
/// D(h/8). S is the component's size: the largest |f| seen, or the caller's rounding size where
/// that is larger. A value of a graph is the result of many roundings, each at most eps/2 times
/// the value rounded, and each carried to the result by the derivative of the result with
/// respect to it; sizes[c], when given, is the sum of those (see rounding_sizes in
/// sensitivity.h), so 1e3 eps S leaves a wide margin even after cancellation, e.g. in
/// f = v - c with v = 1.6 and f = 2e-7. The estimate is D(h/8) + (D(h/8) - D(h/4)) / 3, which
/// removes the h^2 term, so that it is much closer to f'(0) than D(h/8) itself, which is within
/// about e / 3; the tolerance is 2 e + 2 r: six times that, plus the rounding allowance. A
/// derivative computed wrongly is off by a sizeable fraction of itself, far more than this. A NaN
/// or infinite value of f at some step (the step left a function's domain) makes that step
/// unusable; smaller ones are tried. Components that no window resolves are skipped.
/// The caller passes the largest step over which f is close to linear (see linear_radius in
/// sensitivity.h); a first step below 1e-11 resolves nothing.
Difference central_difference(const std::function<std::vector<double>(double)>& f,
                              double first_step, const std::vector<double>& sizes = {});

}  // namespace differential
