#include "sensitivity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "evaluate.h"

namespace differential {

namespace {

/// The derivative of erf: 2 / sqrt(pi) exp(-a^2).
double error_density(double a) { return 2.0 / std::sqrt(std::acos(-1.0)) * std::exp(-a * a); }

/// d r / d a and d r / d b for the node with result r, at the argument values a and b.
std::pair<double, double> partials(const Node& node, double a, double b, double r) {
    const double c = node.c;
    switch (node.kind) {
        case Kind::constant:
            return {0.0, 0.0};
        case Kind::add:
        case Kind::add_assign:
            return {1.0, 1.0};
        case Kind::sub:
        case Kind::sub_assign:
            return {1.0, -1.0};
        case Kind::mul:
        case Kind::mul_assign:
        case Kind::square:  // b = a: the partials of the two factors add up
        case Kind::square_assign:
            return {b, a};
        case Kind::div:
        case Kind::div_assign:
            return {1.0 / b, -a / (b * b)};
        case Kind::add_c:
        case Kind::c_add:
        case Kind::sub_c:
        case Kind::add_c_assign:
        case Kind::sub_c_assign:
        case Kind::pos:
            return {1.0, 0.0};
        case Kind::c_sub:
        case Kind::neg:
            return {-1.0, 0.0};
        case Kind::mul_c:
        case Kind::c_mul:
        case Kind::mul_c_assign:
            return {c, 0.0};
        case Kind::div_c:
        case Kind::div_c_assign:
            return {1.0 / c, 0.0};
        case Kind::c_div:
            return {-c / (a * a), 0.0};
        case Kind::add_scaled_assign:
            return {1.0, c};
        case Kind::sub_scaled_assign:
            return {1.0, -c};
        case Kind::mul_scaled_assign:
            return {c * b, c * a};
        case Kind::div_scaled_assign:
            return {1.0 / (c * b), -a / (c * b * b)};
        case Kind::exp:
            return {r, 0.0};
        case Kind::log:
            return {1.0 / a, 0.0};
        case Kind::sqrt:
            return {0.5 / r, 0.0};
        case Kind::sin:
            return {std::cos(a), 0.0};
        case Kind::cos:
            return {-std::sin(a), 0.0};
        case Kind::tan:
            return {1.0 + r * r, 0.0};
        case Kind::asin:
            return {1.0 / std::sqrt(1.0 - a * a), 0.0};
        case Kind::acos:
            return {-1.0 / std::sqrt(1.0 - a * a), 0.0};
        case Kind::atan:
            return {1.0 / (1.0 + a * a), 0.0};
        case Kind::fabs:
            return {a < 0 ? -1.0 : 1.0, 0.0};
        case Kind::pow_c:
            return {c == 0.0 ? 0.0 : c * std::pow(a, c - 1.0), 0.0};
        case Kind::c_pow:
            return {r * std::log(c), 0.0};
        case Kind::pow:
            return {b * std::pow(a, b - 1.0), r * std::log(a)};
        case Kind::sinh:
            return {std::cosh(a), 0.0};
        case Kind::cosh:
            return {std::sinh(a), 0.0};
        case Kind::tanh:
            return {1.0 / (std::cosh(a) * std::cosh(a)), 0.0};
        case Kind::asinh:
            return {1.0 / std::hypot(1.0, a), 0.0};
        case Kind::acosh:
            return {1.0 / std::sqrt((a - 1.0) * (a + 1.0)), 0.0};
        case Kind::atanh:
            return {1.0 / ((1.0 - a) * (1.0 + a)), 0.0};
        case Kind::log10:
            return {1.0 / (a * std::log(10.0)), 0.0};
        case Kind::log1p:
            return {1.0 / (1.0 + a), 0.0};
        case Kind::expm1:
            return {std::exp(a), 0.0};
        case Kind::exp2:
            return {std::log(2.0) * r, 0.0};
        case Kind::log2:
            return {1.0 / (a * std::log(2.0)), 0.0};
        case Kind::cbrt:
            return {1.0 / (3.0 * r * r), 0.0};
        case Kind::erf:
            return {error_density(a), 0.0};
        case Kind::erfc:
            return {-error_density(a), 0.0};
        case Kind::floor:
        case Kind::ceil:
            return {0.0, 0.0};
        case Kind::atan2:
            return {b / (a * a + b * b), -a / (a * a + b * b)};
        case Kind::atan2_c:
            return {c / (a * a + c * c), 0.0};
        case Kind::c_atan2:
            return {-c / (a * a + c * c), 0.0};
        case Kind::hypot:
            return {a / r, b / r};
        case Kind::hypot_c:
        case Kind::c_hypot:
            return {a / r, 0.0};
        case Kind::cond_assign:
        case Kind::cond_assign_keep:
            return a - c > 0 ? std::pair{1.0, 0.0} : std::pair{0.0, 1.0};
        case Kind::fmax:
            return a > b ? std::pair{1.0, 0.0} : std::pair{0.0, 1.0};
        case Kind::fmin:
            return a < b ? std::pair{1.0, 0.0} : std::pair{0.0, 1.0};
        case Kind::fmax_c:
            return {a > c ? 1.0 : 0.0, 0.0};
        case Kind::c_fmin:
            return {a < c ? 1.0 : 0.0, 0.0};
        case Kind::compare:
        case Kind::c_compare:
            return {1.0, 0.0};
    }
    return {0.0, 0.0};
}

/// The second partials d2r/da2, d2r/dadb and d2r/db2 of the node with result r, as magnitudes
/// for error bounds: for the powers they are the sizes of the terms the library sums to form
/// them, which cancel where the exponent is 1. A power with a double exponent c has the series
/// recurrence u v' = c u' v, which divides by u_0: terms of size c r / a^2. a^b with both active
/// is exp(b log a), whose second derivative in a sums r b^2 / a^2 and -r b / a^2.
struct SecondPartials {
    double aa = 0.0, ab = 0.0, bb = 0.0;
};

SecondPartials second_partials(const Node& node, double a, double b, double r) {
    const double c = node.c;
    switch (node.kind) {
        case Kind::mul:
        case Kind::mul_assign:
        case Kind::square:
        case Kind::square_assign:
            return {0.0, 1.0, 0.0};
        case Kind::div:
        case Kind::div_assign:
            return {0.0, -1.0 / (b * b), 2 * a / (b * b * b)};
        case Kind::c_div:
            return {2 * c / (a * a * a)};
        case Kind::mul_scaled_assign:
            return {0.0, c, 0.0};
        case Kind::div_scaled_assign:
            return {0.0, -1.0 / (c * b * b), 2 * a / (c * b * b * b)};
        case Kind::exp:
            return {r};
        case Kind::log:
            return {-1.0 / (a * a)};
        case Kind::sqrt:
            return {-0.25 / (a * r)};
        case Kind::sin:
        case Kind::cos:
            return {-r};
        case Kind::tan:
            return {2 * r * (1 + r * r)};
        case Kind::asin:
            return {a / std::pow(1 - a * a, 1.5)};
        case Kind::acos:
            return {-a / std::pow(1 - a * a, 1.5)};
        case Kind::atan:
            return {-2 * a / ((1 + a * a) * (1 + a * a))};
        case Kind::pow_c:
            return {std::fabs(c == 0.0 || c == 1.0 ? 0.0 : c * (c - 1) * std::pow(a, c - 2)) +
                    std::fabs(c * r / (a * a))};
        case Kind::c_pow:
            return {r * std::log(c) * std::log(c)};
        case Kind::pow:
            // exp(b log a): the second derivative in a is r (b^2 - b) / a^2, summed from terms of
            // sizes r b^2 / a^2 and r b / a^2 that cancel for b = 1.
            return {std::fabs(r) * (b * b + std::fabs(b)) / (a * a),
                    std::fabs(r / a) * (1 + std::fabs(b * std::log(a))),
                    r * std::log(a) * std::log(a)};
        case Kind::sinh:
        case Kind::cosh:
        case Kind::expm1:
            return {r + (node.kind == Kind::expm1 ? 1.0 : 0.0)};
        case Kind::tanh:
            return {2 * r / (std::cosh(a) * std::cosh(a))};
        case Kind::asinh:
            return {a / std::pow(1 + a * a, 1.5)};
        case Kind::acosh:
            return {a / std::pow((a - 1) * (a + 1), 1.5)};
        case Kind::atanh:
            return {2 * a / ((1 - a) * (1 + a) * (1 - a) * (1 + a))};
        case Kind::log10:
            return {1.0 / (a * a * std::log(10.0))};
        case Kind::log2:
            return {1.0 / (a * a * std::log(2.0))};
        case Kind::exp2:
            return {std::log(2.0) * std::log(2.0) * r};
        case Kind::log1p:
            return {1.0 / ((1 + a) * (1 + a))};
        case Kind::cbrt:
            return {2.0 / (9.0 * std::pow(r, 5))};
        case Kind::erf:
        case Kind::erfc:
            return {2 * a * error_density(a)};
        // The series of the partials of atan2 (b / q, -a / q with q = a^2 + b^2) and hypot (a / r,
        // b / r) are quotients: their mixed (atan2) and pure (hypot) second derivatives are summed
        // from terms of sizes 1 / q and 2 b^2 / q^2, or 1 / r and a^2 / r^3, which cancel where
        // one argument is small beside the other.
        case Kind::atan2: {
            const double q = a * a + b * b;
            return {2 * a * b / (q * q), 3 / q, 2 * a * b / (q * q)};
        }
        case Kind::atan2_c:
        case Kind::c_atan2:
            return {2 * a * c / ((a * a + c * c) * (a * a + c * c))};
        case Kind::hypot:
            return {1 / r + a * a / (r * r * r), a * b / (r * r * r), 1 / r + b * b / (r * r * r)};
        case Kind::hypot_c:
        case Kind::c_hypot:
            return {1 / r + a * a / (r * r * r)};
        default:
            return {};  // linear in each argument, fabs away from its kink, floor and ceil
    }
}

/// Whether node divides by its argument b (a multiple c b for the scaled compound assignment),
/// which puts a pole where b is 0.
bool divides_by_b(Kind kind) {
    return kind == Kind::div || kind == Kind::div_assign || kind == Kind::div_scaled_assign;
}

/// The magnitudes of the partials pa and pb of node that bound the terms of a derivative: at a tie
/// of fmax or fmin a sweep may take either side, so both count.
std::pair<double, double> partial_magnitudes(const Node& node, double a, double b, double pa,
                                             double pb) {
    const bool tie = ((node.kind == Kind::fmax || node.kind == Kind::fmin) && a == b) ||
                     ((node.kind == Kind::fmax_c || node.kind == Kind::c_fmin) && a == node.c);
    if (tie) return {1.0, 1.0};
    return {std::fabs(pa), std::fabs(pb)};
}

/// The condition number of the formula of a local partial of node at argument value a.
double partial_condition(const Node& node, double a) {
    if (node.kind == Kind::asin || node.kind == Kind::acos || node.kind == Kind::atanh) {
        return 1.0 / (1.0 - a * a);
    }
    if (node.kind == Kind::acosh) return a * a / (a * a - 1.0);
    return 1.0;
}

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

/// Over what change of the argument of node (at value a) its function stays close to linear.
double character_distance(const Node& node, double a) {
    switch (node.kind) {
        case Kind::sin:
        case Kind::cos:
        case Kind::exp:
        case Kind::atan:
        case Kind::sinh:
        case Kind::cosh:
        case Kind::tanh:
        case Kind::asinh:
        case Kind::expm1:
        case Kind::exp2:
        case Kind::erf:
        case Kind::erfc:
            return 1.0;
        case Kind::acosh:
            return a - 1.0;
        case Kind::atanh:
            return 1.0 - std::fabs(a);
        case Kind::log1p:
            return 1.0 + a;
        case Kind::log10:
        case Kind::log2:
        case Kind::cbrt:
            return std::fabs(a);
        case Kind::floor:
        case Kind::ceil:
            return std::fabs(a - std::round(a));
        case Kind::atan2_c:
            return node.c < 0 ? std::fabs(a) : std::hypot(a, node.c);
        case Kind::c_atan2:
        case Kind::hypot_c:
        case Kind::c_hypot:
            return std::hypot(a, node.c);
        case Kind::tan:
            return std::fabs(std::cos(a));
        case Kind::asin:
        case Kind::acos:
            return 1.0 - std::fabs(a);
        case Kind::log:
        case Kind::sqrt:
        case Kind::fabs:
        case Kind::c_div:
            return std::fabs(a);
        case Kind::cond_assign:  // where the choice switches
        case Kind::cond_assign_keep:
        case Kind::fmax_c:
        case Kind::c_fmin:
            return std::fabs(a - node.c);
        case Kind::pow_c:
            return std::floor(node.c) == node.c && node.c >= 0 ? kUnbounded : std::fabs(a);
        case Kind::c_pow:
            return 1.0 / std::fabs(std::log(node.c));
        default:
            return kUnbounded;
    }
}

double value_at(const std::vector<double>& values, int index) {
    return index < 0 ? 0.0 : values[static_cast<std::size_t>(index)];
}

}  // namespace

Sensitivity sensitivity(const Graph& g, const std::vector<double>& x) {
    const std::vector<double> values = evaluate(g, x);
    const std::size_t n = static_cast<std::size_t>(g.n);
    Sensitivity s;
    for (std::size_t j = 0; j < n; ++j) {
        s.derivative.emplace_back(n, 0.0);
        s.derivative.back()[j] = 1.0;
    }
    s.absolute = s.conditioned = s.derivative;
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        const double a = value_at(values, node.a);
        const double b = value_at(values, node.b);
        const auto [pa, pb] = partials(node, a, b, values[n + k]);
        const double condition = partial_condition(node, a);
        const auto [ma, mb] = partial_magnitudes(node, a, b, pa, pb);
        std::vector<double> d(n, 0.0), abs(n, 0.0), cond(n, 0.0);
        for (const auto& [index, p, magnitude] :
             {std::tuple{node.a, pa, ma}, std::tuple{node.b, pb, mb}}) {
            if (index < 0) continue;
            const std::size_t from = static_cast<std::size_t>(index);
            for (std::size_t j = 0; j < n; ++j) {
                d[j] += p * s.derivative[from][j];
                abs[j] += magnitude * s.absolute[from][j];
                cond[j] +=
                    magnitude * (s.conditioned[from][j] + (condition - 1) * s.absolute[from][j]);
            }
        }
        s.derivative.push_back(std::move(d));
        s.absolute.push_back(std::move(abs));
        s.conditioned.push_back(std::move(cond));
    }
    return s;
}

