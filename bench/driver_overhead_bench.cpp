// The fixed cost of a driver call: gradient on a tape of five operations (two independents, a
// product, a sine and a sum), beside the same function in plain doubles. Each timed unit is a
// batch of calls, so that the clock's own cost stays out of the figure; ns_per_call is the time
// of one gradient call.
#include <korvex/korvex.h>

#include <cmath>
#include <vector>

#include "bench_support.h"

namespace {

constexpr short small_tag = 1;
constexpr int calls_per_batch = 1000;

template <typename Scalar>
Scalar small_function(const Scalar& x0, const Scalar& x1) {
    using std::sin;
    return x0 * x1 + sin(x0);
}

void gradient_of_five_operations(benchmark::State& state) {
    korvex::trace_on(small_tag);
    korvex::adouble x0, x1;
    x0 <<= 0.5;
    x1 <<= 1.5;
    korvex::adouble y = small_function(x0, x1);
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(small_tag, stats);

    double x[2] = {0.5, 1.5};
    double g[2] = {0.0, 0.0};
    bench::compare_with_reference(
        state, 100.0,
        [&] {
            for (int call = 0; call < calls_per_batch; ++call) {
                x[0] += 1e-9;
                benchmark::DoNotOptimize(value = small_function(x[0], x[1]));
            }
        },
        [&] {
            for (int call = 0; call < calls_per_batch; ++call) {
                x[0] += 1e-9;
                korvex::gradient(small_tag, 2, x, g);
                benchmark::DoNotOptimize(g);
            }
        });
    const std::vector<double> expected{x[1] + std::cos(x[0]), x[0]};
    if (!bench::agree({g[0], g[1]}, expected, 1e-12)) state.SkipWithError("the gradient is wrong");
    state.counters["operations"] = static_cast<double>(stats[korvex::stat_operations]);
    bench::report_time_per_call(state, calls_per_batch, 100.0);
}

}  // namespace

BENCHMARK(gradient_of_five_operations)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
