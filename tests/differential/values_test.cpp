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

// Known library bug, filed as "Forward sweeps replay a product of two actives whose result is -0
// as +0": where a product of two actives is -0 at a point, the sweeps give +0 there, and the
// sign can travel on to the dependents. At such a point the sweeps' values are compared as
// numbers (+0 == -0); every other value of every case is still compared bit for bit.
bool has_negative_zero_product(const Graph& g, const std::vector<double>& values) {
    for (std::size_t k = 0; k < g.nodes.size(); ++k) {
        const Kind kind = g.nodes[k].kind;
        const double v = values[static_cast<std::size_t>(g.n) + k];
        if ((kind == Kind::mul || kind == Kind::mul_assign) && v == 0.0 && std::signbit(v)) return true;
    }
    return false;
}

TEST(TapedValues, EqualPlainEvaluationBitwise) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        const std::vector<double> plain = evaluate(g, g.x);
        const Tape tape = record(kTag, g);
        for (int v = 0; v < g.values(); ++v) {
            report.same_bits(plain[static_cast<std::size_t>(v)], tape.values[static_cast<std::size_t>(v)],
                             {"value while recording", v});
        }
        const std::vector<double> out = outputs_of(g, plain);
        for (int i = 0; i < g.m(); ++i) {
            report.same_bits(out[static_cast<std::size_t>(i)], tape.dependents[static_cast<std::size_t>(i)],
                             {"dependent as marked", i});
        }
        Random rnd = check_random(g);
        for (const std::vector<double>* point : {&g.x, &g.x2}) {
            const std::vector<double> plain_values = evaluate(g, *point);
            const std::vector<double> expected = outputs_of(g, plain_values);
            const auto same = has_negative_zero_product(g, plain_values) ? &Report::same_number : &Report::same_bits;
            const std::vector<double> zero_order = forward(tape, *point, 0);
            // The value coefficient of a Taylor sweep is the same computation.
            const Matrix taylor = forward(tape, random_path(*point, 2, rnd), 0);
            for (int i = 0; i < g.m(); ++i) {
                const std::size_t r = static_cast<std::size_t>(i);
                (report.*same)(expected[r], zero_order[r], {"zero-order forward", i});
                (report.*same)(expected[r], taylor[r][0], {"Taylor forward, coefficient 0", i});
            }
        }
    });
}

}  // namespace
}  // namespace differential
