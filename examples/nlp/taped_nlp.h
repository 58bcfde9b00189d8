// A nonlinear program on korvex tapes, as Ipopt's TNLP sees it: every value and derivative the
// solver asks for is one driver call on a tape recorded once.
#pragma once

#include <korvex/korvex.h>

#include <IpTNLP.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nlp/problems.h"

namespace nlp {

/// The solver's callbacks that evaluate the tapes.
enum class callback { eval_f, eval_grad_f, eval_g, eval_jac_g, eval_h };
constexpr int callback_count = 5;
/// Their names, in the order of the enumeration.
constexpr const char* callback_names[callback_count] = {"eval_f", "eval_grad_f", "eval_g",
                                                        "eval_jac_g", "eval_h"};

/// Seconds spent in korvex calls: setting up, and answering each kind of callback.
struct korvex_clock {
    double setup_seconds = 0.0;           ///< recording the tapes and computing their patterns
    double seconds[callback_count] = {};  ///< in the driver calls of each callback
    long calls[callback_count] = {};      ///< callbacks of each kind that called the drivers

    /// All the time spent in korvex.
    double total() const {
        double sum = setup_seconds;
        for (double s : seconds) sum += s;
        return sum;
    }
};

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

/// The sorted union of two lower-triangle patterns, and where each pattern's entries land in it.
struct pattern_union {
    std::vector<int> row, col;   ///< the union, sorted by row, then column
    std::vector<int> first_at;   ///< first_at[k]: position of entry k of the first pattern
    std::vector<int> second_at;  ///< second_at[k]: position of entry k of the second pattern
};

/// Which of two sorted patterns' entries comes first: negative the first's entry a, positive the
/// second's entry b, 0 when they are the same entry.
inline int compare_entries(const korvex::sparse_matrix& first, std::size_t a,
                           const korvex::sparse_matrix& second, std::size_t b) {
    if (first.row[a] != second.row[b]) return first.row[a] < second.row[b] ? -1 : 1;
    if (first.col[a] != second.col[b]) return first.col[a] < second.col[b] ? -1 : 1;
    return 0;
}

inline pattern_union merge_patterns(const korvex::sparse_matrix& first,
                                    const korvex::sparse_matrix& second) {
    pattern_union u;
    const std::size_t first_size = first.row.size(), second_size = second.row.size();
    std::size_t a = 0, b = 0;
    while (a < first_size || b < second_size) {
        const int order = a == first_size    ? 1
                          : b == second_size ? -1
                                             : compare_entries(first, a, second, b);
        const int at = static_cast<int>(u.row.size());
        u.row.push_back(order <= 0 ? first.row[a] : second.row[b]);
        u.col.push_back(order <= 0 ? first.col[a] : second.col[b]);
        if (order <= 0) {
            u.first_at.push_back(at);
            ++a;
        }
        if (order >= 0) {
            u.second_at.push_back(at);
            ++b;
        }
    }
    return u;
}

/// The problem on two tapes: the objective alone (its gradient by a reverse sweep on eval_f's
/// values or by `gradient`, its share of the Hessian weighted by sigma), and the constraints (their
/// Jacobian by `sparse_jac`, their share of the Hessian weighted by lambda). The tapes have fixed
/// tags: one instance at a time.
class taped_nlp : public Ipopt::TNLP {
  public:
    /// Records the objective and constraint tapes at the starting point and computes the patterns
    /// the solver asks for once: the Jacobian's, and the Hessian's unless exact_hessian is false.
    taped_nlp(problem p, bool exact_hessian, korvex_clock& clock)
        : problem_(std::move(p)), clock_(clock), objective_kept_at_(problem_.n) {
        stopwatch watch(clock_.setup_seconds);
        record();
        if (problem_.m > 0) korvex::jac_pattern(constraint_tape, problem_.m, problem_.n, jacobian_);
        if (exact_hessian) {
            korvex::hess_pattern(objective_tape, problem_.n, objective_hessian_);
            if (problem_.m > 0) {
                korvex::hess_pattern(constraint_tape, problem_.n, constraint_hessian_);
            }
            hessian_ = merge_patterns(objective_hessian_, constraint_hessian_);
        }
    }

    ~taped_nlp() override {
        korvex::remove_tape(objective_tape);
        korvex::remove_tape(constraint_tape);
    }

    /// Structural nonzeros of the constraint Jacobian.
    std::size_t jacobian_nonzeros() const { return jacobian_.row.size(); }
    /// Structural nonzeros of the Lagrangian Hessian's lower triangle (0 without exact Hessians).
    std::size_t hessian_nonzeros() const { return hessian_.row.size(); }
    /// Compressed directions of the last sparse Jacobian and Hessian evaluations (0: none yet).
    int jacobian_colors() const { return jacobian_.colors; }
    int objective_hessian_colors() const { return objective_hessian_.colors; }
    int constraint_hessian_colors() const { return constraint_hessian_.colors; }

