// What the benchmarks of the taping library share: each times a plain-double reference and the
// differentiated workload in the same iterations, reports the ratio of their times as counters,
// and the run ends with a table of those ratios beside their goals.
//
// Run a benchmark program from the build tree, e.g. build-bench/bench/product_bench; by default
// it repeats each benchmark five times and shows the mean, median, standard deviation and
// coefficient of variation, and its closing table gives the medians. Google Benchmark's flags
// (--benchmark_filter, --benchmark_repetitions, --benchmark_min_time, ...) apply as usual, except
// that the screen always gets this console table: for JSON or CSV, use --benchmark_out=FILE with
// --benchmark_out_format.
#pragma once

#include <benchmark/benchmark.h>
#include <korvex/korvex.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

/// Wall-clock seconds of one call of work. Memory is clobbered on both sides, so the compiler
/// can neither hoist the work out of the benchmark loop nor drop what it stores.
template <typename Work>
double seconds_of(Work& work) {
    benchmark::ClobberMemory();
    const auto start = std::chrono::steady_clock::now();
    work();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Times reference() and then differentiated() once in every iteration, so that both see the same
/// load. The benchmark's Time column is that of the differentiated work alone (declare the
/// benchmark with UseManualTime()); its CPU column covers the whole iteration, both parts.
/// Counters:
///   ratio      mean differentiated time / mean reference time: the figure the goal is about
///   ratio_min  fastest differentiated run / fastest reference run: steadier on a loaded machine
///   ref_us     mean reference time, in microseconds
///   goal       the ratio aimed at
/// With prepare, untimed work runs before each iteration (e.g. recording a tape anew).
template <typename Reference, typename Differentiated, typename Prepare>
void compare_with_reference(benchmark::State& state, double goal, Reference&& reference,
                            Differentiated&& differentiated, Prepare&& prepare) {
    constexpr double never = std::numeric_limits<double>::infinity();
    double reference_total = 0.0;
    double differentiated_total = 0.0;
    double reference_fastest = never;
    double differentiated_fastest = never;
    for (auto _ : state) {
        prepare();
        const double reference_seconds = seconds_of(reference);
        const double differentiated_seconds = seconds_of(differentiated);
        state.SetIterationTime(differentiated_seconds);
        reference_total += reference_seconds;
        differentiated_total += differentiated_seconds;
        reference_fastest = std::min(reference_fastest, reference_seconds);
        differentiated_fastest = std::min(differentiated_fastest, differentiated_seconds);
    }
    state.counters["ratio"] = differentiated_total / reference_total;
    state.counters["ratio_min"] = differentiated_fastest / reference_fastest;
    state.counters["ref_us"] = 1e6 * reference_total / static_cast<double>(state.iterations());
    state.counters["goal"] = goal;
}

template <typename Reference, typename Differentiated>
void compare_with_reference(benchmark::State& state, double goal, Reference&& reference,
                            Differentiated&& differentiated) {
    compare_with_reference(state, goal, reference, differentiated, [] {});
}

/// For a benchmark whose goal is a time per call rather than a ratio, each of its timed units
/// making calls calls after compare_with_reference: replaces the ratio goal by
///   ns_per_call  mean differentiated time of one call, in nanoseconds
///   ns_goal      the time per call aimed at
inline void report_time_per_call(benchmark::State& state, int calls, double goal_ns) {
    const double unit_us = state.counters["ratio"] * state.counters["ref_us"];
    state.counters["ns_per_call"] = 1e3 * unit_us / calls;
    state.counters["ns_goal"] = goal_ns;
    state.counters.erase("goal");
}

/// The size of the tape named tag, as counters: operations on it and recorded (before trace_off
/// fused some), and bytes of its operation records per operation.
inline void report_tape_size(benchmark::State& state, short tag) {
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    const double operations = static_cast<double>(stats[korvex::stat_operations]);
    state.counters["operations"] = operations;
    state.counters["recorded_ops"] = static_cast<double>(stats[korvex::stat_recorded_operations]);
    state.counters["op_bytes_per_op"] =
        static_cast<double>(stats[korvex::stat_operation_bytes]) / operations;
}

/// Relative distance of a from b, scaled by the larger magnitude (0 when both are 0).
inline double relative_difference(double a, double b) {
    const double scale = std::max(std::fabs(a), std::fabs(b));
    return scale == 0.0 ? 0.0 : std::fabs(a - b) / scale;
}

/// Whether every entry of a agrees with the same entry of b to the relative tolerance.
inline bool agree(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(relative_difference(a[i], b[i]) <= tolerance)) return false;
    }
    return true;
}

/// The console report, closed by one line per benchmark: its ratio (the median over the
/// repetitions when there are several) beside its goal, met or missed.
class RatioSummaryReporter : public benchmark::ConsoleReporter {
  public:
    RatioSummaryReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool summary = run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median"
                                                                   : run.repetitions == 1;
            if (!summary) continue;
            benchmark::BenchmarkName name = run.run_name;
            name.time_type.clear();  // every benchmark here uses manual time
            for (const auto& [figure, unit] :
                 {std::pair{"ratio", "x"}, std::pair{"ns_per_call", " ns"}}) {
                const auto value = run.counters.find(figure);
                const auto goal = run.counters.find(unit[0] == 'x' ? "goal" : "ns_goal");
                if (value != run.counters.end() && goal != run.counters.end()) {
                    summaries_.push_back(
                        {name.str(), value->second.value, goal->second.value, unit});
                }
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        out << "\nTime relative to the plain-double reference, or per call (median over "
               "repetitions):\n";
        for (const Summary& summary : summaries_) {
            out << "  " << std::left << std::setw(44) << summary.name << std::right << std::fixed
                << std::setprecision(2) << std::setw(8) << summary.value << summary.unit
                << "   goal <= " << std::setprecision(1) << summary.goal << summary.unit << ": ";
            if (summary.value <= summary.goal) {
                out << "met\n";
            } else {
                out << "missed, " << std::setprecision(2) << summary.value / summary.goal
                    << " times the goal\n";
            }
        }
        out << std::defaultfloat;
    }

  private:
    struct Summary {
        std::string name;
        double value;
        double goal;
        const char* unit;
    };
    std::vector<Summary> summaries_;
};

/// The main of a benchmark program: five repetitions of each benchmark, only their mean, median,
/// standard deviation and coefficient of variation shown, unless the command line says otherwise
/// (its flags come after these defaults, so they win).
inline int run_benchmarks(int argc, char** argv) {
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates_only = "--benchmark_display_aggregates_only=true";
    std::vector<char*> arguments{argv[0], repetitions.data(), aggregates_only.data()};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    RatioSummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