namespace {

/// d (sum over seeds of dependents) / d v for every value v, over every path with absolute
/// partials: how much an error in v can change the seeded dependents.
std::vector<double> absolute_adjoints(const Graph& g, const std::vector<double>& values,
                                      const std::vector<int>& seeds) {
    std::vector<double> adjoint(values.size(), 0.0);
    for (int output : seeds) adjoint[static_cast<std::size_t>(output)] += 1.0;
    for (std::size_t k = g.nodes.size(); k-- > 0;) {
        const double weight = adjoint[static_cast<std::size_t>(g.n) + k];
        if (weight == 0.0) continue;
        const Node& node = g.nodes[k];
        const auto [pa, pb] = partials(node, value_at(values, node.a), value_at(values, node.b),
                                       values[static_cast<std::size_t>(g.n) + k]);
        if (node.a >= 0) adjoint[static_cast<std::size_t>(node.a)] += std::fabs(pa) * weight;
        if (node.b >= 0) adjoint[static_cast<std::size_t>(node.b)] += std::fabs(pb) * weight;
    }
    return adjoint;
}

}  // namespace

std::vector<double> rounding_sizes(const Graph& g, const std::vector<double>& x) {
    const std::vector<double> values = evaluate(g, x);
    std::vector<double> sizes;
    for (int output : g.outputs) {
        const std::vector<double> adjoint = absolute_adjoints(g, values, {output});
        double size = 0.0;
        for (std::size_t v = 0; v < values.size(); ++v) size += adjoint[v] * std::fabs(values[v]);
        sizes.push_back(size);
    }
    return sizes;
}

