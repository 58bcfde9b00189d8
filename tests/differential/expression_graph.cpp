#include "expression_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "evaluate.h"

namespace differential {

namespace {

constexpr double kPi = 3.14159265358979323846;
// No value of a graph is larger than this in magnitude at x, so that sums and differences of
// values lose at most about 1e5 eps to cancellation.
constexpr double kLargest = 1e5;
// Tapeless graphs are built from positive values only (that keeps every sqrt and quotient in its
// domain without double operands); this keeps them away from 0 as well.
constexpr double kSmallestTapeless = 1e-5;
// Chance that a domain-restricted argument is placed close to its kink or singular point.
constexpr double kNear = 0.15;
// Attempts at a random operation before falling back to one that always succeeds.
constexpr int kAttempts = 20;

// Derivative class codes of the vector reverse sweep; kPassThrough is unary plus, which records
// nothing and leaves the class of its argument as it is.
constexpr short kNone = 0, kLinear = 1, kPolynomial = 2, kRational = 3, kTranscendental = 4;
constexpr short kPassThrough = -1;
// floor and ceil, and an argument that the result does not depend on (one that a condassign
// with a constant condition does not choose, or that is only compared with): on the tape, but no
// derivative flows through it.
constexpr short kNoDerivative = -2;

struct Form {
    Kind kind;
    const char* pattern;  // R: the result's name; A, B: the arguments'; C: the double operand
    short dependence;
};

constexpr Form kForms[] = {
    {Kind::constant, "R = active(C)", kNone},
    {Kind::add, "R = A + B", kLinear},
    {Kind::sub, "R = A - B", kLinear},
    {Kind::mul, "R = A * B", kPolynomial},
    {Kind::div, "R = A / B", kRational},
    {Kind::add_assign, "R = A; R += B", kLinear},
    {Kind::sub_assign, "R = A; R -= B", kLinear},
    {Kind::mul_assign, "R = A; R *= B", kPolynomial},
    {Kind::div_assign, "R = A; R /= B", kRational},
    {Kind::add_c, "R = A + C", kLinear},
    {Kind::c_add, "R = C + A", kLinear},
    {Kind::sub_c, "R = A - C", kLinear},
    {Kind::c_sub, "R = C - A", kLinear},
    {Kind::mul_c, "R = A * C", kLinear},
    {Kind::c_mul, "R = C * A", kLinear},
    {Kind::div_c, "R = A / C", kLinear},
    {Kind::c_div, "R = C / A", kRational},
    {Kind::add_c_assign, "R = A; R += C", kLinear},
    {Kind::sub_c_assign, "R = A; R -= C", kLinear},
    {Kind::mul_c_assign, "R = A; R *= C", kLinear},
    {Kind::div_c_assign, "R = A; R /= C", kLinear},
    {Kind::add_scaled_assign, "R = A; R += C * B", kLinear},
    {Kind::sub_scaled_assign, "R = A; R -= C * B", kLinear},
    {Kind::mul_scaled_assign, "R = A; R *= C * B", kPolynomial},
    {Kind::div_scaled_assign, "R = A; R /= C * B", kRational},
    {Kind::square, "R = A * A", kPolynomial},
    {Kind::square_assign, "R = A; R *= R", kPolynomial},
    {Kind::neg, "R = -A", kLinear},
    {Kind::pos, "R = +A", kPassThrough},
    {Kind::exp, "R = exp(A)", kTranscendental},
    {Kind::log, "R = log(A)", kTranscendental},
    {Kind::sqrt, "R = sqrt(A)", kTranscendental},
    {Kind::sin, "R = sin(A)", kTranscendental},
    {Kind::cos, "R = cos(A)", kTranscendental},
    {Kind::tan, "R = tan(A)", kTranscendental},
    {Kind::asin, "R = asin(A)", kTranscendental},
    {Kind::acos, "R = acos(A)", kTranscendental},
    {Kind::atan, "R = atan(A)", kTranscendental},
    {Kind::fabs, "R = fabs(A)", kTranscendental},
    {Kind::pow_c, "R = pow(A, C)", kTranscendental},
    {Kind::c_pow, "R = pow(C, A)", kTranscendental},
    {Kind::pow, "R = pow(A, B)", kTranscendental},
    {Kind::sinh, "R = sinh(A)", kTranscendental},
    {Kind::cosh, "R = cosh(A)", kTranscendental},
    {Kind::tanh, "R = tanh(A)", kTranscendental},
    {Kind::asinh, "R = asinh(A)", kTranscendental},
    {Kind::acosh, "R = acosh(A)", kTranscendental},
    {Kind::atanh, "R = atanh(A)", kTranscendental},
    {Kind::log10, "R = log10(A)", kTranscendental},
    {Kind::log1p, "R = log1p(A)", kTranscendental},
    {Kind::expm1, "R = expm1(A)", kTranscendental},
    {Kind::exp2, "R = exp2(A)", kTranscendental},
    {Kind::log2, "R = log2(A)", kTranscendental},
    {Kind::cbrt, "R = cbrt(A)", kTranscendental},
    {Kind::erf, "R = erf(A)", kTranscendental},
    {Kind::erfc, "R = erfc(A)", kTranscendental},
    {Kind::floor, "R = floor(A)", kNoDerivative},
    {Kind::ceil, "R = ceil(A)", kNoDerivative},
    {Kind::atan2, "R = atan2(A, B)", kTranscendental},
    {Kind::atan2_c, "R = atan2(A, C)", kTranscendental},
    {Kind::c_atan2, "R = atan2(C, A)", kTranscendental},
    {Kind::hypot, "R = hypot(A, B)", kTranscendental},
    {Kind::hypot_c, "R = hypot(A, C)", kTranscendental},
    {Kind::c_hypot, "R = hypot(C, A)", kTranscendental},
    {Kind::cond_assign, "R = A; condassign(R, A - C, A, B)", kLinear},
    {Kind::cond_assign_keep, "R = B; condassign(R, A - C, A)", kLinear},
    {Kind::fmax, "R = fmax(A, B)", kTranscendental},
    {Kind::fmin, "R = fmin(A, B)", kTranscendental},
    {Kind::fmax_c, "R = fmax(A, C)", kTranscendental},
    {Kind::c_fmin, "R = fmin(C, A)", kTranscendental},
    {Kind::compare, "R = A; A <= B", kPassThrough},
    {Kind::c_compare, "R = A; C < A", kPassThrough},
};

constexpr bool forms_are_complete() {
    for (std::size_t i = 0; i < std::size(kForms); ++i) {
        if (static_cast<std::size_t>(kForms[i].kind) != i) return false;
    }
    return static_cast<std::size_t>(Kind::c_compare) + 1 == std::size(kForms);
}
static_assert(forms_are_complete(), "kForms lists every Kind once, in enum order");

const Form& form(Kind kind) { return kForms[static_cast<std::size_t>(kind)]; }

bool is_integer(double r) { return std::floor(r) == r; }

/// The class of the power a^r for a constant r.
short power_class(double r) {
    if (is_integer(r)) return r >= 0 ? kPolynomial : kRational;
    return kTranscendental;
}

/// The class of node's dependence on its argument `which` (0: a, 1: b). An active that depends on
/// no independent is a constant of the tape, and an operation of two actives of which one is
/// constant is recorded in its constant form: a * K as a * c (linear), a / K as a / c (linear),
/// K / b as c / b, pow(a, K) as pow(a, c) and pow(K, b) as pow(c, b). A condassign whose
/// condition K - c is constant records nothing: the result is the chosen argument itself.
short dependence_of(const Node& node, int which, bool constant_other, double other_value) {
    if (node.kind == Kind::pow_c) return power_class(node.c);
    if (node.kind == Kind::compare && which == 1) return kNoDerivative;  // b is only compared with
    if (!constant_other) return form(node.kind).dependence;
    switch (node.kind) {
        case Kind::cond_assign:
        case Kind::cond_assign_keep:
            return which == 1 && other_value - node.c > 0 ? kNoDerivative : kPassThrough;
        case Kind::mul:
        case Kind::mul_assign:
        case Kind::mul_scaled_assign:
            return kLinear;
        case Kind::div:
        case Kind::div_assign:
        case Kind::div_scaled_assign:
            return which == 0 ? kLinear : kRational;
        case Kind::pow:
            return which == 0 ? power_class(other_value) : kTranscendental;
        default:
            return form(node.kind).dependence;
    }
}

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Every operation a graph of all operations draws from; constants enter as operands.
constexpr Kind kAllOperations[] = {
    Kind::add,
    Kind::sub,
    Kind::mul,
    Kind::div,
    Kind::add_assign,
    Kind::sub_assign,
    Kind::mul_assign,
    Kind::div_assign,
    Kind::add_c,
    Kind::c_add,
    Kind::sub_c,
    Kind::c_sub,
    Kind::mul_c,
    Kind::c_mul,
    Kind::div_c,
    Kind::c_div,
    Kind::add_c_assign,
    Kind::sub_c_assign,
    Kind::mul_c_assign,
    Kind::div_c_assign,
    Kind::neg,
    Kind::pos,
    Kind::exp,
    Kind::log,
    Kind::sqrt,
    Kind::sin,
    Kind::cos,
    Kind::tan,
    Kind::asin,
    Kind::acos,
    Kind::atan,
    Kind::fabs,
    Kind::pow_c,
    Kind::c_pow,
    Kind::pow,
    Kind::sinh,
    Kind::cosh,
    Kind::tanh,
    Kind::asinh,
    Kind::acosh,
    Kind::atanh,
    Kind::log10,
    Kind::log1p,
    Kind::expm1,
    Kind::exp2,
    Kind::log2,
    Kind::cbrt,
    Kind::erf,
    Kind::erfc,
    Kind::floor,
    Kind::ceil,
    Kind::atan2,
    Kind::atan2_c,
    Kind::c_atan2,
    Kind::hypot,
    Kind::hypot_c,
    Kind::c_hypot,
    Kind::cond_assign,
    Kind::cond_assign_keep,
    Kind::fmax,
    Kind::fmin,
    Kind::fmax_c,
    Kind::c_fmin,
    Kind::compare,
    Kind::c_compare,
    Kind::add_scaled_assign,
    Kind::sub_scaled_assign,
    Kind::mul_scaled_assign,
    Kind::div_scaled_assign,
    Kind::square,
    Kind::square_assign,
};
constexpr Kind kTapelessOperations[] = {Kind::add, Kind::mul, Kind::div, Kind::atan, Kind::sqrt};

constexpr double kExponents[] = {-3,  -2,   -1,  0,   1,       2,     3,  4,
                                 0.5, -0.5, 1.5, 2.5, 1.0 / 3, -1.25, kPi};
constexpr double kBases[] = {0.25, 0.5, 1.5, 2, 2.718281828459045, 10};

/// Grows a graph one operation at a time, keeping the values at x to check each new one.
class Builder {
  public:
    Builder(Graph& g, Random& rnd) : g_(g), rnd_(rnd), values_(g.x) {}

