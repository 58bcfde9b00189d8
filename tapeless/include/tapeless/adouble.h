// Tapeless forward-mode active scalar: value, numDir directional derivatives and index domain,
// all propagated as each operation happens.
//
// Everything here is inline; only the three class-wide variables (the mode, the number of
// directions and the live count) are defined once, in the korvex shared library, so that every
// program and the library agree on a single instance of each.
//
// Process-wide settings and threads. setMode and setNumDir change those single process-wide
// variables; they are plain, unsynchronised variables, read afresh by every operation of every
// thread. Set them before the threads that use scalars start, and change them only while no
// thread uses scalars (no scalar alive anywhere, so that setNumDir gives no warning). The live
// count is a plain, unsynchronised counter too, by design: threads that make or destroy
// scalars at the same time race on it (ThreadSanitizer reports that race), so the count, and
// with it setNumDir's warning, is reliable only while one thread at a time makes and destroys
// scalars. Each scalar belongs to the thread that uses it; the derivative arrays come from a pool
// of the thread that makes the scalar, and a scalar may be destroyed in another thread than the
// one that made it (its array then goes to that thread's pool, released when that thread ends).
//
// Operations (all members of namespace tanfwd; s, t are adoubles, c a double):
//   construction: adouble(), adouble(s), adouble(c); assignment s = t, s = c
//   arithmetic:   +s, -s, s + t, s - t, s * t, s / t, and each of + - * / with c on either side
//   compound:     s += t, s -= t, s *= t, s /= t, and the same with c
//   comparisons:  < <= > >= == != between scalars and with c on either side, on values
//   functions:    exp exp2 log log2 log10 log1p expm1 sqrt cbrt sin cos tan asin acos atan sinh
//                 cosh tanh asinh acosh atanh erf erfc fabs floor ceil of one scalar; pow, atan2,
//                 fmax, fmin and hypot of two scalars or a scalar and a double in either order
// Each computes only what the class-wide mode selects; see "Rules of every operation" below.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iosfwd>
#include <limits>
#include <list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "korvex/detail/active_limits.h"
#include "korvex/export.h"
#include "tapeless/partials.h"

