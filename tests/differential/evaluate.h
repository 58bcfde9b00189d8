// One evaluator for every arithmetic type: plain double, the taping active korvex::adouble and the
// tapeless tanfwd::adouble. Each node is one expression of the type's own operators, so recording a
// graph and evaluating it with doubles apply the same IEEE operations in the same order.
#pragma once

#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "expression_graph.h"
#include "korvex/adouble.h"
#include "tapeless/adouble.h"

namespace differential {

/// The tapeless scalar has only the five operations of Family::tapeless and no double operands.
template <class T>
inline constexpr bool has_every_operation = !std::is_same_v<T, tanfwd::adouble>;

/// The five operations shared by every type.
template <class T>
T apply_tapeless_operation(const Node& node, const std::vector<T>& v) {
    using std::atan;
    using std::sqrt;
    switch (node.kind) {
        case Kind::add:
            return v[node.a] + v[node.b];
        case Kind::mul:
            return v[node.a] * v[node.b];
        case Kind::div:
            return v[node.a] / v[node.b];
        case Kind::atan:
            return atan(v[node.a]);
        case Kind::sqrt:
            return sqrt(v[node.a]);
        default:
            throw std::logic_error("operation outside the tapeless family");
    }
}

/// Whether kind is one of the functions beyond the first elementary ones: the hyperbolic and
/// error functions, log10, log1p, expm1, exp2, log2, cbrt, floor, ceil, atan2 and hypot.
inline bool is_further_function(Kind kind) { return kind >= Kind::sinh && kind <= Kind::c_hypot; }

/// The value of node, one of those functions, for any type that has them (the tapeless scalar
/// too): the same expressions as for every other type.
template <class T>
T further_function(const Node& node, const std::vector<T>& v) {
    using std::acosh;
    using std::asinh;
    using std::atan2;
    using std::atanh;
    using std::cbrt;
    using std::ceil;
    using std::cosh;
    using std::erf;
    using std::erfc;
    using std::exp2;
    using std::expm1;
    using std::floor;
    using std::hypot;
    using std::log10;
    using std::log1p;
    using std::log2;
    using std::sinh;
    using std::tanh;
    const double c = node.c;
    const T& a = v[node.a];
    switch (node.kind) {
        case Kind::sinh:
            return sinh(a);
        case Kind::cosh:
            return cosh(a);
        case Kind::tanh:
            return tanh(a);
        case Kind::asinh:
            return asinh(a);
        case Kind::acosh:
            return acosh(a);
        case Kind::atanh:
            return atanh(a);
        case Kind::log10:
            return log10(a);
        case Kind::log1p:
            return log1p(a);
        case Kind::expm1:
            return expm1(a);
        case Kind::exp2:
            return exp2(a);
        case Kind::log2:
            return log2(a);
        case Kind::cbrt:
            return cbrt(a);
        case Kind::erf:
            return erf(a);
        case Kind::erfc:
            return erfc(a);
        case Kind::floor:
            return floor(a);
        case Kind::ceil:
            return ceil(a);
        case Kind::atan2:
            return atan2(a, v[node.b]);
        case Kind::atan2_c:
            return atan2(a, c);
        case Kind::c_atan2:
            return atan2(c, a);
        case Kind::hypot:
            return hypot(a, v[node.b]);
        case Kind::hypot_c:
            return hypot(a, c);
        case Kind::c_hypot:
            return hypot(c, a);
        default:
            throw std::logic_error("not one of the further functions");
    }
}

/// condassign for doubles, as the library defines it for actives (found by argument-dependent
/// lookup for those).
inline void condassign(double& r, double c, double a, double b) { r = c > 0 ? a : b; }
inline void condassign(double& r, double c, double a) {
    if (c > 0) r = a;
}

/// start, changed in place by a compound assignment.
template <class T, class Update>
T updated(const T& start, Update update) {
    T r = start;
    update(r);
    return r;
}

/// The value of node over the values v of the earlier indices.
template <class T>
T value_of(const Node& node, const std::vector<T>& v) {
    if constexpr (!has_every_operation<T>) {
        return apply_tapeless_operation(node, v);
    } else {
        using std::acos;
        using std::asin;
        using std::cos;
        using std::exp;
        using std::fabs;
        using std::fmax;
        using std::fmin;
        using std::log;
        using std::pow;
        using std::sin;
        using std::tan;
        const double c = node.c;
        if (node.kind == Kind::constant) return T(c);
        const T& a = v[node.a];
        switch (node.kind) {
            case Kind::sub:
                return a - v[node.b];
            case Kind::add_assign:
                return updated(a, [&](T& r) { r += v[node.b]; });
            case Kind::sub_assign:
                return updated(a, [&](T& r) { r -= v[node.b]; });
            case Kind::mul_assign:
                return updated(a, [&](T& r) { r *= v[node.b]; });
            case Kind::div_assign:
                return updated(a, [&](T& r) { r /= v[node.b]; });
            case Kind::add_c:
                return a + c;
            case Kind::c_add:
                return c + a;
            case Kind::sub_c:
                return a - c;
            case Kind::c_sub:
                return c - a;
            case Kind::mul_c:
                return a * c;
            case Kind::c_mul:
                return c * a;
            case Kind::div_c:
                return a / c;
            case Kind::c_div:
                return c / a;
            case Kind::add_c_assign:
                return updated(a, [&](T& r) { r += c; });
            case Kind::sub_c_assign:
                return updated(a, [&](T& r) { r -= c; });
            case Kind::mul_c_assign:
                return updated(a, [&](T& r) { r *= c; });
            case Kind::div_c_assign:
                return updated(a, [&](T& r) { r /= c; });
            case Kind::add_scaled_assign:
                return updated(a, [&](T& r) { r += c * v[node.b]; });
            case Kind::sub_scaled_assign:
                return updated(a, [&](T& r) { r -= c * v[node.b]; });
            case Kind::mul_scaled_assign:
                return updated(a, [&](T& r) { r *= c * v[node.b]; });
            case Kind::div_scaled_assign:
                return updated(a, [&](T& r) { r /= c * v[node.b]; });
            case Kind::square:
                return a * a;
            case Kind::square_assign:
                return updated(a, [&](T& r) { r *= r; });
            case Kind::neg:
                return -a;
            case Kind::pos:
                return +a;
            case Kind::exp:
                return exp(a);
            case Kind::log:
                return log(a);
            case Kind::sin:
                return sin(a);
            case Kind::cos:
                return cos(a);
            case Kind::tan:
                return tan(a);
            case Kind::asin:
                return asin(a);
            case Kind::acos:
                return acos(a);
            case Kind::fabs:
                return fabs(a);
            case Kind::pow_c:
                return pow(a, c);
            case Kind::c_pow:
                return pow(c, a);
            case Kind::pow:
                return pow(a, v[node.b]);
            case Kind::cond_assign:
                return updated(a, [&](T& r) { condassign(r, a - c, a, v[node.b]); });
            case Kind::cond_assign_keep:
                return updated(v[node.b], [&](T& r) { condassign(r, a - c, a); });
            case Kind::fmax:
                return fmax(a, v[node.b]);
            case Kind::fmin:
                return fmin(a, v[node.b]);
            case Kind::fmax_c:
                return fmax(a, c);
            case Kind::c_fmin:
                return fmin(c, a);
            case Kind::compare:
                return updated(a, [&](T&) { static_cast<void>(a <= v[node.b]); });
            case Kind::c_compare:
                return updated(a, [&](T&) { static_cast<void>(c < a); });
            default:
                if (is_further_function(node.kind)) return further_function(node, v);
                return apply_tapeless_operation(node, v);
        }
    }
}

/// Appends the value of every node of g to values, which holds the n independents on entry.
template <class T>
std::vector<T> evaluate(const Graph& g, std::vector<T> values) {
    values.reserve(static_cast<std::size_t>(g.values()));
    for (const Node& node : g.nodes) values.push_back(value_of(node, values));
    return values;
}

/// The dependents of g, given all its values.
template <class T>
std::vector<T> outputs_of(const Graph& g, const std::vector<T>& values) {
    std::vector<T> out;
    out.reserve(g.outputs.size());
    for (int index : g.outputs) out.push_back(values[static_cast<std::size_t>(index)]);
    return out;
}

/// The sum of the dependents, added left to right: the scalar function of the Hessian checks.
template <class T>
T sum_of(const std::vector<T>& out) {
    T s = out[0];
    for (std::size_t i = 1; i < out.size(); ++i) s = s + out[i];
    return s;
}

/// The dependents of g at x, in plain doubles.
inline std::vector<double> plain_outputs(const Graph& g, const std::vector<double>& x) {
    return outputs_of(g, evaluate(g, x));
}

}  // namespace differential
