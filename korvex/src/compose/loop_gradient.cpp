// The gradient of a time loop, reversed step by step on the step tape with binomial
// checkpointing: the states are stored at a few steps only and recomputed from the nearest stored
// one when the reverse sweep reaches them.
//
// The schedule. With s snapshots (the state the reversed range starts from among them) and l > 1
// steps to reverse, the range is split at m: x_m is computed from the range's first state, stored
// in a new snapshot, the last l - m steps are reversed with s - 1 snapshots, and the first m with
// all s again. With one snapshot every step is recomputed from it. Let beta(s, r) = C(s + r, s),
// the most steps that s snapshots reverse when no step is evaluated more than r times before its
// kept evaluation, and r the least with l <= beta(s, r). The splits m with
// max(beta(s, r - 2), l - beta(s - 1, r)) <= m <= min(beta(s, r - 1), l - beta(s - 1, r - 1))
// reach the fewest evaluations, r l - beta(s + 1, r - 1); this takes the smallest of them.
#include <climits>
#include <string>
#include <vector>

#include "drivers/driver_checks.h"
#include "korvex/compose.h"
#include "sweeps/taylor_forward.h"
#include "sweeps/taylor_reverse.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

/// beta(s, r) = C(s + r, s) for r >= 0 and 0 for r < 0, or cap if it is larger than cap.
long binomial_steps(long s, long r, long cap) {
    if (r < 0) return 0;
    long value = 1;  // C(s + i, i) after step i, exact at every step
    for (long i = 1; i <= r; ++i) {
        if (value > LONG_MAX / (s + i)) return cap;
        value = value * (s + i) / i;
        if (value > cap) return cap;
    }
    return value;
}

/// The least r with steps <= beta(s, r), for steps >= 1 and s >= 1.
long repetitions(long steps, long s) {
    long r = 0;
    // beta(s, r) = beta(s, r - 1) (s + r) / r, exact; past LONG_MAX it is more than any steps.
    for (long beta = 1; beta < steps;) {
        ++r;
        beta = beta > LONG_MAX / (s + r) ? LONG_MAX : beta * (s + r) / r;
    }
    return r;
}

/// Where the optimal schedule splits l > 1 steps with s > 1 snapshots.
long split_point(long l, long s) {
    const long r = repetitions(l, s);
    return std::max({1L, binomial_steps(s, r - 2, l), l - binomial_steps(s - 1, r, l)});
}

[[noreturn, gnu::cold]] void fail_argument(const char* call, const std::string& what) {
    throw argument_error(std::string(call) + ": " + what);
}

[[noreturn, gnu::cold]] void fail_loop_tape(const char* role, const Tape& tape, const char* what,
                                            int has, long long expected) {
    throw dimension_error("loop_gradient: the " + std::string(role) + " tape " +
                          std::to_string(tape.tag) + " has " + std::to_string(has) + " " + what +
                          "; " + std::to_string(expected) + " expected");
}

/// A reversal of the loop in progress: the snapshots, the vectors a step's sweeps read and write,
/// and the adjoints carried from step to step. Everything is allocated before the first sweep.
class LoopReversal {
  public:
    LoopReversal(const Tape& step, const Tape& objective, int n, int np, int snapshots,
                 const double* p, double* gp)
        : step_(step),
          objective_(objective),
          step_workspace_(workspace_for(step)),
          objective_workspace_(workspace_for(objective)),
          n_(static_cast<std::size_t>(n)),
          np_(static_cast<std::size_t>(np)),
          snapshots_(static_cast<std::size_t>(snapshots) * n_),
          input_(n_ + np_),
          output_(n_),
          state_adjoint_(n_),
          input_adjoint_(n_ + np_),
          gp_(gp) {
        std::copy(p, p + np_, input_.begin() + static_cast<std::ptrdiff_t>(n_));
    }

    /// J and its gradient after reversing steps steps from the state x0.
    int run(long steps, int snapshots, const double* x0, double* J, double* gx0) {
        std::copy(x0, x0 + n_, input_.begin());
        if (steps == 0) {
            objective_gradient(J);
        } else {
            store(0);
            reverse_range(steps, 0, snapshots, J);
        }
        std::copy(state_adjoint_.begin(), state_adjoint_.end(), gx0);
        return changed_;
    }

  private:
    /// Reverses the l steps after the state in `snapshot`, with s snapshots from that one on;
    /// the adjoint of the state after them is in state_adjoint_ (or comes from the objective, the
    /// first time).
    void reverse_range(long l, int snapshot, int s, double* J) {
        while (l > 1) {
            load(snapshot);
            if (s == 1) {
                advance(l - 1);
            } else {
                const long m = split_point(l, s);
                advance(m);
                store(snapshot + 1);
                reverse_range(l - m, snapshot + 1, s - 1, J);
                l = m;
                continue;
            }
            reverse_step(J);
            --l;
        }
        load(snapshot);
        reverse_step(J);
    }

