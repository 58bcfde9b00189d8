// A nonlinear program on one korvex tape, as Ipopt's TNLP sees it: the objective is the tape's
// first dependent and the constraints the others, so every value and derivative the solver asks
// for is one or two driver calls on that tape.
#pragma once

#include <korvex/detail/sparse_rows.h>
#include <korvex/function.h>
#include <korvex/korvex.h>
#include <korvex/nlp.h>

#include <IpTNLP.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace korvex {
inline namespace abi_v1 {
namespace nlp {
namespace detail {

/// The callbacks that evaluate the tape, in the order of statistics::callback_names.
enum class callback { eval_f, eval_grad_f, eval_g, eval_jac_g, eval_h };

/// Adds the time from its construction to its destruction to a clock reading.
class stopwatch {
  public:
    explicit stopwatch(double& seconds)
        : seconds_(seconds), start_(std::chrono::steady_clock::now()) {}
    stopwatch(const stopwatch&) = delete;
    stopwatch& operator=(const stopwatch&) = delete;
    ~stopwatch() {
        seconds_ +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    double& seconds_;
    std::chrono::steady_clock::time_point start_;
};

/// A program as solve takes it, every bound filled in.
struct problem {
    int n = 0;
    int m = 0;
    bounds limits;
    fg_function fg;
    bool exact_hessian = true;
    bool retape = true;
};

/// What Ipopt reported in finalize_solution.
struct solution {
    bool reported = false;
    std::vector<double> x, g, lambda, z_lower, z_upper;
    double objective = 0.0;
};

/// fg recorded at x as a function of n inputs and m + 1 outputs.
inline function record_fg(const problem& p, const std::vector<double>& x) {
    const fg_function& fg = p.fg;
    const std::size_t outputs = static_cast<std::size_t>(p.m) + 1;
    return function(
        [&fg, outputs](const std::vector<adouble>& at) {
            std::vector<adouble> values(outputs);
            fg(at, values);
            if (values.size() != outputs) {
                throw dimension_error("nlp::solve: fg left " + std::to_string(values.size()) +
                                      " entries in fg; it must write the m + 1 = " +
                                      std::to_string(outputs) + " entries it is given");
            }
            return values;
        },
        x);
}

/// The program on the tape of fg. The tape raises branch_changed where fg would take another
/// branch than where it was recorded: with retape the callback records fg again there and
/// answers from the new tape; if the new tape's derivatives have another structure than the one
/// Ipopt was given, the solve stops and asks to be started again from there (restart_point).
/// Without retape, or if anything else fails, the failure is kept, the callback fails and every
/// callback after it, so that Ipopt stops.
class taped_program : public Ipopt::TNLP {
  public:
    /// Records fg at start and finds the patterns and colourings Ipopt's structures come from.
    taped_program(const problem& p, const std::vector<double>& start, statistics& stats)
        : problem_(p),
          stats_(stats),
          start_(start),
          tape_(recorded(start)),
          values_(static_cast<std::size_t>(p.m) + 1),
          values_at_(start.size()),
          weights_(static_cast<std::size_t>(p.m) + 1, 1.0),
          first_row_(static_cast<std::size_t>(p.m) + 1, 0.0),
          last_point_(start) {
        first_row_[0] = 1.0;
        find_structure(start.data());
        jacobian_row_ = jacobian_.row;
        jacobian_col_ = jacobian_.col;
        hessian_row_ = hessian_.row;
        hessian_col_ = hessian_.col;
        stats_.jacobian_nonzeros = static_cast<int>(jacobian_row_.size());
        stats_.hessian_nonzeros = static_cast<int>(hessian_row_.size());
    }

    /// What went wrong inside a callback, in one line; empty if nothing did.
    const std::string& failure() const { return failure_; }
    /// Whether the solve stopped at a point where fg was recorded again with another structure.
    bool restart_requested() const { return restart_; }
    const std::vector<double>& restart_point() const { return restart_point_; }
    /// The last point a callback evaluated at.
    const std::vector<double>& last_point() const { return last_point_; }
    const solution& reported() const { return solution_; }

    bool get_nlp_info(Ipopt::Index& n, Ipopt::Index& m, Ipopt::Index& nnz_jac_g,
                      Ipopt::Index& nnz_h_lag, IndexStyleEnum& index_style) override {
        n = problem_.n;
        m = problem_.m;
        nnz_jac_g = static_cast<Ipopt::Index>(jacobian_row_.size());
        nnz_h_lag = static_cast<Ipopt::Index>(hessian_row_.size());
        index_style = C_STYLE;
        return true;
    }

    bool get_bounds_info(Ipopt::Index, Ipopt::Number* x_l, Ipopt::Number* x_u, Ipopt::Index,
                         Ipopt::Number* g_l, Ipopt::Number* g_u) override {
        copy(problem_.limits.x_lower, x_l);
        copy(problem_.limits.x_upper, x_u);
        copy(problem_.limits.g_lower, g_l);
        copy(problem_.limits.g_upper, g_u);
        return true;
    }

    bool get_starting_point(Ipopt::Index, bool init_x, Ipopt::Number* x, bool init_z,
                            Ipopt::Number*, Ipopt::Number*, Ipopt::Index, bool init_lambda,
                            Ipopt::Number*) override {
        // A primal start only; Ipopt asks for more only when told to warm start.
        if (init_z || init_lambda) return false;
        if (init_x) copy(start_, x);
        return true;
    }

    bool eval_f(Ipopt::Index, const Ipopt::Number* x, bool, Ipopt::Number& f) override {
        return evaluate(callback::eval_f, x, [&] {
            values_at(x);
            f = values_[0];
        });
    }

    bool eval_grad_f(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number* grad) override {
        return evaluate(callback::eval_grad_f, x, [&] {
            // One reverse sweep on the values of eval_f's sweep, if no other sweep came between.
            if (!kept_ || !at_values_point(x)) {
                values_valid_ = false;
                values_at(x);
            }
            reverse(tape_.tag(), problem_.m + 1, n, 0, first_row_.data(), grad);
        });
    }

    bool eval_g(Ipopt::Index, const Ipopt::Number* x, bool, Ipopt::Index m,
                Ipopt::Number* g) override {
        if (m == 0) return true;
        return evaluate(callback::eval_g, x, [&] {
            values_at(x);
            std::copy(values_.begin() + 1, values_.end(), g);
        });
    }

    bool eval_jac_g(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Index m,
                    Ipopt::Index nele_jac, Ipopt::Index* rows, Ipopt::Index* cols,
                    Ipopt::Number* values) override {
        if (values == nullptr) {
            copy(jacobian_row_, rows);
            copy(jacobian_col_, cols);
            return true;
        }
        if (m == 0) return true;
        return evaluate(callback::eval_jac_g, x, [&] {
            kept_ = false;
            korvex::detail::sparse_jac_after_first_row(tape_.tag(), m + 1, n, x, jacobian_);
            stats_.jacobian_colors = jacobian_.colors;
            copy_checked("sparse_jac_after_first_row", jacobian_, nele_jac, values);
        });
    }

    bool eval_h(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number sigma, Ipopt::Index m,
                const Ipopt::Number* lambda, bool, Ipopt::Index nele_hess, Ipopt::Index* rows,
                Ipopt::Index* cols, Ipopt::Number* values) override {
        if (values == nullptr) {
            copy(hessian_row_, rows);
            copy(hessian_col_, cols);
            return true;
        }
        return evaluate(callback::eval_h, x, [&] {
            weights_[0] = sigma;
            std::copy(lambda, lambda + m, weights_.begin() + 1);
            kept_ = false;
            sparse_lagrange_hessian(tape_.tag(), m + 1, n, x, weights_.data(), hessian_);
            stats_.hessian_colors = hessian_.colors;
            copy_checked("sparse_lagrange_hessian", hessian_, nele_hess, values);
        });
    }

    bool intermediate_callback(Ipopt::AlgorithmMode, Ipopt::Index, Ipopt::Number, Ipopt::Number,
                               Ipopt::Number, Ipopt::Number, Ipopt::Number, Ipopt::Number,
                               Ipopt::Number, Ipopt::Number, Ipopt::Index, const Ipopt::IpoptData*,
                               Ipopt::IpoptCalculatedQuantities*) override {
        // A failed callback is a fault of the program, not a bad iterate: stop rather than let
        // Ipopt shorten its step and call again.
        return !stopped();
    }

    void finalize_solution(Ipopt::SolverReturn, Ipopt::Index n, const Ipopt::Number* x,
                           const Ipopt::Number* z_L, const Ipopt::Number* z_U, Ipopt::Index m,
                           const Ipopt::Number* g, const Ipopt::Number* lambda,
                           Ipopt::Number objective, const Ipopt::IpoptData*,
                           Ipopt::IpoptCalculatedQuantities*) override {
        solution_.reported = true;
        solution_.x.assign(x, x + n);
        solution_.z_lower.assign(z_L, z_L + n);
        solution_.z_upper.assign(z_U, z_U + n);
        solution_.g.assign(g, g + m);
        solution_.lambda.assign(lambda, lambda + m);
        solution_.objective = objective;
    }

  private:
    bool stopped() const { return !failure_.empty() || restart_; }

    function recorded(const std::vector<double>& x) {
        stopwatch watch(stats_.recording_seconds);
        function f = record_fg(problem_, x);
        ++stats_.recordings;
        return f;
    }

    /// Evaluates the Jacobian, and the Hessian if Ipopt is to have it, at x: the first evaluation
    /// on a tape finds their patterns and colourings.
    void find_structure(const double* x) {
        stopwatch watch(stats_.recording_seconds);
        const int n = problem_.n, m = problem_.m;
        if (m > 0) korvex::detail::sparse_jac_after_first_row(tape_.tag(), m + 1, n, x, jacobian_);
        if (problem_.exact_hessian) {
            std::fill(weights_.begin(), weights_.end(), 1.0);
            sparse_lagrange_hessian(tape_.tag(), m + 1, n, x, weights_.data(), hessian_);
        }
        stats_.jacobian_colors = jacobian_.colors;
        stats_.hessian_colors = hessian_.colors;
        kept_ = false;
    }

    /// The tape's values at x, kept for a reverse sweep; none if the last sweep was at x already.
    void values_at(const double* x) {
        const std::size_t n = values_at_.size();
        if (values_valid_ && at_values_point(x)) return;
        values_valid_ = false;
        kept_ = false;
        forward(tape_.tag(), problem_.m + 1, problem_.n, 1, x, values_.data());
        std::copy(x, x + n, values_at_.begin());
        values_valid_ = true;
        kept_ = true;
    }

    /// Bit for bit the point of the values kept.
    bool at_values_point(const double* x) const {
        return std::memcmp(x, values_at_.data(), sizeof(double) * values_at_.size()) == 0;
    }

    /// Runs one callback's driver calls on its clock. Ipopt cannot pass an exception through, so
    /// a failure is kept and reported to Ipopt as a failed evaluation.
    template <class Calls>
    bool evaluate(callback kind, const double* x, Calls calls) {
        if (stopped()) return false;
        const int k = static_cast<int>(kind);
        const char* name = statistics::callback_names[k];
        ++stats_.evaluations[k];
        std::copy(x, x + problem_.n, last_point_.begin());
        try {
            try {
                stopwatch watch(stats_.evaluation_seconds[k]);
                calls();
                return true;
            } catch (const branch_changed& changed) {
                if (!problem_.retape) {
                    failure_ = std::string(name) + ": " + std::to_string(changed.changed()) +
                               " recorded comparison(s) of fg differ at this iterate: its tape "
                               "describes another branch there (options.retape records fg again "
                               "instead)";
                    return false;
                }
            }
            if (!retape_at(name)) return false;
            stopwatch watch(stats_.evaluation_seconds[k]);
            calls();
            return true;
        } catch (const std::bad_alloc&) {
            failure_ = std::string(name) + ": out of memory while evaluating the tape of fg";
        } catch (const std::exception& error) {
            failure_ = std::string(name) + ": " + error.what();
        } catch (...) {
            failure_ = std::string(name) + ": an exception that is not a std::exception";
        }
        return false;
    }

    /// Records fg again at the last point and finds its structure; false if that fails or if the
    /// structure is not the one Ipopt was given.
    bool retape_at(const char* name) {
        values_valid_ = false;
        kept_ = false;
        try {
            tape_ = recorded(last_point_);
        } catch (const std::exception& error) {
            failure_ = std::string(name) +
                       ": fg threw while being recorded again at an iterate "
                       "where it takes another branch: " +
                       error.what();
            return false;
        }
        find_structure(last_point_.data());
        if (jacobian_.row != jacobian_row_ || jacobian_.col != jacobian_col_ ||
            hessian_.row != hessian_row_ || hessian_.col != hessian_col_) {
            restart_ = true;
            restart_point_ = last_point_;
            return false;
        }
        return true;
    }

    template <class From, class To>
    static void copy(const std::vector<From>& from, To* to) {
        for (std::size_t k = 0; k < from.size(); ++k) to[k] = static_cast<To>(from[k]);
    }

    /// A sparse evaluation must fill the structure Ipopt was given, or the copy would overrun it.
    static void copy_checked(const char* call, const sparse_matrix& result,
                             Ipopt::Index structure_size, Ipopt::Number* values) {
        if (result.value.size() != static_cast<std::size_t>(structure_size)) {
            throw error(std::string(call) + " returned " + std::to_string(result.value.size()) +
                        " values for a structure of " + std::to_string(structure_size));
        }
        copy(result.value, values);
    }

    const problem& problem_;
    statistics& stats_;
    std::vector<double> start_;
    function tape_;
    sparse_matrix jacobian_, hessian_;
    /// The structures given to Ipopt.
    std::vector<int> jacobian_row_, jacobian_col_, hessian_row_, hessian_col_;
    /// fg at values_at_, and whether the tape's last sweep in this thread is the one that found
    /// them, kept for a reverse sweep.
    std::vector<double> values_, values_at_;
    bool values_valid_ = false;
    bool kept_ = false;
    std::vector<double> weights_;    // sigma, then lambda
    std::vector<double> first_row_;  // (1, 0, ..., 0): the objective's gradient
    std::vector<double> last_point_;
    std::string failure_;
    bool restart_ = false;
    std::vector<double> restart_point_;
    solution solution_;
};

}  // namespace detail
}  // namespace nlp
}  // namespace abi_v1
}  // namespace korvex