    /// The objective at the solution Ipopt reported, and whether it reported one.
    double final_objective() const { return final_objective_; }
    bool finalized() const { return finalized_; }
    /// What went wrong inside a callback; empty if nothing did.
    const std::string& failure() const { return failure_; }

    bool get_nlp_info(Ipopt::Index& n, Ipopt::Index& m, Ipopt::Index& nnz_jac_g,
                      Ipopt::Index& nnz_h_lag, IndexStyleEnum& index_style) override {
        n = problem_.n;
        m = problem_.m;
        nnz_jac_g = static_cast<Ipopt::Index>(jacobian_nonzeros());
        nnz_h_lag = static_cast<Ipopt::Index>(hessian_nonzeros());
        index_style = C_STYLE;
        return true;
    }

    bool get_bounds_info(Ipopt::Index, Ipopt::Number* x_l, Ipopt::Number* x_u, Ipopt::Index,
                         Ipopt::Number* g_l, Ipopt::Number* g_u) override {
        copy(problem_.x_lower, x_l);
        copy(problem_.x_upper, x_u);
        copy(problem_.g_lower, g_l);
        copy(problem_.g_upper, g_u);
        return true;
    }

    bool get_starting_point(Ipopt::Index, bool init_x, Ipopt::Number* x, bool init_z,
                            Ipopt::Number*, Ipopt::Number*, Ipopt::Index, bool init_lambda,
                            Ipopt::Number*) override {
        // The problems give a primal start only; Ipopt asks for more only when told to warm start.
        if (init_z || init_lambda) return false;
        if (init_x) copy(problem_.start, x);
        return true;
    }

    // The zero-order sweeps keep their values (keep 1): that costs less than a sweep keeping only
    // the values alive at once, and Ipopt asks for the gradient at the point of the last f.
    bool eval_f(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number& f) override {
        return evaluate(callback::eval_f, [&] {
            objective_kept_ = false;
            const int changed = korvex::forward(objective_tape, 1, n, 1, x, &f);
            std::copy(x, x + n, objective_kept_at_.begin());
            objective_kept_ = true;
            return changed;
        });
    }

    bool eval_grad_f(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number* grad) override {
        return evaluate(callback::eval_grad_f, [&] {
            // Bit for bit the point of eval_f's sweep: one reverse sweep on its values.
            if (objective_kept_ && std::memcmp(x, objective_kept_at_.data(),
                                               sizeof(double) * objective_kept_at_.size()) == 0) {
                const double weight = 1.0;
                return korvex::reverse(objective_tape, 1, n, 0, &weight, grad);
            }
            objective_kept_ = false;
            return korvex::gradient(objective_tape, n, x, grad);
        });
    }

    bool eval_g(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Index m,
                Ipopt::Number* g) override {
        if (m == 0) return true;
        return evaluate(callback::eval_g,
                        [&] { return korvex::forward(constraint_tape, m, n, 1, x, g); });
    }

    bool eval_jac_g(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Index m,
                    Ipopt::Index nele_jac, Ipopt::Index* rows, Ipopt::Index* cols,
                    Ipopt::Number* values) override {
        if (values == nullptr) {
            copy(jacobian_.row, rows);
            copy(jacobian_.col, cols);
            return true;
        }
        if (m == 0) return true;
        return evaluate(callback::eval_jac_g, [&] {
            const int changed = korvex::sparse_jac(constraint_tape, m, n, x, jacobian_);
            expect_entries("sparse_jac", jacobian_, static_cast<std::size_t>(nele_jac));
            copy(jacobian_.value, values);
            return changed;
        });
    }

    bool eval_h(Ipopt::Index n, const Ipopt::Number* x, bool, Ipopt::Number sigma, Ipopt::Index m,
                const Ipopt::Number* lambda, bool, Ipopt::Index nele_hess, Ipopt::Index* rows,
                Ipopt::Index* cols, Ipopt::Number* values) override {
        if (values == nullptr) {
            copy(hessian_.row, rows);
            copy(hessian_.col, cols);
            return true;
        }
        std::fill(values, values + nele_hess, 0.0);
        // Ipopt sets sigma to 0 in its restoration phase and its derivative checker: the
        // objective tape then has nothing to add.
        return evaluate(callback::eval_h, [&] {
            int changed = 0;
            if (sigma != 0.0) {
                objective_kept_ = false;
                changed += korvex::sparse_lagrange_hessian(objective_tape, 1, n, x, &sigma,
                                                           objective_hessian_);
                scatter(objective_hessian_, hessian_.first_at, values);
            }
            if (m > 0) {
                changed += korvex::sparse_lagrange_hessian(constraint_tape, m, n, x, lambda,
                                                           constraint_hessian_);
                scatter(constraint_hessian_, hessian_.second_at, values);
            }
            return changed;
        });
    }

