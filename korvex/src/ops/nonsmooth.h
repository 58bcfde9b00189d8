// The operations with kinks or jumps: fabs, fmax, fmin, floor, ceil and the conditional
// assignment.
#pragma once

#include "ops/definition.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// fabs along a path takes the sign of its first nonzero coefficient.
template <>
struct definition<Op::fabs> : unary<Op::fabs> {
    static constexpr bool has_kink = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        o.result[k] = k == 0 ? std::fabs(a[0]) : derivative_product(path_sign(a, k), a[k]);
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_constant(f, d, path_sign(o.arg[0], d));
    }
    KORVEX_KERNEL static bool at_kink(const Operands& v) { return v.arg[0][0] == 0.0; }
    KORVEX_KERNEL static LocalPartials local(const Operands& v) {
        // At the kink the second-order sweeps take the right derivative, +1: a function of
        // fabs(a) that is smooth there, such as fabs(a) * fabs(a), then gets its true second
        // derivatives, which the gradient's 0 would lose.
        if (at_kink(v)) return {1.0, 0.0, 0.0, 0.0, 0.0};
        return unary<Op::fabs>::local(v);
    }
};

/// An integer part: piecewise constant, no derivative flows into the argument.
template <Op O>
struct integer_part : unary<O> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k != 0           ? 0.0
                      : O == Op::floor ? std::floor(o.arg[0][0])
                                       : std::ceil(o.arg[0][0]);
    }
    KORVEX_KERNEL static void series(int d, const Operands&, double* f) {
        fill_constant(f, d, 0.0);
    }
};

template <>
struct definition<Op::floor> : integer_part<Op::floor> {};
template <>
struct definition<Op::ceil> : integer_part<Op::ceil> {};

/// fmax (Larger 1) and fmin (Larger -1), (a + b + Larger fabs(a - b)) / 2: their partials are
/// those of fabs at a - b by the chain rule, and their rule at a tie is that of fabs at 0.
template <Op O, int Larger>
struct extremum {
    static constexpr bool statement = false;
    static constexpr bool has_kink = true;

    /// The operands fabs sees.
    struct DifferenceOperands {
        double difference[1];
        double magnitude[1];
        explicit DifferenceOperands(const Operands& values)
            : difference{values.arg[0][0] - values.arg[1][0]},
              magnitude{std::fabs(difference[0])} {}
        Operands operands() {
            return {magnitude, magnitude, {difference, difference, difference}, 0.0};
        }
    };
    static constexpr double half_sign = 0.5 * Larger;

    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        const double* b = o.arg[1];
        if (k == 0) {
            o.result[0] = Larger > 0 ? max_value(a[0], b[0]) : min_value(a[0], b[0]);
        } else {
            // The weights are 1 and 0 off a tie, and where a and b agree to degree k so do
            // their coefficients k; the weighted sum adds nothing then but keeps NaNs.
            const double weight = extremum_weight(Larger, a, b, k);
            o.result[k] = weight == 1.0   ? a[k]
                          : weight == 0.0 ? b[k]
                                          : weight * a[k] + (1.0 - weight) * b[k];
        }
    }
    KORVEX_KERNEL static FirstPartials first(const Operands& values) {
        DifferenceOperands at(values);
        const double weight = half_sign * definition<Op::fabs>::first(at.operands()).a;
        return {0.5 + weight, 0.5 - weight};
    }
    KORVEX_KERNEL static LocalPartials local(const Operands& values) {
        DifferenceOperands at(values);
        const LocalPartials f = definition<Op::fabs>::local(at.operands());
        const double s = half_sign;
        return {0.5 + s * f.a, 0.5 - s * f.a, s * f.aa, -s * f.aa, s * f.aa};
    }
    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep& s) {
        const double weight = extremum_weight(Larger, s.values_of(0), s.values_of(1), s.d);
        if (weight != 0.0) accumulate_scaled<ZeroFactors>(s.adjoint_of(0), s, weight);
        if (weight != 1.0) accumulate_scaled<ZeroFactors>(s.adjoint_of(1), s, 1.0 - weight);
    }
    KORVEX_KERNEL static bool at_kink(const Operands& v) { return v.arg[0][0] == v.arg[1][0]; }
};

template <>
struct definition<Op::fmax> : extremum<Op::fmax, 1> {};
template <>
struct definition<Op::fmin> : extremum<Op::fmin, -1> {};

/// r = w > 0 ? a : b, the choice made again at every point from the value of w (arg 2).
template <>
struct definition<Op::cond_assign> {
    static constexpr bool statement = false;
    static constexpr bool has_kink = false;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = o.arg[2][0] > 0 ? o.arg[0][k] : o.arg[1][k];
    }
    KORVEX_KERNEL static FirstPartials first(const Operands& v) {
        return v.arg[2][0] > 0 ? FirstPartials{1.0, 0.0} : FirstPartials{0.0, 1.0};
    }
    KORVEX_KERNEL static LocalPartials local(const Operands& v) {
        const FirstPartials p = first(v);
        return {p.a, p.b, 0.0, 0.0, 0.0};
    }
    // Only the chosen argument gets the adjoint: an infinite one adds no NaN elsewhere.
    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep& s) {
        accumulate_scaled<ZeroFactors>(s.adjoint_of(s.values_of(2)[0] > 0 ? 0 : 1), s, 1.0);
    }
    KORVEX_KERNEL static bool at_kink(const Operands&) { return false; }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
