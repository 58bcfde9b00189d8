// Nonlinear programs solved by Ipopt on derivatives from one korvex tape: link korvex::nlp, built
// when the korvex build finds Ipopt.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korvex/adouble.h"

// korvex_nlp is shared or static as the korvex library is, and exports solve alone.
#if defined(KORVEX_STATIC_DEFINE) || !defined(__GNUC__)
#define KORVEX_NLP_API
#else
#define KORVEX_NLP_API __attribute__((visibility("default")))
#endif

namespace korvex {
inline namespace abi_v1 {
namespace nlp {

/// Bounds of min f(x) subject to g_lower <= g(x) <= g_upper, x_lower <= x <= x_upper. A bound at
/// or beyond +-1e19 (infinity included) is no bound; an empty vector is no bound at all on its
/// side.
struct bounds {
    std::vector<double> x_lower, x_upper, g_lower, g_upper;
};

/// How to solve. tol, max_iter and print_level are Ipopt's options of those names; exact_hessian
/// false lets Ipopt approximate the Hessian by limited-memory updates. With retape, a point where
/// fg takes another branch than where it was recorded is recorded again there; without it the
/// solve stops with status evaluation_failed. ipopt holds any further Ipopt option as a name and
/// its value written out ("mu_strategy", "adaptive"; "acceptable_tol", "1e-6").
struct options {
    double tol = 1e-8;
    int max_iter = 3000;
    bool exact_hessian = true;
    bool retape = true;
    int print_level = 0;
    std::vector<std::pair<std::string, std::string>> ipopt;
};

/// The outcome of Ipopt's own solve, from its status (0 solved, 1 solved to an acceptable level,
/// negative a failure; status_text names it, "Solve_Succeeded"), or evaluation_failed.
constexpr int evaluation_failed = -300;

/// What the derivatives cost and how large they were.
struct statistics {
    /// The callbacks Ipopt makes, in the order of evaluation_seconds and evaluations.
    static constexpr int callback_count = 5;
    static constexpr const char* callback_names[callback_count] = {
        "eval_f", "eval_grad_f", "eval_g", "eval_jac_g", "eval_h"};

    int jacobian_nonzeros = 0;  ///< of the constraint Jacobian given to Ipopt
    int hessian_nonzeros = 0;   ///< of the lower triangle of the Lagrangian's Hessian (0: none)
    int jacobian_colors = 0;    ///< directions of the last sparse Jacobian
    int hessian_colors = 0;     ///< directions of the last sparse Hessian
    int recordings = 0;         ///< times fg was recorded: 1, and 1 more for each branch change
    double recording_seconds = 0.0;  ///< recording fg, finding its patterns and colourings
    double evaluation_seconds[callback_count] = {};  ///< in the drivers, per callback
    long evaluations[callback_count] = {};           ///< callbacks of each kind
    /// All the seconds spent in korvex.
    double seconds() const {
        double sum = recording_seconds;
        for (const double s : evaluation_seconds) sum += s;
        return sum;
    }
};

/// The solution Ipopt reports, with its constraint values g, the constraints' multipliers lambda
/// and the bounds' z_lower and z_upper. On evaluation_failed, status_text is one line saying what
/// failed and where, and x is the last point Ipopt asked about.
struct result {
    int status = evaluation_failed;
    std::string status_text;
    std::vector<double> x, g, lambda, z_lower, z_upper;
    double objective = 0.0;
    int iterations = 0;
    statistics stats;
    /// What Ipopt's derivative checker printed, when the option derivative_test asked for it.
    std::string derivative_check;
};

/// fg(x, fg): writes the objective to fg[0] and the m constraints to fg[1..m], fg having m + 1
/// entries (zeros) on entry.
using fg_function = std::function<void(const std::vector<adouble>& x, std::vector<adouble>& fg)>;

/// Solves the program of n variables and m constraints from x0 with Ipopt. fg is recorded once, at
/// x0, on a tape under a tag of its own (reserve_tag); the constraint Jacobian and the
/// Lagrangian's Hessian are evaluated sparsely on patterns and colourings found once per recording.
/// Throws korvex::argument_error (or dimension_error) for sizes that do not match, a bound pair
/// with lower > upper, a NaN bound, a non-finite x0 or an option Ipopt refuses; whatever fails
/// after that (fg throws, or changes branch without retape) is a result with status
/// evaluation_failed.
KORVEX_NLP_API result solve(int n, int m, const std::vector<double>& x0, const bounds& b,
                            const fg_function& fg, const options& o = {});

}  // namespace nlp
}  // namespace abi_v1
}  // namespace korvex
