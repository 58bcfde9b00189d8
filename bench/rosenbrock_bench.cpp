// Gradient of the chained Rosenbrock function f(x) = sum_{i<n-1} 100 (x_{i+1} - x_i^2)^2 +
// (1 - x_i)^2 with n = 10^5, beside the same loop in plain doubles:
//  - rosenbrock_record_gradient: trace_on(tag, 1), f, trace_off, then reverse of degree 0 on the
//    values the recording kept;
//  - rosenbrock_gradient_recorded: gradient at a new x on the tape kept from that recording.
#include <korvex/korvex.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "bench_support.h"
#include "sparse_problems.h"

namespace {

constexpr short rosenbrock_tag = 1;

// Entries are cosines, so they stay within [-1, 1] for any n; shift moves every angle, giving a
// different point of the same size.
std::vector<double> rosenbrock_point(std::size_t n, double shift) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(0.1 * static_cast<double>(i) + shift);
    return x;
}

// Term i of the sum depends on x_i and x_{i+1} only, so each pass adds to two entries and inner
// entries collect two contributions. For x = (1, 0), t = -1 and the result is (400, -200).
std::vector<double> closed_form_gradient(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> g(n, 0.0);
    // Written as i + 1 < n because n - 1 would wrap around for an empty x.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double t = x[i + 1] - x[i] * x[i];
        g[i] += -400.0 * x[i] * t - 2.0 * (1.0 - x[i]);
        g[i + 1] += 200.0 * t;
    }
    return g;
}

// x needs at least as many entries as at; its elements are overwritten as the independents, so one
// array serves repeated recordings.
void record_rosenbrock(std::vector<korvex::adouble>& x, const std::vector<double>& at) {
    // The second argument keeps the values of this evaluation, which lets a reverse sweep follow
    // without a forward sweep first.
    korvex::trace_on(rosenbrock_tag, 1);
    for (std::size_t i = 0; i < at.size(); ++i) x[i] <<= at[i];
    korvex::adouble f = bench::chained_rosenbrock(x);
    double value = 0.0;
    f >>= value;
    korvex::trace_off();
}

void rosenbrock_record_gradient(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> p = rosenbrock_point(n, 0.0);
    std::vector<korvex::adouble> x(n);
    std::vector<double> g(n);
    double value = 0.0;
    bench::compare_with_reference(
        state, 30.0, [&] { benchmark::DoNotOptimize(value = bench::chained_rosenbrock(p)); },
        [&] {
            record_rosenbrock(x, p);
            // With a single dependent, a weight of 1 makes the reverse sweep return the gradient
            // itself.
            const double weight = 1.0;
            korvex::reverse(rosenbrock_tag, 1, static_cast<int>(n), 0, &weight, g.data());
        });
    if (!bench::agree(g, closed_form_gradient(p), 1e-9))
        state.SkipWithError("the gradient is wrong");
    bench::report_tape_size(state, rosenbrock_tag);
}

void rosenbrock_gradient_recorded(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<korvex::adouble> x(n);
    record_rosenbrock(x, rosenbrock_point(n, 0.0));
    // Shifted away from the recording point, so values kept from the recording would fail the
    // check below.
    const std::vector<double> q = rosenbrock_point(n, 0.3);
    std::vector<double> g(n);
    double value = 0.0;
    bench::compare_with_reference(
        state, 25.0, [&] { benchmark::DoNotOptimize(value = bench::chained_rosenbrock(q)); },
        [&] { korvex::gradient(rosenbrock_tag, static_cast<int>(n), q.data(), g.data()); });
    if (!bench::agree(g, closed_form_gradient(q), 1e-9))
        state.SkipWithError("the gradient is wrong");
}

}  // namespace

// Manual time makes the benchmark library report the times set on the state instead of its own
// measurement of the loop.
BENCHMARK(rosenbrock_record_gradient)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rosenbrock_gradient_recorded)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
