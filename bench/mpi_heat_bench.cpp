// Weak scaling of korvex::mpi: a 1-D heat equation of `cells` cells per process, `steps` explicit
// steps with a halo exchange each, and J = sum u^2 by allreduce. Per process it times the plain
// MPI program with doubles, the recording and the gradient (all processes together), and prints
// the medians over the runs (the slowest process's time in each run) and the ratio of record +
// gradient to the plain program. A plain timing program rather than Google Benchmark, whose
// repetitions each process would run on its own clock.
//
// Usage: mpirun -np P mpi_heat_bench [cells per process] [steps] [runs]
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/mpi.h"

namespace {

constexpr double lambda = 0.2;

/// One explicit step of u from its halos into next, for doubles and actives alike.
template <typename T>
void step(const std::vector<T>& u, const T& left, const T& right, std::vector<T>& next) {
    const std::size_t n = u.size();
    for (std::size_t i = 0; i < n; ++i) {
        const T& l = i == 0 ? left : u[i - 1];
        const T& r = i + 1 == n ? right : u[i + 1];
        next[i] = u[i] + lambda * (l - 2.0 * u[i] + r) + 0.01 * u[i] * u[i];
    }
}

struct Neighbours {
    int lower, upper;
};

double plain(const std::vector<double>& u0, int steps, Neighbours nb) {
    std::vector<double> u = u0, next(u0.size());
    for (int s = 0; s < steps; ++s) {
        double left = 0.0, right = 0.0;
        MPI_Sendrecv(&u.front(), 1, MPI_DOUBLE, nb.lower, 1, &right, 1, MPI_DOUBLE, nb.upper, 1,
                     MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Sendrecv(&u.back(), 1, MPI_DOUBLE, nb.upper, 2, &left, 1, MPI_DOUBLE, nb.lower, 2,
                     MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        step(u, left, right, next);
        u.swap(next);
    }
    double part = 0.0, J = 0.0;
    for (const double v : u) part += v * v;
    MPI_Allreduce(&part, &J, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return J;
}

void record(short tag, const std::vector<double>& u0, int steps, Neighbours nb) {
    korvex::trace_on(tag);
    std::vector<korvex::adouble> u(u0.size()), next(u0.size());
    for (std::size_t i = 0; i < u0.size(); ++i) u[i] <<= u0[i];
    for (int s = 0; s < steps; ++s) {
        korvex::adouble left = 0.0, right = 0.0;
        korvex::mpi::sendrecv(&u.front(), 1, nb.lower, 1, &right, 1, nb.upper, 1, MPI_COMM_WORLD);
        korvex::mpi::sendrecv(&u.back(), 1, nb.upper, 2, &left, 1, nb.lower, 2, MPI_COMM_WORLD);
        step(u, left, right, next);
        u.swap(next);
    }
    korvex::adouble part = 0.0, J;
    for (const korvex::adouble& v : u) part += v * v;
    korvex::mpi::allreduce(&part, &J, 1, MPI_SUM, MPI_COMM_WORLD);
    double value = 0.0;
    J >>= value;
    korvex::trace_off();
}

/// Seconds that f takes on the slowest process.
template <typename F>
double timed(F&& f) {
    MPI_Barrier(MPI_COMM_WORLD);
    const auto start = std::chrono::steady_clock::now();
    f();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double slowest = 0.0;
    MPI_Allreduce(&seconds, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return slowest;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int cells = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int steps = argc > 2 ? std::atoi(argv[2]) : 10;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const Neighbours nb{rank > 0 ? rank - 1 : MPI_PROC_NULL,
                        rank + 1 < size ? rank + 1 : MPI_PROC_NULL};
    std::vector<double> u0(static_cast<std::size_t>(cells));
    for (int i = 0; i < cells; ++i) u0[i] = std::sin(1e-3 * (rank * cells + i));
    std::vector<double> g(u0.size());
    std::vector<double> plain_s, record_s, gradient_s;
    double J = 0.0;
    for (int run = 0; run < runs; ++run) {
        plain_s.push_back(timed([&] { J = plain(u0, steps, nb); }));
        record_s.push_back(timed([&] { record(1, u0, steps, nb); }));
        gradient_s.push_back(timed([&] { korvex::gradient(1, cells, u0.data(), g.data()); }));
    }
    if (rank == 0) {
        const double p = median(plain_s), r = median(record_s), d = median(gradient_s);
        std::printf("P %d  cells/process %d  steps %d  runs %d  J %.6e\n", size, cells, steps, runs,
                    J);
        std::printf(
            "plain %.3f ms  record %.3f ms  gradient %.3f ms  record+gradient %.3f ms  "
            "ratio %.2f\n",
            1e3 * p, 1e3 * r, 1e3 * d, 1e3 * (r + d), (r + d) / p);
    }
    MPI_Finalize();
    return 0;
}
