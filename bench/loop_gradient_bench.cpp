// loop_gradient on a loop of 10^5 steps of a 100-state step of about 10^3 operations, with 50
// snapshots, beside one forward pass of the loop (zero-order sweeps of the step tape, keeping
// nothing). The ratio's goal is the schedule's step evaluations per step plus 3. Counters:
//   evals_per_step    step evaluations per step that loop_gradient makes (the kept one included),
//                     counted by an external function in a step of the same loop length
//   optimum_per_step  the fewest any schedule with 50 snapshots makes: 1 + (r l - C(s + r, r - 1))
//   / l us_per_step       time of loop_gradient per step, in microseconds peak_extra_bytes  the
//   most bytes allocated during one loop_gradient call beyond what was
//                     allocated before it (the tapes and, after the first call, the workspaces)
//   first_extra_bytes the same for the first call, which also makes the sweeps' storage
// Before timing it checks the gradient against the flat recording of a loop of 10^3 steps.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "bench_support.h"

namespace {
std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> peak{0};

void* counted_allocation(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t now = allocated.fetch_add(size) + size;
    std::size_t high = peak.load();
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
    return p;
}
void released(void* p, std::size_t size) {
    if (p != nullptr) allocated.fetch_sub(size);
    std::free(p);
}
}  // namespace

