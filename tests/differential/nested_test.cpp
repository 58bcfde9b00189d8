// The graph recorded as an inner tape and called by an outer one (call_tape): every driver of the
// outer tape against the graph's own tape. Forward sweeps compute the same operations in the same
// order, so their results are equal to the bit; reverse sweeps sum the adjoints of the call's
// inputs in another order, and agree to the size of the terms they sum.
#include <gtest/gtest.h>

#include <algorithm>

#include "case_runner.h"
#include "korvex/korvex.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

// Each recording has a tag of its own, so making one tape leaves the others intact. That matters
// most for kInner, which both outer recordings call by tag.
constexpr short kFlat = 71;
constexpr short kInner = 72;
constexpr short kOuter = 73;
constexpr short kFlatSum = 74;
constexpr short kOuterSum = 75;

/// A tape of n independents that calls the tape inner (n to m) once: its results are the
/// dependents, or their sum.
Tape record_call(short tag, int n, int m, const std::vector<double>& x, bool sum) {
    // A tape must already be recorded under kInner, with n independents and m dependents, because
    // the call below names it by tag and passes arrays of those sizes.
    korvex::trace_on(tag);
    std::vector<korvex::adouble> in(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(m));
    for (int j = 0; j < n; ++j) in[static_cast<std::size_t>(j)] <<= x[static_cast<std::size_t>(j)];
    korvex::call_tape(kInner, n, in.data(), m, out.data());
    korvex::adouble total = 0.0;
    std::vector<double> marked;
    double value = 0;
    for (korvex::adouble& y : out) {
        if (sum) {
            total += y;
        } else {
            // Marking in the order of out keeps dependent i of the outer tape equal to dependent i
            // of the inner one, which the entry-by-entry comparisons rely on.
            y >>= value;
            marked.push_back(value);
        }
    }
    if (sum) {
        total >>= value;
        marked.push_back(value);
    }
    korvex::trace_off();
    // The dependent count must match what was marked above: with m = 3, the summed tape has 1
    // dependent and the plain one 3. The sweeps size their results by it.
    return Tape{tag, sum ? 1 : m, n, {}, marked};
}

/// The sum of the rows of M, as one row.
std::vector<double> row_sum(const Matrix& M) {
    // The first row sets the length, so no later row may be longer; an empty matrix gives an empty
    // row. Rows {1, 2} and {3, 4} give {4, 6}.
    std::vector<double> sum(M.empty() ? 0 : M[0].size(), 0.0);
    for (const std::vector<double>& row : M) {
        for (std::size_t j = 0; j < row.size(); ++j) sum[j] += row[j];
    }
    return sum;
}

