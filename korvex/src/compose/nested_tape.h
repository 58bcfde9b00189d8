// A tape called by another as one operation (call_tape): an external function whose members run
// the inner tape's own sweeps, plus the Taylor sweeps of every degree that only a tape offers.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "korvex/compose.h"
#include "sparse/sparsity.h"
#include "sweeps/taylor_reverse.h"
#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

class TapeFunction final : public external_function {
  public:
    explicit TapeFunction(TapePointer inner);

    const Tape& tape() const { return *inner_; }
    /// How output i depends on input j (dependence_pattern of the inner tape): codes()[i n + j].
    const std::vector<short>& codes() const { return codes_; }
    /// The lower triangle of the inner tape's Hessian pattern, over its independents.
    const RowPattern& hessian_structure() const { return hessian_structure_; }
    const char* name() const override { return name_.c_str(); }
    void evaluate(int n, const double* x, int m, double* y) override;
    void tangents(int n, const double* x, int m, const double* y, int p, const double* const* X1,
                  double* const* Y1) override;
    void adjoints(int n, const double* x, int m, const double* y, int q, const double* const* U,
                  double* const* Z) override;
    bool weighted_hessian(int n, const double* x, int m, const double* w,
                          double* const* H) override;
    void jacobian_pattern(int n, int m, std::vector<std::vector<int>>& rows) const override;

    /// Forward sweep of degree d on the inner tape, kept: input j's coefficients in X[j][0 .. d],
    /// output i's into Y[i][0 .. d]. Returns the inner comparisons that change when `count`.
    int taylor(int degree, const double* const* X, double* const* Y);

    /// After taylor of degree d: adds to the inputs' adjoint rows what the outputs' carry. The
    /// adjoint of coefficient k of output i for weight vector w is output_adjoint(i, w, k), and
    /// input_adjoint(j, w, k) receives that of input j; a seed at coefficient k reaches
    /// coefficients 0 .. k, by an inner reverse sweep of degree k.
    template <typename OutputAdjoint, typename InputAdjoint>
    void reverse(int degree, std::size_t q, OutputAdjoint&& output_adjoint,
                 InputAdjoint&& input_adjoint);

  private:
    struct PerThread {
        Workspace workspace;
        std::vector<double> first, second;
    };
    /// This thread's storage for the inner sweeps: its own, not that of the inner tag, whose kept
    /// sweeps the program may still use.
    PerThread& local();

    TapePointer inner_;
    std::string name_;
    std::vector<short> codes_;
    RowPattern hessian_structure_;
    std::mutex mutex_;
    std::unordered_map<std::thread::id, std::unique_ptr<PerThread>> threads_;
};

template <typename OutputAdjoint, typename InputAdjoint>
void TapeFunction::reverse(int degree, std::size_t q, OutputAdjoint&& output_adjoint,
                           InputAdjoint&& input_adjoint) {
    PerThread& state = local();
    Workspace& workspace = state.workspace;
    const Tape& inner = *inner_;
    const std::size_t m = inner.dependents.size();
    const std::size_t n = inner.independents.size();
    std::vector<double>& seeds = state.second;
    seeds.resize(q * m);
    for (int k = 0; k <= degree; ++k) {
        bool any = false;
        for (std::size_t w = 0; w < q; ++w) {
            for (std::size_t i = 0; i < m; ++i) {
                seeds[w * m + i] = output_adjoint(i, w, k);
                any |= seeds[w * m + i] != 0.0;
            }
        }
        if (!any) continue;
        reverse_sweep(inner, workspace, k, q, seeds.data());
        for (std::size_t w = 0; w < q; ++w) {
            for (std::size_t j = 0; j < n; ++j) {
                for (int e = 0; e <= k; ++e) {
                    // weighted_derivative's coefficient k - e is the adjoint of coefficient e.
                    input_adjoint(j, w, e) +=
                        weighted_derivative(inner, workspace, k, q, w, static_cast<int>(j), k - e);
                }
            }
        }
    }
}

/// The changed comparisons of inner tapes that this thread's sweeps evaluated, in total: a driver
/// adds the growth over its sweep to its own count.
int& nested_changes() noexcept;

/// Whether tape calls the tape recorded under tag, directly or through others.
bool calls_tag(const Tape& tape, short tag);

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