    void store(int snapshot) {
        std::copy(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n_),
                  snapshots_.begin() + static_cast<std::ptrdiff_t>(snapshot * n_));
    }
    void load(int snapshot) {
        const auto first = snapshots_.begin() + static_cast<std::ptrdiff_t>(snapshot * n_);
        std::copy(first, first + static_cast<std::ptrdiff_t>(n_), input_.begin());
    }

    /// Steps the state in input_ count steps on, keeping nothing. Its comparisons are counted when
    /// the step is reversed, from the same values.
    void advance(long count) {
        for (long k = 0; k < count; ++k) {
            forward_values_unkept(step_, step_workspace_, input_.data(), output_.data());
            std::copy(output_.begin(), output_.end(), input_.begin());
        }
    }

    /// The step from the state in input_, evaluated with its values kept and reversed with the
    /// adjoint of the state after it. The first one reversed is the last step: the objective at its
    /// result seeds the adjoints.
    void reverse_step(double* J) {
        changed_ += forward_sweep_values(step_, step_workspace_, input_.data(), true);
        if (!seeded_) {
            for (std::size_t i = 0; i < n_; ++i) {
                output_[i] = value_of_dependent(step_, step_workspace_, static_cast<int>(i));
            }
            // The objective reads the state after the step from input_: the reverse sweep below
            // reads only the step's kept values.
            std::copy(output_.begin(), output_.end(), input_.begin());
            objective_gradient(J);
            seeded_ = true;
        }
        first_order_reverse_sweep(step_, step_workspace_, state_adjoint_.data(),
                                  input_adjoint_.data());
        std::copy(input_adjoint_.begin(), input_adjoint_.begin() + static_cast<std::ptrdiff_t>(n_),
                  state_adjoint_.begin());
        for (std::size_t j = 0; j < np_; ++j) gp_[j] += input_adjoint_[n_ + j];
    }

    /// J and the gradient of the objective at (input_ state, p): the state's part seeds
    /// state_adjoint_, the parameters' part starts gp.
    void objective_gradient(double* J) {
        changed_ += forward_sweep_values(objective_, objective_workspace_, input_.data(), true);
        *J = value_of_dependent(objective_, objective_workspace_, 0);
        const double weight = 1.0;
        first_order_reverse_sweep(objective_, objective_workspace_, &weight, input_adjoint_.data());
        std::copy(input_adjoint_.begin(), input_adjoint_.begin() + static_cast<std::ptrdiff_t>(n_),
                  state_adjoint_.begin());
        for (std::size_t j = 0; j < np_; ++j) gp_[j] = input_adjoint_[n_ + j];
    }

    const Tape& step_;
    const Tape& objective_;
    Workspace& step_workspace_;
    Workspace& objective_workspace_;
    std::size_t n_;
    std::size_t np_;
    std::vector<double> snapshots_;
    std::vector<double> input_;  // a state, then the parameters
    std::vector<double> output_;
    std::vector<double> state_adjoint_;
    std::vector<double> input_adjoint_;
    double* gp_;
    int changed_ = 0;
    bool seeded_ = false;
};

void check_loop_tape(const char* role, const Tape& tape, long long independents, int dependents) {
    if (tape.independent_count() != independents) {
        fail_loop_tape(role, tape, "independents", tape.independent_count(), independents);
    }
    if (tape.dependent_count() != dependents) {
        fail_loop_tape(role, tape, "dependents", tape.dependent_count(), dependents);
    }
}

}  // namespace
}  // namespace detail

int loop_gradient(short step_tag, short objective_tag, int n, int np, long steps, int snapshots,
                  const double* x0, const double* p, double* J, double* gx0, double* gp) {
    const auto fail_loop = [](const std::string& what) {
        detail::fail_argument("loop_gradient", what);
    };
    if (n < 1)
        fail_loop("n = " + std::to_string(n) + " given; a state of at least 1 entry is expected");
    if (np < 0) fail_loop("np = " + std::to_string(np) + " given; it must be >= 0");
    if (steps < 0) fail_loop("steps = " + std::to_string(steps) + " given; it must be >= 0");
    if (snapshots < 1) {
        fail_loop("snapshots = " + std::to_string(snapshots) +
                  " given; at least 1 is expected (it holds x0)");
    }
    if (step_tag == objective_tag) {
        // Their sweeps share this thread's workspace of the tag, where the step keeps its values.
        fail_loop("the step and the objective are both tape " + std::to_string(step_tag) +
                  "; two tapes are expected");
    }
    const detail::TapePointer step = detail::find_tape(step_tag, "loop_gradient");
    const detail::TapePointer objective = detail::find_tape(objective_tag, "loop_gradient");
    const long long inputs = static_cast<long long>(n) + np;
    detail::check_loop_tape("step", *step, inputs, n);
    detail::check_loop_tape("objective", *objective, inputs, 1);
    const detail::CallSite site{"loop_gradient", step.get()};
    detail::check_rows(site, "x0", x0, n);
    detail::check_rows(site, "p", p, np);
    detail::check_rows(site, "J", J, 1);
    detail::check_rows(site, "gx0", gx0, n);
    detail::check_rows(site, "gp", gp, np);
    // More snapshots than steps would stay unused.
    const int used = static_cast<int>(std::min<long>(snapshots, std::max(steps, 1L)));
    detail::LoopReversal reversal(*step, *objective, n, np, used, p, gp);
    return reversal.run(steps, used, x0, J, gx0);
}

long loop_step_evaluations(long steps, int snapshots) {
    if (steps < 0 || snapshots < 1) {
        detail::fail_argument("loop_step_evaluations",
                              "steps = " + std::to_string(steps) +
                                  ", snapshots = " + std::to_string(snapshots) +
                                  " given; steps >= 0 and snapshots >= 1 are expected");
    }
    if (steps <= 1) return 0;
    const long s = snapshots;
    const long r = detail::repetitions(steps, s);
    if (r > LONG_MAX / steps) return LONG_MAX;
    return r * steps - detail::binomial_steps(s + 1, r - 1, LONG_MAX);
}

}  // namespace abi_v1
}  // namespace korvex