namespace tanfwd {

/// Which parts of an active scalar are computed: a bit set of the three values below. Every
/// combination, none included, is a valid mode.
enum Mode : std::uint32_t {
    MODE_VALUES = 1,         ///< function values are computed
    MODE_TANGENTS = 2,       ///< scalars get a derivative array and derivatives are propagated
    MODE_INDEX_DOMAINS = 4,  ///< index domains (sets of independent indices) are propagated
};

/// The union of two sets of mode bits, e.g. MODE_VALUES | MODE_TANGENTS.
constexpr Mode operator|(Mode a, Mode b) noexcept {
    return static_cast<Mode>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

/// Index domain: the strictly ascending indices of the independents a value depends on.
using index_list = std::list<std::uint32_t>;

// Every failure of the scalar is one diagnostic line on stderr followed by a logic_error whose
// what() is "incorrect function call, errorcode=N: " and that same line; the line goes out first
// so that it is seen even when nobody catches the exception.

namespace detail {

/// Writes line (and a newline) to stderr, then throws the logic_error of error code code.
[[noreturn]] inline void report_failure(int code, const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    throw std::logic_error("incorrect function call, errorcode=" + std::to_string(code) + ": " +
                           line);
}

}  // namespace detail

/// Reports an operation called in a mode that lacks its bit: writes the diagnostic line to stderr
/// and throws std::logic_error("incorrect function call, errorcode=1: " and the line).
[[noreturn]] inline void report_incorrect_mode() {
    detail::report_failure(1,
                           "KORVEX error: Tapeless: Incorrect mode, call setMode(enum Mode mode)");
}

namespace detail {

[[noreturn]] inline void report_out_of_bounds(const char* call) {
    report_failure(
        -1, std::string("Derivative array accessed out of bounds while \"") + call + "(...)\"!!!");
}

/// An operation that would read or write more derivatives than a scalar's array holds: a scalar
/// made before setNumDir raised numDir, or made without MODE_TANGENTS before setMode added it.
[[noreturn]] inline void report_short_array(const char* call, const double* tangents,
                                            std::size_t length, std::size_t needed) {
    const std::string needs = std::string("KORVEX error: Tapeless: \"") + call + "\" needs " +
                              std::to_string(needed) + " derivatives of an adouble ";
    if (tangents == nullptr) {
        report_failure(-1, needs +
                               "that has no derivative array (made before setMode added "
                               "MODE_TANGENTS)");
    }
    report_failure(-1, needs + "whose array has " + std::to_string(length) +
                           " (made before setNumDir changed numDir)");
}

// The derivative arrays. Each scalar owns one block: a header that records the block's length
// (the numDir it was made for), then that many doubles. Freed blocks are kept on a list of the
// thread that frees them and handed to the next scalar that thread makes, so temporaries cost no
// malloc once a thread has made as many scalars at once as it will ever hold. Only blocks of one
// length are kept: numDir changes only while no scalar lives (or with setNumDir's warning), and a
// block of another length goes back to malloc's heap. The list is released when the thread ends.
struct alignas(16) block_header {
    std::size_t length;  // doubles that follow the header
    block_header* next;  // the next free block, while the block is on a free list
};

inline double* data_of(block_header* h) noexcept { return reinterpret_cast<double*>(h + 1); }
inline block_header* header_of(double* tangents) noexcept {
    return reinterpret_cast<block_header*>(tangents) - 1;
}
inline std::size_t length_of(const double* tangents) noexcept {
    return header_of(const_cast<double*>(tangents))->length;
}

// Trivially constructed and destroyed, so that every access is a plain thread-local access; the
// guard below releases the list at thread exit and marks the pool closed, after which blocks go
// straight to free (scalars of static storage die after the thread's own variables).
struct block_pool {
    block_header* free_blocks;
    std::size_t length;  // of the blocks on the list; none yet, or closed: the largest size_t
    bool guarded;        // the exit guard is installed
    bool closed;         // the thread is past its exit guard: no block is kept any more

    void release_all() noexcept {
        while (free_blocks != nullptr) {
            block_header* h = free_blocks;
            free_blocks = h->next;
            std::free(h);
        }
    }
};

inline thread_local block_pool pool{nullptr, static_cast<std::size_t>(-1), false, false};

struct block_pool_guard {
    ~block_pool_guard() {
        pool.release_all();
        pool.closed = true;
        pool.length = static_cast<std::size_t>(-1);  // no block has this length
    }
};

[[gnu::noinline]] inline double* allocate_block_slowly(std::size_t n) {
    block_pool& p = pool;
    if (!p.closed) {
        if (!p.guarded) {
            static thread_local block_pool_guard guard;
            static_cast<void>(guard);
            p.guarded = true;
        }
        if (n != p.length) {
            p.release_all();
            p.length = n;
        }
    }
    if (n > (std::numeric_limits<std::size_t>::max() - sizeof(block_header)) / sizeof(double))
        throw std::bad_array_new_length();
    void* memory = std::malloc(sizeof(block_header) + n * sizeof(double));
    if (memory == nullptr) throw std::bad_alloc();
    block_header* h = new (memory) block_header{n, nullptr};
    return data_of(h);
}

// A test that is usually true, told to the compiler so that the usual way is the straight one.
#if defined(__GNUC__)
#define TANFWD_USUALLY(c) __builtin_expect(static_cast<bool>(c), true)
#else
#define TANFWD_USUALLY(c) (c)
#endif

/// A derivative array of n doubles (uninitialised): from the thread's list, or from malloc.
inline double* allocate_block(std::size_t n) {
    block_pool& p = pool;
    block_header* h = p.free_blocks;
    if (TANFWD_USUALLY(h != nullptr && n == p.length)) {
        p.free_blocks = h->next;
        return data_of(h);
    }
    return allocate_block_slowly(n);
}

/// Gives a derivative array back: to this thread's list if it has the list's length.
inline void release_block(double* tangents) noexcept {
    if (tangents == nullptr) return;
    block_header* h = header_of(tangents);
    block_pool& p = pool;
    if (h->length == p.length) {  // never once the pool is closed
        h->next = p.free_blocks;
        p.free_blocks = h;
    } else {
        std::free(h);
    }
}

}  // namespace detail

/// Counts live active scalars; each adouble holds one, so the count follows construction and
/// destruction of adoubles (including copies, arrays and temporaries).
class refcounter {
  public:
    /// Counts one more live scalar.
    refcounter() noexcept { ++refcnt; }
    /// A copy is one more live scalar too.
    refcounter(const refcounter&) noexcept { ++refcnt; }
    /// Assignment leaves the count alone: no scalar is made or destroyed.
    refcounter& operator=(const refcounter&) noexcept = default;
    /// Counts one live scalar less.
    ~refcounter() { --refcnt; }

    /// Number of active scalars constructed and not yet destroyed in this process.
    static std::size_t live_count() noexcept { return refcnt; }

  private:
    static KORVEX_API std::size_t refcnt;
};

class adouble;
adouble atan(const adouble& a);
adouble sqrt(const adouble& a);

// Rules of every operation.
//
// Each operation makes its result with the default constructor (or changes its left operand, for
// the compound assignments), then, in this order: refuses MODE_TANGENTS without MODE_VALUES if
// its derivative rule needs values (report_incorrect_mode; the operations whose derivatives do
// not use values: unary + and -, binary + and -, + - with a double, * and / by a double, and the
// compound forms of those, never refuse); refuses, with one stderr line and
// std::logic_error("incorrect function call, errorcode=-1: " and the line), an operand whose
// derivative array is missing or shorter than numDir when derivatives are to be propagated;
// computes the value under MODE_VALUES, the numDir derivatives under MODE_TANGENTS, and merges
// the operands' index domains (left first) under MODE_INDEX_DOMAINS. A refusal changes nothing; the
// result under construction is destroyed, so the live count is as before.
//
// Derivatives. *, /, + between two scalars, sqrt and atan keep their own rules:
// plain IEEE arithmetic on L.t R + L R.t and (L.t R - L R.t) / (R R), sqrt's case table (at 0:
// +-inf along a nonzero direction, a quiet NaN along a zero one) and atan's exact 0 where the
// argument's square overflows. s *= t and s /= t are s = s * t and s = s / t. Every other
// operation forms each contribution partial x tangent under the zero rule: where either factor is
// exactly 0 the contribution is 0, never NaN (so 0.0 * s has derivative 0 even where s's is
// infinite, and floor(s) has derivative 0 along an infinite direction). Values are plain IEEE
// arithmetic and the functions of <cmath>.
//
// Edge behaviour of the functions, the rules agreed with the taping library (korvex::adouble) for
// the same functions:
//   fabs at 0: derivative 0 (the sign of the value, 0 at +-0).
//   fmax(a, b), fmin(a, b): values from std::fmax, std::fmin; derivatives those of
//     (a + b +- fabs(a - b)) / 2: the larger (smaller) argument's, and at a tie half of each,
//     d fmax = (da + db) / 2. Where one value is NaN the other argument is taken, as std::fmax
//     does.
//   sqrt at 0 (its case table above); cbrt at 0: value 0, derivative +inf times the tangent.
//   acosh at 1: value 0, derivative +inf. atanh at +-1: value +-inf, derivative +inf.
//   hypot(0, 0): value 0, the partials a / v and b / v taken as 0 where v = 0.
//   asin, acos at +-1, tan at its poles, atan2 at (0, 0), log and log10 of negative numbers:
//     infinities and NaNs as the arithmetic gives them.
//   log, log10 at +-0: value -inf, derivative +inf. log1p at -1 likewise.
//   pow(x, y) with both scalars: value std::pow, derivatives y x^(y-1) dx + log(x) x^y dy, each
//     product under the zero rule, so that the dy term vanishes where dy is 0 (x <= 0 with a
//     constant exponent keeps finite derivatives) and r x^(r-1) is 0 for r = 0.
//   pow(x, double r): r x^(r-1) dx; pow(double c, y): log(c) c^y dy (0 where c^y is 0).
//   floor, ceil: derivative 0.

/// Active scalar of tapeless forward mode. Stands where a double would stand; every operation
/// computes the parts of its result that the class-wide mode asks for, over the class-wide number
/// of directions (see setNumDir and setMode).
class adouble {
  public:
    /// Value 0, empty domain; with MODE_TANGENTS an uninitialised array of numDir derivatives.
    /// Throws the allocation exception if the array cannot be had; the live count is then
    /// unchanged.
    adouble() : adouble(settings::now()) {}
    /// A new scalar with its own array, filled from s as far as the mode asks (like operator=).
    adouble(const adouble& s) : adouble() { *this = s; }
    /// A new scalar that is the constant v (like operator=(double)).
    adouble(double v) : adouble() { *this = v; }
    /// Frees the derivative array, whatever the mode is now.
    ~adouble() { detail::release_block(tangents); }

    /// Copies value, derivatives and domain of s, each only if its mode bit is set, into this
    /// scalar's existing storage. Assigning a scalar to itself changes nothing.
    adouble& operator=(const adouble& s) {
        const settings now = settings::now();
        if (now.has(MODE_TANGENTS)) {
            check_array("operator=", now.num_dir);
            s.check_array("operator=", now.num_dir);
        }
        if (now.has(MODE_VALUES)) value = s.value;
        if (now.has(MODE_TANGENTS)) copy_tangents(s.tangents, now.num_dir);
        if (now.has(MODE_INDEX_DOMAINS) && &s != this) {
            clear_domain();
            merge_domain_of(s);
        }
        return *this;
    }
    /// Makes this scalar the constant v: value v, derivatives 0, domain empty (each only if its
    /// mode bit is set).
    adouble& operator=(double v) {
        const settings now = settings::now();
        if (now.has(MODE_TANGENTS)) check_array("operator=", now.num_dir);
        if (now.has(MODE_VALUES)) value = v;
        if (now.has(MODE_TANGENTS)) {
            for (std::size_t k = 0; k < now.num_dir; ++k) tangents[k] = 0.0;
        }
        if (now.has(MODE_INDEX_DOMAINS)) clear_domain();
        return *this;
    }

    /// The function value. Needs MODE_VALUES.
    double getValue() const {
        require(MODE_VALUES);
        return value;
    }
    /// Derivative in direction i. Needs MODE_TANGENTS, i < numDir and i within this scalar's
    /// array.
    double getADValue(std::uint32_t i) const {
        return tangents[checked_direction(i, "getADValue")];
    }
    /// Sets the derivative in direction i to v. Needs MODE_TANGENTS, i < numDir and i within this
    /// scalar's array.
    void setADValue(std::uint32_t i, double v) { tangents[checked_direction(i, "setADValue")] = v; }
    /// This scalar's own array of numDir derivatives (null if built without MODE_TANGENTS), valid
    /// while the scalar lives. Needs MODE_TANGENTS; an array shorter than numDir is refused.
    const double* getADValue() const {
        require(MODE_TANGENTS);
        if (tangents != nullptr && detail::length_of(tangents) < numDir) check_array("getADValue");
        return tangents;
    }
    /// Copies numDir derivatives from v, which must hold that many. Needs MODE_TANGENTS and an
    /// array of numDir entries.
    void setADValue(const double* v) {
        require(MODE_TANGENTS);
        check_array("setADValue");
        copy_tangents(v, numDir);
    }

    /// The index domain itself; an independent is seeded by putting its index here. The list must
    /// stay strictly ascending. Needs MODE_INDEX_DOMAINS.
    const index_list& get_index_domain() const {
        require(MODE_INDEX_DOMAINS);
        return domain();
    }
    /// The index domain itself, for seeding. Needs MODE_INDEX_DOMAINS.
    index_list& get_index_domain() {
        return const_cast<index_list&>(static_cast<const adouble&>(*this).get_index_domain());
    }
    /// Makes the domain the ascending union of itself and d (d strictly ascending). Needs
    /// MODE_INDEX_DOMAINS.
    void merge_index_domain(const index_list& d) {
        require(MODE_INDEX_DOMAINS);
        // Equal domains are the common case (and cover d being our own list): skip the copy.
        if (d.empty() || (index_domain != nullptr && d == *index_domain)) return;
        index_list other(d);
        // list::merge puts our element first among equals, unique then keeps the first of a run.
        index_list& own = domain();
        own.merge(other);
        own.unique();
    }

    // ---- The original operators: *, +, / between two scalars. ----

    /// Product; derivatives by the product rule.
    adouble operator*(const adouble& R) const {
        return make_result(
            "operator*", Refusal::tangents_without_values, *this, &R,
            [&] { return value * R.value; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = tangents[i] * R.value + value * R.tangents[i];
            });
    }
    /// Sum; derivatives need no values, so MODE_TANGENTS alone propagates them.
    adouble operator+(const adouble& R) const {
        return make_result(
            "operator+", Refusal::none, *this, &R, [&] { return value + R.value; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = tangents[i] + R.tangents[i];
            });
    }
    /// Quotient; derivatives by the quotient rule, divided by R's squared value.
    adouble operator/(const adouble& R) const {
        return make_result(
            "operator/", Refusal::tangents_without_values, *this, &R,
            [&] { return value / R.value; },
            [&](double* __restrict out, double, std::size_t n) {
                const double square = R.value * R.value;
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = (tangents[i] * R.value - value * R.tangents[i]) / square;
            });
    }

    // ---- The rest of the arithmetic. ----

    /// Difference; like +, it propagates derivatives with MODE_TANGENTS alone.
    adouble operator-(const adouble& R) const {
        return make_result(
            "operator-", Refusal::none, *this, &R, [&] { return value - R.value; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = tangents[i] - R.tangents[i];
            });
    }
    /// A copy of this scalar as a new result.
    adouble operator+() const {
        return make_result(
            "operator+", Refusal::none, *this, nullptr, [&] { return value; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = tangents[i];
            });
    }
    /// Negation.
    adouble operator-() const {
        return make_result(
            "operator-", Refusal::none, *this, nullptr, [&] { return -value; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = -tangents[i];
            });
    }

    friend adouble operator+(const adouble& a, double c) { return a.shifted("operator+", c, 1.0); }
    friend adouble operator+(double c, const adouble& a) { return a.shifted("operator+", c, 1.0); }
    friend adouble operator-(const adouble& a, double c) {
        return make_result(
            "operator-", Refusal::none, a, nullptr, [&] { return a.value - c; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = a.tangents[i];
            });
    }
    friend adouble operator-(double c, const adouble& a) { return a.shifted("operator-", c, -1.0); }
    friend adouble operator*(const adouble& a, double c) {
        return make_result(
            "operator*", Refusal::none, a, nullptr, [&] { return a.value * c; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = detail::times(c, a.tangents[i]);
            });
    }
    friend adouble operator*(double c, const adouble& a) {
        return make_result(
            "operator*", Refusal::none, a, nullptr, [&] { return c * a.value; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = detail::times(c, a.tangents[i]);
            });
    }
    friend adouble operator/(const adouble& a, double c) {
        return make_result(
            "operator/", Refusal::none, a, nullptr, [&] { return a.value / c; },
            [&](double* __restrict out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = detail::divided(a.tangents[i], c);
            });
    }
    /// c / a; the partial -c / a^2 needs a's value.
    friend adouble operator/(double c, const adouble& a) {
        return make_result(
            "operator/", Refusal::tangents_without_values, a, nullptr, [&] { return c / a.value; },
            [&](double* __restrict out, double, std::size_t n) {
                const double partial = -c / (a.value * a.value);
                for (std::size_t i = 0; i < n; ++i) out[i] = detail::times(partial, a.tangents[i]);
            });
    }

    /// s += t is s = s + t, in place.
    adouble& operator+=(const adouble& R) {
        return update(
            "operator+=", Refusal::none, &R, [&] { value = value + R.value; },
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) tangents[i] = tangents[i] + R.tangents[i];
            });
    }
    /// s -= t is s = s - t, in place.
    adouble& operator-=(const adouble& R) {
        return update(
            "operator-=", Refusal::none, &R, [&] { value = value - R.value; },
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) tangents[i] = tangents[i] - R.tangents[i];
            });
    }
    /// s *= t is s = s * t, in place (t may be s itself).
    adouble& operator*=(const adouble& R) {
        const double l = value;
        const double r = R.value;
        return update(
            "operator*=", Refusal::tangents_without_values, &R, [&] { value = l * r; },
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i)
                    tangents[i] = tangents[i] * r + l * R.tangents[i];
            });
    }
    /// s /= t is s = s / t, in place (t may be s itself).
    adouble& operator/=(const adouble& R) {
        const double l = value;
        const double r = R.value;
        return update(
            "operator/=", Refusal::tangents_without_values, &R, [&] { value = l / r; },
            [&](std::size_t n) {
                const double square = r * r;
                for (std::size_t i = 0; i < n; ++i)
                    tangents[i] = (tangents[i] * r - l * R.tangents[i]) / square;
            });
    }
    /// s += c: the value moves, the derivatives stay.
    adouble& operator+=(double c) {
        return update(
            "operator+=", Refusal::none, nullptr, [&] { value = value + c; }, [](std::size_t) {});
    }
    /// s -= c: the value moves, the derivatives stay.
    adouble& operator-=(double c) {
        return update(
            "operator-=", Refusal::none, nullptr, [&] { value = value - c; }, [](std::size_t) {});
    }
    /// s *= c is s = s * c, in place.
    adouble& operator*=(double c) {
        return update(
            "operator*=", Refusal::none, nullptr, [&] { value = value * c; },
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) tangents[i] = detail::times(c, tangents[i]);
            });
    }
    /// s /= c is s = s / c, in place.
    adouble& operator/=(double c) {
        return update(
            "operator/=", Refusal::none, nullptr, [&] { value = value / c; },
            [&](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) tangents[i] = detail::divided(tangents[i], c);
            });
    }

    // Comparisons look at values only; they need MODE_VALUES.
