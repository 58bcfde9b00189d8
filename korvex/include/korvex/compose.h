// Differentiating programs too large or too opaque to record flat: functions outside the tape
// with derivatives of their own, and time loops reversed with binomial checkpointing.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "korvex/adouble.h"
#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// Code that a tape calls as one operation y = F(x) (see call_external): the drivers call these
/// members where the sweeps reach the operation, with its inputs at the point they sweep.
///
/// What the object must do, since the library cannot check it:
///  - write exactly the entries described (m values of y, m rows of p, q rows of n, the lower
///    triangle of n rows) and nothing beyond them; a callback that writes more corrupts memory,
///    one that writes fewer leaves old values in the result;
///  - be reentrant: one tape is swept by any number of threads at once, and the drivers of all of
///    them call the same object concurrently, each with its own arrays. A member that keeps
///    state between calls must guard it (or keep it per thread);
///  - compute the same F at the same x every time: the sweeps call evaluate again where they need
///    the values (a reverse sweep never does: it reads the values its forward sweep kept).
/// An exception a member throws passes to the caller of the driver; the tape and this thread's
/// workspace stay usable, and what the driver was writing is unspecified.
class KORVEX_API external_function {
  public:
    virtual ~external_function() = default;
    /// Named in every error about the function.
    virtual const char* name() const = 0;
    /// y (m entries) = F(x) for x (n entries).
    virtual void evaluate(int n, const double* x, int m, double* y) = 0;
    /// First-order tangents: Y1 (m rows of p) = F'(x) X1 (n rows of p), at x with y = F(x). The
    /// default throws unsupported_derivative.
    virtual void tangents(int n, const double* x, int m, const double* y, int p,
                          const double* const* X1, double* const* Y1);
    /// First-order adjoints: Z (q rows of n) += U (q rows of m) F'(x). The default throws
    /// unsupported_derivative.
    virtual void adjoints(int n, const double* x, int m, const double* y, int q,
                          const double* const* U, double* const* Z);
    /// Optional: H[i][j] for 0 <= j <= i < n, the lower triangle of sum_i w_i F_i''(x) for weights
    /// w (m entries); returns whether it did (the default returns false, and the drivers that need
    /// it throw unsupported_derivative).
    virtual bool weighted_hessian(int n, const double* x, int m, const double* w, double* const* H);
    /// Optional: the structure of F'(x), asked once when the call is recorded: rows[i] (for
    /// 0 <= i < m) lists the inputs that output i depends on. The default is dense. The sparsity
    /// drivers use it, and take the Hessian of F as dense over the inputs of each output.
    virtual void jacobian_pattern(int n, int m, std::vector<std::vector<int>>& rows) const {
        rows.assign(static_cast<std::size_t>(m), std::vector<int>());
        for (std::vector<int>& row : rows) {
            for (int j = 0; j < n; ++j) row.push_back(j);
        }
    }
};

/// An external function that is linear, y = A x with A fixed: every Taylor coefficient, tangent
/// direction and adjoint goes through A (or its transpose) on its own, so every driver sweeps
/// through it at every degree, with no derivatives to write but these two members. The sweeps
/// call them for every call they reach, also where the rows hold zeros, which lets A involve
/// other processes (korvex/mpi.h): a process's sweeps then meet its peers' at the same calls.
class KORVEX_API linear_function : public external_function {
  public:
    /// Y[i][e] = sum_j A_ij X[j][e] for the m outputs i and e < entries; X has n rows.
    virtual void apply(int n, int m, int entries, const double* const* X, double* const* Y) = 0;
    /// Z[j][e] += sum_i A_ij U[i][e] for the n inputs j and e < entries; U has m rows.
    virtual void apply_transpose(int n, int m, int entries, const double* const* U,
                                 double* const* Z) = 0;
    /// Whether A is known on this process alone. A function that communicates returns false: the
    /// drivers that derive patterns or build whole Jacobians and Hessians from their own unit
    /// directions refuse a tape that calls it, since its pattern here misses its peers'.
    virtual bool local() const { return true; }

    /// For a function that communicates: the processes whose sweeps meet at its calls (size) and
    /// this process's place among them (rank, 0 .. size - 1), the same for every call of one
    /// group. The drivers that number the whole distributed function's independents and
    /// dependents (jacobian, hessian, lagrange_hessian, the vector reverse) ask the first such
    /// call of the tape, and the sweeps agree through it on repeating themselves with zero
    /// factors. The default, size 0, says nothing: those drivers then throw
    /// unsupported_derivative, and each process's sweeps decide alone.
    struct process_group {
        int size = 0;
        int rank = 0;
    };
    virtual process_group group() const { return {}; }
    /// Collective over the group: every process passes count entries of mine and gets those of
    /// all, in rank order, in all (group().size * count entries). The default, for a group of
    /// one, copies mine.
    virtual void share(int count, const long long* mine, long long* all);
    /// Whether other's calls meet the same processes, in the same ranks, as this one's; a driver
    /// that numbers the processes refuses a tape whose calls do not all share one group.
    virtual bool same_group(const linear_function& other) const { return &other == this; }

