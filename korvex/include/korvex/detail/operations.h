// The one list of taped operations: recording and every sweep read this table.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace korvex {
inline namespace abi_v1 {

/// How a result depends on an argument, ordered so that the larger class wins along a path.
enum class dependence : std::uint8_t {
    none = 0,
    linear = 1,
    polynomial = 2,
    rational = 3,
    transcendental = 4,
};

namespace detail {

/// Every taped operation, once: X(name, location arguments, differentiable arguments, constants,
/// auxiliary locations, dependence, form with a constant first operand, form with a constant
/// second operand, curvature, checks outcome); the fields are those of OpInfo below. r is the
/// result, a, b, w the location arguments, c the constant argument. The enum, the table and the
/// dispatcher are made from it, and src/ops/ holds one definition per name. The position of a name
/// is its code on tapes and in tape files: a new operation goes before external.
// clang-format off
#define KORVEX_OPERATIONS(X) \
    /* r = next independent */ \
    X(independent, 0, 0, 0, 0, linear, count, count, 0, false) \
    /* r = c */ \
    X(constant, 0, 0, 1, 0, none, count, count, 0, false) \
    /* r = a + b */ \
    X(add, 2, 2, 0, 0, linear, add_const, add_const, 0, false) \
    /* r = a - b */ \
    X(sub, 2, 2, 0, 0, linear, const_sub, sub_const, 0, false) \
    /* r = a * b */ \
    X(mul, 2, 2, 0, 0, polynomial, mul_const, mul_const, curved_jointly, false) \
    /* r = a / b */ \
    X(div, 2, 2, 0, 0, rational, const_div, div_const, curved_jointly | curved_in_b, false) \
    /* r = a + c */ \
    X(add_const, 1, 1, 1, 0, linear, count, count, 0, false) \
    /* r = a - c */ \
    X(sub_const, 1, 1, 1, 0, linear, count, count, 0, false) \
    /* r = c - a */ \
    X(const_sub, 1, 1, 1, 0, linear, count, count, 0, false) \
    /* r = c * a */ \
    X(mul_const, 1, 1, 1, 0, linear, count, count, 0, false) \
    /* r = a / c */ \
    X(div_const, 1, 1, 1, 0, linear, count, count, 0, false) \
    /* r = c / a */ \
    X(const_div, 1, 1, 1, 0, rational, count, count, curved_in_a, false) \
    /* r = -a */ \
    X(neg, 1, 1, 0, 0, linear, count, count, 0, false) \
    /* r = a + c * b: a scaled single-use temporary added, fused at trace_off */ \
    X(add_scaled, 2, 2, 1, 0, linear, count, count, 0, false) \
    X(exp, 1, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    X(log, 1, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    X(sqrt, 1, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: cos(a) */ \
    X(sin, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: sin(a) */ \
    X(cos, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: 1 + r^2 */ \
    X(tan, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: sqrt(1 - a^2) */ \
    X(asin, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: sqrt(1 - a^2) */ \
    X(acos, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: 1 + a^2 */ \
    X(atan, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: cosh(a) */ \
    X(sinh, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: sinh(a) */ \
    X(cosh, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: 1 - r^2 */ \
    X(tanh, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: sqrt(1 + a^2) */ \
    X(asinh, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: sqrt(a^2 - 1) */ \
    X(acosh, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: 1 - a^2 */ \
    X(atanh, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    X(log10, 1, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    X(log1p, 1, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: exp(a) */ \
    X(expm1, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: r^2 */ \
    X(cbrt, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: 2 / sqrt(pi) exp(-a^2) */ \
    X(erf, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* auxiliary location: 2 / sqrt(pi) exp(-a^2) */ \
    X(erfc, 1, 1, 0, 1, transcendental, count, count, curved_in_a, false) \
    /* piecewise constant: no derivative flows into a */ \
    X(floor, 1, 0, 0, 0, none, count, count, 0, true) \
    X(ceil, 1, 0, 0, 0, none, count, count, 0, true) \
    /* r = atan2(a, b), auxiliary location: a^2 + b^2 */ \
    X(atan2, 2, 2, 0, 1, transcendental, const_atan2, atan2_const, curved_everywhere, false) \
    /* r = atan2(a, c), auxiliary location: a^2 + c^2 */ \
    X(atan2_const, 1, 1, 1, 1, transcendental, count, count, curved_in_a, false) \
    /* r = atan2(c, a), auxiliary location: c^2 + a^2 */ \
    X(const_atan2, 1, 1, 1, 1, transcendental, count, count, curved_in_a, false) \
    /* r = hypot(a, b) */ \
    X(hypot, 2, 2, 0, 0, transcendental, hypot_const, hypot_const, curved_everywhere, false) \
    /* r = hypot(a, c) = hypot(c, a) */ \
    X(hypot_const, 1, 1, 1, 0, transcendental, count, count, curved_in_a, false) \
    X(fabs, 1, 1, 0, 0, transcendental, count, count, 0, false) \
    /* r = a^c */ \
    X(pow_const, 1, 1, 1, 0, transcendental, count, count, curved_in_a, false) \
    /* r = c^a */ \
    X(const_pow, 1, 1, 1, 0, transcendental, count, count, curved_in_a, false) \
    /* r = exp(w) with the value pow(a, b): the last step of pow(a, b) = exp(b log a) */ \
    X(pow_exp, 3, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    /* r = w > 0 ? a : b, the choice made again at every point from the value of w */ \
    X(cond_assign, 3, 2, 0, 0, linear, count, count, 0, false) \
    /* r = (a + b + fabs(a - b)) / 2, with the value std::fmax(a, b) */ \
    X(fmax, 2, 2, 0, 0, transcendental, count, count, 0, false) \
    /* r = (a + b - fabs(a - b)) / 2, with the value std::fmin(a, b) */ \
    X(fmin, 2, 2, 0, 0, transcendental, count, count, 0, false) \
    /* r = 2^a */ \
    X(exp2, 1, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    /* r = log(a) / log(2) */ \
    X(log2, 1, 1, 0, 0, transcendental, count, count, curved_in_a, false) \
    /* r = a * a: a product of one location with itself */ \
    X(square, 1, 1, 0, 0, polynomial, count, count, curved_in_a, false) \
    /* y = F(x) for code outside the tape (korvex/compose.h): reads the n input locations of its
       entry in the tape's list of calls and writes m locations, the result and the m - 1 after
       it. The table's counts are those of a call without inputs or outputs; the walks take the
       real ones from the call's entry. */ \
    X(external, 0, 0, 0, 0, transcendental, count, count, curved_everywhere, false)
// clang-format on

/// Taped operations.
enum class Op : std::uint8_t {
#define KORVEX_OPERATION_ENUMERATOR(name, ...) name,
    KORVEX_OPERATIONS(KORVEX_OPERATION_ENUMERATOR)
#undef KORVEX_OPERATION_ENUMERATOR
        count
};

/// Which second partial derivatives of an operation r = phi(a, b) may be nonzero: bits of
/// OpInfo::curvature. Piecewise linear operations have none.
enum curvature : std::uint8_t {
    curved_in_a = 1,     // d2r / da2
    curved_jointly = 2,  // d2r / da db
    curved_in_b = 4,     // d2r / db2
    curved_everywhere = curved_in_a | curved_jointly | curved_in_b,
};

/// Static properties of an operation.
struct OpInfo {
    Op op;
    const char* name;
    std::uint8_t arguments;                 // location arguments read from the argument stream
    std::uint8_t differentiable_arguments;  // leading arguments that derivatives flow into
    std::uint8_t constants;                 // constants read from the constant stream
    std::uint8_t auxiliaries;  // extra locations after the result, private to the operation
    dependence kind;           // class of the dependence of r on each differentiable argument
    // For binary operations: what is recorded when the first or the second operand is a constant
    // (an active that is not on the tape); Op::count for the others.
    Op first_constant;
    Op second_constant;
    std::uint8_t curvature;  // bits of enum curvature: the second partials that may be nonzero
    // For a unary operation with a piecewise constant result (an integer part): the result is part
    // of the branch taken, so recording also records the comparison result == value, and another
    // value at a new point counts as a changed comparison.
    bool checks_outcome = false;
};

// Hidden: each binary reads its own copy directly instead of through the dynamic linker's tables.
#if defined(__GNUC__)
#define KORVEX_LOCAL_DATA __attribute__((visibility("hidden")))
#else
#define KORVEX_LOCAL_DATA
#endif

KORVEX_LOCAL_DATA inline constexpr OpInfo op_table[] = {
#define KORVEX_OPERATION_ROW(name, arguments, differentiable, constants, auxiliaries, kind, first, \
                             second, curvature, checks_outcome)                                    \
    {Op::name,         #name,     arguments,  differentiable, constants,     auxiliaries,          \
     dependence::kind, Op::first, Op::second, curvature,      checks_outcome},
    KORVEX_OPERATIONS(KORVEX_OPERATION_ROW)
#undef KORVEX_OPERATION_ROW
};

constexpr bool op_table_is_complete() {
    if (sizeof(op_table) / sizeof(op_table[0]) != static_cast<std::size_t>(Op::count)) return false;
    for (std::size_t i = 0; i < sizeof(op_table) / sizeof(op_table[0]); ++i) {
        if (static_cast<std::size_t>(op_table[i].op) != i) return false;
    }
    return true;
}
static_assert(op_table_is_complete(), "op_table must list every Op once, in enum order");

/// The most auxiliary locations any operation has: recording reserves room for them up front.
constexpr unsigned max_auxiliaries() {
    unsigned most = 0;
    for (const OpInfo& entry : op_table) most = entry.auxiliaries > most ? entry.auxiliaries : most;
    return most;
}

/// A fingerprint of the operation table: its order, names and shapes. Code that records inline
/// passes the one it was compiled with, so a program built against headers whose table differs
/// from the library's is refused instead of writing tapes the library would misread.
constexpr std::uint64_t op_table_fingerprint() {
    std::uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
    auto mix = [&hash](std::uint64_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const OpInfo& entry : op_table) {
        for (const char* c = entry.name; *c != '\0'; ++c) mix(static_cast<unsigned char>(*c));
        mix(entry.arguments);
        mix(entry.differentiable_arguments);
        mix(entry.constants);
        mix(entry.auxiliaries);
        mix(static_cast<std::uint64_t>(entry.kind));
        mix(static_cast<std::uint64_t>(entry.first_constant));
        mix(static_cast<std::uint64_t>(entry.second_constant));
        mix(entry.checks_outcome);
    }
    return hash;
}

/// The properties of op.
constexpr const OpInfo& info(Op op) { return op_table[static_cast<std::size_t>(op)]; }

/// An operation known at compile time, as dispatch hands it on.
template <Op O>
using op_constant = std::integral_constant<Op, O>;

#if defined(__GNUC__)
#define KORVEX_DISPATCH inline __attribute__((always_inline))
#else
#define KORVEX_DISPATCH inline
#endif

/// f(op_constant<op>{}): the one switch over the operations, which every sweep goes through, so
/// that a sweep's loop holds one jump table whose entries are the code of each operation for that
/// sweep. Op::count, which no checked tape holds, is handed on as Op::external, an operation
/// without arithmetic of its own in every sweep.
template <typename F>
KORVEX_DISPATCH decltype(auto) dispatch(Op op, F&& f) {
#if defined(__GNUC__)
    // Tapes hold operations of the table only (recording writes them, loading checks them): the
    // jump table needs no range test.
    if (op > Op::count) __builtin_unreachable();
#endif
    switch (op) {
#define KORVEX_OPERATION_CASE(name, ...) \
    case Op::name:                       \
        return f(op_constant<Op::name>{});
        KORVEX_OPERATIONS(KORVEX_OPERATION_CASE)
#undef KORVEX_OPERATION_CASE
        case Op::count:
            break;
    }
    return f(op_constant<Op::external>{});
}

/// dispatch, testing for Likely before the jump table: for a sweep whose loop meets one operation
/// far more often than the others, a compare that is taken costs less than the indirect jump.
template <Op Likely, typename F>
KORVEX_DISPATCH decltype(auto) dispatch_likely(Op op, F&& f) {
    if (op == Likely) return f(op_constant<Likely>{});
    return dispatch(op, f);
}

/// The values of fmax and fmin: those of std::fmax and std::fmin, with the sign of a zero fixed
/// where both arguments are zeros (+0 for fmax, -0 for fmin), which std::fmax leaves open and
/// compilers answer differently from one call to the next. Recording and every sweep take these,
/// so that a function of the sign, such as atan2 on its cut, sees one value everywhere.
inline double max_value(double a, double b) {
    if (a == b) return std::signbit(a) ? b : a;
    return a > b || b != b ? a : b;
}
inline double min_value(double a, double b) {
    if (a == b) return std::signbit(a) ? a : b;
    return a < b || b != b ? a : b;
}

/// Dependence class of an operation, refined by its constant where the class depends on it:
/// an integer power is polynomial (exponent >= 0) or rational (exponent < 0).
inline dependence dependence_of(Op op, const double* constants) {
    if (op == Op::pow_const) {
        const double r = constants[0];
        if (std::isfinite(r) && std::floor(r) == r) {
            return r >= 0 ? dependence::polynomial : dependence::rational;
        }
    }
    return info(op).kind;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
