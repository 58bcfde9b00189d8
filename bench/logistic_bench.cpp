// Gradient of the logistic-regression loss f(w) = sum_i [log(1 + exp(z_i)) - y_i z_i] with
// z_i = sum_j X_ij w_j, m = 2000 samples and n = 200 weights, beside the same loops in plain
// doubles: a statement-rich tape of 800 000 operations, most of them z += X_ij w_j.
//  - logistic_record_gradient: trace_on(tag, 1), the loss, trace_off, then reverse of degree 0
//    on the values the recording kept, as a program that needs one gradient would;
//  - logistic_gradient_recorded: gradient at a new w on the tape kept from that recording.
#include <korvex/korvex.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "bench_support.h"

namespace {

constexpr short logistic_tag = 1;
constexpr std::size_t samples = 2000;
constexpr std::size_t weights = 200;

/// The data: X_ij uniform in [-1, 1] and labels y_i in {0, 1}, from a fixed seed.
struct Data {
    std::vector<double> X;  // row-major, samples x weights
    std::vector<double> y;
};

Data make_data() {
    std::mt19937_64 generator(20261222);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    Data data;
    data.X.resize(samples * weights);
    for (double& x : data.X) x = entry(generator);
    data.y.resize(samples);
    for (double& label : data.y) label = static_cast<double>(generator() & 1u);
    return data;
}

/// Weights small enough that exp(z) stays moderate: shift moves them to a new point.
std::vector<double> weight_point(double shift) {
    std::vector<double> w(weights);
    for (std::size_t j = 0; j < weights; ++j) {
        w[j] = 0.05 * std::sin(static_cast<double>(j) + shift);
    }
    return w;
}

/// The loss, for Scalar double or adouble.
template <typename Scalar>
Scalar loss(const Data& data, const std::vector<Scalar>& w) {
    using std::exp;
    using std::log;
    Scalar f = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const double* row = data.X.data() + i * weights;
        Scalar z = 0.0;
        for (std::size_t j = 0; j < weights; ++j) z += row[j] * w[j];
        f += log(1.0 + exp(z)) - data.y[i] * z;
    }
    return f;
}

/// The gradient in closed form: sum_i (sigma(z_i) - y_i) X_ij.
std::vector<double> closed_form_gradient(const Data& data, const std::vector<double>& w) {
    std::vector<double> g(weights, 0.0);
    for (std::size_t i = 0; i < samples; ++i) {
        const double* row = data.X.data() + i * weights;
        double z = 0.0;
        for (std::size_t j = 0; j < weights; ++j) z += row[j] * w[j];
        const double residual = 1.0 / (1.0 + std::exp(-z)) - data.y[i];
        for (std::size_t j = 0; j < weights; ++j) g[j] += residual * row[j];
    }
    return g;
}

void record_loss(const Data& data, std::vector<korvex::adouble>& w, const std::vector<double>& at) {
    korvex::trace_on(logistic_tag, 1);
    for (std::size_t j = 0; j < weights; ++j) w[j] <<= at[j];
    korvex::adouble f = loss(data, w);
    double value = 0.0;
    f >>= value;
    korvex::trace_off();
}

void logistic_record_gradient(benchmark::State& state) {
    const Data data = make_data();
    const std::vector<double> w0 = weight_point(0.0);
    std::vector<korvex::adouble> w(weights);
    std::vector<double> g(weights);
    double value = 0.0;
    bench::compare_with_reference(
        state, 11.0, [&] { benchmark::DoNotOptimize(value = loss(data, w0)); },
        [&] {
            record_loss(data, w, w0);
            const double weight = 1.0;
            korvex::reverse(logistic_tag, 1, static_cast<int>(weights), 0, &weight, g.data());
        });
    if (!bench::agree(g, closed_form_gradient(data, w0), 1e-9))
        state.SkipWithError("the gradient is wrong");
    bench::report_tape_size(state, logistic_tag);
}

void logistic_gradient_recorded(benchmark::State& state) {
    const Data data = make_data();
    std::vector<korvex::adouble> w(weights);
    record_loss(data, w, weight_point(0.0));
    const std::vector<double> w1 = weight_point(0.5);
    std::vector<double> g(weights);
    double value = 0.0;
    bench::compare_with_reference(
        state, 10.0, [&] { benchmark::DoNotOptimize(value = loss(data, w1)); },
        [&] { korvex::gradient(logistic_tag, static_cast<int>(weights), w1.data(), g.data()); });
    if (!bench::agree(g, closed_form_gradient(data, w1), 1e-9))
        state.SkipWithError("the gradient is wrong");
}

}  // namespace

BENCHMARK(logistic_record_gradient)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(logistic_gradient_recorded)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