    void evaluate(int n, const double* x, int m, double* y) override;
    void tangents(int n, const double* x, int m, const double* y, int p, const double* const* X1,
                  double* const* Y1) override;
};

namespace detail {

/// What a tape holds of an external function: the program's reference to it, released (in the
/// program's own code) with the last tape that calls it, so that no standard library type crosses
/// the library's interface.
class KORVEX_API external_reference {
  public:
    virtual ~external_reference() = default;
    virtual external_function* get() const noexcept = 0;
};

/// call_external for the reference owner, which the library deletes (also when it throws). With
/// values (m entries) not null, they are the results, which the caller has computed already (with
/// any communication that took): the function is not evaluated.
KORVEX_API void record_external(external_reference* owner, int n, const adouble* x, int m,
                                adouble* y, const double* values = nullptr);

}  // namespace detail

/// While recording, records y = F(x) as one operation for x (n >= 0 actives) and y (m >= 1
/// actives, which must not be among x); outside a recording it evaluates f on the values. The tape
/// keeps f alive. With values (m entries) not null, they are the results: f is not evaluated, for a
/// function whose evaluation has effects beyond its results, such as communication, that the
/// caller has carried out already. Throws argument_error for a null f or bad sizes, and passes on
/// what evaluate throws (the tape being recorded is then unchanged).
inline void call_external(std::shared_ptr<external_function> f, int n, const adouble* x, int m,
                          adouble* y, const double* values = nullptr) {
    class shared_reference final : public detail::external_reference {
      public:
        explicit shared_reference(std::shared_ptr<external_function> f) : f_(std::move(f)) {}
        external_function* get() const noexcept override { return f_.get(); }

      private:
        std::shared_ptr<external_function> f_;
    };
    detail::record_external(f != nullptr ? new shared_reference(std::move(f)) : nullptr, n, x, m, y,
                            values);
}

/// While recording, records y = F(x) as one operation, F the tape recorded under inner_tag (n
/// independents, m >= 1 dependents), which the outer tape keeps: recording inner_tag again or
/// removing it later leaves the outer tape as it is. The outer tape stores the call's inputs only;
/// its sweeps recompute the inner values from them, with the inner tape's own sweeps (in storage
/// of their own, not the inner tag's workspace). Every driver differentiates through the call:
/// Taylor forward and reverse sweeps of any degree, the first- and second-order drivers, and the
/// patterns and dependence codes, which follow the inner tape's exact structure. The
/// inner tape's changed comparisons count in the outer driver's return. A tape that would call
/// itself, directly or through others, is a recording_error; wrong sizes a dimension_error.
/// Outside a recording it evaluates the inner tape at the values of x.
KORVEX_API void call_tape(short inner_tag, int n, const adouble* x, int m, adouble* y);

/// The gradient of J = objective(x_steps, p) where x_{k+1} = step(x_k, p) for k = 0 .. steps - 1.
/// step_tag is a tape with n + np independents (the state, then the parameters) and n dependents;
/// objective_tag another tape with n + np independents and 1 dependent. Writes J, the gradient with
/// respect to x_0 (gx0, n entries) and to p (gp, np entries).
///
/// The loop is reversed with the binomial checkpointing schedule: it stores at most `snapshots`
/// states (x_0 among them) and evaluates every step once with its values kept for the reverse
/// sweep, plus the fewest zero-order step evaluations possible with that many snapshots, which
/// loop_step_evaluations tells. Memory beyond the two tapes is the snapshots, a few vectors of
/// n + np entries and one sweep's storage of each tape, whatever the number of steps.
///
/// Returns the comparisons that change outcome, summed over the steps (each step counted once,
/// however often the schedule evaluates it) and the objective.
KORVEX_API int loop_gradient(short step_tag, short objective_tag, int n, int np, long steps,
                             int snapshots, const double* x0, const double* p, double* J,
                             double* gx0, double* gp);

/// The zero-order step evaluations that loop_gradient makes for `steps` steps with `snapshots`
/// snapshots, on top of the one kept evaluation of each step; the fewest any schedule needs. With
/// s snapshots, a schedule that evaluates no step more than r times besides its kept evaluation
/// reverses at most C(s + r, s) steps; for l steps, with r the least such that l <= C(s + r, s),
/// the fewest evaluations are r l - C(s + r, r - 1) (0 for l <= 1).
KORVEX_API long loop_step_evaluations(long steps, int snapshots);

}  // namespace abi_v1
}  // namespace korvex
