// A function recorded once and differentiated through an object, with a tape of its own.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvex/adouble.h"
#include "korvex/error.h"
#include "korvex/export.h"
#include "korvex/sparse.h"
#include "korvex/tables.h"
#include "korvex/tape.h"

namespace korvex {
inline namespace abi_v1 {

/// A function from R^n to R^m recorded on a tape under a tag from reserve_tag, so that it cannot
/// meet another piece of code's tapes; destroying the object releases the tag and frees the tape.
/// Not copyable; a moved-from object holds no tape (tag() is 0) and its methods throw.
///
/// The tape describes the branch f took at x0. It is set, before recording, to raise
/// branch_changed when a method evaluates it at a point where a recorded comparison has another
/// outcome, so that no method returns the derivative of another branch unasked;
/// set_branch_check(f.tag(), branch_check::count) makes them return the recorded branch's values
/// instead, and changed_comparisons(x) tells where that happens. The methods may run in several
/// threads at once, as the drivers may on one tape.
class KORVEX_API function {
  public:
    /// Records f at x0: f takes `const std::vector<adouble>&` (x0.size() entries) and returns
    /// an adouble (one output) or a std::vector<adouble>. If f throws, the recording is abandoned,
    /// the tag released and the exception passed on.
    template <class F>
    function(F&& f, const std::vector<double>& x0);

    function(const function&) = delete;
    function& operator=(const function&) = delete;
    function(function&& other) noexcept;
    function& operator=(function&& other) noexcept;
    ~function();

    int inputs() const noexcept { return inputs_; }
    int outputs() const noexcept { return outputs_; }
    /// The tag of the tape; 0 once moved from.
    short tag() const noexcept { return tag_; }

    /// The outputs at x.
    std::vector<double> value(const std::vector<double>& x) const;
    /// The gradient at x of the one output (a dimension_error if there are more).
    std::vector<double> gradient(const std::vector<double>& x) const;
    /// The outputs() x inputs() Jacobian at x.
    table2 jacobian(const std::vector<double>& x) const;
    /// The whole symmetric inputs() x inputs() Hessian of the one output at x.
    table2 hessian(const std::vector<double>& x) const;
    /// The Jacobian at x on its sparsity pattern (see sparse.h).
    sparse_matrix sparse_jacobian(const std::vector<double>& x) const;
    /// The lower triangle, diagonal included, of the Hessian of the one output at x, on its
    /// sparsity pattern.
    sparse_matrix sparse_hessian(const std::vector<double>& x) const;
    /// How many comparisons recorded at x0 have another outcome at x (0: the tape describes the
    /// function at x), whatever the branch setting.
    int changed_comparisons(const std::vector<double>& x) const;

  private:
    /// Reserves the tag and sets its tape to raise on a changed branch.
    void begin();
    /// Gives the tag back, and with it the tape; the object holds none after it.
    void abandon() noexcept;
    /// Throws unless this object holds a tape with size inputs (and, if one_output, one output);
    /// call names the method. (The methods are inline, so that the library exports no symbol
    /// that names a standard-library type.)
    void check(const char* call, std::size_t size, bool one_output) const;

    template <class F>
    void record(F& f, const std::vector<double>& x0);

    short tag_ = 0;
    int inputs_ = 0;
    int outputs_ = 0;
};

namespace detail {
/// Throws the korvex::argument_error of a function recorded with no inputs or outputs: what says
/// which.
[[noreturn]] KORVEX_API void report_empty_function(short tag, const char* what);
template <class>
inline constexpr bool unsupported_result = false;
}  // namespace detail

template <class F>
function::function(F&& f, const std::vector<double>& x0) {
    begin();
    try {
        record(f, x0);
    } catch (...) {
        abandon();
        throw;
    }
}

template <class F>
void function::record(F& f, const std::vector<double>& x0) {
    if (x0.empty()) detail::report_empty_function(tag_, "x0 is empty; f needs at least one input");
    recording guard(tag_);
    std::vector<adouble> x(x0.size());
    for (std::size_t j = 0; j < x0.size(); ++j) x[j] <<= x0[j];
    auto&& y = f(std::as_const(x));
    using result = std::decay_t<decltype(y)>;
    double value = 0.0;
    if constexpr (std::is_base_of_v<badouble, result>) {
        adouble output = y;
        output >>= value;
        outputs_ = 1;
    } else if constexpr (std::is_same_v<result, std::vector<adouble>>) {
        if (y.empty()) detail::report_empty_function(tag_, "f returned no outputs");
        for (const adouble& output : y) {
            adouble marked = output;
            marked >>= value;
        }
        outputs_ = static_cast<int>(y.size());
    } else {
        static_assert(detail::unsupported_result<result>,
                      "korvex::function: f must return an adouble or a std::vector<adouble>");
    }
    inputs_ = static_cast<int>(x0.size());
    guard.finish();
}

inline std::vector<double> function::value(const std::vector<double>& x) const {
    check("function::value", x.size(), false);
    std::vector<double> y;
    forward(tag_, outputs_, inputs_, 0, x, y);
    return y;
}

inline std::vector<double> function::gradient(const std::vector<double>& x) const {
    check("function::gradient", x.size(), true);
    std::vector<double> g;
    korvex::gradient(tag_, inputs_, x, g);
    return g;
}

inline table2 function::jacobian(const std::vector<double>& x) const {
    check("function::jacobian", x.size(), false);
    table2 J;
    korvex::jacobian(tag_, outputs_, inputs_, x, J);
    return J;
}

inline table2 function::hessian(const std::vector<double>& x) const {
    check("function::hessian", x.size(), true);
    table2 H;
    korvex::hessian(tag_, inputs_, x, H);
    return H;
}

inline sparse_matrix function::sparse_jacobian(const std::vector<double>& x) const {
    check("function::sparse_jacobian", x.size(), false);
    sparse_matrix J;
    sparse_jac(tag_, outputs_, inputs_, x.data(), J);
    return J;
}

inline sparse_matrix function::sparse_hessian(const std::vector<double>& x) const {
    check("function::sparse_hessian", x.size(), true);
    sparse_matrix H;
    sparse_hess(tag_, inputs_, x.data(), H);
    return H;
}

inline int function::changed_comparisons(const std::vector<double>& x) const {
    check("function::changed_comparisons", x.size(), false);
    std::vector<double> y;
    try {
        return forward(tag_, outputs_, inputs_, 0, x, y);
    } catch (const branch_changed& changed) {
        return changed.changed();
    }
}

}  // namespace abi_v1
}  // namespace korvex
