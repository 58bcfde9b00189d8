// Record + gradient of the determinant of order 8 by expansion in minors, beside the same
// recursion in plain doubles.
//
// The differentiated program records the tape with keep = 1 (trace_on(tag, 1), the entries
// marked as independents row by row, the determinant as the dependent, trace_off) and then runs
// the first-order reverse sweep that gives the gradient, as a program that needs it once would.
// The matrices of entries (doubles for the reference, adoubles for the recording) are made once,
// outside the timed code.
#include <korvex/korvex.h>

#include <cstddef>
#include <vector>

#include "bench_support.h"

namespace {

constexpr short determinant_tag = 1;

/// The determinant of the leading k rows of the order x order row-major matrix a, restricted to
/// the columns whose bits are set in mask (k of them), expanded along its last row: entries
/// times their minors with alternating signs, summed into a copy of zero. Scalar is double or
/// adouble; for adouble, zero is an active made before recording, so each partial sum starts
/// from a copy of it.
template <typename Scalar>
Scalar expand_in_minors(const std::vector<Scalar>& a, int order, int k, unsigned mask,
                        const Scalar& zero) {
    const Scalar* row = a.data() + static_cast<std::size_t>(k - 1) * order;
    Scalar t = zero;
    bool positive = k % 2 != 0;  // the sign of the first column of the minor in row k - 1
    for (int i = 0; i < order; ++i) {
        const unsigned column = 1u << i;
        if ((mask & column) == 0) continue;
        if (mask == column) {
            if (positive)
                t += row[i];
            else
                t -= row[i];
        } else {
            const Scalar minor = expand_in_minors(a, order, k - 1, mask - column, zero);
            if (positive)
                t += row[i] * minor;
            else
                t -= row[i] * minor;
        }
        positive = !positive;
    }
    return t;
}

/// The determinant of the whole matrix.
template <typename Scalar>
Scalar determinant(const std::vector<Scalar>& a, int order, const Scalar& zero) {
    return expand_in_minors(a, order, order, (1u << order) - 1u, zero);
}

/// A well-conditioned matrix: 2 on the diagonal plus entries of the Hilbert matrix.
std::vector<double> test_matrix(int order) {
    std::vector<double> a(static_cast<std::size_t>(order) * order);
    for (int i = 0; i < order; ++i) {
        for (int j = 0; j < order; ++j) a[i * order + j] = (i == j ? 2.0 : 0.0) + 1.0 / (i + j + 1);
    }
    return a;
}

/// Whether g is the gradient of the determinant of a (the cofactors): by expansion along any
/// row i, sum_j a_ij g_ij equals the determinant.
bool is_determinant_gradient(const std::vector<double>& a, int order,
                             const std::vector<double>& g) {
    const double value = determinant(a, order, 0.0);
    for (int i = 0; i < order; ++i) {
        double expansion = 0.0;
        for (int j = 0; j < order; ++j) expansion += a[i * order + j] * g[i * order + j];
        if (!(bench::relative_difference(expansion, value) <= 1e-12)) return false;
    }
    return true;
}

void determinant_record_gradient(benchmark::State& state) {
    const auto order = static_cast<int>(state.range(0));
    const std::vector<double> a = test_matrix(order);
    const int n = order * order;
    std::vector<korvex::adouble> entries(a.size());
    const korvex::adouble zero = 0.0;
    std::vector<double> g(a.size());
    double value = 0.0;
    bench::compare_with_reference(
        state, 1.3, [&] { benchmark::DoNotOptimize(value = determinant(a, order, 0.0)); },
        [&] {
            korvex::trace_on(determinant_tag, 1);
            for (int i = 0; i < n; ++i) entries[i] <<= a[i];
            korvex::adouble det = determinant(entries, order, zero);
            det >>= value;
            korvex::trace_off();
            const double weight = 1.0;
            korvex::reverse(determinant_tag, 1, n, 0, &weight, g.data());
        });
    if (!is_determinant_gradient(a, order, g)) state.SkipWithError("the gradient is wrong");
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(determinant_tag, stats);
    state.counters["operations"] = static_cast<double>(stats[korvex::stat_operations]);
    state.counters["op_bytes_per_op"] = static_cast<double>(stats[korvex::stat_operation_bytes]) /
                                        static_cast<double>(stats[korvex::stat_operations]);
}

}  // namespace

BENCHMARK(determinant_record_gradient)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