std::vector<std::vector<double>> taylor_rounding_sizes(
    const Graph& g, const std::vector<std::vector<double>>& coefficients) {
    const std::size_t degrees = coefficients[0].size();
    const std::size_t n = static_cast<std::size_t>(g.n);
    // error[v][k]: the bound on the error of coefficient k of value v, in units of eps.
    std::vector<std::vector<double>> error;
    for (std::size_t j = 0; j < n; ++j) {
        error.emplace_back(degrees, 0.0);
        error.back()[0] = std::fabs(coefficients[j][0]);
    }
    const std::vector<double> none(degrees, 0.0);
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        const auto row = [&](const std::vector<std::vector<double>>& table,
                             int index) -> const std::vector<double>& {
            return index < 0 ? none : table[static_cast<std::size_t>(index)];
        };
        const std::vector<double>&a = row(coefficients, node.a), &b = row(coefficients, node.b);
        const std::vector<double>&ea = row(error, node.a), &eb = row(error, node.b);
        const std::vector<double>& r = coefficients[n + k];
        const auto [pa, pb] = partials(node, a[0], b[0], r[0]);
        const SecondPartials second = second_partials(node, a[0], b[0], r[0]);
        std::vector<double> e(degrees, 0.0);
        for (std::size_t d = 0; d < degrees; ++d) {
            e[d] = static_cast<double>(d + 1) * std::fabs(r[d]) + std::fabs(pa) * ea[d] +
                   std::fabs(pb) * eb[d];
            // d v_d / d u_l = (phi'(u))_(d - l), whose leading part is phi''(u_0) u_(d - l).
            for (std::size_t l = 0; l < d; ++l) {
                const double ad = std::fabs(a[d - l]), bd = std::fabs(b[d - l]);
                e[d] += (std::fabs(second.aa) * ad + std::fabs(second.ab) * bd) * ea[l] +
                        (std::fabs(second.ab) * ad + std::fabs(second.bb) * bd) * eb[l];
            }
        }
        error.push_back(std::move(e));
    }
    return outputs_of(g, error);
}