    int size() const { return static_cast<int>(values_.size()); }

    /// Adds one random operation (with whatever brings its arguments into its domain); false, and
    /// nothing added, if a value came out non-finite or out of range.
    bool step() {
        const int mark = size();
        const int near_mark = g_.near_singular;
        if (g_.family == Family::tapeless) {
            const Kind kind = kTapelessOperations[rnd_.below(std::size(kTapelessOperations))];
            const bool unary = kind == Kind::atan || kind == Kind::sqrt;
            const int a = pick();
            push({kind, a, unary ? -1 : pick()});
        } else {
            build(kAllOperations[rnd_.below(std::size(kAllOperations))]);
        }
        if (acceptable(mark)) return true;
        truncate(mark);
        g_.near_singular = near_mark;
        return false;
    }

    /// An operation that is always fine: bounded, or in a tapeless graph closer to 1.
    void fallback() { push({g_.family == Family::tapeless ? Kind::sqrt : Kind::sin, pick()}); }

    /// Any earlier value, for a dependent.
    int any() { return rnd_.below(size()); }

    /// One of the most recent values.
    int recent(int span) { return size() - 1 - rnd_.below(std::max(1, std::min(span, size()))); }

  private:
    bool acceptable(int mark) const {
        for (int i = mark; i < size(); ++i) {
            const double v = std::fabs(values_[static_cast<std::size_t>(i)]);
            if (!(v <= kLargest)) return false;
            if (g_.family == Family::tapeless && v < kSmallestTapeless) return false;
        }
        return true;
    }