// Sized deletes only, so that every release subtracts what its allocation added; the library and
// the standard containers release through them (C++14 sized deallocation).
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p, std::size_t size) noexcept { released(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { released(p, size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }

namespace {

constexpr short step_tag = 1;
constexpr short objective_tag = 2;
constexpr short flat_tag = 3;
constexpr int n = 100;
constexpr int np = 2;
constexpr int snapshots = 50;

/// One explicit step: about 10 operations per state entry.
template <typename T>
std::vector<T> step(const std::vector<T>& x, const std::vector<T>& p) {
    std::vector<T> next(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const T& right = x[(i + 1) % x.size()];
        next[i] = x[i] + 1e-4 * (p[0] * sin(right) - p[1] * x[i] * x[i] + 0.5 * cos(x[i]));
    }
    return next;
}

template <typename T>
T objective(const std::vector<T>& x, const std::vector<T>& p) {
    T sum = p[0] * p[1];
    for (const T& entry : x) sum += entry * entry;
    return sum;
}

std::vector<double> initial_state() {
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.5 + 0.01 * i;
    return x;
}
const std::vector<double> p0{0.9, 0.4};

template <typename Body>
void record(short tag, long steps, Body&& body) {
    korvex::trace_on(tag);
    std::vector<korvex::adouble> x(n), p(np);
    const std::vector<double> x0 = initial_state();
    for (int i = 0; i < n; ++i) x[i] <<= x0[i];
    for (int j = 0; j < np; ++j) p[j] <<= p0[j];
    std::vector<korvex::adouble> out = body(x, p, steps);
    for (korvex::adouble& y : out) {
        double value;
        y >>= value;
    }
    korvex::trace_off();
}

using Actives = std::vector<korvex::adouble>;

void record_parts() {
    record(step_tag, 1, [](Actives& x, Actives& p, long) { return step(x, p); });
    record(objective_tag, 1, [](Actives& x, Actives& p, long) { return Actives{objective(x, p)}; });
}

/// loop_gradient's J and gradient, state then parameters.
std::vector<double> loop(long steps, double& J) {
    const std::vector<double> x0 = initial_state();
    std::vector<double> g(n + np);
    korvex::loop_gradient(step_tag, objective_tag, n, np, steps, snapshots, x0.data(), p0.data(),
                          &J, g.data(), g.data() + n);
    return g;
}

/// The step evaluations loop_gradient makes for `steps` steps, counted by a step that is an
/// external function.
long counted_evaluations(long steps) {
    class Counting : public korvex::external_function {
      public:
        const char* name() const override { return "counting"; }
        void evaluate(int, const double* x, int, double* y) override {
            ++count;
            y[0] = 0.5 * x[0] + x[1];
        }
        void adjoints(int, const double*, int, const double*, int q, const double* const* U,
                      double* const* Z) override {
            for (int w = 0; w < q; ++w) Z[w][0] += 0.5 * U[w][0], Z[w][1] += U[w][0];
        }
        long count = 0;
    };
    constexpr short counting_step = 4, counting_objective = 5;
    auto counting = std::make_shared<Counting>();
    double value = 0;
    korvex::trace_on(counting_step);
    korvex::adouble in[2], out[1];
    in[0] <<= 1.0;
    in[1] <<= 1.0;
    korvex::call_external(counting, 2, in, 1, out);
    out[0] >>= value;
    korvex::trace_off();
    korvex::trace_on(counting_objective);
    korvex::adouble x, p;
    x <<= 1.0;
    p <<= 1.0;
    korvex::adouble J = x * p;
    J >>= value;
    korvex::trace_off();
    const double x0 = 1.0, p0 = 1.0;
    double gx = 0, gp = 0;
    counting->count = 0;  // the evaluation while recording aside
    korvex::loop_gradient(counting_step, counting_objective, 1, 1, steps, snapshots, &x0, &p0,
                          &value, &gx, &gp);
    korvex::remove_tape(counting_step);
    korvex::remove_tape(counting_objective);
    return counting->count;
}

bool agrees_with_flat_recording() {
    const long steps = 1000;
    record(flat_tag, steps, [](Actives& x, Actives& p, long count) {
        for (long k = 0; k < count; ++k) x = step(x, p);
        return Actives{objective(x, p)};
    });
    std::vector<double> input = initial_state();
    input.insert(input.end(), p0.begin(), p0.end());
    std::vector<double> flat(n + np);
    korvex::gradient(flat_tag, n + np, input.data(), flat.data());
    korvex::remove_tape(flat_tag);
    double J = 0;
    return bench::agree(loop(steps, J), flat, 1e-12);
}

void loop_gradient_bench(benchmark::State& state) {
    const long steps = state.range(0);
    record_parts();
    if (!agrees_with_flat_recording()) {
        state.SkipWithError("loop_gradient differs from the flat recording");
        return;
    }
    double J = 0;
    const std::size_t before_first = allocated.load();
    peak.store(before_first);
    loop(steps, J);
    const double first_extra = static_cast<double>(peak.load() - before_first);
    const std::size_t before = allocated.load();
    peak.store(before);
    loop(steps, J);
    const double peak_extra = static_cast<double>(peak.load() - before);

    std::vector<double> input = initial_state();
    input.insert(input.end(), p0.begin(), p0.end());
    std::vector<double> next(n);
    const auto forward_pass = [&] {
        for (long k = 0; k < steps; ++k) {
            korvex::forward(step_tag, n, n + np, 0, input.data(), next.data());
            std::copy(next.begin(), next.end(), input.begin());
        }
        benchmark::DoNotOptimize(input.data());
    };
    const double evaluations = static_cast<double>(counted_evaluations(steps)) / steps;
    const double optimum =
        1.0 + static_cast<double>(korvex::loop_step_evaluations(steps, snapshots)) / steps;
    bench::compare_with_reference(state, evaluations + 3.0, forward_pass, [&] {
        loop(steps, J);
        benchmark::DoNotOptimize(J);
    });
    state.counters["evals_per_step"] = evaluations;
    state.counters["optimum_per_step"] = optimum;
    state.counters["us_per_step"] = state.counters["ratio"] * state.counters["ref_us"] / steps;
    state.counters["peak_extra_bytes"] = peak_extra;
    state.counters["first_extra_bytes"] = first_extra;
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(step_tag, stats);
    state.counters["step_operations"] = static_cast<double>(stats[korvex::stat_operations]);
}

}  // namespace

BENCHMARK(loop_gradient_bench)
    ->Arg(100000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