std::vector<double> gradient_rounding_sizes(const Graph& g, const std::vector<double>& x) {
    const std::vector<double> values = evaluate(g, x);
    const Sensitivity first = sensitivity(g, x);
    const std::vector<double> adjoint = absolute_adjoints(g, values, g.outputs);
    const std::size_t n = static_cast<std::size_t>(g.n);
    // How far each value as computed may be from the exact one, in units of eps.
    std::vector<double> inexact(values.begin(), values.begin() + g.n);
    for (double& v : inexact) v = std::fabs(v);
    std::vector<double> sizes(n, 0.0);
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        const double a = value_at(values, node.a), b = value_at(values, node.b), r = values[n + k];
        const auto [pa, pb] = partials(node, a, b, r);
        const SecondPartials second = second_partials(node, a, b, r);
        const auto of = [&](const std::vector<double>& v, int index) {
            return index < 0 ? 0.0 : v[static_cast<std::size_t>(index)];
        };
        inexact.push_back(std::fabs(r) + std::fabs(pa) * of(inexact, node.a) +
                          std::fabs(pb) * of(inexact, node.b));
        // An error da in a changes the partial d r / d a by (d2r/da2) da and d r / d b by
        // (d2r/dadb) da; the gradient carries each times the rate of the other argument.
        const double weight = adjoint[n + k];
        if (weight == 0.0) continue;
        for (std::size_t c = 0; c < n; ++c) {
            const double rate_a =
                node.a < 0 ? 0.0 : first.absolute[static_cast<std::size_t>(node.a)][c];
            const double rate_b =
                node.b < 0 ? 0.0 : first.absolute[static_cast<std::size_t>(node.b)][c];
            const double ea = of(inexact, node.a), eb = of(inexact, node.b);
            sizes[c] += weight * (std::fabs(second.aa) * ea * rate_a +
                                  std::fabs(second.ab) * (ea * rate_b + eb * rate_a) +
                                  std::fabs(second.bb) * eb * rate_b);
        }
    }
    for (const std::vector<double>& row : outputs_of(g, first.absolute)) {
        for (std::size_t c = 0; c < n; ++c) sizes[c] += row[c];
    }
    return sizes;
}

