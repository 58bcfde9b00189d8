// A loop of 10^4 calls of an inner tape of about 10^3 operations (call_tape), beside the same loop
// recorded flat. The ratio is the nested tape's gradient time over the flat tape's; the goal is
// 2.5 or less. Counters:
//   op_bytes_ratio  bytes of the outer tape's operation records over the flat tape's (goal 0.02)
//   outer_ops       operations on the outer tape
// Before timing it checks that the gradients agree to 1e-12.
#include <vector>

#include "bench_support.h"

namespace {

constexpr short inner_tag = 1;
constexpr short outer_tag = 2;
constexpr short flat_tag = 3;
constexpr int width = 10;  // state entries passed from call to call
constexpr int calls = 10000;

/// About 10^3 operations: 10 rounds over the state.
template <typename T>
void inner_function(const T* x, T* y) {
    std::vector<T> s(x, x + width);
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < width; ++i) {
            s[i] = s[i] + 1e-3 * (sin(s[(i + 1) % width]) * s[i] - 0.1 * s[i] * s[i]);
        }
    }
    for (int i = 0; i < width; ++i) y[i] = s[i];
}

std::vector<double> point() {
    std::vector<double> x(width);
    for (int i = 0; i < width; ++i) x[i] = 0.3 + 0.05 * i;
    return x;
}

template <typename Call>
void record_loop(short tag, Call&& call) {
    const std::vector<double> x0 = point();
    korvex::trace_on(tag);
    std::vector<korvex::adouble> x(width), y(width);
    for (int i = 0; i < width; ++i) x[i] <<= x0[i];
    for (int k = 0; k < calls; ++k) {
        call(x.data(), y.data());
        x = y;
    }
    korvex::adouble J = 0.0;
    for (const korvex::adouble& entry : x) J += entry * entry;
    double value;
    J >>= value;
    korvex::trace_off();
}

double operation_bytes(short tag) {
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    return static_cast<double>(stats[korvex::stat_operation_bytes]);
}

void nested_tape_gradient(benchmark::State& state) {
    {
        const std::vector<double> x0 = point();
        korvex::trace_on(inner_tag);
        std::vector<korvex::adouble> x(width), y(width);
        for (int i = 0; i < width; ++i) x[i] <<= x0[i];
        inner_function(x.data(), y.data());
        for (korvex::adouble& entry : y) {
            double value;
            entry >>= value;
        }
        korvex::trace_off();
    }
    record_loop(outer_tag, [](korvex::adouble* x, korvex::adouble* y) {
        korvex::call_tape(inner_tag, width, x, width, y);
    });
    record_loop(flat_tag, [](korvex::adouble* x, korvex::adouble* y) { inner_function(x, y); });
    const std::vector<double> x = point();
    std::vector<double> nested(width), flat(width);
    korvex::gradient(outer_tag, width, x.data(), nested.data());
    korvex::gradient(flat_tag, width, x.data(), flat.data());
    if (!bench::agree(nested, flat, 1e-12)) {
        state.SkipWithError("the nested tape's gradient differs from the flat one's");
        return;
    }
    bench::compare_with_reference(
        state, 2.5,
        [&] {
            korvex::gradient(flat_tag, width, x.data(), flat.data());
            benchmark::DoNotOptimize(flat.data());
        },
        [&] {
            korvex::gradient(outer_tag, width, x.data(), nested.data());
            benchmark::DoNotOptimize(nested.data());
        });
    state.counters["op_bytes_ratio"] = operation_bytes(outer_tag) / operation_bytes(flat_tag);
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(outer_tag, stats);
    state.counters["outer_ops"] = static_cast<double>(stats[korvex::stat_operations]);
}

}  // namespace

BENCHMARK(nested_tape_gradient)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
