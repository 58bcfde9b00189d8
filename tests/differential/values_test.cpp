// Taped values against the plain-double evaluation of the same graph: the tape must replay exactly
// the IEEE operations the program performed, so the results are equal to the bit.
#include <gtest/gtest.h>

#include <cmath>

#include "case_runner.h"
#include "evaluate.h"
#include "taped_graph.h"

namespace differential {
namespace {

constexpr short kTag = 41;

TEST(TapedValues, EqualPlainEvaluationBitwise) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        const std::vector<double> plain = evaluate(g, g.x);
        const Tape tape = record(kTag, g);
        for (int v = 0; v < g.values(); ++v) {
            report.same_bits(plain[static_cast<std::size_t>(v)],
                             tape.values[static_cast<std::size_t>(v)],
                             {"value while recording", v});
        }
        const std::vector<double> out = outputs_of(g, plain);
        for (int i = 0; i < g.m(); ++i) {
            report.same_bits(out[static_cast<std::size_t>(i)],
                             tape.dependents[static_cast<std::size_t>(i)],
                             {"dependent as marked", i});
        }
        Random rnd = check_random(g);
        for (const std::vector<double>* point : {&g.x, &g.x2}) {
            const std::vector<double> plain_values = evaluate(g, *point);
            const std::vector<double> expected = outputs_of(g, plain_values);
            const std::vector<double> zero_order = forward(tape, *point, 0);
            const std::vector<double> zero_order_kept = forward(tape, *point, 1);
            // The value coefficient of a Taylor sweep is the same computation. A sweep that keeps
            // nothing stores only the values alive at once, in other places than one that keeps
            // every location's: the arithmetic, and so every bit, must be the same.
            const Matrix path = random_path(*point, 2, rnd);
            const Matrix taylor = forward(tape, path, 0);
            const Matrix taylor_kept = forward(tape, path, 3);
            for (int i = 0; i < g.m(); ++i) {
                const std::size_t r = static_cast<std::size_t>(i);
                report.same_bits(expected[r], zero_order[r], {"zero-order forward", i});
                report.same_bits(expected[r], zero_order_kept[r], {"zero-order forward, kept", i});
                report.same_bits(expected[r], taylor[r][0], {"Taylor forward, coefficient 0", i});
                for (std::size_t k = 1; k < taylor[r].size(); ++k) {
                    report.same_bits(taylor_kept[r][k], taylor[r][k],
                                     {"Taylor forward kept and not", i});
                }
            }
        }
    });
}

}  // namespace
}  // namespace differential