namespace {

using Matrix = std::vector<std::vector<double>>;

/// For every value of g: the second-order counterpart of Sensitivity::absolute (n rows of n).
std::vector<Matrix> second_order_sizes(const Graph& g, const std::vector<double>& values,
                                       const Sensitivity& first) {
    const std::size_t n = static_cast<std::size_t>(g.n);
    std::vector<Matrix> size(n, Matrix(n, std::vector<double>(n, 0.0)));
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        Matrix h(n, std::vector<double>(n, 0.0));
        const double a = value_at(values, node.a), b = value_at(values, node.b), r = values[n + k];
        const auto [pa, pb] = partials(node, a, b, r);
        const auto [ma, mb] = partial_magnitudes(node, a, b, pa, pb);
        const SecondPartials second = second_partials(node, a, b, r);
        const auto rate = [&](int index, std::size_t j) {
            return index < 0 ? 0.0 : first.absolute[static_cast<std::size_t>(index)][j];
        };
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                for (const auto& [index, magnitude] :
                     {std::pair{node.a, ma}, std::pair{node.b, mb}}) {
                    if (index >= 0)
                        h[i][j] += magnitude * size[static_cast<std::size_t>(index)][i][j];
                }
                h[i][j] += std::fabs(second.aa) * rate(node.a, i) * rate(node.a, j) +
                           std::fabs(second.ab) * (rate(node.a, i) * rate(node.b, j) +
                                                   rate(node.b, i) * rate(node.a, j)) +
                           std::fabs(second.bb) * rate(node.b, i) * rate(node.b, j);
            }
        }
        size.push_back(std::move(h));
    }
    return size;
}

}  // namespace

