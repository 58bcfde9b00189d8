// Fixed-width forward-mode active scalar: a value and N directional derivatives, held inline.
//
// tanfwd::fixed<N> is for programs that know their number of directions when they are compiled.
// It has no mode, no process-wide setting, no index domain and no live count: it always computes
// the value and all N derivatives, allocates nothing, and is copied like a struct of N + 1
// doubles, so that the compiler can keep a whole expression off the stack. Its values are those of
// the same expression in doubles, bit for bit, and its derivatives are those of tanfwd::adouble
// with MODE_VALUES | MODE_TANGENTS and numDir = N, by the same rules (tapeless/partials.h) at
// every edge and kink; tapeless/adouble.h documents those rules.
//
// Operations (s, t of type fixed<N>, c a double): construction from nothing (0) or from c (a
// constant: derivatives 0); +s, -s; s + t, s - t, s * t, s / t and each with c on either side;
// the compound assignments with t or c; comparisons of values; every function of tanfwd::adouble
// (exp exp2 log log2 log10 log1p expm1 sqrt cbrt sin cos tan asin acos atan sinh cosh tanh asinh
// acosh atanh erf erfc fabs floor ceil, and pow atan2 fmax fmin hypot of two scalars or of a
// scalar and a double in either order). The functions are found by argument-dependent lookup, so a
// template that calls `using std::sin; sin(x)` works with double, tanfwd::adouble and fixed<N>
// alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <utility>

#include "korvex/detail/active_limits.h"
#include "tapeless/adouble.h"
#include "tapeless/partials.h"

namespace tanfwd {

/// Active scalar with N directional derivatives stored inside it. Stands where a double would
/// stand.
template <std::size_t N>
class fixed {
    static_assert(N > 0, "tanfwd::fixed<N> needs at least one direction");

  public:
    /// Value 0, derivatives 0.
    fixed() noexcept : value(0.0), tangents{} {}
    /// The constant v: derivatives 0.
    fixed(double v) noexcept : value(v), tangents{} {}

    /// The function value.
    double getValue() const noexcept { return value; }
    /// Sets the function value; the derivatives stay.
    void setValue(double v) noexcept { value = v; }
    /// Derivative in direction i; i must be below N (otherwise one line on stderr and
    /// std::logic_error, as tanfwd::adouble does).
    double getADValue(std::uint32_t i) const { return tangents[checked(i, "getADValue")]; }
    /// Sets the derivative in direction i to v; i must be below N.
    void setADValue(std::uint32_t i, double v) { tangents[checked(i, "setADValue")] = v; }
    /// The N derivatives, valid while the scalar lives.
    const double* getADValue() const noexcept { return tangents; }
    /// Copies N derivatives from v, which must hold that many.
    void setADValue(const double* v) noexcept {
        for (std::size_t i = 0; i < N; ++i) tangents[i] = v[i];
    }
    /// The number of directions, N.
    static constexpr std::size_t num_dir() noexcept { return N; }

    // ---- Arithmetic: the rules of tanfwd::adouble, the zero rule where it applies them. ----

    fixed operator+() const noexcept { return *this; }
    fixed operator-() const noexcept {
        return made(-value, [&](std::size_t i) { return -tangents[i]; });
    }

    friend fixed operator+(const fixed& a, const fixed& b) noexcept {
        return made(a.value + b.value,
                    [&](std::size_t i) { return a.tangents[i] + b.tangents[i]; });
    }
    friend fixed operator-(const fixed& a, const fixed& b) noexcept {
        return made(a.value - b.value,
                    [&](std::size_t i) { return a.tangents[i] - b.tangents[i]; });
    }
    friend fixed operator*(const fixed& a, const fixed& b) noexcept {
        return made(a.value * b.value, [&](std::size_t i) {
            return a.tangents[i] * b.value + a.value * b.tangents[i];
        });
    }
    friend fixed operator/(const fixed& a, const fixed& b) noexcept {
        const double square = b.value * b.value;
        return made(a.value / b.value, [&](std::size_t i) {
            return (a.tangents[i] * b.value - a.value * b.tangents[i]) / square;
        });
    }

