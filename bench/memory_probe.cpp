// Peak resident memory of one driver on a long tape: records y = sin(y) * x + 0.25 two million
// times (six million operations, at most a few values alive at once), then runs the driver named
// on the command line, and prints the peak resident set size after recording and after the driver,
// then the tape's statistics (tapestats) after the driver.
//
// Usage: memory_probe record|forward|gradient|hessian
//   record    nothing after recording
//   forward   forward of degree 5 with keep = 0 at a new point
//   gradient  gradient at a new point
//   hessian   hessian (1 x 1) at a new point
// Run it once per driver: the peak of a process never goes down.
#include <korvex/korvex.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr short probe_tag = 1;
constexpr long repetitions = 2000000;

/// The most resident memory the process has had, in MiB.
double peak_resident_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

/// Records the probe's tape and returns the value of its dependent.
double record_probe() {
    korvex::trace_on(probe_tag);
    korvex::adouble x;
    x <<= 0.5;
    korvex::adouble y = x;
    for (long i = 0; i < repetitions; ++i) y = sin(y) * x + 0.25;
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    return value;
}

/// Runs the driver named; returns a result to print (so that it is computed), or false if the
/// name is unknown.
bool run_driver(const char* driver, double& result) {
    const double x = 0.625;
    if (std::strcmp(driver, "record") == 0) {
        result = 0.0;
    } else if (std::strcmp(driver, "forward") == 0) {
        constexpr int degree = 5;
        double coefficients[degree + 1] = {x, 1.0};
        double dependent[degree + 1] = {};
        double* X[] = {coefficients};
        double* Y[] = {dependent};
        korvex::forward(probe_tag, 1, 1, degree, 0, X, Y);
        result = dependent[degree];
    } else if (std::strcmp(driver, "gradient") == 0) {
        korvex::gradient(probe_tag, 1, &x, &result);
    } else if (std::strcmp(driver, "hessian") == 0) {
        double* H[] = {&result};
        korvex::hessian(probe_tag, 1, &x, H);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s record|forward|gradient|hessian\n", argv[0]);
        return 2;
    }
    const double value = record_probe();
    const double recorded_mib = peak_resident_mib();
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(probe_tag, stats);
    double result = 0.0;
    if (!run_driver(argv[1], result)) {
        std::fprintf(stderr, "%s: unknown driver %s; record, forward, gradient or hessian\n",
                     argv[0], argv[1]);
        return 2;
    }
    std::printf("%-8s operations %zu  value %.17g  result %.17g\n", argv[1],
                stats[korvex::stat_operations], value, result);
    std::printf("%-8s peak resident MiB: after recording %.1f, after the driver %.1f (+%.1f)\n",
                argv[1], recorded_mib, peak_resident_mib(), peak_resident_mib() - recorded_mib);
    // Every statistic after the driver, in the order of korvex::tape_stat, for the storage kinds.
    korvex::tapestats(probe_tag, stats);
    std::printf("%-8s tapestats:", argv[1]);
    for (const std::size_t value : stats) std::printf(" %zu", value);
    std::printf("\n");
    return 0;
}