    void truncate(int mark) {
        values_.resize(static_cast<std::size_t>(mark));
        g_.nodes.resize(static_cast<std::size_t>(mark - g_.n));
    }

    double value(int i) const { return values_[static_cast<std::size_t>(i)]; }

    int push(Node node) {
        g_.nodes.push_back(node);
        values_.push_back(value_of(node, values_));
        return size() - 1;
    }

    int push(Kind kind, int a, double c) { return push(Node{kind, a, -1, c}); }

    /// An earlier value: mostly one of the last few so that the graph grows deep, often an
    /// independent so that every one of them takes part.
    int pick() {
        const double r = rnd_.uniform(0.0, 1.0);
        return r < 0.6 ? recent(4) : r < 0.75 ? rnd_.below(g_.n) : any();
    }

    /// An earlier value or, now and then, a new active constant.
    int operand() {
        if (rnd_.chance(0.1)) return push(Kind::constant, -1, constant());
        return pick();
    }

    /// A double operand, never 0 (so that it can divide), now and then an integer.
    double constant() {
        if (rnd_.chance(0.2)) return rnd_.sign() * (1 + rnd_.below(3));
        return rnd_.sign() * rnd_.uniform(0.2, 3.0);
    }

    /// a moved by a double operand so that its value at x is close to t.
    int shifted(int a, double t) {
        const double va = value(a);
        switch (rnd_.below(6)) {
            case 0:
                return push(Kind::add_c, a, t - va);
            case 1:
                return push(Kind::c_add, a, t - va);
            case 2:
                return push(Kind::sub_c, a, va - t);
            case 3:
                return push(Kind::c_sub, a, t + va);
            case 4:
                return push(Kind::add_c_assign, a, t - va);
            default:
                return push(Kind::sub_c_assign, a, va - t);
        }
    }