    friend fixed operator+(const fixed& a, double c) noexcept {
        return made(a.value + c, [&](std::size_t i) { return a.tangents[i]; });
    }
    friend fixed operator+(double c, const fixed& a) noexcept { return a + c; }
    friend fixed operator-(const fixed& a, double c) noexcept {
        return made(a.value - c, [&](std::size_t i) { return a.tangents[i]; });
    }
    friend fixed operator-(double c, const fixed& a) noexcept {
        return made(c - a.value, [&](std::size_t i) { return -a.tangents[i]; });
    }
    friend fixed operator*(const fixed& a, double c) noexcept {
        return made(a.value * c, [&](std::size_t i) { return detail::times(c, a.tangents[i]); });
    }
    friend fixed operator*(double c, const fixed& a) noexcept { return a * c; }
    friend fixed operator/(const fixed& a, double c) noexcept {
        return made(a.value / c, [&](std::size_t i) { return detail::divided(a.tangents[i], c); });
    }
    /// c / a; partial -c / a^2.
    friend fixed operator/(double c, const fixed& a) noexcept {
        const double partial = -c / (a.value * a.value);
        return made(c / a.value,
                    [&](std::size_t i) { return detail::times(partial, a.tangents[i]); });
    }

    // s op= t is s = s op t, also where t is s itself: each derivative reads only its own
    // direction, and the value is read before it changes.
    fixed& operator+=(const fixed& b) noexcept { return *this = *this + b; }
    fixed& operator-=(const fixed& b) noexcept { return *this = *this - b; }
    fixed& operator*=(const fixed& b) noexcept { return *this = *this * b; }
    fixed& operator/=(const fixed& b) noexcept { return *this = *this / b; }
    fixed& operator+=(double c) noexcept { return *this = *this + c; }
    fixed& operator-=(double c) noexcept { return *this = *this - c; }
    fixed& operator*=(double c) noexcept { return *this = *this * c; }
    fixed& operator/=(double c) noexcept { return *this = *this / c; }

#define TANFWD_FIXED_COMPARISON(OP)                                                     \
    friend bool operator OP(const fixed& a, const fixed& b) noexcept {                  \
        return a.value OP b.value;                                                      \
    }                                                                                   \
    friend bool operator OP(const fixed& a, double b) noexcept { return a.value OP b; } \
    friend bool operator OP(double a, const fixed& b) noexcept { return a OP b.value; }
    TANFWD_FIXED_COMPARISON(<)
    TANFWD_FIXED_COMPARISON(<=)
    TANFWD_FIXED_COMPARISON(>)
    TANFWD_FIXED_COMPARISON(>=)
    TANFWD_FIXED_COMPARISON(==)
    TANFWD_FIXED_COMPARISON(!=)
#undef TANFWD_FIXED_COMPARISON

    // ---- The elementary functions. ----

    /// Square root, with the case table of tanfwd::sqrt at 0.
    friend fixed sqrt(const fixed& a) noexcept {
        const double root = std::sqrt(a.value);
        const double twice_root = root * 2.0;
        return made(root, [&](std::size_t i) {
            return partials::sqrt_tangent(a.value, twice_root, a.tangents[i]);
        });
    }
    /// Arctangent; derivatives exactly 0 where the argument's square overflows.
    friend fixed atan(const fixed& a) noexcept {
        const double d = partials::atan_partial(a.value);
        return made(std::atan(a.value),
                    [&](std::size_t i) { return partials::atan_tangent(d, a.tangents[i]); });
    }

#define TANFWD_FIXED_UNARY(NAME)                                                        \
    friend fixed NAME(const fixed& a) noexcept {                                        \
        const double v = std::NAME(a.value);                                            \
        const double d = partials::NAME(a.value, v);                                    \
        return made(v, [&](std::size_t i) { return detail::times(d, a.tangents[i]); }); \
    }
    TANFWD_FIXED_UNARY(exp)
    TANFWD_FIXED_UNARY(log)
    TANFWD_FIXED_UNARY(log10)
    TANFWD_FIXED_UNARY(exp2)
    TANFWD_FIXED_UNARY(log2)
    TANFWD_FIXED_UNARY(log1p)
    TANFWD_FIXED_UNARY(expm1)
    TANFWD_FIXED_UNARY(cbrt)
    TANFWD_FIXED_UNARY(sin)
    TANFWD_FIXED_UNARY(cos)
    TANFWD_FIXED_UNARY(tan)
    TANFWD_FIXED_UNARY(asin)
    TANFWD_FIXED_UNARY(acos)
    TANFWD_FIXED_UNARY(sinh)
    TANFWD_FIXED_UNARY(cosh)
    TANFWD_FIXED_UNARY(tanh)
    TANFWD_FIXED_UNARY(asinh)
    TANFWD_FIXED_UNARY(acosh)
    TANFWD_FIXED_UNARY(atanh)
    TANFWD_FIXED_UNARY(erf)
    TANFWD_FIXED_UNARY(erfc)
    TANFWD_FIXED_UNARY(fabs)
    TANFWD_FIXED_UNARY(floor)
    TANFWD_FIXED_UNARY(ceil)
#undef TANFWD_FIXED_UNARY