std::vector<std::vector<double>> hessian_size(const Graph& g, const std::vector<double>& x) {
    const std::vector<double> values = evaluate(g, x);
    const std::vector<Matrix> size = second_order_sizes(g, values, sensitivity(g, x));
    const std::size_t n = static_cast<std::size_t>(g.n);
    Matrix total(n, std::vector<double>(n, 0.0));
    for (int output : g.outputs) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j)
                total[i][j] += size[static_cast<std::size_t>(output)][i][j];
        }
    }
    return total;
}

double linear_radius(const Graph& g, const std::vector<double>& x,
                     const std::vector<double>& direction) {
    const std::vector<double> values = evaluate(g, x);
    const Sensitivity first = sensitivity(g, x);
    const std::vector<Matrix> second = second_order_sizes(g, values, first);
    // The longest step over which argument index moves by at most distance: with speed s1 and
    // curvature s2 along direction it moves by at most s1 h + s2 h^2 / 2. The second-order term
    // matters at a stationary point of a steep function (v * v with v = 0 at x).
    const auto reach = [&](int index, double distance) {
        const std::size_t v = static_cast<std::size_t>(index);
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t i = 0; i < direction.size(); ++i) {
            s1 += first.absolute[v][i] * std::fabs(direction[i]);
            for (std::size_t j = 0; j < direction.size(); ++j) {
                s2 += second[v][i][j] * std::fabs(direction[i] * direction[j]);
            }
        }
        return std::min(distance / s1, std::sqrt(2 * distance / s2));
    };
    std::vector<bool> reaches(values.size(), false);
    for (int output : g.outputs) reaches[static_cast<std::size_t>(output)] = true;
    double radius = kUnbounded;
    for (std::size_t k = g.nodes.size(); k-- > 0;) {
        if (!reaches[static_cast<std::size_t>(g.n) + k]) continue;
        const Node& node = g.nodes[k];
        for (int index : {node.a, node.b}) {
            if (index >= 0) reaches[static_cast<std::size_t>(index)] = true;
        }
        if (node.a < 0) continue;
        const double a = values[static_cast<std::size_t>(node.a)];
        radius = std::min(radius, reach(node.a, character_distance(node, a)));
        if (divides_by_b(node.kind)) {
            radius = std::min(radius,
                              reach(node.b, std::fabs(values[static_cast<std::size_t>(node.b)])));
        } else if (node.kind == Kind::atan2 || node.kind == Kind::hypot) {
            // (a, b) stays away from the origin, and atan2's a off its cut where b < 0.
            const double b = values[static_cast<std::size_t>(node.b)];
            const double origin = std::hypot(a, b);
            const double cut = node.kind == Kind::atan2 && b < 0 ? std::fabs(a) : kUnbounded;
            radius =
                std::min({radius, reach(node.a, std::min(origin, cut)), reach(node.b, origin)});
        } else if (node.kind == Kind::fmax || node.kind == Kind::fmin) {
            // The order of a and b holds while each moves by less than half their gap.
            const double gap = std::fabs(a - values[static_cast<std::size_t>(node.b)]) / 2;
            radius = std::min({radius, reach(node.a, gap), reach(node.b, gap)});
        } else if (node.kind == Kind::pow) {
            // a^b = exp(b log a): a stays positive, and the exponent moves by less than 1.
            const double b = values[static_cast<std::size_t>(node.b)];
            radius = std::min({radius, reach(node.a, std::fabs(a)), reach(node.a, std::fabs(a / b)),
                               reach(node.b, 1.0 / std::fabs(std::log(a)))});
        }
    }
    return radius / 10;
}