    /// a moved to point + direction * delta, with delta = 10^e, e uniform in [lo, hi).
    int near(int a, double point, double direction, double lo, double hi) {
        ++g_.near_singular;
        return shifted(a, point + direction * rnd_.log_uniform(lo, hi));
    }

    /// scale * f(a), a value bounded whatever a is.
    int squashed(Kind f, int a, double scale) {
        const int inner = push({f, a});
        return push(rnd_.chance(0.5) ? Kind::mul_c : Kind::c_mul, inner, scale);
    }

    /// An argument for log, sqrt and non-integer powers: positive, sometimes just above 0.
    int positive(int a) {
        if (rnd_.chance(kNear)) return near(a, 0.0, 1.0, -7, -2);
        const double va = value(a);
        if (va > 0.05 && rnd_.chance(0.7)) return a;
        const int form = rnd_.below(std::fabs(va) > 0.1 ? 3 : 2);
        const double offset = rnd_.uniform(0.1, 2.0);
        if (form == 0) return shifted(a, offset);
        const int inner = form == 1 ? push({Kind::mul, a, a}) : push({Kind::fabs, a});
        return push(Kind::add_c, inner, offset);
    }

    /// A divisor, or the base of a negative integer power: away from 0, sometimes close to it.
    int nonzero(int a) {
        if (rnd_.chance(kNear)) return near(a, 0.0, rnd_.sign(), -4, -2);
        if (std::fabs(value(a)) > 0.05) return a;
        return shifted(a, rnd_.sign() * rnd_.uniform(0.2, 3.0));
    }

