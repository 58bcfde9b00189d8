// The arithmetic operations, and those without arithmetic of their own (independents, constants,
// calls of code outside the tape).
#pragma once

#include "ops/definition.h"

namespace korvex {
// Forward sweeps call coefficient for k = 0, 1, 2 and so on, since quotients read the lower
// coefficients of their own result. First-order reverse sweeps write out add_adjoints where
// statement is true, and higher-order ones call reverse. Both must express the same partials as
// first, so a changed formula has to change in each of them.
inline namespace abi_v1 {
namespace detail {

// coefficient is empty here, so it leaves the values that the sweeps stored as they are.
template <>
struct definition<Op::independent> : no_arithmetic {};  // set by the sweeps
template <>
struct definition<Op::constant> : no_arithmetic {};  // set by the sweeps
template <>
struct definition<Op::external> : no_arithmetic {};  // the sweeps call the function instead

template <>
struct definition<Op::add> : linear<Op::add> {
    // linear declares no statement, so each operation built on it must state its own.
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = o.arg[0][k] + o.arg[1][k];
    }
    // The parameter is the operation's constant, which a sum has no use for.
    KORVEX_KERNEL static FirstPartials partials(double) { return {1.0, 1.0}; }
    // For a + a both locations are the same, and the two updates accumulate: bar = 3 adds 6. The
    // partials are 1, so no product is formed that could turn a zero bar into NaN.
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double) {
        adjoints[argument[0]] += bar;
        adjoints[argument[1]] += bar;
    }
};

template <>
struct definition<Op::sub> : linear<Op::sub> {
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = o.arg[0][k] - o.arg[1][k];
    }
    KORVEX_KERNEL static FirstPartials partials(double) { return {1.0, -1.0}; }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double) {
        adjoints[argument[0]] += bar;
        // The partial -1 is applied by subtracting, so for a - a a finite bar is added and taken
        // away again.
        adjoints[argument[1]] -= bar;
    }
};

template <>
struct definition<Op::add_const> : linear<Op::add_const> {
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        // The constant shifts the value alone: a = 2 + 3t with constant 5 gives 7 + 3t.
        o.result[k] = k == 0 ? o.arg[0][0] + o.constant : o.arg[0][k];
    }
    // The second partial is a filler: linear::reverse reads it only for operations with more than
    // one differentiable argument.
    KORVEX_KERNEL static FirstPartials partials(double) { return {1.0, 0.0}; }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double) {
        adjoints[argument[0]] += bar;
    }
};

template <>
struct definition<Op::sub_const> : linear<Op::sub_const> {
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k == 0 ? o.arg[0][0] - o.constant : o.arg[0][k];
    }
    KORVEX_KERNEL static FirstPartials partials(double) { return {1.0, 0.0}; }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double) {
        adjoints[argument[0]] += bar;
    }
};

template <>
struct definition<Op::const_sub> : linear<Op::const_sub> {
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        // The sign reaches every degree but the constant only degree 0: 5 - (2 + 3t) gives 3 - 3t.
        o.result[k] = k == 0 ? o.constant - o.arg[0][0] : -o.arg[0][k];
    }
    KORVEX_KERNEL static FirstPartials partials(double) { return {-1.0, 0.0}; }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double) {
        adjoints[argument[0]] -= bar;
    }
};

template <>
struct definition<Op::neg> : linear<Op::neg> {
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) { o.result[k] = -o.arg[0][k]; }
    KORVEX_KERNEL static FirstPartials partials(double) { return {-1.0, 0.0}; }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double) {
        adjoints[argument[0]] -= bar;
    }
};

template <>
struct definition<Op::mul_const> : linear<Op::mul_const> {
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        // Degree 0 is the function's value and keeps the plain product, NaN for 0 times infinity
        // included; higher degrees are derivatives and go through derivative_product.
        o.result[k] =
            k == 0 ? o.constant * o.arg[0][0] : derivative_product(o.constant, o.arg[0][k]);
    }
    KORVEX_KERNEL static FirstPartials partials(double c) { return {c, 0.0}; }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double c) {
        // contribution makes a zero bar add 0 even where c is infinite or NaN.
        adjoints[argument[0]] += contribution(bar, c);
    }
};