#define TANFWD_COMPARISON(OP)                                     \
    friend bool operator OP(const adouble& a, const adouble& b) { \
        require(MODE_VALUES);                                     \
        return a.value OP b.value;                                \
    }                                                             \
    friend bool operator OP(const adouble& a, double b) {         \
        require(MODE_VALUES);                                     \
        return a.value OP b;                                      \
    }                                                             \
    friend bool operator OP(double a, const adouble& b) {         \
        require(MODE_VALUES);                                     \
        return a OP b.value;                                      \
    }
    TANFWD_COMPARISON(<)
    TANFWD_COMPARISON(<=)
    TANFWD_COMPARISON(>)
    TANFWD_COMPARISON(>=)
    TANFWD_COMPARISON(==)
    TANFWD_COMPARISON(!=)
#undef TANFWD_COMPARISON

    friend adouble atan(const adouble& a);
    friend adouble sqrt(const adouble& a);
    friend struct function_rules;

    friend void setNumDir(std::size_t n);
    friend void setMode(Mode mode);

    /// The class-wide mode now in force.
    static Mode mode() noexcept { return forward_mode; }
    /// The class-wide number of directions now in force.
    static std::size_t num_dir() noexcept { return numDir; }

  private:
    static bool mode_has(Mode bit) noexcept { return settings::now().has(bit); }

    // The class-wide mode and numDir as one operation reads them: once, at its start, so that
    // its tests read locals that survive the calls (malloc, the math library) it makes.
    struct settings {
        std::uint32_t mode;
        std::size_t num_dir;

        static settings now() noexcept {
            return {static_cast<std::uint32_t>(forward_mode), numDir};
        }
        bool has(Mode bit) const noexcept { return (mode & static_cast<std::uint32_t>(bit)) != 0; }
    };

    // The default construction under the settings an operation has read.
    explicit adouble(const settings& now) : value(0.0), tangents(nullptr) {
        if (now.has(MODE_TANGENTS)) tangents = detail::allocate_block(now.num_dir);
    }
    static void require(Mode bit) {
        if (!mode_has(bit)) report_incorrect_mode();
    }
    // The mode is tested before the bound, so a wrong mode is reported whatever the index; then
    // the bound numDir, then the array this scalar really has.
    std::size_t checked_direction(std::uint32_t i, const char* call) const {
        require(MODE_TANGENTS);
        const std::size_t k = i;
        if (k >= numDir) detail::report_out_of_bounds(call);
        if (tangents == nullptr || k >= detail::length_of(tangents))
            detail::report_short_array(call, tangents, tangents ? detail::length_of(tangents) : 0,
                                       k + 1);
        return k;
    }
    // The array must hold numDir entries for an operation that runs over all of them.
    void check_array(const char* call) const { check_array(call, numDir); }
    void check_array(const char* call, std::size_t n) const {
        if (tangents == nullptr || detail::length_of(tangents) < n)
            detail::report_short_array(call, tangents, tangents ? detail::length_of(tangents) : 0,
                                       n);
    }
    index_list& domain() const {
        if (index_domain == nullptr) index_domain.reset(new index_list);
        return *index_domain;
    }
    void clear_domain() noexcept {
        if (index_domain != nullptr) index_domain->clear();
    }
    // Out of line: the list work would swell every operation inlined into a user's loop, also
    // where the mode has no domains.
    [[gnu::noinline]] void merge_domain_of(const adouble& s) {
        if (s.index_domain != nullptr) merge_index_domain(*s.index_domain);
    }
    // Element by element, so that copying an array onto itself is harmless.
    void copy_tangents(const double* source, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) tangents[k] = source[k];
    }

    // Derivative rules that use values refuse MODE_TANGENTS without MODE_VALUES rather than
    // propagate derivatives of values never computed.
    enum class Refusal { none, tangents_without_values };

    // The steps every operation shares. The result is built first so that its storage exists
    // before anything is computed; a refusal then destroys it on the way out, restoring the live
    // count. tangent_rule(r.tangents, r.value, now.num_dir) fills the result's derivatives.
    template <class ValueRule, class TangentRule>
    static adouble make_result(const char* call, Refusal refusal, const adouble& first,
                               const adouble* second, ValueRule value_rule,
                               TangentRule tangent_rule) {
        const settings now = settings::now();
        adouble r(now);
        const bool values = now.has(MODE_VALUES);
        const bool tangents = now.has(MODE_TANGENTS);
        if (tangents && !values && refusal == Refusal::tangents_without_values)
            report_incorrect_mode();
        if (tangents) {
            first.check_array(call, now.num_dir);
            if (second != nullptr) second->check_array(call, now.num_dir);
        }
        if (values) r.value = value_rule();
        if (tangents) tangent_rule(r.tangents, r.value, now.num_dir);
        if (now.has(MODE_INDEX_DOMAINS)) {
            r.merge_domain_of(first);
            if (second != nullptr) r.merge_domain_of(*second);
        }
        return r;
    }

    // The same steps for a compound assignment, on this scalar instead of a new result; the
    // derivatives are computed before the value changes. Nothing changes when a test fails.
    template <class ValueRule, class TangentRule>
    adouble& update(const char* call, Refusal refusal, const adouble* other, ValueRule value_rule,
                    TangentRule tangent_rule) {
        const settings now = settings::now();
        const bool values = now.has(MODE_VALUES);
        const bool tangents = now.has(MODE_TANGENTS);
        if (tangents && !values && refusal == Refusal::tangents_without_values)
            report_incorrect_mode();
        if (tangents) {
            check_array(call, now.num_dir);
            if (other != nullptr) other->check_array(call, now.num_dir);
        }
        if (tangents) tangent_rule(now.num_dir);
        if (values) value_rule();
        if (now.has(MODE_INDEX_DOMAINS) && other != nullptr) merge_domain_of(*other);
        return *this;
    }

    // a + sign * ... : c + a (sign 1) and c - a (sign -1), the derivatives sign * a's.
    adouble shifted(const char* call, double c, double sign) const {
        return make_result(
            call, Refusal::none, *this, nullptr, [&] { return sign > 0.0 ? value + c : c - value; },
            [&](double* __restrict out, double, std::size_t n) {
                if (sign > 0.0) {
                    for (std::size_t i = 0; i < n; ++i) out[i] = tangents[i];
                } else {
                    for (std::size_t i = 0; i < n; ++i) out[i] = -tangents[i];
                }
            });
    }

    double value;
    double* tangents;
    // Made the first time the domain is asked for or grows, so that scalars that never carry one
    // (MODE_INDEX_DOMAINS off) neither build nor destroy a list; once made, it stays with the
    // scalar, so that references to it stay valid. No list is an empty domain.
    mutable std::unique_ptr<index_list> index_domain;
    refcounter live_counter;

    static KORVEX_API Mode forward_mode;
    static KORVEX_API std::size_t numDir;
};