    /// Whether to place this fabs, fmax or fmin exactly on its kink.
    bool on_kink() { return g_.family == Family::kinks && rnd_.chance(0.5); }

    /// a moved exactly onto 0: a + (0 - a) and its variants round to nothing.
    int at_zero(int a) {
        ++g_.near_singular;
        return shifted(a, 0.0);
    }

    /// A value equal to a's bit for bit that moves as b does: b moved to 0, then to a's value, both
    /// steps exact.
    int tied_to(int a, int b) {
        ++g_.near_singular;
        return shifted(shifted(b, 0.0), value(a));
    }

    /// a's own value, as the double of fmax(a, c) or fmin(c, a): a tie.
    double tie_value(int a) {
        ++g_.near_singular;
        return value(a);
    }

    /// An argument of fabs (or of a power analytic at 0): anything but exactly 0, sometimes near
    /// it.
    int around_zero(int a) {
        if (rnd_.chance(kNear)) return near(a, 0.0, rnd_.sign(), -7, -2);
        if (value(a) != 0.0) return a;
        return shifted(a, rnd_.sign() * rnd_.uniform(0.1, 1.0));
    }

    /// An argument of asin and acos: inside (-1, 1), sometimes just inside.
    int unit_interval(int a) {
        if (rnd_.chance(kNear)) {
            const double side = rnd_.sign();
            return near(a, side, -side, -7, -2);
        }
        if (std::fabs(value(a)) < 0.95 && rnd_.chance(0.5)) return a;
        switch (rnd_.below(3)) {
            case 0:
                return shifted(a, rnd_.uniform(-0.95, 0.95));
            case 1:
                return squashed(Kind::sin, a, rnd_.uniform(0.3, 0.95));
            default:
                return squashed(Kind::atan, a, rnd_.uniform(0.3, 0.95) * 2 / kPi);
        }
    }

    /// An argument of tan: away from its poles, sometimes close to pi/2 or -pi/2.
    int tan_argument(int a) {
        if (rnd_.chance(kNear)) {
            const double side = rnd_.sign();
            return near(a, side * kPi / 2, -side, -4, -2);
        }
        if (std::fabs(std::cos(value(a))) > 0.2 && rnd_.chance(0.5)) return a;
        if (rnd_.chance(0.5)) return shifted(a, rnd_.uniform(-1.3, 1.3));
        return squashed(Kind::atan, a, rnd_.uniform(0.3, 0.95));
    }

    /// An argument of acosh (edge 1) or log1p (edge -1): above the edge, sometimes just above it.
    int above(int a, double edge) {
        if (rnd_.chance(kNear)) return near(a, edge, 1.0, -7, -2);
        if (value(a) > edge + 0.05 && rnd_.chance(0.7)) return a;
        return shifted(a, edge + rnd_.uniform(0.1, 2.0));
    }

    /// An argument of floor and ceil: at least 0.05 from the nearest integer, where they jump.
    int off_integer(int a) {
        const double va = value(a);
        if (std::fabs(va - std::round(va)) >= 0.05) return a;
        return shifted(a, std::floor(va) + rnd_.uniform(0.1, 0.9));
    }

    /// The second argument of atan2 or hypot beside a: the point (a, b) at least 0.05 from the
    /// origin, where atan2 is singular and hypot has its kink.
    int off_origin(int a, int b) {
        if (std::hypot(value(a), value(b)) >= 0.05) return b;
        return shifted(b, rnd_.sign() * rnd_.uniform(0.2, 2.0));
    }

