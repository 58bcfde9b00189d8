// The vector reverse sweep (one weight vector e_i per dependent, double*** results) against m
// scalar reverse sweeps after the same kept forward sweep, and its dependence codes against the
// classes of the operations on the graph's paths.
#include <gtest/gtest.h>

#include <string>

#include "case_runner.h"
#include "sensitivity.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 52;
constexpr short kEveryTag = 53;

TEST(VectorReverse, AgreesWithScalarReversesAndTheDependencePattern) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        Random rnd = check_random(g);
        const int d = rnd.below(4);
        const Matrix X = random_path(g.x, d, rnd);
        const Matrix sizes = taylor_sizes(kEveryTag, g, X);
        const Matrix& first = output_sensitivity(g, g.x).absolute;
        const Tape tape = record(kTag, g);
        forward(tape, X, d + 1);
        std::vector<std::vector<short>> classes;
        const std::vector<Matrix> Z = reverse(tape, d, classes);
        for (int i = 0; i < g.m(); ++i) {
            const std::size_t row = static_cast<std::size_t>(i);
            Matrix scale = zeros(g.n, d + 1);
            for (std::size_t j = 0; j < scale.size(); ++j) {
                for (std::size_t k = 0; k < scale[j].size(); ++k)
                    scale[j][k] = sizes[row][k] + first[row][j];
            }
            report.agree(
                reverse(tape, d, unit(g.m(), i)), Z[row], scale,
                {"scalar reverse with e_i vs vector reverse, entries j, k of dependent", i});
        }
        const std::vector<std::vector<short>> expected = dependence_classes(g);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            for (std::size_t j = 0; j < expected[i].size(); ++j) {
                if (classes[i][j] == expected[i][j]) continue;
                report.fail("dependence code [" + std::to_string(i) + "] [" + std::to_string(j) +
                            "]: expected " + std::to_string(expected[i][j]) + ", got " +
                            std::to_string(classes[i][j]));
            }
        }
    });
}

}  // namespace
}  // namespace differential
