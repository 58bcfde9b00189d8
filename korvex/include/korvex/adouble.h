// Active values that record every operation on them while a tape is being recorded.
//
// badouble is the common base, adouble a named variable, adub the temporary result of an
// expression. Every active holds its value; during recording it also names the location of the
// tape that holds it. An active made before recording (or on an earlier tape) is a constant of the
// tape: the operations that use it record the value it holds then.
//
// Points where a function is not differentiable, and what the sweeps return there (forward and
// reverse sweeps agree on every one of these):
//  - fabs(x) at x = 0: the derivative series is sigma times that of x, where sigma is the sign of
//    the first nonzero Taylor coefficient of x along the path, and 0 when all are zero. At degree 0
//    the gradient of fabs at 0 is therefore 0 (hessian differs: see below).
//  - sqrt(x) at x = 0: value 0; every higher coefficient divides by 2 sqrt(x) = 0, giving +-inf
//    (or NaN where the numerator is 0). Negative x gives NaN, as sqrt does.
//  - pow(x, r) at x = 0 for a double r: value pow(0, r). When r is a non-negative integer the
//    Taylor coefficients are the exact ones of x(t)^r. For a fractional r the power is not
//    analytic at 0 and each coefficient is its one-sided limit as t -> 0+: 0 below the power,
//    +-inf above it (so the gradient of x^2.5 at 0 is 0 and that of x^0.5 is +inf), NaN where
//    x(t) < 0 for small t > 0. Negative integer r gives +-inf or NaN. Near 0, for r other than 0,
//    1 and 2, the recurrence behind the coefficients divides by x and loses relative accuracy in
//    degree k roughly like (x' / x)^k times the rounding error; write x * x * x for a cube that
//    must be exact there.
//  - pow(x, y) with both active is exp(y log x) for the derivatives, with the value pow(x, y): its
//    derivatives need x > 0 (NaN otherwise). An active that is not on the tape being recorded is a
//    constant of it, so pow(x, y) with such a y is pow(x, double) and pow(x, y) with such an x is
//    pow(double, y).
//  - pow(c, y) for a double c: derivatives need c > 0.
//  - log at 0, 1/x at 0, tan at odd multiples of pi/2, asin and acos at +-1: IEEE infinities and
//    NaNs, as the arithmetic gives them. So are log10, log1p at -1, atan2 at (0, 0), and the
//    edges below, where the value is that of the <cmath> function:
//  - acosh(x) at x = 1: value 0, derivative +inf (1 / sqrt(x^2 - 1)); below 1, NaN.
//  - atanh(x) at x = +-1: value +-inf, derivative +inf (1 / (1 - x^2)); beyond, NaN.
//  - cbrt(x) at x = 0: value 0, derivative +inf (1 / (3 cbrt(x)^2)); the higher Taylor
//    coefficients divide by 3 cbrt(x)^2 = 0, as those of sqrt at 0 do. Negative x keeps its sign.
//  - hypot(a, b) at (0, 0) (and hypot(a, 0) at a = 0): value 0, and the function is taken as flat
//    there: both partials are 0, and so are its Taylor coefficients of degree >= 1 and its
//    derivative series along any path whose two arguments start at 0. Forward and reverse agree,
//    and a gradient through hypot at the origin is 0, as one through fabs at 0 is.
//  - floor and ceil: the integer below or above, recorded with derivative 0 everywhere (also at
//    the jumps). A different integer at a new point means the tape no longer describes the
//    function there.
//
// Infinite partials meet zeros in derivative propagation. In every sweep, wherever a derivative is
// carried (Taylor coefficients of degree >= 1, adjoints, tangents, partials times adjoints), a
// product with a factor that is exactly zero contributes zero, never NaN: x + 0 * sqrt(x) at 0 has
// the tangent 1 and the gradient 1, and a zero tangent through an infinite partial stays zero
// (y + sqrt(x) at x = 0 has the tangent 1 along y in every sweep): a Taylor coefficient of degree
// k whose arguments have zero coefficients 1 .. k is 0. Otherwise quotients by a coefficient that
// is 0 (sqrt, log, powers at 0) keep IEEE arithmetic, as above; so do values (degree 0). A zero
// that only a cancellation makes is not a zero factor for a reverse sweep: sqrt(x1 - x1) has the
// tangent 0 along x1 forward, but its infinite adjoint reaches x1 twice, with opposite signs, and
// the gradient entry is NaN, never a number.
//
// hessian at a kink of fabs (argument exactly 0) takes the right derivative, +1, where the gradient
// takes 0: then fabs(x) * fabs(x) and other functions that are smooth through fabs get their true
// Hessian; for others it is the one-sided second derivative along directions in which the
// argument of fabs grows (see hessian in drivers.h).
//
// Which path each driver's derivatives follow at a kink: fabs at 0, or a tie of fmax and fmin,
// which are (a + b +- fabs(a - b)) / 2 and so follow fabs at a - b = 0.
//  - Tangents follow their direction, as a forward sweep of degree 1 does (sigma is the sign of
//    the tangent of the argument of fabs): forward, jac_vec, jacobian (column j is the tangent
//    along e_j) and sparse_jac. J v is then not linear in v: fabs(x) along -1 and along +1 has
//    the tangent 1 both times. jacobian and sparse_jac sweep by tangents wherever the point puts
//    an operation on a kink, even where they would otherwise sweep by weight vectors.
//  - A first-order reverse sweep has no direction: its path is the point alone, so fabs at 0 has
//    the partial 0 and fmax and fmin give each argument half at a tie (gradient, vec_jac,
//    reverse of degree 0). A reverse sweep of degree d >= 1 follows the path of the forward
//    sweep before it.
//  - The second-order drivers (hessian, hess_vec, hess_mat, lagrange_hessian, lagrange_hess_vec,
//    sparse_hess, sparse_lagrange_hessian) take the right derivative of fabs, +1, in every
//    direction: their products are those of one matrix, so hess_vec(v) is hessian times v.
#pragma once

