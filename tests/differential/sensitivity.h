// First derivatives of a graph from the calculus rules of each operation, written out here
// independently of the library, and the size of the terms they are accumulated from.
#pragma once

#include <vector>

#include "expression_graph.h"

namespace differential {

struct Sensitivity {
    /// derivative[v][j] = d value_v / d x_j: the chain rule over the graph.
    std::vector<std::vector<double>> derivative;
    /// absolute[v][j]: the same sum over paths with every local partial replaced by its magnitude.
    /// Two correct ways of computing a first derivative differ by a small multiple of
    /// eps * absolute (each path product is formed with a relative error of a few eps), however
    /// much the terms cancel: for v = x / x the derivative is 0 but the terms are +-1/x, and an
    /// adjoint accumulated from them is off by eps / |x| times whatever multiplies it downstream.
    std::vector<std::vector<double>> absolute;
    /// conditioned[v][j]: absolute plus the part of it that passes through a local partial whose
    /// own formula is ill-conditioned, weighted by that condition number. Only the partial of
    /// asin and acos, 1 / sqrt(1 - a^2), is: next to a = +-1, 1 - a^2 loses digits to
    /// cancellation, and two correct formulas for it (1 - a^2, or (1 - a)(1 + a)) differ by
    /// eps / (1 - a^2) relative. Two codes with their own rules differ by a small multiple of eps
    /// times this.
    std::vector<std::vector<double>> conditioned;
};

/// The sensitivities of every value of g at x.
Sensitivity sensitivity(const Graph& g, const std::vector<double>& x);

/// The sensitivities of g's dependents (m rows of n).
Sensitivity output_sensitivity(const Graph& g, const std::vector<double>& x);

/// For each dependent of g at x: sum over the values v of the graph of |v| times the magnitude of
/// d dependent / d v taken over every path with absolute partials. Every operation rounds its
/// result v by at most eps/2 |v|, and that error reaches the dependent multiplied by the
/// derivative, so the dependent as computed is within about eps/2 of this sum of the exact one.
std::vector<double> rounding_sizes(const Graph& g, const std::vector<double>& x);

/// The counterpart of rounding_sizes for Taylor coefficients along a path, from the coefficients
/// of every value of g along it (one row of d + 1 per value index); m rows of d + 1. Coefficient
/// k of a result is a sum of about k + 1 products of its arguments' coefficients, each rounded
/// (the (k + 1) |v_k| term); it carries the errors of its arguments' coefficient k by the first
/// partials, and, like a gradient entry, the errors of their lower coefficients l by the leading
/// part of d v_k / d u_l = (phi'(u))_(k-l), the second partial times u_(k-l): coefficient 1 of
/// sin(u) is cos(u_0) u_1, off by sin(u_0) u_1 du_0 where u_0 is inexact. Bounds are propagated
/// forward, operation by operation.
std::vector<std::vector<double>> taylor_rounding_sizes(
    const Graph& g, const std::vector<std::vector<double>>& coefficients);

/// For each entry c of the gradient of the sum of g's dependents at x: the counterpart of
/// rounding_sizes. A gradient entry is a sum of products of partials: it is off by the
/// roundings of those sums (eps times the absolute sensitivities), and by the errors of the
/// partials themselves, which are evaluated at values that are already inexact: an error da in
/// an argument a moves a partial by the second partial times da. da is bounded as in
/// rounding_sizes (the sum of the magnitudes of all values a is computed from, weighted by the
/// absolute partials on the way); that is what makes the gradient of f = (v - c) / w with v - c
/// close to 0 noisy, where the value of f itself is not.
std::vector<double> gradient_rounding_sizes(const Graph& g, const std::vector<double>& x);

/// The second-order counterpart of Sensitivity::absolute for the sum of g's dependents at x: the
/// sum over pairs of paths of the magnitudes of the first and second partials along them, the
/// size of the terms its Hessian is accumulated from (n rows of n).
std::vector<std::vector<double>> hessian_size(const Graph& g, const std::vector<double>& x);

/// The largest step along direction from x over which g is close to linear: one tenth of the
/// smallest, over the nonlinear operations that reach a dependent, of (the distance over which
/// the operation's function changes character at its argument) / (the rate at which the
/// argument moves along direction, with absolute first and second partials). The distances: a pole
/// of tan, the kink of fabs, 0 for log, sqrt, quotients and non-integer powers, +-1 for asin and
/// acos, and 1 for sin, cos, exp and atan (a tenth of that keeps within a small part of their
/// period or growth). Central differences over longer steps cross a kink, reach past a pole, or
/// average away an oscillation (sin of a value that moves a thousand times faster than x), whatever
/// their convergence looks like.
double linear_radius(const Graph& g, const std::vector<double>& x,
                     const std::vector<double>& direction);

/// For each dependent of g at x: the largest, over the operations it is computed through, of
/// (the rounding bound of the operation's argument, as in rounding_sizes) / (its distance to the
/// operation's singular point or kink, as in linear_radius). Times eps, this is how inexactly the
/// argument's position relative to the singularity is known.
std::vector<double> singular_proximity(const Graph& g, const std::vector<double>& x);

/// For each dependent of g at x: whether it is computed through pow(a, r) with an integer r >= 3
/// and |a| < 1e-2. The Taylor recurrence of such a power divides by a and loses relative accuracy
/// in degree k like (a' / a)^k (as adouble.h says), far more than rounding, and so do second
/// derivatives through it; the checks that difference Taylor coefficients, and the Hessian checks,
/// leave these dependents out.
std::vector<bool> through_integer_power_near_zero(const Graph& g, const std::vector<double>& x);

}  // namespace differential
