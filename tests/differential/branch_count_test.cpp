// Recorded comparisons against the plain evaluation's: at a point, every driver that evaluates the
// tape returns the number of the graph's comparisons whose outcome there differs from the one at
// the recorded point, whether the sweep keeps every location or only the values alive at once.
#include <gtest/gtest.h>

#include <vector>

#include "case_runner.h"
#include "evaluate.h"
#include "korvex/korvex.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 47;
constexpr short kSumTag = 48;

/// The outcome of each comparison of g at x, in graph order: a truth value, or the integer that a
/// floor or ceil gives, which is part of the branch taken as much as a comparison is.
std::vector<double> outcomes(const Graph& g, const std::vector<double>& x) {
    const std::vector<double> v = evaluate(g, x);
    const auto at = [&v](int index) { return v[static_cast<std::size_t>(index)]; };
    std::vector<double> result;
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const Node& node = g.nodes[i];
        if (node.kind == Kind::compare) result.push_back(at(node.a) <= at(node.b));
        if (node.kind == Kind::c_compare) result.push_back(node.c < at(node.a));
        if (node.kind == Kind::floor || node.kind == Kind::ceil) {
            result.push_back(v[static_cast<std::size_t>(g.n) + i]);
        }
    }
    return result;
}

/// Rows of a Taylor path for the drivers, from the library's allocator.
struct Rows {
    Rows(int rows, int columns)
        : table(korvex::myalloc2(static_cast<std::size_t>(rows),
                                 static_cast<std::size_t>(columns))) {}
    ~Rows() { korvex::myfree2(table); }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    double** table;
};

TEST(BranchCounts, EveryDriverCountsTheComparisonsThatChange) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        const Tape tape = record(kTag, g);
        const Tape sum = record(kSumTag, g, {Dependents::sum});
        const std::vector<double> recorded = outcomes(g, g.x);
        Random rnd = check_random(g);
        for (const std::vector<double>* point : {&g.x, &g.x2}) {
            const std::vector<double> here = outcomes(g, *point);
            int changed = 0;
            for (std::size_t c = 0; c < here.size(); ++c) changed += here[c] != recorded[c];
            const double expected = changed;
            std::vector<double> y(static_cast<std::size_t>(tape.m));
            for (const int keep : {0, 1}) {
                report.same_number(
                    expected, korvex::forward(kTag, tape.m, tape.n, keep, point->data(), y.data()),
                    {"zero-order forward, keep", keep});
            }
            const Matrix path = random_path(*point, 2, rnd);
            Rows X(tape.n, 3), Y(tape.m, 3);
            for (int j = 0; j < tape.n; ++j) {
                for (int k = 0; k < 3; ++k)
                    X.table[j][k] = path[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
            }
            for (const int keep : {0, 3}) {
                report.same_number(expected,
                                   korvex::forward(kTag, tape.m, tape.n, 2, keep, X.table, Y.table),
                                   {"Taylor forward of degree 2, keep", keep});
            }
            std::vector<double> gradient(static_cast<std::size_t>(g.n));
            report.same_number(expected,
                               korvex::gradient(kSumTag, g.n, point->data(), gradient.data()),
                               {"gradient"});
            Rows H(g.n, g.n);
            report.same_number(expected, korvex::hessian(kSumTag, g.n, point->data(), H.table),
                               {"hessian"});
            Rows J(tape.m, tape.n);
            report.same_number(expected,
                               korvex::jacobian(kTag, tape.m, tape.n, point->data(), J.table),
                               {"jacobian"});
            const std::vector<double> v(static_cast<std::size_t>(g.n), 1.0);
            std::vector<double> Hv(static_cast<std::size_t>(g.n));
            report.same_number(expected,
                               korvex::hess_vec(kSumTag, g.n, point->data(), v.data(), Hv.data()),
                               {"hess_vec"});
            korvex::sparse_matrix S;
            report.same_number(expected, korvex::sparse_jac(kTag, tape.m, tape.n, point->data(), S),
                               {"sparse_jac"});
            report.same_number(expected, korvex::sparse_hess(kSumTag, g.n, point->data(), S),
                               {"sparse_hess"});
        }
    });
}

}  // namespace
}  // namespace differential