#include <cmath>
#include <iosfwd>
#include <limits>

#include "korvex/detail/active_limits.h"
#include "korvex/detail/recording.h"

namespace korvex {
inline namespace abi_v1 {

class adub;
class adouble;

namespace detail {
struct Recorder;
}

/// The common base of the active types; a const badouble& accepts an adouble or an adub.
class badouble {
  public:
    /// The value of this active: the one computed while recording, or after it.
    double getValue() const noexcept { return value_; }

    /// Makes this active the next independent (numbered from 0 in marking order) with value v.
    badouble& operator<<=(double v);
    /// Makes this active the next dependent (numbered from 0 in marking order); v receives its
    /// value.
    badouble& operator>>=(double& v);

    badouble& operator+=(double c);
    badouble& operator-=(double c);
    badouble& operator*=(double c);
    badouble& operator/=(double c);
    badouble& operator+=(const badouble& b);
    badouble& operator-=(const badouble& b);
    /// A temporary added or subtracted is consumed: `z += c * x` may record z + c x as one
    /// operation, and the temporary holds only its value afterwards.
    badouble& operator+=(adub&& b);
    badouble& operator-=(adub&& b);
    badouble& operator*=(const badouble& b);
    badouble& operator/=(const badouble& b);

  protected:
    badouble() noexcept { detail::count_new_active(); }
    explicit badouble(double v) noexcept : value_(v) { detail::count_new_active(); }
    badouble(double v, detail::location_t location, std::uint64_t epoch) noexcept
        : value_(v), location_(location), epoch_(epoch) {
        detail::count_new_active();
    }
    badouble(const badouble& other) noexcept
        : value_(other.value_), location_(other.location_), epoch_(other.epoch_) {
        other.lent_ = true;
        detail::count_new_active();
    }
    ~badouble() { detail::count_released_active(); }

    void assign(const badouble& other) noexcept;
    void assign(double v) noexcept {
        value_ = v;
        epoch_ = 0;
    }

  private:
    friend struct detail::Recorder;

    double value_ = 0.0;
    mutable detail::location_t location_ = 0;
    // Another active names this one's location too, or it is a dependent: a temporary whose
    // location is lent so must not be rewritten in place (Recorder::fuse_scaled).
    mutable bool lent_ = false;
    mutable std::uint64_t epoch_ = 0;  // 0: not on any tape
};

/// The temporary result of an active expression; it lives to the end of the full expression.
class adub : public badouble {
  public:
    adub(const adub&) = delete;
    adub& operator=(const adub&) = delete;
    ~adub() = default;

  private:
    friend struct detail::Recorder;
    explicit adub(double v) noexcept : badouble(v) {}
    adub(double v, detail::location_t location, std::uint64_t epoch) noexcept
        : badouble(v, location, epoch) {}
};

/// A named active variable.
class adouble : public badouble {
  public:
    /// A variable holding 0.0, not yet on any tape.
    adouble() noexcept = default;
    /// A variable holding v; it enters the tape as a constant where it is first used.
    adouble(double v) noexcept : badouble(v) {}
    adouble(const adouble& other) noexcept : badouble(other) {}
    /// Takes over the value (and, while recording, the location) of an expression's result.
    adouble(const adub& result) noexcept : badouble(result) {}
    ~adouble() = default;

    adouble& operator=(const adouble& other) noexcept {
        assign(other);
        return *this;
    }
    adouble& operator=(const adub& result) noexcept {
        assign(result);
        return *this;
    }
    adouble& operator=(double v) noexcept {
        assign(v);
        return *this;
    }
};

}  // namespace abi_v1
}  // namespace korvex

