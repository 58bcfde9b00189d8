// Tapeless forward-mode active scalar: value, numDir directional derivatives and index domain,
// all propagated as each operation happens.
//
// Everything here is inline; only the three class-wide variables (the mode, the number of
// directions and the live count) are defined once, in the korvex shared library, so that every
// program and the library agree on a single instance of each.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <list>
#include <stdexcept>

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

// Every failure of the scalar is one diagnostic line on stderr followed by a logic_error; the
// line goes out first so that it is seen even when nobody catches the exception.

/// Reports an operation called in a mode that lacks its bit: writes the diagnostic line to stderr
/// and throws std::logic_error("incorrect function call, errorcode=1").
[[noreturn]] inline void report_incorrect_mode() {
    std::fputs("KORVEX error: Tapeless: Incorrect mode, call setMode(enum Mode mode)\n", stderr);
    throw std::logic_error("incorrect function call, errorcode=1");
}

namespace detail {

[[noreturn]] inline void report_out_of_bounds(const char* call) {
    std::fprintf(stderr, "Derivative array accessed out of bounds while \"%s(...)\"!!!\n", call);
    throw std::logic_error("incorrect function call, errorcode=-1");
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
    static std::size_t refcnt;
};

/// Active scalar of tapeless forward mode. Stands where a double would stand; every operation
/// computes the parts of its result that the class-wide mode asks for, over the class-wide number
/// of directions (see setNumDir and setMode).
class adouble {
  public:
    /// Value 0, empty domain; with MODE_TANGENTS an uninitialised array of numDir derivatives.
    /// Throws the allocation exception if the array cannot be had; the live count is then
    /// unchanged.
    adouble() : value(0.0), tangents(nullptr) {
        if (mode_has(MODE_TANGENTS)) tangents = new double[numDir];
    }
    /// A new scalar with its own array, filled from s as far as the mode asks (like operator=).
    adouble(const adouble& s) : adouble() { *this = s; }
    /// Frees the derivative array, whatever the mode is now.
    ~adouble() { delete[] tangents; }

    /// Copies value, derivatives and domain of s, each only if its mode bit is set, into this
    /// scalar's existing storage. Assigning a scalar to itself changes nothing.
    adouble& operator=(const adouble& s) {
        if (mode_has(MODE_VALUES)) value = s.value;
        if (mode_has(MODE_TANGENTS)) copy_tangents(s.tangents);
        if (mode_has(MODE_INDEX_DOMAINS) && &s != this) {
            index_domain.clear();
            merge_index_domain(s.index_domain);
        }
        return *this;
    }
    /// Makes this scalar the constant v: value v, derivatives 0, domain empty (each only if its
    /// mode bit is set).
    adouble& operator=(double v) {
        if (mode_has(MODE_VALUES)) value = v;
        if (mode_has(MODE_TANGENTS)) {
            const std::size_t n = numDir;
            for (std::size_t k = 0; k < n; ++k) tangents[k] = 0.0;
        }
        if (mode_has(MODE_INDEX_DOMAINS)) index_domain.clear();
        return *this;
    }

    /// The function value. Needs MODE_VALUES.
    double getValue() const {
        require(MODE_VALUES);
        return value;
    }
    /// Derivative in direction i. Needs MODE_TANGENTS and i < numDir.
    double getADValue(std::uint32_t i) const {
        return tangents[checked_direction(i, "getADValue")];
    }
    /// Sets the derivative in direction i to v. Needs MODE_TANGENTS and i < numDir.
    void setADValue(std::uint32_t i, double v) { tangents[checked_direction(i, "setADValue")] = v; }
    /// This scalar's own array of numDir derivatives (null if built without MODE_TANGENTS), valid
    /// while the scalar lives. Needs MODE_TANGENTS.
    const double* getADValue() const {
        require(MODE_TANGENTS);
        return tangents;
    }
    /// Copies numDir derivatives from v, which must hold that many. Needs MODE_TANGENTS.
    void setADValue(const double* v) {
        require(MODE_TANGENTS);
        copy_tangents(v);
    }

    /// The index domain itself; an independent is seeded by putting its index here. The list must
    /// stay strictly ascending. Needs MODE_INDEX_DOMAINS.
    const index_list& get_index_domain() const {
        require(MODE_INDEX_DOMAINS);
        return index_domain;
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
        if (d.empty() || d == index_domain) return;
        index_list other(d);
        // list::merge puts our element first among equals, unique then keeps the first of a run.
        index_domain.merge(other);
        index_domain.unique();
    }

