// The cost of checking recorded comparisons: a chain of n = 10^5 steps of ten operations each, one
// of them a comparison that picks the next step's input (y = v > 0.5 ? v : w), evaluated at a new
// point where no comparison changes. Two tapes of the same operations: on one the comparisons
// are recorded (one per ten operations), on the other the step compares plain values and nothing
// is recorded. Each is timed against the plain-double loop:
//  - checked_values / unchecked_values: forward(tag, 1, n, 0, x, y), keep = 0;
//  - checked_gradient / unchecked_gradient: gradient(tag, n, x, g).
// The difference between a pair is the price of the check. The adouble array of the inputs is made
// once, outside the timed code.
#include <korvex/korvex.h>

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "bench_support.h"

namespace {

constexpr short recorded_comparisons_tag = 1;
constexpr short unrecorded_comparisons_tag = 2;
constexpr std::size_t steps = 100000;

/// One step of the chain from y with input x: nine arithmetic operations and one comparison, which
/// RecordComparison decides whether to record (for doubles there is nothing to record).
template <bool RecordComparison, typename Scalar>
Scalar step(const Scalar& y, const Scalar& x) {
    using std::sin;
    const Scalar a = y * 0.75 + x;  // 2
    const Scalar s = sin(a);        // 3
    const Scalar v = s * x + 0.25;  // 5
    const Scalar w = v * v - y;     // 7
    const Scalar u = w * 0.5 - s;   // 9
    bool larger = false;            // 10: the comparison
    if constexpr (RecordComparison || std::is_same_v<Scalar, double>) {
        larger = v > 0.5;
    } else {
        larger = v.getValue() > 0.5;
    }
    return larger ? v : u;
}

template <bool RecordComparison, typename Scalar>
Scalar chain(const std::vector<Scalar>& x) {
    Scalar y = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) y = step<RecordComparison>(y, x[i]);
    return y;
}

std::vector<double> chain_point(double shift) {
    std::vector<double> p(steps);
    for (std::size_t i = 0; i < steps; ++i)
        p[i] = 0.5 + shift + 0.3 * std::sin(0.1 * static_cast<double>(i));
    return p;
}

template <bool RecordComparison>
void record_chain(short tag, std::vector<korvex::adouble>& x, const std::vector<double>& p) {
    korvex::trace_on(tag);
    for (std::size_t i = 0; i < p.size(); ++i) x[i] <<= p[i];
    korvex::adouble y = chain<RecordComparison>(x);
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
}

/// Records the chain on tag at the recorded point and returns the point it is evaluated at, where
/// every comparison keeps its outcome; skips the benchmark if one does not.
template <bool RecordComparison>
std::vector<double> prepare(benchmark::State& state, short tag) {
    std::vector<korvex::adouble> x(steps);
    record_chain<RecordComparison>(tag, x, chain_point(0.0));
    std::vector<double> q = chain_point(1e-9);
    double y = 0.0;
    if (korvex::forward(tag, 1, static_cast<int>(steps), 0, q.data(), &y) != 0) {
        state.SkipWithError("a comparison changed at the evaluation point");
    }
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    state.counters["operations"] = static_cast<double>(stats[korvex::stat_operations]);
    state.counters["comparisons"] = static_cast<double>(stats[korvex::stat_comparisons]);
    return q;
}

template <bool RecordComparison>
void values(benchmark::State& state, short tag) {
    const std::vector<double> q = prepare<RecordComparison>(state, tag);
    double y = 0.0;
    double reference = 0.0;
    bench::compare_with_reference(
        state, 10.0, [&] { benchmark::DoNotOptimize(reference = chain<true>(q)); },
        [&] { korvex::forward(tag, 1, static_cast<int>(steps), 0, q.data(), &y); });
    if (!(bench::relative_difference(y, reference) <= 1e-12))
        state.SkipWithError("the value is wrong");
}

template <bool RecordComparison>
void gradient(benchmark::State& state, short tag) {
    const std::vector<double> q = prepare<RecordComparison>(state, tag);
    std::vector<double> g(steps);
    double reference = 0.0;
    bench::compare_with_reference(
        state, 15.0, [&] { benchmark::DoNotOptimize(reference = chain<true>(q)); },
        [&] { korvex::gradient(tag, static_cast<int>(steps), q.data(), g.data()); });
    // The last input enters the last step through a = y 0.75 + x: its partial is never zero.
    if (!std::isfinite(g[steps - 1]) || g[steps - 1] == 0.0)
        state.SkipWithError("the gradient is wrong");
}

void checked_values(benchmark::State& state) { values<true>(state, recorded_comparisons_tag); }
void unchecked_values(benchmark::State& state) { values<false>(state, unrecorded_comparisons_tag); }
void checked_gradient(benchmark::State& state) { gradient<true>(state, recorded_comparisons_tag); }
void unchecked_gradient(benchmark::State& state) {
    gradient<false>(state, unrecorded_comparisons_tag);
}

}  // namespace

BENCHMARK(checked_values)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(unchecked_values)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(checked_gradient)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(unchecked_gradient)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