/// Arctangent. Where the argument's square overflows, the derivatives are exactly 0, whatever the
/// argument's derivatives hold.
inline adouble atan(const adouble& a) {
    return adouble::make_result(
        "atan", adouble::Refusal::tangents_without_values, a, nullptr,
        [&] { return std::atan(a.value); },
        [&](double* __restrict out, double, std::size_t n) {
            partials::atan_tangents(a.value, a.tangents, out, n);
        });
}

/// Square root. At a zero argument the derivative is +-infinity along a nonzero direction and a
/// quiet NaN along a zero one; at a negative or NaN argument it is a quiet NaN.
inline adouble sqrt(const adouble& a) {
    return adouble::make_result(
        "sqrt", adouble::Refusal::tangents_without_values, a, nullptr,
        [&] { return std::sqrt(a.value); },
        [&](double* __restrict out, double root, std::size_t n) {
            partials::sqrt_tangents(a.value, root, a.tangents, out, n);
        });
}

/// Internal: the shared shape of the other elementary functions. Every one refuses
/// MODE_TANGENTS without MODE_VALUES, and forms each derivative from its partials under the zero
/// rule.
struct function_rules {
    /// f(a): value value_of(x), derivative partial(x, value) times a's.
    template <class Value, class Partial>
    static adouble unary(const char* call, const adouble& a, Value value_of, Partial partial) {
        return adouble::make_result(
            call, adouble::Refusal::tangents_without_values, a, nullptr,
            [&] { return value_of(a.value); },
            [&](double* __restrict out, double v, std::size_t n) {
                const double d = partial(a.value, v);
                for (std::size_t i = 0; i < n; ++i) out[i] = detail::times(d, a.tangents[i]);
            });
    }

