// The tapeless scalar in vector mode (numDir = n, identity seed) against the tape: on graphs of the
// five original operations (*, +, /, sqrt, atan), and on graphs of every operation of the taping
// library (which the tapeless scalar has too, see tapeless_value_of): the same values to the bit,
// and the same Jacobian. The fixed-width scalar fixed<5> (n is at most 5) on graphs of every
// operation: the values and Jacobian of the tapeless scalar bit for bit, at both points.
#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "case_runner.h"
#include "evaluate.h"
#include "sensitivity.h"
#include "taped_graph.h"
#include "tapeless/adouble.h"
#include "tapeless/fixed.h"

namespace differential {
namespace {

constexpr short kTag = 45;
constexpr short kEveryOperationTag = 46;

/// Room for every independent of a graph.
using fixed_scalar = tanfwd::fixed<5>;

/// The value of node for a tapeless scalar (tanfwd::adouble or fixed<N>) with every operation of a
/// graph of Family::all: the same operators, in the same order, as value_of (evaluate.h) applies
/// to the other types.
template <class Scalar>
Scalar tapeless_value_of(const Node& node, const std::vector<Scalar>& v) {
    const double c = node.c;
    if (node.kind == Kind::constant) return Scalar(c);
    const Scalar& a = v[static_cast<std::size_t>(node.a)];
    const auto b = [&]() -> const Scalar& { return v[static_cast<std::size_t>(node.b)]; };
    switch (node.kind) {
        case Kind::add:
            return a + b();
        case Kind::sub:
            return a - b();
        case Kind::mul:
            return a * b();
        case Kind::div:
            return a / b();
        case Kind::add_assign:
            return updated(a, [&](Scalar& r) { r += b(); });
        case Kind::sub_assign:
            return updated(a, [&](Scalar& r) { r -= b(); });
        case Kind::mul_assign:
            return updated(a, [&](Scalar& r) { r *= b(); });
        case Kind::div_assign:
            return updated(a, [&](Scalar& r) { r /= b(); });
        case Kind::square:
            return a * a;
        case Kind::square_assign:
            return updated(a, [&](Scalar& r) { r *= r; });
        case Kind::add_c:
            return a + c;
        case Kind::c_add:
            return c + a;
        case Kind::sub_c:
            return a - c;
        case Kind::c_sub:
            return c - a;
        case Kind::mul_c:
            return a * c;
        case Kind::c_mul:
            return c * a;
        case Kind::div_c:
            return a / c;
        case Kind::c_div:
            return c / a;
        case Kind::add_c_assign:
            return updated(a, [&](Scalar& r) { r += c; });
        case Kind::sub_c_assign:
            return updated(a, [&](Scalar& r) { r -= c; });
        case Kind::mul_c_assign:
            return updated(a, [&](Scalar& r) { r *= c; });
        case Kind::div_c_assign:
            return updated(a, [&](Scalar& r) { r /= c; });
        case Kind::add_scaled_assign:
            return updated(a, [&](Scalar& r) { r += c * b(); });
        case Kind::sub_scaled_assign:
            return updated(a, [&](Scalar& r) { r -= c * b(); });
        case Kind::mul_scaled_assign:
            return updated(a, [&](Scalar& r) { r *= c * b(); });
        case Kind::div_scaled_assign:
            return updated(a, [&](Scalar& r) { r /= c * b(); });
        case Kind::neg:
            return -a;
        case Kind::pos:
            return +a;
        case Kind::exp:
            return exp(a);
        case Kind::log:
            return log(a);
        case Kind::sqrt:
            return sqrt(a);
        case Kind::sin:
            return sin(a);
        case Kind::cos:
            return cos(a);
        case Kind::tan:
            return tan(a);
        case Kind::asin:
            return asin(a);
        case Kind::acos:
            return acos(a);
        case Kind::atan:
            return atan(a);
        case Kind::fabs:
            return fabs(a);
        case Kind::pow_c:
            return pow(a, c);
        case Kind::c_pow:
            return pow(c, a);
        case Kind::pow:
            return pow(a, b());
        // The tapeless scalar has no condassign: the same choice on the same value.
        case Kind::cond_assign:
        case Kind::cond_assign_keep:
            return a.getValue() - c > 0 ? a : b();
        case Kind::fmax:
            return fmax(a, b());
        case Kind::fmin:
            return fmin(a, b());
        case Kind::fmax_c:
            return fmax(a, c);
        case Kind::c_fmin:
            return fmin(c, a);
        case Kind::compare:
            return updated(a, [&](Scalar&) { static_cast<void>(a <= b()); });
        case Kind::c_compare:
            return updated(a, [&](Scalar&) { static_cast<void>(c < a); });
        default:
            if (is_further_function(node.kind)) return further_function(node, v);
            throw std::logic_error("an operation that the tapeless evaluator does not know");
    }
}

struct TapelessResult {
    std::vector<double> values;  // of the dependents
    Matrix jacobian;             // m rows of n
};

/// The dependents of g at x and their derivatives, by a tapeless scalar in vector mode (the
/// directions beyond n of fixed_scalar stay 0); with every_operation, evaluated by
/// tapeless_value_of, otherwise by evaluate.h's evaluator (tanfwd::adouble only).
template <class Scalar = tanfwd::adouble>
TapelessResult run_tapeless(const Graph& g, const std::vector<double>& x,
                            bool every_operation = false) {
    constexpr bool run_time_width = std::is_same_v<Scalar, tanfwd::adouble>;
    if constexpr (run_time_width) tanfwd::setNumDir(static_cast<std::size_t>(g.n));
    TapelessResult result;
    std::vector<Scalar> independents(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        independents[j] = x[j];
        for (std::size_t k = 0; k < x.size(); ++k) {
            independents[j].setADValue(static_cast<std::uint32_t>(k), k == j ? 1.0 : 0.0);
        }
    }
    std::vector<Scalar> values;
    if constexpr (run_time_width) {
        if (!every_operation) values = evaluate(g, std::move(independents));
    }
    if (values.empty()) {
        values = std::move(independents);
        values.reserve(static_cast<std::size_t>(g.values()));
        for (const Node& node : g.nodes) values.push_back(tapeless_value_of(node, values));
    }
    for (const Scalar& y : outputs_of(g, values)) {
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
                report.same_bits(plain[static_cast<std::size_t>(i)],
                                 tapeless.values[static_cast<std::size_t>(i)],
                                 {"tapeless value", i});
            }
            const Matrix taped = forward_jacobian(tape, *point);
            const Matrix& scale = point == &g.x ? size : output_sensitivity(g, *point).absolute;
            report.agree(taped, tapeless.jacobian, scale, {"J by the tape vs the tapeless scalar"});
        }
    });
}