/// r = a + c * b: a scaled single-use temporary added, fused at trace_off.
template <>
struct definition<Op::add_scaled> : linear<Op::add_scaled> {
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        // With a = 1 + 2t, b = 4 + 3t and c = 10 the result is 41 + 32t.
        o.result[k] = o.arg[0][k] + (k == 0 ? o.constant * o.arg[1][0]
                                            : derivative_product(o.constant, o.arg[1][k]));
    }
    // The constant belongs to argument 1, the scaled one; swapping the arguments would scale the
    // wrong adjoint.
    KORVEX_KERNEL static FirstPartials partials(double c) { return {1.0, c}; }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double*, double c) {
        adjoints[argument[0]] += bar;
        adjoints[argument[1]] += contribution(bar, c);
    }
};

/// r = a * a, recorded for a product of one location with itself: the reverse sweeps add 2 a bar
/// to a's adjoint once, where a product would make two dependent updates of it.
template <>
struct definition<Op::square> : unary<Op::square> {
    // Hides the false inherited from unary, which is why this definition supplies add_adjoints as
    // well.
    static constexpr bool statement = true;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        // Reads only the argument's coefficients: a = 3 + 2t gives 9, then 3 * 2 + 2 * 3 = 12.
        o.result[k] = k == 0 ? o.arg[0][0] * o.arg[0][0] : convolution(o.arg[0], o.arg[0], k, 0, k);
    }
    // 2 a
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        // unary::reverse folds this series with the result's adjoints. For a = 3 + 2t, f is 6, 4,
        // and a unit adjoint on r[1] adds 4 to the adjoint of a[0] and 6 to that of a[1].
        for (int k = 0; k <= d; ++k) f[k] = 2.0 * o.arg[0][k];
    }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double* values,
                                           double) {
        // values must still hold the a from which the result was computed.
        adjoints[argument[0]] += contribution(bar, 2.0 * values[argument[0]]);
    }
};

template <>
struct definition<Op::div_const> : linear<Op::div_const> {
    // No add_adjoints is defined here, so this must stay false; the adjoints go through reverse.
    static constexpr bool statement = false;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] =
            k == 0 ? o.arg[0][0] / o.constant : derivative_quotient(o.arg[0][k], o.constant);
    }
    // Serves first and local only, as the reverse below replaces the one in linear that would use
    // it.
    KORVEX_KERNEL static FirstPartials partials(double c) { return {1.0 / c, 0.0}; }
    // Divided, not multiplied by 1 / c, as the forward coefficients are.
    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep& s) {
        double* bar_a = s.adjoint_of(0);
        const double c = s.constants[0];
        for (std::size_t e = 0; e < s.adjoint_stride; ++e) {
            // With c = 1e-310 the reciprocal overflows to infinity, while a bar of 1e-300 divided
            // by c is still about 1e10.
            bar_a[e] += ZeroFactors ? derivative_quotient(s.bar_r[e], c) : s.bar_r[e] / c;
        }
    }
};

// Built on no shared shape, so every member the sweeps may ask for is written out here.
template <>
struct definition<Op::mul> {
    static constexpr bool statement = true;
    static constexpr bool has_kink = false;
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k == 0 ? o.arg[0][0] * o.arg[1][0] : convolution(o.arg[0], o.arg[1], k, 0, k);
    }
    KORVEX_KERNEL static FirstPartials first(const Operands& v) {
        return {v.arg[1][0], v.arg[0][0]};
    }
    // The order is a, b, aa, ab, bb; only the mixed second partial is nonzero.
    KORVEX_KERNEL static LocalPartials local(const Operands& v) {
        return {v.arg[1][0], v.arg[0][0], 0.0, 1.0, 0.0};
    }
    template <typename Adjoints>
    KORVEX_KERNEL static void add_adjoints(double bar, Adjoints adjoints,
                                           const location_t* argument, const double* values,
                                           double) {
        // Both factors are read before the adjoint they belong to is written. For a * a the two
        // updates add up to 2 a bar.
        const double a = values[argument[0]];
        adjoints[argument[0]] += contribution(bar, values[argument[1]]);
        adjoints[argument[1]] += contribution(bar, a);
    }
    // The series of the partials are the other factor's coefficients.
    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep& s) {
        // No scratch series is needed. With b = 4 + 5t and a unit adjoint on r[1], a[0] receives 5
        // and a[1] receives 4.
        accumulate<ZeroFactors>(s.adjoint_of(0), s.bar_r, s.values_of(1), s.d, s.q);
        accumulate<ZeroFactors>(s.adjoint_of(1), s.bar_r, s.values_of(0), s.d, s.q);
    }
    KORVEX_KERNEL static bool at_kink(const Operands&) { return false; }
};

