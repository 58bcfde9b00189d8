// Cost of the polar Jacobian at 10^6 points with the tapeless scalar (3 directions) and with the
// fixed-width scalar fixed<3>, beside the plain evaluation, a hand-written Jacobian and a minimal
// active class with the same allocations as the tapeless scalar.
//
// Counters: ns_per_point, x_plain / x_minimal, the time of a sweep over all points divided by
// that of the plain evaluation / of the minimal class, and allocs_per_op, the calls of operator
// new during the subject's sweeps per active operation (14 operations per point: the five
// products, three sums, two quotients, two square roots and two arctangents of the transform).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "tapeless/adouble.h"
#include "tapeless/fixed.h"

// Every allocation of the program goes through these, so that the sweeps can count them.
namespace {
std::atomic<std::size_t> allocations{0};

void* counted_allocation(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t operations_per_point = 14;

constexpr std::size_t point_count = 1000000;
constexpr std::size_t directions = 3;

struct Point {
    double x, y, z;
};

// Points of the first octant, away from the axes, spread enough that nothing is constant.
const std::vector<Point>& points() {
    static const std::vector<Point> all = [] {
        std::vector<Point> p(point_count);
        for (std::size_t i = 0; i < point_count; ++i)
            p[i] = {1.0 + 0.01 * (i % 97), 2.0 + 0.01 * (i % 89), 3.0 + 0.01 * (i % 83)};
        return p;
    }();
    return all;
}

// The smallest active scalar the design allows: a value and one array new of numDir doubles per
// instance, the same derivative rules, and nothing else (no mode, bounds, domain or count).
class minimal_active {
  public:
    static std::size_t num_dir;

    minimal_active() : value(0.0), tangents(new double[num_dir]) {}
    minimal_active(const minimal_active& s) : minimal_active() { *this = s; }
    ~minimal_active() { delete[] tangents; }
    minimal_active& operator=(const minimal_active& s) {
        value = s.value;
        for (std::size_t k = 0; k < num_dir; ++k) tangents[k] = s.tangents[k];
        return *this;
    }
    minimal_active& operator=(double v) {
        value = v;
        for (std::size_t k = 0; k < num_dir; ++k) tangents[k] = 0.0;
        return *this;
    }

    double getValue() const { return value; }
    double getADValue(std::uint32_t i) const { return tangents[i]; }
    void setADValue(std::uint32_t i, double v) { tangents[i] = v; }

    minimal_active operator*(const minimal_active& R) const {
        minimal_active r;
        r.value = value * R.value;
        for (std::size_t i = 0; i < num_dir; ++i)
            r.tangents[i] = tangents[i] * R.value + value * R.tangents[i];
        return r;
    }
    minimal_active operator+(const minimal_active& R) const {
        minimal_active r;
        r.value = value + R.value;
        for (std::size_t i = 0; i < num_dir; ++i) r.tangents[i] = tangents[i] + R.tangents[i];
        return r;
    }
    minimal_active operator/(const minimal_active& R) const {
        minimal_active r;
        r.value = value / R.value;
        const double square = R.value * R.value;
        for (std::size_t i = 0; i < num_dir; ++i)
            r.tangents[i] = (tangents[i] * R.value - value * R.tangents[i]) / square;
        return r;
    }
    friend minimal_active atan(const minimal_active& a) {
        minimal_active r;
        r.value = std::atan(a.value);
        const double d = 1.0 / (a.value * a.value + 1.0);
        for (std::size_t i = 0; i < num_dir; ++i) r.tangents[i] = d * a.tangents[i];
        return r;
    }
    friend minimal_active sqrt(const minimal_active& a) {
        minimal_active r;
        r.value = std::sqrt(a.value);
        for (std::size_t i = 0; i < num_dir; ++i) r.tangents[i] = a.tangents[i] / (r.value * 2.0);
        return r;
    }

  private:
    double value;
    double* tangents;
};

std::size_t minimal_active::num_dir = directions;

// Each kernel sweeps all points and returns the sum of everything it computed, so that nothing
// is optimised away and the variants can be compared.

double plain_values(const std::vector<Point>& all) {
    double sum = 0.0;
    for (const Point& p : all) {
        const double radius = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        const double polar = std::atan(std::sqrt(p.x * p.x + p.y * p.y) / p.z);
        const double azimuth = std::atan(p.y / p.x);
        sum += radius + polar + azimuth;
    }
    return sum;
}

// Values and the Jacobian in closed form, with rho the distance from the axis of z.
double hand_jacobian(const std::vector<Point>& all) {
    double sum = 0.0;
    for (const Point& p : all) {
        const double rho2 = p.x * p.x + p.y * p.y;
        const double r2 = rho2 + p.z * p.z;
        const double r = std::sqrt(r2);
        const double rho = std::sqrt(rho2);
        const double values[3] = {r, std::atan(rho / p.z), std::atan(p.y / p.x)};
        const double jacobian[3][3] = {{p.x / r, p.y / r, p.z / r},
                                       {p.z * p.x / (r2 * rho), p.z * p.y / (r2 * rho), -rho / r2},
                                       {-p.y / rho2, p.x / rho2, 0.0}};
        for (const double v : values) sum += v;
        for (const auto& row : jacobian)
            for (const double d : row) sum += d;
    }
    return sum;
}

// The polar_jacobian program's evaluation, once per point, with any active class.
template <class Active>
double active_jacobian(const std::vector<Point>& all) {
    Active x[3];
    Active y[3];
    double sum = 0.0;
    for (const Point& p : all) {
        x[0] = p.x;
        x[1] = p.y;
        x[2] = p.z;
        for (std::uint32_t i = 0; i < 3; ++i) x[i].setADValue(i, 1.0);
        y[0] = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        y[1] = atan(sqrt(x[0] * x[0] + x[1] * x[1]) / x[2]);
        y[2] = atan(x[1] / x[0]);
        for (std::uint32_t i = 0; i < 3; ++i) {
            sum += y[i].getValue();
            for (std::uint32_t j = 0; j < 3; ++j) sum += y[i].getADValue(j);
        }
    }
    return sum;
}

double tapeless_jacobian(const std::vector<Point>& all) {
    tanfwd::setNumDir(directions);
    return active_jacobian<tanfwd::adouble>(all);
}

using clock_type = std::chrono::steady_clock;
using kernel = double (*)(const std::vector<Point>&);

double timed_sweep(kernel sweep) {
    const auto start = clock_type::now();
    benchmark::DoNotOptimize(sweep(points()));
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Each iteration sweeps the two yardsticks right before the subject, so that the ratios compare
// runs made under the same load of the machine.
void measure(benchmark::State& state, kernel sweep) {
    points();  // built before timing
    double subject = 0.0;
    double plain = 0.0;
    double minimal = 0.0;
    std::size_t subject_allocations = 0;
    for (auto _ : state) {
        plain += timed_sweep(plain_values);
        minimal += timed_sweep(active_jacobian<minimal_active>);
        const std::size_t before = allocations.load(std::memory_order_relaxed);
        const double seconds = timed_sweep(sweep);
        subject_allocations += allocations.load(std::memory_order_relaxed) - before;
        subject += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ns_per_point"] =
        subject * 1e9 / point_count / static_cast<double>(state.iterations());
    state.counters["x_plain"] = subject / plain;
    state.counters["x_minimal"] = subject / minimal;
    state.counters["allocs_per_op"] = static_cast<double>(subject_allocations) /
                                      (static_cast<double>(point_count * operations_per_point) *
                                       static_cast<double>(state.iterations()));
}

void plain_evaluation(benchmark::State& state) { measure(state, plain_values); }
void hand_written_jacobian(benchmark::State& state) { measure(state, hand_jacobian); }
void minimal_class_jacobian(benchmark::State& state) {
    measure(state, active_jacobian<minimal_active>);
}
void tapeless_scalar_jacobian(benchmark::State& state) { measure(state, tapeless_jacobian); }
void fixed_width_jacobian(benchmark::State& state) {
    measure(state, active_jacobian<tanfwd::fixed<directions>>);
}

BENCHMARK(plain_evaluation)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(hand_written_jacobian)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(minimal_class_jacobian)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tapeless_scalar_jacobian)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(fixed_width_jacobian)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
