// Eigen matrices of active scalars: Eigen::Matrix<korvex::adouble, ...>,
// Eigen::Matrix<tanfwd::adouble, ...> and Eigen::Matrix<tanfwd::fixed<N>, ...>, with the
// decompositions and solvers of Eigen.
//
// Include this header (not Eigen's alone) in every translation unit that puts an active type into
// an Eigen matrix: Eigen's generic code asks Eigen::NumTraits how to treat a scalar and calls abs,
// sqrt, conj, isfinite ... on it. Left to its default traits, Eigen would take an active for an
// unsigned type whose absolute value is itself and pivot by signed value; with the numeric_limits
// the actives' headers declare, such code fails to compile without this header instead. This
// header includes <Eigen/Dense> after its own declarations. Include it before Eigen's LU module
// (<Eigen/Dense> or <Eigen/LU>): the 4 x 4 determinant there needs a declaration from here.
//
// Only programs that include this header need Eigen (3.3 or later); the korvex library does not.
//
// What the traits say: an active is a signed real scalar (its own Real type) whose literals are
// doubles, with the precision of double; a matrix of actives mixes with doubles coefficient-wise
// (A * 2.0, A + B where B holds doubles, A.cwiseProduct(B)). For a product of a matrix of actives
// with one of doubles, cast the doubles first (B.cast<korvex::adouble>()): Eigen's product
// kernels keep both operands' scalar types and do not convert between them.
//
// Recording. Every comparison Eigen makes between actives is recorded with its outcome (see the
// comparisons in korvex/adouble.h), so the pivots of a decomposition (LU, QR with column
// pivoting, LDLT) and the convergence tests of an iterative one are on the tape: at a point where
// a pivot or an iteration count would differ, every driver returns a nonzero count of changed
// comparisons, and the tape does not describe the function there. isfinite, isinf and isnan of
// an adouble are recorded as comparisons too.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <limits>

#include "korvex/adouble.h"
#include "tapeless/adouble.h"
#include "tapeless/fixed.h"