    /// f(a, b) of two scalars: partials(x, y, value, &da, &db).
    template <class Value, class Partials>
    static adouble binary(const char* call, const adouble& a, const adouble& b, Value value_of,
                          Partials partials) {
        return adouble::make_result(
            call, adouble::Refusal::tangents_without_values, a, &b,
            [&] { return value_of(a.value, b.value); },
            [&](double* __restrict out, double v, std::size_t n) {
                double da;
                double db;
                partials(a.value, b.value, v, da, db);
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = detail::times(da, a.tangents[i]) + detail::times(db, b.tangents[i]);
            });
    }

    /// f(a, c) (scalar_first) or f(c, a) with a double c: only a's partial is used.
    template <class Value, class Partials>
    static adouble with_double(const char* call, const adouble& a, double c, bool scalar_first,
                               Value value_of, Partials partials) {
        return adouble::make_result(
            call, adouble::Refusal::tangents_without_values, a, nullptr,
            [&] { return scalar_first ? value_of(a.value, c) : value_of(c, a.value); },
            [&](double* __restrict out, double v, std::size_t n) {
                double dx;
                double dy;
                if (scalar_first)
                    partials(a.value, c, v, dx, dy);
                else
                    partials(c, a.value, v, dy, dx);
                // dx: the partial by the scalar.
                for (std::size_t i = 0; i < n; ++i) out[i] = detail::times(dx, a.tangents[i]);
            });
    }
};