TEST(NestedTapes, OuterDriversMatchTheGraphsTape) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        Random rnd = check_random(g);
        const Tape flat = record(kFlat, g);
        // The returned Tape is dropped since record_call needs only the tag, but this must come
        // before both calls of record_call.
        record(kInner, g);
        const Tape outer = record_call(kOuter, g.n, g.m(), g.x, false);
        for (int i = 0; i < g.m(); ++i) {
            report.same_bits(flat.dependents[static_cast<std::size_t>(i)],
                             outer.dependents[static_cast<std::size_t>(i)],
                             {"dependent as marked", i});
        }
        // The tapes are recorded at g.x, so a comparison may turn out differently at g.x2; both
        // tapes must then report the same count.
        for (const std::vector<double>* point : {&g.x, &g.x2}) {
            std::vector<double> y_flat(static_cast<std::size_t>(g.m())), y_outer(y_flat);
            const int changed_flat =
                korvex::forward(kFlat, g.m(), g.n, 0, point->data(), y_flat.data());
            const int changed_outer =
                korvex::forward(kOuter, g.m(), g.n, 0, point->data(), y_outer.data());
            if (changed_flat != changed_outer) {
                report.fail("changed comparisons: flat " + std::to_string(changed_flat) +
                            ", nested " + std::to_string(changed_outer));
            }
            const Matrix path = random_path(*point, 3, rnd);
            // Keep 4 is degree 3 plus one, which retains every coefficient for a reverse sweep,
            // while 0 retains none. The results must not depend on it.
            for (int keep : {0, 4}) {
                const Matrix want = forward(flat, path, keep);
                const Matrix got = forward(outer, path, keep);
                for (int i = 0; i < g.m(); ++i) {
                    report.same_bits(y_flat[static_cast<std::size_t>(i)],
                                     y_outer[static_cast<std::size_t>(i)],
                                     {"zero-order forward", i});
                    for (int k = 0; k <= 3; ++k) {
                        report.same_bits(
                            want[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)],
                            got[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)],
                            {"Taylor forward of degree 3", i, k});
                    }
                }
            }
        }

        // The scale adds magnitudes along all paths, so cancellation does not shrink the
        // tolerance: x - x has derivative 0 but scale 2. Binding the member to a reference keeps
        // the whole temporary alive.
        const Matrix& scale = output_sensitivity(g, g.x).absolute;
        report.agree(forward_jacobian(flat, g.x), forward_jacobian(outer, g.x), scale,
                     {"Jacobian by forward sweeps of degree 1"});
        // reverse_jacobian takes no point: it works from what the last keeping forward sweep
        // stored, so both tapes are swept at g.x first.
        forward(flat, g.x, 1);
        forward(outer, g.x, 1);
        report.agree(reverse_jacobian(flat), reverse_jacobian(outer), scale,
                     {"Jacobian by reverse sweeps"});
        korvex::sparse_matrix flat_pattern, outer_pattern;
        korvex::jac_pattern(kFlat, g.m(), g.n, flat_pattern);
        korvex::jac_pattern(kOuter, g.m(), g.n, outer_pattern);
        // Rows and columns are compared as lists, so the order of the entries has to match as well
        // as their positions.
        if (flat_pattern.row != outer_pattern.row || flat_pattern.col != outer_pattern.col) {
            report.fail("jac_pattern differs from the flat tape's");
        }

        const Tape flat_sum = record(kFlatSum, g, {Dependents::sum, false, 0});
        const Tape outer_sum = record_call(kOuterSum, g.n, g.m(), g.x, true);
        // The gradient of the sum is the column sums of the Jacobian, so its tolerance comes from
        // the column sums of the scale.
        report.agree({gradient(flat_sum, g.x)}, {gradient(outer_sum, g.x)}, {row_sum(scale)},
                     {"gradient of the sum"});
        korvex::hess_pattern(kFlatSum, g.n, flat_pattern);
        korvex::hess_pattern(kOuterSum, g.n, outer_pattern);
        if (flat_pattern.row != outer_pattern.row || flat_pattern.col != outer_pattern.col) {
            report.fail("hess_pattern differs from the flat tape's");
        }
        const std::vector<bool> unstable_power = through_integer_power_near_zero(g, g.x);
        // One flagged output is enough, because the sum contains them all. For example, a cube of
        // 0.001 is flagged and a cube of 0.5 is not.
        if (std::find(unstable_power.begin(), unstable_power.end(), true) != unstable_power.end()) {
            report.skip_unstable_power();
            // This leaves only the current graph's lambda, after its first-order and pattern
            // checks have run; just the Hessian values go unchecked.
            return;
        }
        const Matrix size = hessian_size(g, g.x);
        const Matrix want = hessian_lower(flat_sum, g.x), got = hessian_lower(outer_sum, g.x);
        for (int i = 0; i < g.n; ++i) {
            // Only the lower triangle is compared, since hessian leaves the entries above the
            // diagonal unset.
            for (int j = 0; j <= i; ++j) {
                const std::size_t r = static_cast<std::size_t>(i), c = static_cast<std::size_t>(j);
                report.agree(want[r][c], got[r][c], size[r][c], {"hessian of the sum", i, j});
            }
        }
    });
}

}  // namespace
}  // namespace differential