TEST(TapelessVectorMode, AgreesWithTheTapeOnEveryOperation) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        const Tape tape = record(kEveryOperationTag, g);
        // Values at both points; derivatives at the recorded point, where every argument is
        // inside its function's domain (x2 may leave it, and there NaN partials meet the zero
        // rule of the tapeless scalar, which the tape need not share).
        for (const std::vector<double>* point : {&g.x, &g.x2}) {
            const TapelessResult tapeless = run_tapeless(g, *point, true);
            const std::vector<double> plain = plain_outputs(g, *point);
            for (int i = 0; i < g.m(); ++i) {
                report.same_bits(plain[static_cast<std::size_t>(i)],
                                 tapeless.values[static_cast<std::size_t>(i)],
                                 {"tapeless value", i});
            }
            if (point != &g.x) continue;
            report.agree(forward_jacobian(tape, g.x), tapeless.jacobian,
                         output_sensitivity(g, g.x).absolute,
                         {"J by the tape vs the tapeless scalar"});
        }
    });
}

TEST(FixedWidthVectorMode, AgreesWithTheTapelessScalarOnEveryOperation) {
    for_each_case(Family::all, [](const Graph& g, Report& report) {
        // At the second point too, where arguments may leave their domains: there both scalars
        // meet the same NaNs and infinities under the same rules.
        for (const std::vector<double>* point : {&g.x, &g.x2}) {
            const TapelessResult fixed = run_tapeless<fixed_scalar>(g, *point, true);
            const TapelessResult tapeless = run_tapeless(g, *point, true);
            for (int i = 0; i < g.m(); ++i) {
                const auto row = static_cast<std::size_t>(i);
                report.same_bits(tapeless.values[row], fixed.values[row], {"fixed value", i});
                for (int j = 0; j < g.n; ++j) {
                    report.same_bits(tapeless.jacobian[row][static_cast<std::size_t>(j)],
                                     fixed.jacobian[row][static_cast<std::size_t>(j)],
                                     {"fixed derivative", i, j});
                }
            }
        }
    });
}

}  // namespace
}  // namespace differential