    bool intermediate_callback(Ipopt::AlgorithmMode, Ipopt::Index, Ipopt::Number, Ipopt::Number,
                               Ipopt::Number, Ipopt::Number, Ipopt::Number, Ipopt::Number,
                               Ipopt::Number, Ipopt::Number, Ipopt::Index, const Ipopt::IpoptData*,
                               Ipopt::IpoptCalculatedQuantities*) override {
        // A failed callback is a fault of the program, not a bad iterate: stop rather than let
        // Ipopt shorten its step and call again.
        return failure_.empty();
    }

    void finalize_solution(Ipopt::SolverReturn, Ipopt::Index, const Ipopt::Number*,
                           const Ipopt::Number*, const Ipopt::Number*, Ipopt::Index,
                           const Ipopt::Number*, const Ipopt::Number*, Ipopt::Number objective,
                           const Ipopt::IpoptData*, Ipopt::IpoptCalculatedQuantities*) override {
        final_objective_ = objective;
        finalized_ = true;
    }

  private:
    static constexpr short objective_tape = 1;
    static constexpr short constraint_tape = 2;

    /// Records f on the objective tape and g on the constraint tape, both at the starting point.
    void record() {
        const int n = problem_.n;
        const int m = problem_.m;
        std::vector<korvex::adouble> x(n);
        double value = 0.0;
        korvex::trace_on(objective_tape);
        for (int j = 0; j < n; ++j) x[j] <<= problem_.start[j];
        problem_.objective(x.data(), n) >>= value;
        korvex::trace_off();
        if (m == 0) return;
        std::vector<korvex::adouble> g(m);
        std::vector<double> values(m);
        korvex::trace_on(constraint_tape);
        for (int j = 0; j < n; ++j) x[j] <<= problem_.start[j];
        problem_.constraints(x.data(), n, g.data());
        for (int i = 0; i < m; ++i) g[i] >>= values[i];
        korvex::trace_off();
    }

    /// Runs one batch of driver calls on the evaluation clock; calls returns the number of
    /// recorded comparisons the drivers found to differ at x. Ipopt cannot pass an exception
    /// through, so a failure is kept for the caller and reported to Ipopt as a failed evaluation.
    /// So is a point where the recorded branches do not hold: the tapes and the patterns given to
    /// Ipopt describe another function there, and their derivatives would be wrong.
    template <class Calls>
    bool evaluate(callback kind, Calls calls) {
        if (!failure_.empty()) return false;
        try {
            const int k = static_cast<int>(kind);
            int changed = 0;
            {
                stopwatch watch(clock_.seconds[k]);
                ++clock_.calls[k];
                changed = calls();
            }
            if (changed == 0) return true;
            failure_ = std::string(callback_names[k]) + ": " + std::to_string(changed) +
                       " recorded comparison(s) differ at this iterate: the tapes, recorded at "
                       "the start point, do not describe the problem there";
        } catch (const std::bad_alloc&) {
            failure_ = "out of memory while evaluating the tapes";
        } catch (const std::exception& error) {
            failure_ = error.what();
        }
        return false;
    }

    template <class From, class To>
    static void copy(const std::vector<From>& from, To* to) {
        for (std::size_t k = 0; k < from.size(); ++k) to[k] = from[k];
    }

    /// A sparse evaluation must fill the pattern Ipopt was given, or the copy would overrun it.
    static void expect_entries(const char* call, const korvex::sparse_matrix& result,
                               std::size_t pattern_size) {
        if (result.value.size() != pattern_size) {
            throw std::logic_error(std::string(call) + " returned " +
                                   std::to_string(result.value.size()) +
                                   " values on a pattern of " + std::to_string(pattern_size));
        }
    }

    static void scatter(const korvex::sparse_matrix& part, const std::vector<int>& at,
                        Ipopt::Number* values) {
        expect_entries("sparse_lagrange_hessian", part, at.size());
        for (std::size_t k = 0; k < part.value.size(); ++k) values[at[k]] += part.value[k];
    }

    problem problem_;
    korvex_clock& clock_;
    korvex::sparse_matrix jacobian_;
    korvex::sparse_matrix objective_hessian_;
    korvex::sparse_matrix constraint_hessian_;
    pattern_union hessian_;
    /// Whether the objective tape's last sweep is eval_f's, kept for a reverse sweep, and where.
    bool objective_kept_ = false;
    std::vector<double> objective_kept_at_;
    double final_objective_ = 0.0;
    bool finalized_ = false;
    std::string failure_;
};

}  // namespace nlp
