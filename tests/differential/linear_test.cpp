// The graph behind a linear external function (korvex::linear_function) that copies the
// independents: every sweep passes its rows through apply or apply_transpose at every degree, and
// a copy changes no bit of a Taylor coefficient, so the forward sweeps equal the graph's own tape
// to the bit and the first-order reverse sweep and Jacobian agree to the size of their terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "case_runner.h"
#include "korvex/korvex.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kFlat = 81;
constexpr short kInner = 82;
constexpr short kThrough = 83;

class Copy final : public korvex::linear_function {
  public:
    const char* name() const override { return "copy"; }
    void apply(int n, int, int entries, const double* const* X, double* const* Y) override {
        for (int j = 0; j < n; ++j) std::copy(X[j], X[j] + entries, Y[j]);
    }
    void apply_transpose(int n, int, int entries, const double* const* U,
                         double* const* Z) override {
        for (int j = 0; j < n; ++j) {
            for (int e = 0; e < entries; ++e) Z[j][e] += U[j][e];
        }
    }
};

TEST(LinearFunctions, EverySweepThroughACopyMatchesTheGraphsTape) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        Random rnd = check_random(g);
        const Tape flat = record(kFlat, g);
        record(kInner, g);
        korvex::trace_on(kThrough);
        std::vector<korvex::adouble> in(static_cast<std::size_t>(g.n)), copied(in.size()),
            out(static_cast<std::size_t>(g.m()));
        for (int j = 0; j < g.n; ++j) in[static_cast<std::size_t>(j)] <<= g.x[j];
        korvex::call_external(std::make_shared<Copy>(), g.n, in.data(), g.n, copied.data());
        korvex::call_tape(kInner, g.n, copied.data(), g.m(), out.data());
        double value = 0;
        for (korvex::adouble& y : out) y >>= value;
        korvex::trace_off();
        const Tape through{kThrough, g.m(), g.n, {}, {}};

        const Matrix path = random_path(g.x2, 3, rnd);
        const Matrix want = forward(flat, path, 4), got = forward(through, path, 4);
        for (int i = 0; i < g.m(); ++i) {
            for (int k = 0; k <= 3; ++k) {
                report.same_bits(want[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)],
                                 got[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)],
                                 {"Taylor forward of degree 3", i, k});
            }
        }
        std::vector<double> u(static_cast<std::size_t>(g.m()));
        for (double& w : u) w = rnd.uniform(-1.0, 1.0);
        const Matrix& scale = output_sensitivity(g, g.x).absolute;
        forward(flat, g.x, 1);
        forward(through, g.x, 1);
        const Matrix z_flat = reverse(flat, 0, u), z_through = reverse(through, 0, u);
        for (int j = 0; j < g.n; ++j) {
            // The adjoints are sums of the Jacobian's entries weighted by u.
            double size = 0.0;
            for (int i = 0; i < g.m(); ++i) {
                size += std::fabs(u[static_cast<std::size_t>(i)]) *
                        scale[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
            }
            report.agree(z_flat[static_cast<std::size_t>(j)][0],
                         z_through[static_cast<std::size_t>(j)][0], size,
                         {"reverse of degree 0", j});
        }
        report.agree(forward_jacobian(flat, g.x), forward_jacobian(through, g.x), scale,
                     {"Jacobian by forward sweeps of degree 1"});
    });
}

}  // namespace
}  // namespace differential
