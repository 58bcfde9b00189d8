// Random expression graphs over every operation of the active type, and their readable form.
//
// A graph has n independents and a list of nodes; value index j < n is independent j, value index
// n + k is node k. Every node applies one operation of the library (an overloaded operator, a
// compound assignment or an elementary function) to earlier values, so the same graph can be
// evaluated with plain doubles, recorded on a tape, or run through the tapeless scalar, with the
// same operations in the same order (see evaluate.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace differential {

/// One operation of the library. "_c" is a double operand on the right, "c_" one on the left.
enum class Kind : std::uint8_t {
    constant,  // an active made from a double, entering the tape as a constant
    add,
    sub,
    mul,
    div,
    add_assign,  // r = a; r += b
    sub_assign,
    mul_assign,
    div_assign,
    add_c,  // a + c
    c_add,  // c + a
    sub_c,
    c_sub,
    mul_c,
    c_mul,
    div_c,
    c_div,
    add_c_assign,  // r = a; r += c
    sub_c_assign,
    mul_c_assign,
    div_c_assign,
    add_scaled_assign,  // r = a; r += c * b, with c * b a temporary (fused while recording)
    sub_scaled_assign,
    mul_scaled_assign,
    div_scaled_assign,
    square,         // a * a, with b = a: recorded as a square of one location
    square_assign,  // r = a; r *= r, with b = a
    neg,
    pos,
    exp,
    log,
    sqrt,
    sin,
    cos,
    tan,
    asin,
    acos,
    atan,
    fabs,
    pow_c,  // pow(a, c)
    c_pow,  // pow(c, a)
    pow,    // pow(a, b)
    sinh,
    cosh,
    tanh,
    asinh,
    acosh,
    atanh,
    log10,
    log1p,
    expm1,
    exp2,
    log2,
    cbrt,
    erf,
    erfc,
    floor,
    ceil,
    atan2,             // atan2(a, b)
    atan2_c,           // atan2(a, c)
    c_atan2,           // atan2(c, a)
    hypot,             // hypot(a, b)
    hypot_c,           // hypot(a, c)
    c_hypot,           // hypot(c, a)
    cond_assign,       // r = a where a - c > 0, else b
    cond_assign_keep,  // r = b; r = a where a - c > 0
    fmax,
    fmin,
    fmax_c,     // fmax(a, c)
    c_fmin,     // fmin(c, a)
    compare,    // r = a, after comparing a <= b
    c_compare,  // r = a, after comparing c < a
};

struct Node {
    Kind kind;
    int a = -1;      // value index of the first argument
    int b = -1;      // value index of the second argument, for operations of two actives
    double c = 0.0;  // the double operand
};

/// Which operations a graph may use.
enum class Family {
    all,       // every operation of the taping library
    tapeless,  // only *, + and / between actives, atan and sqrt: what the tapeless scalar has
    kinks,     // every operation, with about half of fabs, fmax and fmin placed exactly on a kink
};

struct Graph {
    std::uint64_t seed = 0;   // the run's seed
    std::uint64_t index = 0;  // the case number within the run
    Family family = Family::all;
    int n = 0;
    std::vector<Node> nodes;
    std::vector<int> outputs;  // value indices of the dependents, in marking order
    std::vector<double> x;     // the point the tape is recorded at
    std::vector<double> x2;    // a second point near it
    int near_singular = 0;     // arguments placed close to a kink or a singular point

    int m() const { return static_cast<int>(outputs.size()); }
    int values() const { return n + static_cast<int>(nodes.size()); }
};

/// The graph of case `index` of the run with `seed`: the same three numbers give the same graph.
/// n and m are in 1..5, the node count in 5..60; at x every value is finite and every argument is
/// inside its function's domain, some of them close to (but not at) a kink or a singularity; the
/// two sides of a condassign, fmax or fmin are never close to a tie. In Family::kinks about half
/// of the arguments of fabs are exactly 0 and about half of the fmax and fmin are exact ties.
Graph generate(std::uint64_t seed, std::uint64_t index, Family family);

/// The graph as lines of assignments, with the value each node takes at x, for replaying a case.
std::string describe(const Graph& g);

/// How each dependent depends on each independent, as the vector reverse sweep reports it: m rows
/// of n codes, 0 none, 1 linear, 2 polynomial, 3 rational, 4 transcendental, the highest class of
/// operation on any path from the independent to the dependent, as the operations are recorded:
/// an active that depends on no independent is a constant, and an operation of two actives one of
/// which is constant is recorded in its constant form (a * K is linear).
std::vector<std::vector<short>> dependence_classes(const Graph& g);

/// A reproducible stream of random numbers (splitmix64), the same on every platform.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    /// Uniform in [lo, hi).
    double uniform(double lo, double hi);
    /// Uniform integer in [0, count).
    int below(int count);
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    /// 10^e with e uniform in [lo, hi).
    double log_uniform(double lo, double hi);
    /// +1 or -1.
    double sign() { return chance(0.5) ? 1.0 : -1.0; }

  private:
    std::uint64_t state_;
};

/// The seed of one case: mixes the run's seed, the case number and a stream number so that the
/// checks of one case can draw their own directions without changing the graph.
std::uint64_t case_seed(std::uint64_t seed, std::uint64_t index, std::uint64_t stream);

}  // namespace differential