    /// Product; derivatives by the product rule.
    adouble operator*(const adouble& R) const {
        return make_result(
            Refusal::tangents_without_values, *this, &R, [&] { return value * R.value; },
            [&](double* out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = tangents[i] * R.value + value * R.tangents[i];
            });
    }
    /// Sum; the only operation that propagates derivatives with MODE_TANGENTS alone.
    adouble operator+(const adouble& R) const {
        return make_result(
            Refusal::none, *this, &R, [&] { return value + R.value; },
            [&](double* out, double, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) out[i] = tangents[i] + R.tangents[i];
            });
    }
    /// Quotient; derivatives by the quotient rule, divided by R's squared value.
    adouble operator/(const adouble& R) const {
        return make_result(
            Refusal::tangents_without_values, *this, &R, [&] { return value / R.value; },
            [&](double* out, double, std::size_t n) {
                const double square = R.value * R.value;
                for (std::size_t i = 0; i < n; ++i)
                    out[i] = (tangents[i] * R.value - value * R.tangents[i]) / square;
            });
    }
    friend adouble atan(const adouble& a);
    friend adouble sqrt(const adouble& a);

    friend void setNumDir(std::size_t n);
    friend void setMode(Mode mode);

    /// The class-wide mode now in force.
    static Mode mode() noexcept { return forward_mode; }
    /// The class-wide number of directions now in force.
    static std::size_t num_dir() noexcept { return numDir; }

  private:
    static bool mode_has(Mode bit) noexcept {
        return (static_cast<std::uint32_t>(forward_mode) & static_cast<std::uint32_t>(bit)) != 0;
    }
    static void require(Mode bit) {
        if (!mode_has(bit)) report_incorrect_mode();
    }
    // The mode is tested before the bound, so a wrong mode is reported whatever the index.
    static std::size_t checked_direction(std::uint32_t i, const char* call) {
        require(MODE_TANGENTS);
        const std::size_t k = i;
        if (k >= numDir) detail::report_out_of_bounds(call);
        return k;
    }
    // Element by element, so that copying an array onto itself is harmless.
    void copy_tangents(const double* source) {
        const std::size_t n = numDir;
        for (std::size_t k = 0; k < n; ++k) tangents[k] = source[k];
    }

    // Derivative rules that use values (all but the sum's) refuse MODE_TANGENTS without
    // MODE_VALUES rather than propagate derivatives of values never computed.
    enum class Refusal { none, tangents_without_values };

    // The steps every operation shares. The result is built first so that its storage exists
    // before anything is computed; a refused mode then destroys it on the way out, restoring the
    // live count. tangent_rule(out, result_value, numDir) fills the result's derivatives.
    template <class ValueRule, class TangentRule>
    static adouble make_result(Refusal refusal, const adouble& first, const adouble* second,
                               ValueRule value_rule, TangentRule tangent_rule) {
        adouble r;
        const bool values = mode_has(MODE_VALUES);
        const bool tangents = mode_has(MODE_TANGENTS);
        if (tangents && !values && refusal == Refusal::tangents_without_values)
            report_incorrect_mode();
        if (values) r.value = value_rule();
        if (tangents) tangent_rule(r.tangents, r.value, numDir);
        if (mode_has(MODE_INDEX_DOMAINS)) {
            r.merge_index_domain(first.index_domain);
            if (second != nullptr) r.merge_index_domain(second->index_domain);
        }
        return r;
    }

    double value;
    double* tangents;
    index_list index_domain;
    refcounter live_counter;

    static Mode forward_mode;
    static std::size_t numDir;
};

/// Arctangent. Where the argument's square overflows, the derivatives are exactly 0, whatever the
/// argument's derivatives hold.
inline adouble atan(const adouble& a) {
    return adouble::make_result(
        adouble::Refusal::tangents_without_values, a, nullptr, [&] { return std::atan(a.value); },
        [&](double* out, double, std::size_t n) {
            const double d = 1.0 / (a.value * a.value + 1.0);
            // d * inf or d * NaN would not be the 0 that the limit is.
            const bool saturated = d == 0.0;
            for (std::size_t i = 0; i < n; ++i) out[i] = saturated ? 0.0 : d * a.tangents[i];
        });
}

/// Square root. At a zero argument the derivative is +-infinity along a nonzero direction and a
/// quiet NaN along a zero one; at a negative or NaN argument it is a quiet NaN.
inline adouble sqrt(const adouble& a) {
    return adouble::make_result(
        adouble::Refusal::tangents_without_values, a, nullptr, [&] { return std::sqrt(a.value); },
        [&](double* out, double root, std::size_t n) {
            constexpr double infinity = std::numeric_limits<double>::infinity();
            constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();
            const double v = a.value;
            for (std::size_t i = 0; i < n; ++i) {
                const double t = a.tangents[i];
                if (v > 0.0)
                    out[i] = t / (root * 2.0);
                else if (v == 0.0 && t != 0.0)  // a NaN t counts as nonzero and gives +infinity
                    out[i] = (t < 0.0 ? -1.0 : 1.0) * infinity;
                else
                    out[i] = quiet_nan;
            }
        });
}

/// Sets the number of directions of every scalar constructed from now on. Scalars alive now keep
/// their arrays and must not be used in derivative operations afterwards; a warning on stderr
/// says how many there are.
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

/// Sets the class-wide mode; it takes effect at once for every later operation.
inline void setMode(Mode mode) { adouble::forward_mode = mode; }

}  // namespace tanfwd
