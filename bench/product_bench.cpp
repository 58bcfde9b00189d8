// Gradient of the product of n = 10^6 inputs, beside the plain double loop that computes the
// product:
//  - product_record_gradient: the whole program, recording included (trace_on, x_i <<= p_i,
//    y *= x_i, y >>= v, trace_off, gradient), with the tape's memory per recorded operation;
//  - product_gradient_recorded: gradient at a new point on a tape recorded once beforehand.
// The adouble array of the independents is made once, outside the timed code, as the reference's
// input array is.
#include <korvex/korvex.h>

#include <cstddef>
#include <vector>

#include "bench_support.h"
#include "product_tape.h"

namespace {

constexpr short product_tag = 1;

/// Whether g is the gradient of the product at p: g_i p_i equals the product for each i.
bool is_product_gradient(const std::vector<double>& p, const std::vector<double>& g) {
    const double product = bench::plain_product(p);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(bench::relative_difference(g[i] * p[i], product) <= 1e-9)) return false;
    }
    return true;
}

/// Bytes of the tape per recorded operation, with the operation records (constants included) and
/// the values a zero-order forward sweep with keep = 1 leaves for a reverse sweep counted apart.
void report_tape_memory(benchmark::State& state, const std::vector<double>& p) {
    double y = 0.0;
    korvex::forward(product_tag, 1, static_cast<int>(p.size()), 1, p.data(), &y);
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(product_tag, stats);
    const double operations = static_cast<double>(stats[korvex::stat_operations]);
    state.counters["operations"] = operations;
    state.counters["op_bytes_per_op"] =
        static_cast<double>(stats[korvex::stat_operation_bytes]) / operations;
    state.counters["kept_bytes_per_op"] =
        static_cast<double>(stats[korvex::stat_kept_value_bytes]) / operations;
}

void product_record_gradient(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> p = bench::product_point(n, 0.0);
    std::vector<korvex::adouble> x(n);
    std::vector<double> g(n);
    double product = 0.0;
    bench::compare_with_reference(
        state, 15.0, [&] { benchmark::DoNotOptimize(product = bench::plain_product(p)); },
        [&] {
            bench::record_product(product_tag, x, p);
            korvex::gradient(product_tag, static_cast<int>(n), p.data(), g.data());
        });
    if (!is_product_gradient(p, g)) state.SkipWithError("the gradient is wrong");
    report_tape_memory(state, p);
}

void product_gradient_recorded(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<korvex::adouble> x(n);
    bench::record_product(product_tag, x, bench::product_point(n, 0.0));
    const std::vector<double> q = bench::product_point(n, 1e-5);
    std::vector<double> g(n);
    double product = 0.0;
    bench::compare_with_reference(
        state, 9.0, [&] { benchmark::DoNotOptimize(product = bench::plain_product(q)); },
        [&] { korvex::gradient(product_tag, static_cast<int>(n), q.data(), g.data()); });
    if (!is_product_gradient(q, g)) state.SkipWithError("the gradient is wrong");
}

}  // namespace

BENCHMARK(product_record_gradient)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(product_gradient_recorded)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