namespace korvex {
inline namespace abi_v1 {

// The functions Eigen's generic code calls by name (found by argument-dependent lookup), for an
// adouble or an expression of adoubles. An adouble is real: real is the value itself, imag 0 and
// conj the identity.

/// |a|: fabs, with its rule at 0 (korvex/adouble.h).
inline adub abs(const badouble& a) { return fabs(a); }
/// |a|^2 = a * a.
inline adub abs2(const badouble& a) { return a * a; }
inline adub real(const badouble& a) { return +a; }
inline adouble imag(const badouble&) { return adouble(0.0); }
inline adub conj(const badouble& a) { return +a; }

// Tested by comparisons that are recorded, so that a point where the answer differs is counted
// by the drivers: a NaN is the value unequal to itself, an infinity one equal to +-inf.
inline bool isnan(const badouble& a) { return !(a == a); }
inline bool isinf(const badouble& a) {
    return a == std::numeric_limits<double>::infinity() ||
           a == -std::numeric_limits<double>::infinity();
}
inline bool isfinite(const badouble& a) {
    return a > -std::numeric_limits<double>::infinity() &&
           a < std::numeric_limits<double>::infinity();
}

namespace detail {

/// Eigen::NumTraits of an active scalar: a real type whose literals are doubles. Signedness,
/// epsilon and the other limits come from std::numeric_limits of the type, those of double
/// (korvex/detail/active_limits.h).
template <class Active>
struct eigen_active_traits : Eigen::GenericNumTraits<Active> {
    using Literal = double;
    enum {
        IsComplex = 0,
        IsInteger = 0,
        IsSigned = 1,
        RequireInitialization = 1,
        // An operation records itself (or carries its directions) besides computing the value.
        ReadCost = 1,
        AddCost = 3,
        MulCost = 3
    };
    static Active dummy_precision() { return Active(Eigen::NumTraits<double>::dummy_precision()); }
};

/// Eigen::ScalarBinaryOpTraits of an active and a double.
template <class Active>
struct mixed {
    using ReturnType = Active;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex

namespace tanfwd {

// The same functions for the tapeless scalars (on the value where they answer a question).

/// |a|: fabs, with derivative 0 at +-0.
inline adouble abs(const adouble& a) { return fabs(a); }
inline adouble abs2(const adouble& a) { return a * a; }
inline adouble real(const adouble& a) { return a; }
inline adouble imag(const adouble&) { return adouble(0.0); }
inline adouble conj(const adouble& a) { return a; }
inline bool isnan(const adouble& a) { return std::isnan(a.getValue()); }
inline bool isinf(const adouble& a) { return std::isinf(a.getValue()); }
inline bool isfinite(const adouble& a) { return std::isfinite(a.getValue()); }

template <std::size_t N>
fixed<N> abs(const fixed<N>& a) noexcept {
    return fabs(a);
}
template <std::size_t N>
fixed<N> abs2(const fixed<N>& a) noexcept {
    return a * a;
}
template <std::size_t N>
fixed<N> real(const fixed<N>& a) noexcept {
    return a;
}
template <std::size_t N>
fixed<N> imag(const fixed<N>&) noexcept {
    return fixed<N>(0.0);
}
template <std::size_t N>
fixed<N> conj(const fixed<N>& a) noexcept {
    return a;
}
template <std::size_t N>
bool isnan(const fixed<N>& a) noexcept {
    return std::isnan(a.getValue());
}
template <std::size_t N>
bool isinf(const fixed<N>& a) noexcept {
    return std::isinf(a.getValue());
}
template <std::size_t N>
bool isfinite(const fixed<N>& a) noexcept {
    return std::isfinite(a.getValue());
}

}  // namespace tanfwd

namespace Eigen {

template <>
struct NumTraits<korvex::adouble> : korvex::detail::eigen_active_traits<korvex::adouble> {};
/// The result of an expression of adoubles (Eigen::numext::abs(a - b)) is treated as an adouble.
template <>
struct NumTraits<korvex::adub> : NumTraits<korvex::adouble> {};
template <>
struct NumTraits<tanfwd::adouble> : korvex::detail::eigen_active_traits<tanfwd::adouble> {};
template <std::size_t N>
struct NumTraits<tanfwd::fixed<N>> : korvex::detail::eigen_active_traits<tanfwd::fixed<N>> {};

namespace internal {
// Eigen's own math functions (numext::conj, real, abs2, ...) pick their implementation by the type
// this names; Eigen's code calls them on expressions such as conj((beta - c0) / beta). An
// expression's result cannot be copied, so those functions work on the adouble it converts to.
template <>
struct global_math_functions_filtering_base<korvex::adub, void> {
    using type = korvex::adouble;
};

// Eigen's closed formula for 4 x 4 determinants calls internal::pmadd on expressions and
// adoubles mixed, which its template for a single type cannot take.
inline korvex::adouble pmadd(const korvex::adouble& a, const korvex::adouble& b,
                             const korvex::adouble& c) {
    return a * b + c;
}
}  // namespace internal

// Actives and doubles mix in coefficient-wise operations; the result is active.
template <class BinaryOp>
struct ScalarBinaryOpTraits<korvex::adouble, double, BinaryOp>
    : korvex::detail::mixed<korvex::adouble> {};
template <class BinaryOp>
struct ScalarBinaryOpTraits<double, korvex::adouble, BinaryOp>
    : korvex::detail::mixed<korvex::adouble> {};
template <class BinaryOp>
struct ScalarBinaryOpTraits<tanfwd::adouble, double, BinaryOp>
    : korvex::detail::mixed<tanfwd::adouble> {};
template <class BinaryOp>
struct ScalarBinaryOpTraits<double, tanfwd::adouble, BinaryOp>
    : korvex::detail::mixed<tanfwd::adouble> {};
template <std::size_t N, class BinaryOp>
struct ScalarBinaryOpTraits<tanfwd::fixed<N>, double, BinaryOp>
    : korvex::detail::mixed<tanfwd::fixed<N>> {};
template <std::size_t N, class BinaryOp>
struct ScalarBinaryOpTraits<double, tanfwd::fixed<N>, BinaryOp>
    : korvex::detail::mixed<tanfwd::fixed<N>> {};

}  // namespace Eigen

#include <Eigen/Dense>