// The partials come from tapeless/partials.h, which tanfwd::fixed<N> uses too.
#define TANFWD_UNARY(NAME)                                            \
    inline adouble NAME(const adouble& a) {                           \
        return function_rules::unary(                                 \
            #NAME, a, [](double x) { return std::NAME(x); },          \
            [](double x, double v) { return partials::NAME(x, v); }); \
    }

/// e^a.
TANFWD_UNARY(exp)
/// Natural logarithm; at +-0 the value is -inf and the derivative +inf.
TANFWD_UNARY(log)
/// Decimal logarithm; at +-0 the value is -inf and the derivative +inf.
TANFWD_UNARY(log10)
/// 2^a.
TANFWD_UNARY(exp2)
/// Binary logarithm; at +-0 the value is -inf and the derivative +inf.
TANFWD_UNARY(log2)
/// log(1 + a); at -1 the value is -inf and the derivative +inf.
TANFWD_UNARY(log1p)
/// e^a - 1.
TANFWD_UNARY(expm1)
/// Cube root; at 0 the value is 0 and the derivative +inf times the tangent.
TANFWD_UNARY(cbrt)
/// Sine.
TANFWD_UNARY(sin)
/// Cosine.
TANFWD_UNARY(cos)
/// Tangent; derivative 1 + tan^2.
TANFWD_UNARY(tan)
/// Arcsine; derivative 1 / sqrt((1 - a)(1 + a)) (no cancellation near +-1), infinite at +-1.
TANFWD_UNARY(asin)
/// Arccosine; derivative -1 / sqrt(1 - a^2), infinite at +-1.
TANFWD_UNARY(acos)
/// Hyperbolic sine.
TANFWD_UNARY(sinh)
/// Hyperbolic cosine.
TANFWD_UNARY(cosh)
/// Hyperbolic tangent; derivative 1 / cosh^2 (1 - tanh^2 would cancel for large arguments).
TANFWD_UNARY(tanh)
/// Inverse hyperbolic sine; derivative 1 / sqrt(a^2 + 1).
TANFWD_UNARY(asinh)
/// Inverse hyperbolic cosine; at 1 the value is 0 and the derivative +inf.
TANFWD_UNARY(acosh)
/// Inverse hyperbolic tangent; at +-1 the value is +-inf and the derivative +inf.
TANFWD_UNARY(atanh)
/// Error function.
TANFWD_UNARY(erf)
/// Complementary error function.
TANFWD_UNARY(erfc)
/// Absolute value; derivative the sign of a, 0 at +-0.
TANFWD_UNARY(fabs)
/// Largest integer not above a; derivative 0.
TANFWD_UNARY(floor)
/// Smallest integer not below a; derivative 0.
TANFWD_UNARY(ceil)