/// A binary operation whose partials have series of their own (div, atan2, hypot): its
/// definition gives both as series(d, o, f, g), and its partials follow from them.
template <Op O>
struct binary {
    static constexpr bool statement = false;
    static constexpr bool has_kink = false;
    // The operands' result must already hold the value, since a series may read it, as that of div
    // does.
    KORVEX_KERNEL static FirstPartials first(const Operands& values) {
        double f[1] = {0.0}, g[1] = {0.0};
        definition<O>::series(0, values, f, g);
        return {f[0], g[0]};
    }
    /// Along the path (a + t, b) coefficient 1 of the series of d r / d a is d2r / da2 and that of
    /// d r / d b is d2r / da db; along (a, b + t) that of d r / d b is d2r / db2.
    KORVEX_KERNEL static LocalPartials local(const Operands& values) {
        const FirstPartials p = first(values);
        double second[2][2];
        // Each pass moves one argument at unit speed and holds the other still.
        for (int moving = 0; moving < 2; ++moving) {
            double a[2] = {values.arg[0][0], moving == 0 ? 1.0 : 0.0};
            double b[2] = {values.arg[1][0], moving == 1 ? 1.0 : 0.0};
            double r[2] = {values.result[0], 0.0};
            double auxiliary[2] = {info(O).auxiliaries != 0 ? values.auxiliary[0] : 0.0, 0.0};
            const Operands path{r, auxiliary, {a, b, values.arg[2]}, values.constant};
            // Must precede series, which may read coefficient 1 of the result.
            coefficient_of<O>(1, path);
            double f[2] = {0.0, 0.0}, g[2] = {0.0, 0.0};
            definition<O>::series(1, path, f, g);
            second[moving][0] = f[1];
            second[moving][1] = g[1];
        }
        // second[1][0] is the same mixed partial as second[0][1], found along the other path, and
        // is left out.
        return {p.a, p.b, second[0][0], second[0][1], second[1][1]};
    }
    template <bool ZeroFactors>
    KORVEX_KERNEL static void reverse(const ReverseStep& s) {
        // Fills both scratch series, d + 1 entries each, before any adjoint is changed.
        definition<O>::series(s.d, s.operands(), s.f, s.g);
        accumulate<ZeroFactors>(s.adjoint_of(0), s.bar_r, s.f, s.d, s.q);
        accumulate<ZeroFactors>(s.adjoint_of(1), s.bar_r, s.g, s.d, s.q);
    }
    KORVEX_KERNEL static bool at_kink(const Operands&) { return false; }
};

template <>
struct definition<Op::div> : binary<Op::div> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        // Needs result[0 .. k-1]: (6 + t) / (2 + t) starts with 3, then (1 - 3 * 1) / 2 = -1.
        o.result[k] = k == 0 ? o.arg[0][0] / o.arg[1][0]
                             : quotient_coefficient(o.arg[0][k], o.result, o.arg[1], k);
    }
    // 1 / b and -r / b
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f, double* g) {
        // k must ascend, because f[k] and g[k] are built from their own lower entries. The
        // numerator of f is the constant 1, hence 0 above degree 0.
        for (int k = 0; k <= d; ++k) {
            f[k] = quotient_coefficient(k == 0 ? 1.0 : 0.0, f, o.arg[1], k);
            g[k] = quotient_coefficient(-o.result[k], g, o.arg[1], k);
        }
    }
    // Closed forms replace the general ones of binary; result[0] must be a / b at these operands.
    KORVEX_KERNEL static FirstPartials first(const Operands& v) {
        const double b = v.arg[1][0];
        return {1.0 / b, -v.result[0] / b};
    }
    KORVEX_KERNEL static LocalPartials local(const Operands& v) {
        const double b = v.arg[1][0];
        const double r = v.result[0];
        // At a = 6, b = 2 this gives 0.5, -1.5, 0, -0.25 and 1.5.
        return {1.0 / b, -r / b, 0.0, -1.0 / (b * b), 2.0 * r / (b * b)};
    }
};

/// r = c / a
template <>
struct definition<Op::const_div> : unary<Op::const_div> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        // The numerator is constant, so it is 0 above degree 0: 12 / (2 + t) gives 6, then (0 - 6
        // * 1) / 2 = -3.
        o.result[k] =
            k == 0 ? o.constant / o.arg[0][0] : quotient_coefficient(0.0, o.result, o.arg[0], k);
    }
    // -r / a
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        // Needs the result up to degree d. For 12 / (2 + t) the series starts -3, 3, the first and
        // second derivatives that unary::local returns.
        fill_quotient(
            f, d, [&](int k) { return -o.result[k]; }, o.arg[0], o.arg[0][0]);
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
