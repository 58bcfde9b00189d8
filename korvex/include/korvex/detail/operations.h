// The one list of taped operations: recording and every sweep read this table.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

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

/// Taped operations. r is the result, a, b, w the location arguments, c the constant argument.
enum class Op : std::uint8_t {
    independent,  // r = next independent
    constant,     // r = c
    add,          // r = a + b
    sub,          // r = a - b
    mul,          // r = a * b
    div,          // r = a / b
    add_const,    // r = a + c
    sub_const,    // r = a - c
    const_sub,    // r = c - a
    mul_const,    // r = c * a
    div_const,    // r = a / c
    const_div,    // r = c / a
    neg,          // r = -a
    add_scaled,   // r = a + c * b: a scaled single-use temporary added, fused at trace_off
    exp,
    log,
    sqrt,
    sin,    // auxiliary location: cos(a)
    cos,    // auxiliary location: sin(a)
    tan,    // auxiliary location: 1 + r^2
    asin,   // auxiliary location: sqrt(1 - a^2)
    acos,   // auxiliary location: sqrt(1 - a^2)
    atan,   // auxiliary location: 1 + a^2
    sinh,   // auxiliary location: cosh(a)
    cosh,   // auxiliary location: sinh(a)
    tanh,   // auxiliary location: 1 - r^2
    asinh,  // auxiliary location: sqrt(1 + a^2)
    acosh,  // auxiliary location: sqrt(a^2 - 1)
    atanh,  // auxiliary location: 1 - a^2
    log10,
    log1p,
    expm1,  // auxiliary location: exp(a)
    cbrt,   // auxiliary location: r^2
    erf,    // auxiliary location: 2 / sqrt(pi) exp(-a^2)
    erfc,   // auxiliary location: 2 / sqrt(pi) exp(-a^2)
    floor,  // piecewise constant: no derivative flows into a
    ceil,
    atan2,        // r = atan2(a, b), auxiliary location: a^2 + b^2
    atan2_const,  // r = atan2(a, c), auxiliary location: a^2 + c^2
    const_atan2,  // r = atan2(c, a), auxiliary location: c^2 + a^2
    hypot,        // r = hypot(a, b)
    hypot_const,  // r = hypot(a, c) = hypot(c, a)
    fabs,
    pow_const,    // r = a^c
    const_pow,    // r = c^a
    pow_exp,      // r = exp(w) with the value pow(a, b): the last step of pow(a, b) = exp(b log a)
    cond_assign,  // r = w > 0 ? a : b, the choice made again at every point from the value of w
    fmax,         // r = (a + b + fabs(a - b)) / 2, with the value std::fmax(a, b)
    fmin,         // r = (a + b - fabs(a - b)) / 2, with the value std::fmin(a, b)
    // y = F(x) for code outside the tape (korvex/compose.h): reads the n input locations of its
    // entry in the tape's list of calls and writes m locations, the result and the m - 1 after it.
    // The table's counts are those of a call without inputs or outputs; the walks take the real
    // ones from the call's entry.
    external,
    count
};

/// Which second partial derivatives of an operation r = phi(a, b) may be nonzero: bits of
/// OpInfo::curvature. Piecewise linear operations have none.
enum curvature : std::uint8_t {
    curved_in_a = 1,     // d2r / da2
    curved_jointly = 2,  // d2r / da db
    curved_in_b = 4,     // d2r / db2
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
    {Op::independent, "independent", 0, 0, 0, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::constant, "constant", 0, 0, 1, 0, dependence::none, Op::count, Op::count, 0},
    {Op::add, "add", 2, 2, 0, 0, dependence::linear, Op::add_const, Op::add_const, 0},
    {Op::sub, "sub", 2, 2, 0, 0, dependence::linear, Op::const_sub, Op::sub_const, 0},
    {Op::mul, "mul", 2, 2, 0, 0, dependence::polynomial, Op::mul_const, Op::mul_const,
     curved_jointly},
    {Op::div, "div", 2, 2, 0, 0, dependence::rational, Op::const_div, Op::div_const,
     curved_jointly | curved_in_b},
    {Op::add_const, "add_const", 1, 1, 1, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::sub_const, "sub_const", 1, 1, 1, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::const_sub, "const_sub", 1, 1, 1, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::mul_const, "mul_const", 1, 1, 1, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::div_const, "div_const", 1, 1, 1, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::const_div, "const_div", 1, 1, 1, 0, dependence::rational, Op::count, Op::count,
     curved_in_a},
    {Op::neg, "neg", 1, 1, 0, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::add_scaled, "add_scaled", 2, 2, 1, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::exp, "exp", 1, 1, 0, 0, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::log, "log", 1, 1, 0, 0, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::sqrt, "sqrt", 1, 1, 0, 0, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::sin, "sin", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::cos, "cos", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::tan, "tan", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::asin, "asin", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::acos, "acos", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::atan, "atan", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::sinh, "sinh", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::cosh, "cosh", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::tanh, "tanh", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::asinh, "asinh", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::acosh, "acosh", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::atanh, "atanh", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::log10, "log10", 1, 1, 0, 0, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::log1p, "log1p", 1, 1, 0, 0, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::expm1, "expm1", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::cbrt, "cbrt", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::erf, "erf", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::erfc, "erfc", 1, 1, 0, 1, dependence::transcendental, Op::count, Op::count, curved_in_a},
    {Op::floor, "floor", 1, 0, 0, 0, dependence::none, Op::count, Op::count, 0, true},
    {Op::ceil, "ceil", 1, 0, 0, 0, dependence::none, Op::count, Op::count, 0, true},
    {Op::atan2, "atan2", 2, 2, 0, 1, dependence::transcendental, Op::const_atan2, Op::atan2_const,
     curved_in_a | curved_jointly | curved_in_b},
    {Op::atan2_const, "atan2_const", 1, 1, 1, 1, dependence::transcendental, Op::count, Op::count,
     curved_in_a},
    {Op::const_atan2, "const_atan2", 1, 1, 1, 1, dependence::transcendental, Op::count, Op::count,
     curved_in_a},
    {Op::hypot, "hypot", 2, 2, 0, 0, dependence::transcendental, Op::hypot_const, Op::hypot_const,
     curved_in_a | curved_jointly | curved_in_b},
    {Op::hypot_const, "hypot_const", 1, 1, 1, 0, dependence::transcendental, Op::count, Op::count,
     curved_in_a},
    {Op::fabs, "fabs", 1, 1, 0, 0, dependence::transcendental, Op::count, Op::count, 0},
    {Op::pow_const, "pow_const", 1, 1, 1, 0, dependence::transcendental, Op::count, Op::count,
     curved_in_a},
    {Op::const_pow, "const_pow", 1, 1, 1, 0, dependence::transcendental, Op::count, Op::count,
     curved_in_a},
    {Op::pow_exp, "pow_exp", 3, 1, 0, 0, dependence::transcendental, Op::count, Op::count,
     curved_in_a},
    {Op::cond_assign, "cond_assign", 3, 2, 0, 0, dependence::linear, Op::count, Op::count, 0},
    {Op::fmax, "fmax", 2, 2, 0, 0, dependence::transcendental, Op::count, Op::count, 0},
    {Op::fmin, "fmin", 2, 2, 0, 0, dependence::transcendental, Op::count, Op::count, 0},
    {Op::external, "external", 0, 0, 0, 0, dependence::transcendental, Op::count, Op::count,
     curved_in_a | curved_jointly | curved_in_b},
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