// The recorder reaches the private parts of the types above.
#include "korvex/detail/recorder.h"

namespace korvex {
inline namespace abi_v1 {

inline void badouble::assign(const badouble& other) noexcept {
    // Copies are free: the target simply names the source's location.
    detail::Recorder::copy_into(*this, other);
}

inline badouble& badouble::operator<<=(double v) {
    detail::Recorder::mark_independent(*this, v);
    return *this;
}

inline badouble& badouble::operator>>=(double& v) {
    v = value_;
    if (detail::active_recording()) detail::Recorder::mark_dependent(*this);
    return *this;
}

inline badouble& badouble::operator+=(double c) {
    detail::Recorder::update_with_constant(*this, detail::Op::add_const, c, value_ + c);
    return *this;
}
inline badouble& badouble::operator-=(double c) {
    detail::Recorder::update_with_constant(*this, detail::Op::sub_const, c, value_ - c);
    return *this;
}
inline badouble& badouble::operator*=(double c) {
    detail::Recorder::update_with_constant(*this, detail::Op::mul_const, c, value_ * c);
    return *this;
}
inline badouble& badouble::operator/=(double c) {
    detail::Recorder::update_with_constant(*this, detail::Op::div_const, c, value_ / c);
    return *this;
}
KORVEX_RECORDING badouble& badouble::operator+=(const badouble& b) {
    detail::Recorder::update_binary(*this, detail::Op::add, b, value_ + b.value_);
    return *this;
}
KORVEX_RECORDING badouble& badouble::operator-=(const badouble& b) {
    detail::Recorder::update_binary(*this, detail::Op::sub, b, value_ - b.value_);
    return *this;
}
KORVEX_RECORDING badouble& badouble::operator+=(adub&& b) {
    if (!detail::Recorder::fuse_scaled(*this, b, 1.0, value_ + b.value_)) *this += b;
    return *this;
}
KORVEX_RECORDING badouble& badouble::operator-=(adub&& b) {
    if (!detail::Recorder::fuse_scaled(*this, b, -1.0, value_ - b.value_)) *this -= b;
    return *this;
}
KORVEX_RECORDING badouble& badouble::operator*=(const badouble& b) {
    detail::Recorder::update_product(*this, b, value_ * b.value_);
    return *this;
}
KORVEX_RECORDING badouble& badouble::operator/=(const badouble& b) {
    detail::Recorder::update_binary(*this, detail::Op::div, b, value_ / b.value_);
    return *this;
}

// Arithmetic. Each returns a temporary holding the value and, while recording, its new location.

inline adub operator+(const badouble& a) { return detail::Recorder::copy(a); }
inline adub operator-(const badouble& a) {
    return detail::Recorder::unary(detail::Op::neg, a, -a.getValue());
}

KORVEX_RECORDING adub operator+(const badouble& a, const badouble& b) {
    return detail::Recorder::binary(detail::Op::add, a, b, a.getValue() + b.getValue());
}
KORVEX_RECORDING adub operator-(const badouble& a, const badouble& b) {
    return detail::Recorder::binary(detail::Op::sub, a, b, a.getValue() - b.getValue());
}
KORVEX_RECORDING adub operator*(const badouble& a, const badouble& b) {
    return detail::Recorder::product(a, b, a.getValue() * b.getValue());
}
KORVEX_RECORDING adub operator/(const badouble& a, const badouble& b) {
    return detail::Recorder::binary(detail::Op::div, a, b, a.getValue() / b.getValue());
}

inline adub operator+(const badouble& a, double c) {
    return detail::Recorder::with_constant(detail::Op::add_const, a, c, a.getValue() + c);
}
inline adub operator+(double c, const badouble& a) {
    return detail::Recorder::with_constant(detail::Op::add_const, a, c, c + a.getValue());
}
inline adub operator-(const badouble& a, double c) {
    return detail::Recorder::with_constant(detail::Op::sub_const, a, c, a.getValue() - c);
}
inline adub operator-(double c, const badouble& a) {
    return detail::Recorder::with_constant(detail::Op::const_sub, a, c, c - a.getValue());
}
inline adub operator*(const badouble& a, double c) {
    return detail::Recorder::with_constant(detail::Op::mul_const, a, c, a.getValue() * c);
}
inline adub operator*(double c, const badouble& a) {
    return detail::Recorder::with_constant(detail::Op::mul_const, a, c, c * a.getValue());
}
inline adub operator/(const badouble& a, double c) {
    return detail::Recorder::with_constant(detail::Op::div_const, a, c, a.getValue() / c);
}
inline adub operator/(double c, const badouble& a) {
    return detail::Recorder::with_constant(detail::Op::const_div, a, c, c / a.getValue());
}

// Elementary functions.

inline adub exp(const badouble& a) {
    return detail::Recorder::unary(detail::Op::exp, a, std::exp(a.getValue()));
}
inline adub log(const badouble& a) {
    return detail::Recorder::unary(detail::Op::log, a, std::log(a.getValue()));
}
inline adub sqrt(const badouble& a) {
    return detail::Recorder::unary(detail::Op::sqrt, a, std::sqrt(a.getValue()));
}
inline adub sin(const badouble& a) {
    return detail::Recorder::unary(detail::Op::sin, a, std::sin(a.getValue()));
}
inline adub cos(const badouble& a) {
    return detail::Recorder::unary(detail::Op::cos, a, std::cos(a.getValue()));
}
inline adub tan(const badouble& a) {
    return detail::Recorder::unary(detail::Op::tan, a, std::tan(a.getValue()));
}
inline adub asin(const badouble& a) {
    return detail::Recorder::unary(detail::Op::asin, a, std::asin(a.getValue()));
}
inline adub acos(const badouble& a) {
    return detail::Recorder::unary(detail::Op::acos, a, std::acos(a.getValue()));
}
inline adub atan(const badouble& a) {
    return detail::Recorder::unary(detail::Op::atan, a, std::atan(a.getValue()));
}
inline adub sinh(const badouble& a) {
    return detail::Recorder::unary(detail::Op::sinh, a, std::sinh(a.getValue()));
}
inline adub cosh(const badouble& a) {
    return detail::Recorder::unary(detail::Op::cosh, a, std::cosh(a.getValue()));
}
inline adub tanh(const badouble& a) {
    return detail::Recorder::unary(detail::Op::tanh, a, std::tanh(a.getValue()));
}
inline adub asinh(const badouble& a) {
    return detail::Recorder::unary(detail::Op::asinh, a, std::asinh(a.getValue()));
}
/// acosh(1) = 0 with derivative +inf; see the notes at the top of this file.
inline adub acosh(const badouble& a) {
    return detail::Recorder::unary(detail::Op::acosh, a, std::acosh(a.getValue()));
}
/// atanh(+-1) = +-inf with derivative +inf; see the notes at the top of this file.
inline adub atanh(const badouble& a) {
    return detail::Recorder::unary(detail::Op::atanh, a, std::atanh(a.getValue()));
}
inline adub log10(const badouble& a) {
    return detail::Recorder::unary(detail::Op::log10, a, std::log10(a.getValue()));
}
/// 2^a.
inline adub exp2(const badouble& a) {
    return detail::Recorder::unary(detail::Op::exp2, a, std::exp2(a.getValue()));
}
/// log2(0) = -inf with derivative +inf, as log.
inline adub log2(const badouble& a) {
    return detail::Recorder::unary(detail::Op::log2, a, std::log2(a.getValue()));
}
inline adub log1p(const badouble& a) {
    return detail::Recorder::unary(detail::Op::log1p, a, std::log1p(a.getValue()));
}
inline adub expm1(const badouble& a) {
    return detail::Recorder::unary(detail::Op::expm1, a, std::expm1(a.getValue()));
}
/// cbrt(0) = 0 with derivative +inf; see the notes at the top of this file.
inline adub cbrt(const badouble& a) {
    return detail::Recorder::unary(detail::Op::cbrt, a, std::cbrt(a.getValue()));
}
inline adub erf(const badouble& a) {
    return detail::Recorder::unary(detail::Op::erf, a, std::erf(a.getValue()));
}
inline adub erfc(const badouble& a) {
    return detail::Recorder::unary(detail::Op::erfc, a, std::erfc(a.getValue()));
}
/// The integer below a, recorded with derivative 0.
inline adub floor(const badouble& a) {
    return detail::Recorder::unary(detail::Op::floor, a, std::floor(a.getValue()));
}
/// The integer above a, recorded with derivative 0.
inline adub ceil(const badouble& a) {
    return detail::Recorder::unary(detail::Op::ceil, a, std::ceil(a.getValue()));
}
// A function of two actives and its forms with a double on either side.
#define KORVEX_BINARY_FUNCTION(NAME, OP, OP_FIRST_CONSTANT, OP_SECOND_CONSTANT)      \
    inline adub NAME(const badouble& a, const badouble& b) {                         \
        return detail::Recorder::binary(detail::Op::OP, a, b,                        \
                                        std::NAME(a.getValue(), b.getValue()));      \
    }                                                                                \
    inline adub NAME(const badouble& a, double c) {                                  \
        return detail::Recorder::with_constant(detail::Op::OP_SECOND_CONSTANT, a, c, \
                                               std::NAME(a.getValue(), c));          \
    }                                                                                \
    inline adub NAME(double c, const badouble& b) {                                  \
        return detail::Recorder::with_constant(detail::Op::OP_FIRST_CONSTANT, b, c,  \
                                               std::NAME(c, b.getValue()));          \
    }
/// atan2(a, b): the angle of the point (b, a), as std::atan2; its derivatives are not finite at
/// (0, 0).
KORVEX_BINARY_FUNCTION(atan2, atan2, const_atan2, atan2_const)
/// hypot(a, b) = sqrt(a^2 + b^2) without overflow, as std::hypot; flat at (0, 0), see the notes at
/// the top of this file.
KORVEX_BINARY_FUNCTION(hypot, hypot, hypot_const, hypot_const)
#undef KORVEX_BINARY_FUNCTION
inline adub fabs(const badouble& a) {
    return detail::Recorder::unary(detail::Op::fabs, a, std::fabs(a.getValue()));
}
/// x^r for a constant r; see the notes at the top of this file for x = 0.
inline adub pow(const badouble& x, double r) {
    return detail::Recorder::with_constant(detail::Op::pow_const, x, r, std::pow(x.getValue(), r));
}
/// c^y for a constant c > 0.
inline adub pow(double c, const badouble& y) {
    return detail::Recorder::with_constant(detail::Op::const_pow, y, c, std::pow(c, y.getValue()));
}
/// x^y with both active: the value of std::pow, the derivatives of exp(y log x).
inline adub pow(const badouble& x, const badouble& y) { return detail::Recorder::power(x, y); }

/// The larger of a and b, with the value of std::fmax (+0 where both are zeros). Its derivatives
/// are those of (a + b + fabs(a - b)) / 2 in every sweep, so at a tie they follow the rule of fabs
/// at 0 (notes at the top): the argument that is larger along the path, and where the two agree
/// along the whole path, half of each (the gradient of fmax(x, y) at x = y is (1/2, 1/2));
/// hessian takes the right derivative of fabs there, as for fabs itself.
inline adub fmax(const badouble& a, const badouble& b) {
    return detail::Recorder::of_locations(detail::Op::fmax,
                                          detail::max_value(a.getValue(), b.getValue()), a, b);
}
inline adub fmax(const badouble& a, double b) { return fmax(a, adouble(b)); }
inline adub fmax(double a, const badouble& b) { return fmax(adouble(a), b); }
/// The smaller of a and b, with the value of std::fmin (-0 where both are zeros); derivatives of
/// (a + b - fabs(a - b)) / 2.
inline adub fmin(const badouble& a, const badouble& b) {
    return detail::Recorder::of_locations(detail::Op::fmin,
                                          detail::min_value(a.getValue(), b.getValue()), a, b);
}
inline adub fmin(const badouble& a, double b) { return fmin(a, adouble(b)); }
inline adub fmin(double a, const badouble& b) { return fmin(adouble(a), b); }

/// r = a where c > 0, else b (c = 0 and NaN choose b): a branch without control flow. Recorded,
/// the choice is made again from the value of c wherever the tape is evaluated, and derivatives
/// flow from the chosen argument only; c itself gets none. An argument that is a double, or an
/// active not on the tape, is a constant of the tape; a condition not on the tape fixes the choice.
inline void condassign(adouble& r, const badouble& c, const badouble& a, const badouble& b) {
    detail::Recorder::conditional(r, c, a, b);
}
/// r = a where c > 0; elsewhere r keeps the value it has.
inline void condassign(adouble& r, const badouble& c, const badouble& a) {
    detail::Recorder::conditional(r, c, a, r);
}
inline void condassign(adouble& r, const badouble& c, const badouble& a, double b) {
    condassign(r, c, a, adouble(b));
}
inline void condassign(adouble& r, const badouble& c, double a, const badouble& b) {
    condassign(r, c, adouble(a), b);
}
inline void condassign(adouble& r, const badouble& c, double a, double b) {
    condassign(r, c, adouble(a), adouble(b));
}
inline void condassign(adouble& r, const badouble& c, double a) { condassign(r, c, adouble(a), r); }

// Comparisons return the outcome for the values, as for doubles, so that if, std::max and std::min
// work on actives. While a tape is recorded, a comparison with an operand on it is recorded with
// its outcome, and every driver that evaluates the tape at a point counts those whose outcome
// differs there (drivers.h): a tape describes the branch it was recorded on only.
#define KORVEX_ACTIVE_COMPARISON(OP, RELATION)                                                \
    inline bool operator OP(const badouble& a, const badouble& b) {                           \
        const bool outcome = a.getValue() OP b.getValue();                                    \
        detail::Recorder::note_comparison(detail::relation::RELATION, a, b, outcome);         \
        return outcome;                                                                       \
    }                                                                                         \
    inline bool operator OP(const badouble& a, double b) {                                    \
        const bool outcome = a.getValue() OP b;                                               \
        detail::Recorder::note_comparison(detail::relation::RELATION, a, b, outcome);         \
        return outcome;                                                                       \
    }                                                                                         \
    inline bool operator OP(double a, const badouble& b) {                                    \
        const bool outcome = a OP b.getValue();                                               \
        detail::Recorder::note_comparison(detail::mirrored(detail::relation::RELATION), b, a, \
                                          outcome);                                           \
        return outcome;                                                                       \
    }
KORVEX_ACTIVE_COMPARISON(==, equal)
KORVEX_ACTIVE_COMPARISON(!=, not_equal)
KORVEX_ACTIVE_COMPARISON(<, less)
KORVEX_ACTIVE_COMPARISON(<=, less_equal)
KORVEX_ACTIVE_COMPARISON(>, greater)
KORVEX_ACTIVE_COMPARISON(>=, greater_equal)
#undef KORVEX_ACTIVE_COMPARISON

/// Writes the value of a (an adouble or the result of an expression) exactly as writing the double
/// would, under the stream's precision, flags and width. Records nothing.
template <class Char, class Traits>
std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out,
                                             const badouble& a) {
    return out << a.getValue();
}

}  // namespace abi_v1
}  // namespace korvex

/// The limits of double, as adoubles: generic code that asks whether the type is signed, or for its
/// epsilon, gets the answers of the double it stands for.
namespace std {
template <>
struct numeric_limits<korvex::adouble> : korvex::detail::active_limits<korvex::adouble> {};
}  // namespace std
