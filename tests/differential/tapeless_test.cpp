// The tapeless scalar in vector mode (numDir = n, identity seed) against the tape, on graphs built
// only from the operations it has: the same values to the bit, and the same Jacobian.
#include <gtest/gtest.h>

#include "case_runner.h"
#include "evaluate.h"
#include "sensitivity.h"
#include "taped_graph.h"
#include "tapeless/adouble.h"

namespace differential {
namespace {

constexpr short kTag = 45;

struct TapelessResult {
    std::vector<double> values;  // of the dependents
    Matrix jacobian;             // m rows of n
};

/// The dependents of g at x and their derivatives, by the tapeless scalar in vector mode.
TapelessResult run_tapeless(const Graph& g, const std::vector<double>& x) {
    tanfwd::setNumDir(static_cast<std::size_t>(g.n));  // no scalar is alive here
    TapelessResult result;
    std::vector<tanfwd::adouble> independents(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        independents[j] = x[j];
        for (std::size_t k = 0; k < x.size(); ++k) {
            independents[j].setADValue(static_cast<std::uint32_t>(k), k == j ? 1.0 : 0.0);
        }
    }
    for (const tanfwd::adouble& y : outputs_of(g, evaluate(g, std::move(independents)))) {
        result.values.push_back(y.getValue());
        result.jacobian.emplace_back(y.getADValue(), y.getADValue() + g.n);
    }
    return result;
}

TEST(TapelessVectorMode, AgreesWithTheTape) {
    for_each_case(Family::tapeless, [](const Graph& g, Report& report) {
        const Tape tape = record(kTag, g);
        const Matrix& size = output_sensitivity(g, g.x).absolute;
        for (const std::vector<double>* point : {&g.x, &g.x2}) {
            const TapelessResult tapeless = run_tapeless(g, *point);
            const std::vector<double> plain = plain_outputs(g, *point);
            for (int i = 0; i < g.m(); ++i) {
                report.same_bits(plain[static_cast<std::size_t>(i)], tapeless.values[static_cast<std::size_t>(i)],
                                 {"tapeless value", i});
            }
            const Matrix taped = forward_jacobian(tape, *point);
            const Matrix& scale = point == &g.x ? size : output_sensitivity(g, *point).absolute;
            report.agree(taped, tapeless.jacobian, scale, {"J by the tape vs the tapeless scalar"});
        }
    });
}

}  // namespace
}  // namespace differential