#undef TANFWD_UNARY

#define TANFWD_BINARY(NAME)                                                                   \
    inline adouble NAME(const adouble& a, const adouble& b) {                                 \
        return function_rules::binary(                                                        \
            #NAME, a, b, [](double x, double y) { return std::NAME(x, y); }, partials::NAME); \
    }                                                                                         \
    inline adouble NAME(const adouble& a, double c) {                                         \
        return function_rules::with_double(                                                   \
            #NAME, a, c, true, [](double x, double y) { return std::NAME(x, y); },            \
            partials::NAME);                                                                  \
    }                                                                                         \
    inline adouble NAME(double c, const adouble& a) {                                         \
        return function_rules::with_double(                                                   \
            #NAME, a, c, false, [](double x, double y) { return std::NAME(x, y); },           \
            partials::NAME);                                                                  \
    }

/// x^y: value std::pow; derivatives y x^(y-1) dx + log(x) x^y dy (see the edge rules above).
TANFWD_BINARY(pow)
/// The angle of the point (x, y) for atan2(y, x); partials x / (x^2 + y^2), -y / (x^2 + y^2).
TANFWD_BINARY(atan2)
/// sqrt(a^2 + b^2) without overflow; partials a / v, b / v, taken as 0 where v = 0.
TANFWD_BINARY(hypot)
/// The larger argument; at a tie each argument contributes half its derivative.
TANFWD_BINARY(fmax)
/// The smaller argument; at a tie each argument contributes half its derivative.
TANFWD_BINARY(fmin)

#undef TANFWD_BINARY
#undef TANFWD_USUALLY

/// Sets the number of directions of every scalar constructed from now on, for the whole process
/// (one process-wide setting: set it before threads use scalars, never while they do). Scalars
/// alive now keep their arrays, and a warning on stderr says how many there are; an operation
/// that would need more derivatives than such a scalar's array holds is refused (one stderr line,
/// then std::logic_error("incorrect function call, errorcode=-1: " and the line)) instead of
/// touching memory.
inline void setNumDir(std::size_t n) {
    const std::size_t live = refcounter::live_count();
    if (live != 0) {
        std::fprintf(
            stderr,
            "KORVEX Warning: Tapeless: Setting numDir will not change the number of\n"
            " directional derivative in existing adoubles and may lead to erronious results\n"
            " or memory corruption\n"
            " Number of currently existing adoubles = %zu\n",
            live);
    }
    adouble::numDir = n;
}

/// Sets the class-wide mode, for the whole process (one process-wide setting: set it before
/// threads use scalars, never while they do); it takes effect at once for every later operation.
/// Scalars made without MODE_TANGENTS have no derivative array: once the mode has MODE_TANGENTS,
/// an operation that would propagate their derivatives is refused (one stderr line, then
/// std::logic_error("incorrect function call, errorcode=-1: " and the line)), and the array form
/// of getADValue hands out their null array.
inline void setMode(Mode mode) { adouble::forward_mode = mode; }

/// Writes the value of a exactly as writing the double would, under the stream's precision, flags
/// and width. Needs MODE_VALUES, as getValue does.
template <class Char, class Traits>
std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out,
                                             const adouble& a) {
    return out << a.getValue();
}

}  // namespace tanfwd

/// The limits of double, as scalars that are constants: generic code that asks whether the type is
/// signed, or for its epsilon, gets the answers of the double it stands for.
namespace std {
template <>
struct numeric_limits<tanfwd::adouble> : korvex::detail::active_limits<tanfwd::adouble> {};
}  // namespace std