    /// A double well away from a's value: a condition a - c or a bound fmax(a, c) not near its tie.
    double away_from(int a) {
        const double va = value(a);
        return va + rnd_.sign() * rnd_.uniform(0.1, 1.0) * (1.0 + std::fabs(va));
    }

    /// b, or a replacement for it whose value is well away from a's.
    int apart_from(int a, int b) {
        const double va = value(a), vb = value(b);
        if (std::fabs(va - vb) >= 0.1 * (1.0 + std::fabs(va) + std::fabs(vb))) return b;
        return shifted(b, away_from(a));
    }

    /// a, or a replacement within [-limit, limit].
    int bounded(int a, double limit) {
        if (std::fabs(value(a)) <= limit) return a;
        if (rnd_.chance(0.5)) return shifted(a, rnd_.uniform(-0.8, 0.8) * limit);
        return squashed(Kind::sin, a, 0.9 * limit);
    }

    void build(Kind kind) {
        switch (kind) {
            case Kind::div:
            case Kind::div_assign: {
                const int a = operand();
                push({kind, a, nonzero(operand())});
                return;
            }
            case Kind::div_scaled_assign: {
                const int a = operand();
                push({kind, a, nonzero(operand()), constant()});
                return;
            }
            case Kind::add_scaled_assign:
            case Kind::sub_scaled_assign:
            case Kind::mul_scaled_assign: {
                const int a = operand();
                push({kind, a, operand(), constant()});
                return;
            }
            case Kind::square:
            case Kind::square_assign: {
                const int a = operand();
                push({kind, a, a});
                return;
            }
            case Kind::add:
            case Kind::sub:
            case Kind::mul:
            case Kind::add_assign:
            case Kind::sub_assign:
            case Kind::mul_assign: {
                const int a = operand();
                push({kind, a, operand()});
                return;
            }
            case Kind::c_div: {
                const int a = nonzero(pick());
                push(kind, a, constant());
                return;
            }
            case Kind::exp:
            case Kind::sinh:
            case Kind::cosh:
            case Kind::expm1:
            case Kind::exp2:
                push({kind, bounded(pick(), 4.0)});
                return;
            case Kind::erf:
            case Kind::erfc:
                push({kind, bounded(pick(), 5.0)});
                return;
            case Kind::tanh:
            case Kind::asinh:
                push({kind, pick()});
                return;
            case Kind::acosh:
                push({kind, above(pick(), 1.0)});
                return;
            case Kind::log1p:
                push({kind, above(pick(), -1.0)});
                return;
            case Kind::atanh:
                push({kind, unit_interval(pick())});
                return;
            case Kind::log10:
            case Kind::log2:
                push({kind, positive(pick())});
                return;
            case Kind::cbrt:
                push({kind, around_zero(pick())});
                return;
            case Kind::floor:
            case Kind::ceil:
                push({kind, off_integer(pick())});
                return;
            case Kind::atan2:
            case Kind::hypot: {
                const int a = operand();
                push({kind, a, off_origin(a, operand())});
                return;
            }
            case Kind::log:
            case Kind::sqrt:
                push({kind, positive(pick())});
                return;
            case Kind::tan:
                push({kind, tan_argument(pick())});
                return;
            case Kind::asin:
            case Kind::acos:
                push({kind, unit_interval(pick())});
                return;
            case Kind::fabs:
                push({kind, on_kink() ? at_zero(pick()) : around_zero(pick())});
                return;
            case Kind::neg:
            case Kind::pos:
            case Kind::sin:
            case Kind::cos:
            case Kind::atan:
                push({kind, pick()});
                return;
            case Kind::pow_c: {
                const double r = kExponents[rnd_.below(std::size(kExponents))];
                const int a = pick();
                const int base = !is_integer(r) ? positive(a) : r < 0 ? nonzero(a) : around_zero(a);
                push(kind, base, r);
                return;
            }
            case Kind::cond_assign:
            case Kind::cond_assign_keep: {
                const int a = pick();
                const int b = operand();
                push(Node{kind, a, b, away_from(a)});
                return;
            }
            case Kind::fmax:
            case Kind::fmin: {
                const int a = operand();
                push({kind, a, on_kink() ? tied_to(a, operand()) : apart_from(a, operand())});
                return;
            }
            case Kind::fmax_c:
            case Kind::c_fmin: {
                const int a = pick();
                push(kind, a, on_kink() ? tie_value(a) : away_from(a));
                return;
            }
            case Kind::compare: {
                const int a = pick();
                push({kind, a, pick()});
                return;
            }
            case Kind::c_compare: {  // close enough that the second point is often on the other
                                     // side
                const int a = pick();
                push(kind, a, value(a) + rnd_.uniform(-0.05, 0.05));
                return;
            }
            case Kind::c_pow: {
                const double c = kBases[rnd_.below(std::size(kBases))];
                push(kind, bounded(pick(), 4.0 / std::fabs(std::log(c))), c);
                return;
            }
            case Kind::pow: {
                const int base = positive(pick());
                const double log_base = std::fabs(std::log(value(base)));
                push({kind, base, bounded(pick(), 4.0 / std::max(log_base, 1e-3))});
                return;
            }
            default: {  // the other double operands
                const int a = pick();
                push(kind, a, constant());
                return;
            }
        }
    }

