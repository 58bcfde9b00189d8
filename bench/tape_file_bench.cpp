// Saving and loading a tape of 10^7 operations (a chain of multiplications, additions with
// constants, sines and fused scaled additions over 1000 independents, with a comparison every
// thousand steps), to a file and to bytes in memory. Each is timed against moving the same number
// of bytes without a tape: writing or reading a buffer of that size with the C stream functions
// (the file cases), or copying it (the memory cases). MB_per_s is the tape's own throughput in
// bytes of the file per second (goal: at least 500, the time per call ns_goal); ratio is its time
// over the reference's.
//
// The file goes to the system's temporary directory, or to $KORVEX_BENCH_DIR when that is set.
#include <korvex/korvex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr short tape_tag = 1;
constexpr short loaded_tag = 2;
constexpr std::size_t independents = 1000;
constexpr std::size_t target_operations = 10'000'000;

std::string bench_path(const char* name) {
    const char* dir = std::getenv("KORVEX_BENCH_DIR");
    const std::filesystem::path base =
        dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
    return (base / name).string();
}

/// Records the tape once, the first time a benchmark asks for it: 4 operations a step, and a
/// comparison with a subtraction every thousand steps.
void record_tape() {
    static bool recorded = false;
    if (recorded) return;
    std::vector<korvex::adouble> x(independents);
    korvex::trace_on(tape_tag);
    for (std::size_t j = 0; j < independents; ++j) x[j] <<= 0.001 * static_cast<double>(j);
    korvex::adouble y = x[0];
    for (std::size_t step = 0; step < target_operations / 4; ++step) {
        const korvex::adouble& xj = x[step % independents];
        y = korvex::sin(y * xj + 0.5);
        y += 0.25 * xj;  // recorded as one fused operation
        if (step % 1000 == 0 && y > 0.0) y = y - 1.0;
    }
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    recorded = true;
}

std::size_t file_bytes() { return korvex::serialize_tape(tape_tag).size(); }

/// The figures of a benchmark that moved bytes of tape file per iteration; its goal is a time per
/// call: that of moving them at 500 MB/s.
void report(benchmark::State& state, std::size_t bytes) {
    constexpr double goal_bytes_per_second = 500e6;
    bench::report_tape_size(state, tape_tag);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    bench::report_time_per_call(state, 1, 1e9 * static_cast<double>(bytes) / goal_bytes_per_second);
    state.counters["MB_per_s"] = 1e3 * static_cast<double>(bytes) / state.counters["ns_per_call"];
}

void write_buffer(const std::string& path, const std::vector<unsigned char>& buffer) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
}

void read_buffer(const std::string& path, std::vector<unsigned char>& buffer) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    benchmark::DoNotOptimize(got);
    std::fclose(file);
}

void save(benchmark::State& state) {
    record_tape();
    const std::size_t bytes = file_bytes();
    const std::vector<unsigned char> buffer(bytes, 1);
    const std::string path = bench_path("korvex_bench.tape");
    const std::string reference_path = bench_path("korvex_bench_reference.bin");
    bench::compare_with_reference(
        state, 1.0, [&] { write_buffer(reference_path, buffer); },
        [&] { korvex::save_tape(tape_tag, path); });
    report(state, bytes);
    std::remove(reference_path.c_str());
}

void load(benchmark::State& state) {
    record_tape();
    const std::size_t bytes = file_bytes();
    std::vector<unsigned char> buffer(bytes);
    const std::string path = bench_path("korvex_bench.tape");
    korvex::save_tape(tape_tag, path);
    bench::compare_with_reference(
        state, 1.0, [&] { read_buffer(path, buffer); },
        [&] { korvex::load_tape(loaded_tag, path); });
    report(state, bytes);
    if (korvex::serialize_tape(loaded_tag) != korvex::serialize_tape(tape_tag)) {
        state.SkipWithError("the loaded tape differs");
    }
    std::remove(path.c_str());
}

void serialize(benchmark::State& state) {
    record_tape();
    const std::size_t bytes = file_bytes();
    const std::vector<unsigned char> source(bytes, 1);
    std::vector<unsigned char> copy;
    std::vector<unsigned char> serialized;
    bench::compare_with_reference(
        state, 1.0, [&] { benchmark::DoNotOptimize(copy = source); },
        [&] { benchmark::DoNotOptimize(serialized = korvex::serialize_tape(tape_tag)); });
    report(state, bytes);
}

void deserialize(benchmark::State& state) {
    record_tape();
    const std::vector<unsigned char> serialized = korvex::serialize_tape(tape_tag);
    std::vector<unsigned char> copy;
    bench::compare_with_reference(
        state, 1.0, [&] { benchmark::DoNotOptimize(copy = serialized); },
        [&] { korvex::deserialize_tape(loaded_tag, serialized.data(), serialized.size()); });
    report(state, serialized.size());
}

}  // namespace

BENCHMARK(save)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(load)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(serialize)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(deserialize)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