std::vector<double> singular_proximity(const Graph& g, const std::vector<double>& x) {
    const std::vector<double> values = evaluate(g, x);
    const std::size_t n = static_cast<std::size_t>(g.n);
    std::vector<double> inexact(values.begin(), values.begin() + g.n), proximity(n, 0.0);
    for (double& v : inexact) v = std::fabs(v);
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        const double a = value_at(values, node.a), b = value_at(values, node.b);
        const auto [pa, pb] = partials(node, a, b, values[n + k]);
        const auto of = [&](const std::vector<double>& v, int index) {
            return index < 0 ? 0.0 : v[static_cast<std::size_t>(index)];
        };
        inexact.push_back(std::fabs(values[n + k]) + std::fabs(pa) * of(inexact, node.a) +
                          std::fabs(pb) * of(inexact, node.b));
        double here = std::max(of(proximity, node.a), of(proximity, node.b));
        if (node.a >= 0) here = std::max(here, of(inexact, node.a) / character_distance(node, a));
        if (divides_by_b(node.kind)) here = std::max(here, of(inexact, node.b) / std::fabs(b));
        if (node.kind == Kind::atan2 || node.kind == Kind::hypot) {
            const double cut = node.kind == Kind::atan2 && b < 0 ? std::fabs(a) : kUnbounded;
            here = std::max({here, of(inexact, node.a) / std::min(std::hypot(a, b), cut),
                             of(inexact, node.b) / std::hypot(a, b)});
        }
        if (node.kind == Kind::fmax || node.kind == Kind::fmin) {
            here = std::max(here, (of(inexact, node.a) + of(inexact, node.b)) / std::fabs(a - b));
        }
        if (node.kind == Kind::pow) {
            // a stays positive, and the exponent b log a is known to |log a| times b's error.
            here = std::max({here, of(inexact, node.a) / std::fabs(a),
                             of(inexact, node.b) * std::fabs(std::log(a))});
        }
        proximity.push_back(here);
    }
    return outputs_of(g, proximity);
}

std::vector<bool> through_integer_power_near_zero(const Graph& g, const std::vector<double>& x) {
    const std::vector<double> values = evaluate(g, x);
    std::vector<bool> through(static_cast<std::size_t>(g.n), false);
    for (const Node& node : g.nodes) {
        const auto of = [&](int index) {
            return index >= 0 && through[static_cast<std::size_t>(index)];
        };
        const bool here = node.kind == Kind::pow_c && std::floor(node.c) == node.c && node.c >= 3 &&
                          std::fabs(values[static_cast<std::size_t>(node.a)]) < 1e-2;
        through.push_back(here || of(node.a) || of(node.b));
    }
    return outputs_of(g, through);
}

Sensitivity output_sensitivity(const Graph& g, const std::vector<double>& x) {
    const Sensitivity all = sensitivity(g, x);
    return {outputs_of(g, all.derivative), outputs_of(g, all.absolute),
            outputs_of(g, all.conditioned)};
}

}  // namespace differential
