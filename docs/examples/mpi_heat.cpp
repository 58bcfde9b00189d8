// The guide's distributed program: a 1-D heat equation split over the MPI processes, with one
// halo cell exchanged with each neighbour per step, and the gradient of J = sum u^2 at the end
// with respect to the initial state, and each process's block of its Hessian. Checks the gradient
// against central differences of J along a direction, and process 0's block against differences of
// the gradient, and exits non-zero if they disagree.
//
// Run: mpirun -np 4 mpi_heat
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/mpi.h"

using korvex::adouble;

/// J(u0) after `steps` steps on this process's cells; the same code records (when a tape is
/// being recorded) and evaluates (when not).
adouble heat(const std::vector<adouble>& u0, int steps) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int lower = rank > 0 ? rank - 1 : MPI_PROC_NULL;
    const int upper = rank + 1 < size ? rank + 1 : MPI_PROC_NULL;
    std::vector<adouble> u = u0, next(u0.size());
    const std::size_t n = u.size();
    for (int step = 0; step < steps; ++step) {
        adouble left = 0.0, right = 0.0;  // fixed ends: MPI_PROC_NULL leaves them 0
        korvex::mpi::sendrecv(&u.front(), 1, lower, 1, &right, 1, upper, 1, MPI_COMM_WORLD);
        korvex::mpi::sendrecv(&u.back(), 1, upper, 2, &left, 1, lower, 2, MPI_COMM_WORLD);
        for (std::size_t i = 0; i < n; ++i) {
            const adouble& l = i == 0 ? left : u[i - 1];
            const adouble& r = i + 1 == n ? right : u[i + 1];
            next[i] = u[i] + 0.2 * (l - 2.0 * u[i] + r) + 0.01 * u[i] * u[i];
        }
        u.swap(next);
    }
    adouble part = 0.0, J;
    for (const adouble& v : u) part += v * v;
    korvex::mpi::allreduce(&part, &J, 1, MPI_SUM, MPI_COMM_WORLD);
    return J;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int cells = 50, steps = 20;
    std::vector<double> x(cells);
    for (int i = 0; i < cells; ++i) x[i] = std::sin(0.1 * (rank * cells + i));

    // Every process records its part. Each declares J / P, so that the sum over the processes of
    // their dependents, which the reverse drivers differentiate, is J itself.
    korvex::trace_on(1);
    std::vector<adouble> u0(cells);
    for (int i = 0; i < cells; ++i) u0[i] <<= x[i];
    adouble share = heat(u0, steps) / size;
    double value = 0.0;
    share >>= value;
    korvex::trace_off();

    // Collective: every process calls the driver on its own tape, and gets its part of dJ/du0.
    std::vector<double> g(cells);
    korvex::gradient(1, cells, x.data(), g.data());

    // Central differences along v, with the plain (unrecorded) communication.
    const double h = 1e-6;
    double slope = 0.0, local = 0.0;
    std::vector<adouble> plus(cells), minus(cells);
    for (int i = 0; i < cells; ++i) {
        const double v = std::cos(0.3 * (rank * cells + i));
        plus[i] = x[i] + h * v;
        minus[i] = x[i] - h * v;
        local += g[i] * v;
    }
    const double difference =
        (heat(plus, steps).getValue() - heat(minus, steps).getValue()) / (2 * h);
    MPI_Allreduce(&local, &slope, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    const bool agree = std::fabs(slope - difference) <= 1e-6 * std::fabs(difference);
    if (rank == 0) {
        std::printf("J = %.10f on %d processes; dJ/du0 . v = %.10f, differences %.10f: %s\n",
                    value * size, size, slope, difference, agree ? "agree" : "DISAGREE");
    }

    // Also collective: the block of J's Hessian for this process's cells (its lower triangle).
    std::vector<std::vector<double>> rows(cells, std::vector<double>(cells));
    std::vector<double*> H(cells);
    for (int i = 0; i < cells; ++i) H[i] = rows[i].data();
    korvex::hessian(1, cells, x.data(), H.data());

    // Checked on process 0 against differences of the gradient along w, which moves process 0's
    // cells alone: the other processes' blocks of the Hessian then add nothing.
    std::vector<double> w(cells, 0.0), xp(x), xm(x), gp(cells), gm(cells);
    for (int i = 0; i < cells && rank == 0; ++i) w[i] = std::sin(0.7 * i);
    for (int i = 0; i < cells; ++i) {
        xp[i] += h * w[i];
        xm[i] -= h * w[i];
    }
    korvex::gradient(1, cells, xp.data(), gp.data());
    korvex::gradient(1, cells, xm.data(), gm.data());
    bool block_agrees = true;
    for (int i = 0; i < cells && rank == 0; ++i) {
        double Hw = 0.0;
        for (int j = 0; j < cells; ++j) Hw += (j <= i ? H[i][j] : H[j][i]) * w[j];
        const double expected = (gp[i] - gm[i]) / (2 * h);
        block_agrees &= std::fabs(Hw - expected) <= 1e-6 * (1.0 + std::fabs(expected));
    }
    if (rank == 0) {
        std::printf("Hessian block of process 0 times w against differences of the gradient: %s\n",
                    block_agrees ? "agree" : "DISAGREE");
    }
    MPI_Finalize();
    return agree && block_agrees ? 0 : 1;
}