    Graph& g_;
    Random& rnd_;
    std::vector<double> values_;
};

}  // namespace

std::uint64_t Random::next() {
    state_ += 0x9E3779B97F4A7C15ull;
    return mix(state_);
}

double Random::uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1.0p-53);
}

int Random::below(int count) {
    return static_cast<int>(next() % static_cast<std::uint64_t>(count));
}

double Random::log_uniform(double lo, double hi) { return std::pow(10.0, uniform(lo, hi)); }

std::uint64_t case_seed(std::uint64_t seed, std::uint64_t index, std::uint64_t stream) {
    return mix(mix(mix(seed) + index) + stream);
}

Graph generate(std::uint64_t seed, std::uint64_t index, Family family) {
    Graph g;
    g.seed = seed;
    g.index = index;
    g.family = family;
    Random rnd(case_seed(seed, index, 0));
    g.n = 1 + rnd.below(5);
    const int m = 1 + rnd.below(5);
    const int count = 5 + rnd.below(56);
    for (int j = 0; j < g.n; ++j) {
        if (family == Family::tapeless) {
            g.x.push_back(rnd.uniform(0.2, 3.0));
            g.x2.push_back(g.x.back() * (1 + rnd.uniform(-0.1, 0.1)));
        } else {
            g.x.push_back(rnd.uniform(-2.0, 2.0));
            g.x2.push_back(g.x.back() + rnd.uniform(-0.1, 0.1));
        }
    }
    Builder builder(g, rnd);
    while (static_cast<int>(g.nodes.size()) < count) {
        int attempts = 0;
        while (!builder.step() && ++attempts < kAttempts) {
        }
        if (attempts == kAttempts) builder.fallback();
    }
    // Mostly late values (a deep graph), now and then any value: an independent, a constant or a
    // value some other dependent has too.
    for (int i = 0; i < m; ++i) {
        g.outputs.push_back(rnd.chance(0.05) ? builder.any() : builder.recent(builder.size() / 3));
    }
    return g;
}