    // The three forms of each function of two arguments; with a double, only the scalar's
    // partial is used.
#define TANFWD_FIXED_BINARY(NAME)                                                        \
    friend fixed NAME(const fixed& a, const fixed& b) noexcept {                         \
        const double v = std::NAME(a.value, b.value);                                    \
        double da;                                                                       \
        double db;                                                                       \
        partials::NAME(a.value, b.value, v, da, db);                                     \
        return made(v, [&](std::size_t i) {                                              \
            return detail::times(da, a.tangents[i]) + detail::times(db, b.tangents[i]);  \
        });                                                                              \
    }                                                                                    \
    friend fixed NAME(const fixed& a, double c) noexcept {                               \
        const double v = std::NAME(a.value, c);                                          \
        double da;                                                                       \
        double dc;                                                                       \
        partials::NAME(a.value, c, v, da, dc);                                           \
        return made(v, [&](std::size_t i) { return detail::times(da, a.tangents[i]); }); \
    }                                                                                    \
    friend fixed NAME(double c, const fixed& a) noexcept {                               \
        const double v = std::NAME(c, a.value);                                          \
        double dc;                                                                       \
        double da;                                                                       \
        partials::NAME(c, a.value, v, dc, da);                                           \
        return made(v, [&](std::size_t i) { return detail::times(da, a.tangents[i]); }); \
    }
    TANFWD_FIXED_BINARY(pow)
    TANFWD_FIXED_BINARY(atan2)
    TANFWD_FIXED_BINARY(hypot)
    TANFWD_FIXED_BINARY(fmax)
    TANFWD_FIXED_BINARY(fmin)
#undef TANFWD_FIXED_BINARY

  private:
    // A result whose derivatives are all written before anything reads them.
    struct uninitialised {};
    fixed(double v, uninitialised) noexcept : value(v) {}

    // The result of value v whose derivative in direction i is tangent(i).
    template <class Tangent>
    static fixed made(double v, Tangent tangent) noexcept {
        fixed r(v, uninitialised{});
        r.set_all(tangent);
        return r;
    }
    // Sets derivative i to tangent(i). Up to a few dozen directions they are written out one by
    // one, so that every optimisation level gets straight code that it can keep off the stack and
    // pair into vector operations; wider ones are a loop.
    template <class Tangent>
    void set_all(Tangent tangent) noexcept {
        if constexpr (N <= written_out)
            set_all(tangent, std::make_index_sequence<N>{});
        else
            for (std::size_t i = 0; i < N; ++i) tangents[i] = tangent(i);
    }
    template <class Tangent, std::size_t... I>
    void set_all(Tangent tangent, std::index_sequence<I...>) noexcept {
        ((tangents[I] = tangent(I)), ...);
    }
    static constexpr std::size_t written_out = 32;

    static std::size_t checked(std::uint32_t i, const char* call) {
        if (i >= N) detail::report_out_of_bounds(call);
        return i;
    }

    double value;
    double tangents[N];
};

/// Writes the value of a exactly as writing the double would, under the stream's precision, flags
/// and width.
template <class Char, class Traits, std::size_t N>
std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out,
                                             const fixed<N>& a) {
    return out << a.getValue();
}

}  // namespace tanfwd

/// The limits of double, as constants of fixed<N>.
namespace std {
template <std::size_t N>
struct numeric_limits<tanfwd::fixed<N>> : korvex::detail::active_limits<tanfwd::fixed<N>> {};
}  // namespace std
