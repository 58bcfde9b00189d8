// Exponentials and logarithms.
#pragma once

#include "ops/definition.h"
#include "tapeless/partials.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

template <>
struct definition<Op::exp> : unary<Op::exp> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] = k == 0 ? std::exp(o.arg[0][0]) : scaled_convolution(o.arg[0], o.result, k, k);
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.result, 1.0);
    }
};

/// r' = ln 2 r a'
template <>
struct definition<Op::exp2> : unary<Op::exp2> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        o.result[k] =
            k == 0 ? std::exp2(o.arg[0][0]) : ln_2 * scaled_convolution(o.arg[0], o.result, k, k);
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.result, ln_2);
    }
};

/// A logarithm, a r' = a' / ln(base): log, log10, log2, with definition<O>::value its value and
/// ln_base the natural logarithm of its base.
template <Op O>
struct logarithm : unary<O> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        constexpr double ln_base = definition<O>::ln_base;
        o.result[k] = k == 0 ? definition<O>::value(a[0])
                             : inverse_chain_coefficient(a[k] / ln_base, o.result, a, k, a[0]);
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_reciprocal(f, d, 1.0 / definition<O>::ln_base, o.arg[0], o.arg[0][0]);  // 1 / (a ln b)
    }
};

template <>
struct definition<Op::log> : logarithm<Op::log> {
    static constexpr double ln_base = 1.0;
    static double value(double a) { return std::log(a); }
};
template <>
struct definition<Op::log10> : logarithm<Op::log10> {
    static constexpr double ln_base = ln_10;
    static double value(double a) { return std::log10(a); }
};
template <>
struct definition<Op::log2> : logarithm<Op::log2> {
    static constexpr double ln_base = ln_2;
    static double value(double a) { return std::log2(a); }
};

/// (1 + a) r' = a'
template <>
struct definition<Op::log1p> : unary<Op::log1p> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        o.result[k] =
            k == 0 ? std::log1p(a[0]) : inverse_chain_coefficient(a[k], o.result, a, k, 1.0 + a[0]);
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_reciprocal(f, d, 1.0, o.arg[0], 1.0 + o.arg[0][0]);  // 1 / (1 + a)
    }
};

/// auxiliary: e = exp(a), so that r' = e a' = e'. r + 1 would lose the digits of e where r rounds
/// to -1; beyond degree 0 the two series agree.
template <>
struct definition<Op::expm1> : unary<Op::expm1> {
    KORVEX_KERNEL static void coefficient(int k, const Operands& o) {
        const double* a = o.arg[0];
        if (k == 0) {
            o.result[0] = std::expm1(a[0]);
            o.auxiliary[0] = tanfwd::partials::expm1(a[0], o.result[0]);
        } else {
            o.auxiliary[k] = scaled_convolution(a, o.auxiliary, k, k);
            o.result[k] = o.auxiliary[k];
        }
    }
    KORVEX_KERNEL static void series(int d, const Operands& o, double* f) {
        fill_copy(f, d, o.auxiliary, 1.0);
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