std::string describe(const Graph& g) {
    const std::vector<double> values = evaluate(g, g.x);
    const auto name = [&](int i) {
        return i < g.n ? "x" + std::to_string(i) : "v" + std::to_string(i);
    };
    const auto list = [](const std::vector<double>& v) {
        std::string text;
        for (double d : v) text += (text.empty() ? "" : ", ") + number(d);
        return "[" + text + "]";
    };
    std::string text = "case " + std::to_string(g.index) + " of seed " + std::to_string(g.seed) +
                       (g.family == Family::tapeless ? " (tapeless operations only)"
                        : g.family == Family::kinks  ? " (some kinks hit exactly)"
                                                     : "") +
                       ": n = " + std::to_string(g.n) + ", m = " + std::to_string(g.m()) + ", " +
                       std::to_string(g.nodes.size()) + " nodes, " +
                       std::to_string(g.near_singular) +
                       " arguments placed near a kink or singular point\n";
    text += "  x  = " + list(g.x) + "\n  x2 = " + list(g.x2) + "\n";
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        std::string expression;
        for (const char* p = form(node.kind).pattern; *p != '\0'; ++p) {
            if (*p == 'R')
                expression += name(g.n + static_cast<int>(k));
            else if (*p == 'A')
                expression += name(node.a);
            else if (*p == 'B')
                expression += name(node.b);
            else if (*p == 'C')
                expression += number(node.c);
            else
                expression += *p;
        }
        text +=
            "  " + expression + "    # " + number(values[static_cast<std::size_t>(g.n) + k]) + "\n";
    }
    text += "  dependents:";
    for (int index : g.outputs) text += " " + name(index);
    return text + "\n";
}

std::vector<std::vector<short>> dependence_classes(const Graph& g) {
    const std::vector<double> values = evaluate(g, g.x);
    std::vector<std::vector<short>> classes(
        static_cast<std::size_t>(g.values()),
        std::vector<short>(static_cast<std::size_t>(g.n), kNone));
    for (int j = 0; j < g.n; ++j)
        classes[static_cast<std::size_t>(j)][static_cast<std::size_t>(j)] = kLinear;
    // A value is on the tape if it is computed from an independent, even where no derivative
    // flows back (floor); the others are tape constants.
    std::vector<bool> on_tape(static_cast<std::size_t>(g.values()), false);
    for (int j = 0; j < g.n; ++j) on_tape[static_cast<std::size_t>(j)] = true;
    // A condassign whose condition a - c is a constant records nothing: its result is the chosen
    // argument itself, on the tape exactly where that argument is. A comparison's result is a.
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        const bool a_on = node.a >= 0 && on_tape[static_cast<std::size_t>(node.a)];
        const bool b_on = node.b >= 0 && on_tape[static_cast<std::size_t>(node.b)];
        const bool fixed_choice =
            (node.kind == Kind::cond_assign || node.kind == Kind::cond_assign_keep) && !a_on;
        const bool a_chosen = fixed_choice && values[static_cast<std::size_t>(node.a)] - node.c > 0;
        const bool compared = node.kind == Kind::compare || node.kind == Kind::c_compare;
        on_tape[static_cast<std::size_t>(g.n) + k] = fixed_choice ? (a_chosen ? a_on : b_on)
                                                     : compared   ? a_on
                                                                  : a_on || b_on;
    }
    const auto constant = [&](int index) { return !on_tape[static_cast<std::size_t>(index)]; };
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Node& node = g.nodes[k];
        std::vector<short>& result = classes[static_cast<std::size_t>(g.n) + k];
        const int arguments[2] = {node.a, node.b};
        for (int which = 0; which < 2; ++which) {
            const int argument = arguments[which], other = arguments[1 - which];
            if (argument < 0) continue;
            const bool constant_other = other >= 0 && constant(other);
            const short op =
                dependence_of(node, which, constant_other,
                              other >= 0 ? values[static_cast<std::size_t>(other)] : 0.0);
            if (op == kNoDerivative) continue;
            const std::vector<short>& from = classes[static_cast<std::size_t>(argument)];
            for (std::size_t j = 0; j < from.size(); ++j) {
                if (from[j] == kNone) continue;
                result[j] =
                    std::max(result[j], op == kPassThrough ? from[j] : std::max(from[j], op));
            }
        }
    }
    std::vector<std::vector<short>> rows;
    for (int index : g.outputs) rows.push_back(classes[static_cast<std::size_t>(index)]);
    return rows;
}

}  // namespace differential
