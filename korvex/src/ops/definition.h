// What an operation is to the sweeps: definition<Op::name>, one struct per taped operation,
// specialised in the header of its family (arithmetic.h, exp_log.h, trig.h, hyperbolic.h,
// roots_and_erf.h, power.h, nonsmooth.h), and the shapes that most of them share (unary, linear).
//
// A definition has, as static members:
//   coefficient(k, o)      coefficient k of the result (and auxiliary) from coefficients 0 .. k of
//                          the arguments and 0 .. k-1 of the result: the forward recurrence;
//   series(d, o, f)        unary only: the Taylor series f[0 .. d] of d r / d a, for reverse;
//   first(values)          the first partials at the values of the operands;
//   local(values)          the first and second partials there;
//   reverse<Z>(step)       adds the adjoints of the result's coefficients to those of its
//                          arguments (ReverseStep), Z: zero factors win;
//   at_kink(values)        whether the point is a kink, where no partial serves every direction;
//   statement              true for the operations statements are mostly made of, which the
//                          first-order sweeps write out in their loops (add_adjoints then adds the
//                          first-order adjoints of the arguments, each by adjoints[location] +=
//                          or -=, argument 0 first, on anything indexed so: the value-reverse
//                          sweep keeps the first in a register);
//   has_kink               whether at_kink can be true.
// unary<O> derives first, local and reverse from coefficient and series, so a function of one
// argument is defined by those two alone.
#pragma once

#include <cstddef>

#include "korvex/detail/recording.h"
#include "ops/series.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

template <Op O>
struct definition;

/// The definition of an operation known at compile time through the dispatcher's constant.
template <typename Constant>
using definition_of = definition<Constant::value>;

/// Whether the arguments that derivatives flow into have zero coefficients 1 .. k.
template <Op O>
KORVEX_KERNEL bool arguments_stand_still(int k, const Operands& o) {
    for (int i = 0; i < info(O).differentiable_arguments; ++i) {
        for (int j = 1; j <= k; ++j) {
            if (o.arg[i][j] != 0.0) return false;
        }
    }
    return true;
}

/// Coefficient k of the result (and auxiliary) of O, given coefficients 0 .. k-1 of them and
/// 0 .. k of the arguments.
template <Op O>
KORVEX_KERNEL void coefficient_of(int k, const Operands& o) {
    KORVEX_ASSERT(k >= 0);
    definition<O>::coefficient(k, o);
    // A zero tangent times an infinite partial is zero: where the arguments stand still along the
    // path, so does the result, though the recurrence divides 0 by 0 (sqrt at 0, acosh at 1).
    if (k > 0 && o.result[k] != o.result[k] && arguments_stand_still<O>(k, o)) {
        o.result[k] = 0.0;
        if (info(O).auxiliaries != 0) o.auxiliary[k] = 0.0;
    }
}

/// One operation as the higher-order reverse sweep hands it to reverse: the adjoints of its
/// result's coefficients (q rows of d + 1), where its arguments' adjoints and coefficients are,
/// and scratch for two derivative series. Only what an operation reads is addressed.
struct ReverseStep {
    int d;
    std::size_t q;
    const double* bar_r;
    double* adjoints;
    std::size_t adjoint_stride;
    double* taylor;
    std::size_t stride;
    std::size_t location;
    const location_t* arguments;
    const double* constants;
    double* f;
    double* g;

    double* adjoint_of(int i) const {
        return adjoints + static_cast<std::size_t>(arguments[i]) * adjoint_stride;
    }
    const double* values_of(int i) const {
        return taylor + static_cast<std::size_t>(arguments[i]) * stride;
    }
    Operands operands() const {
        Operands o;
        o.result = taylor + location * stride;
        o.auxiliary = o.result + stride;
        for (int i = 0; i < 3; ++i)
            o.arg[i] = taylor + static_cast<std::size_t>(arguments[i]) * stride;
        o.constant = constants[0];
        return o;
    }
};

/// For each of q adjoint rows of d + 1: bar_a[j] += sum_{k=j..d} bar_r[k] f[k-j].
template <bool ZeroFactors>
KORVEX_KERNEL void accumulate(double* bar_a, const double* bar_r, const double* f, int d,
                              std::size_t q) {
    const std::size_t row = static_cast<std::size_t>(d) + 1;
    for (std::size_t w = 0; w < q; ++w, bar_a += row, bar_r += row) {
        for (int j = 0; j <= d; ++j) {
            double sum = 0.0;
            for (int k = j; k <= d; ++k) sum += product_of<ZeroFactors>(bar_r[k], f[k - j]);
            bar_a[j] += sum;
        }
    }
}

/// bar_a[e] += factor * bar_r[e] over all q (d + 1) entries: the partial is a constant.
template <bool ZeroFactors>
KORVEX_KERNEL void accumulate_scaled(double* bar_a, const ReverseStep& s, double factor) {
    for (std::size_t e = 0; e < s.adjoint_stride; ++e) {
        bar_a[e] += product_of<ZeroFactors>(factor, s.bar_r[e]);
    }
}

/// bar * partial, or +0 where bar is 0: an operation whose result nothing depends on adds nothing
/// to its arguments, even where its partial is infinite or NaN. The compiler makes the test a
/// branch, which is right: an adjoint is seldom 0, and a predicted branch keeps the test off the
/// chain of adjoint updates (masking the bits instead made the logistic-regression benchmark's
/// reverse sweep 1.7 times slower).
inline double contribution(double bar, double partial) {
    const double product = bar * partial;
    return bar != 0.0 ? product : 0.0;
}

/// What every operation without arithmetic of its own has: independents, constants and calls
/// (whose functions the sweeps call).
struct no_arithmetic {
    static constexpr bool statement = false;
    static constexpr bool has_kink = false;
    KORVEX_KERNEL static void coefficient(int, const Operands&) {}
    KORVEX_KERNEL static FirstPartials first(const Operands&) { return {}; }
    KORVEX_KERNEL static LocalPartials local(const Operands&) { return {}; }
    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep&) {}
    KORVEX_KERNEL static bool at_kink(const Operands&) { return false; }
};

/// A function of one argument, defined by its recurrence (coefficient) and the series of its
/// derivative (series); its partials and its reverse step follow from those.
template <Op O>
struct unary {
    static constexpr bool statement = false;
    static constexpr bool has_kink = false;

    /// The first partial: the degree-0 series of the derivative.
    KORVEX_KERNEL static FirstPartials first(const Operands& values) {
        double f[1] = {0.0};
        definition<O>::series(0, values, f);
        return {f[0], 0.0};
    }

    /// Along the path a + t, coefficient 1 of the derivative series is phi''(a); the first
    /// partial comes from the degree-0 series, which is what the gradient uses at a kink.
    KORVEX_KERNEL static LocalPartials local(const Operands& values) {
        double argument[2] = {values.arg[0][0], 1.0};
        double result[2] = {values.result[0], 0.0};
        // The auxiliary location exists only for operations that have one.
        double auxiliary[2] = {info(O).auxiliaries != 0 ? values.auxiliary[0] : 0.0, 0.0};
        const Operands path{
            result, auxiliary, {argument, values.arg[1], values.arg[2]}, values.constant};
        coefficient_of<O>(1, path);
        double series[2] = {0.0, 0.0};
        definition<O>::series(1, path, series);
        return {first(values).a, 0.0, series[1], 0.0, 0.0};
    }

    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep& s) {
        definition<O>::series(s.d, s.operands(), s.f);
        accumulate<ZeroFactors>(s.adjoint_of(0), s.bar_r, s.f, s.d, s.q);
    }

    KORVEX_KERNEL static bool at_kink(const Operands&) { return false; }
};

/// A linear operation whose partials are constants of the tape (1, -1, c): definition<O>::partials
/// gives them from the operation's constant.
template <Op O>
struct linear {
    static constexpr bool binary = info(O).differentiable_arguments > 1;
    static constexpr bool has_kink = false;

    KORVEX_KERNEL static FirstPartials first(const Operands& values) {
        return definition<O>::partials(values.constant);
    }
    KORVEX_KERNEL static LocalPartials local(const Operands& values) {
        const FirstPartials p = first(values);
        return {p.a, p.b, 0.0, 0.0, 0.0};
    }
    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep& s) {
        const FirstPartials p = definition<O>::partials(s.constants[0]);
        accumulate_scaled<ZeroFactors>(s.adjoint_of(0), s, p.a);
        if constexpr (binary) accumulate_scaled<ZeroFactors>(s.adjoint_of(1), s, p.b);
    }
    KORVEX_KERNEL static bool at_kink(const Operands&) { return false; }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
