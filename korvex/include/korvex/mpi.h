// Derivatives of programs that run on many processes with MPI: communication of actives, recorded
// on each process's tape and replayed, at every degree and in both directions, by the drivers.
//
// Each call communicates the values as the MPI call of the same name does with doubles. While a
// tape is recorded, it also records the communication, and every driver on that tape then
// communicates in its sweeps: Taylor coefficients (and tangent directions) forward to the
// processes the values went to, adjoints back to the processes they came from. So a driver on such
// a tape is collective: every process of the communicators on it calls the same driver, with the
// same degree and number of directions, on its own tape, recorded by the same program.
//
// What a driver gives, with every process's arguments its part of the whole distributed
// function's: forward drivers (forward, jac_vec, forodec) give the derivatives of the process's
// dependents along the directions of all processes at once; reverse drivers (reverse, gradient,
// vec_jac, hess_vec, hess_mat, lagrange_hess_vec) give, with respect to the process's
// independents, the derivative of the sum over processes of their weighted dependents. An
// allreduce result that every process declares a dependent therefore counts once per process: its
// gradient on each process is P times that of the one value. Declare one process's part instead
// (for instance the result divided by P on each, or the local contribution before the reduction)
// to get the derivative of the value itself. The same holds in every driver.
//
// The whole-derivative drivers give each process its own block of the whole function's derivative:
// jacobian gives d y_p / d x_p, the derivatives of process p's dependents with respect to its own
// independents, the other processes' held fixed (what jac_vec gives with the other processes'
// directions zero, and vec_jac with their weights zero), and the vector reverse over all
// dependents (without nz) the same block's Taylor coefficients; hessian and lagrange_hessian give
// the block d^2 f / dx_p dx_p of the reverse drivers' function f, the sum over processes of their
// (weighted) dependents (what hess_mat gives with the other processes' directions zero). So on a
// tape whose one dependent is an allreduce result y on every process, jacobian gives dy/dx_p while
// gradient, hessian and hess_vec differentiate P y. They number the whole function's independents
// and dependents in rank order (one allgather of the counts), then every process runs the same
// sweeps over all of them, in blocks, each seeding only its own: a jacobian costs the sweeps of
// the whole function's min(N, M) columns or rows (N, M: its independents and dependents), a
// hessian those of its N columns, on every process. All of a tape's communication must then be on
// one communicator (or congruent ones). The sparse
// drivers and patterns, and the dependence codes (nz) of the vector reverse, throw
// unsupported_derivative on a tape that communicates: they follow this process's tape alone.
//
// Reductions: MPI_SUM, MPI_PROD, MPI_MIN and MPI_MAX. They combine the processes' entries in rank
// order on each process (so every process gets the same result); MIN and MAX go through fmin and
// fmax (so ties split the derivative as fmax does) and record a comparison per entry, which the
// drivers count like any other.
//
// Rules while recording: no MPI_ANY_SOURCE or MPI_ANY_TAG (the sweeps must know where each
// message goes); MPI_PROC_NULL is a partner that sends and receives nothing. No message of the
// program may be pending on a communicator of the tape while a driver runs, and the processes must
// record at the same time. Every process of a communicator that the tapes use must record some
// communication on it: the sweeps agree on a few things with all of its processes (whether a
// sweep is repeated with zero factors, the blocks of directions of hess_mat, the numbering of the
// whole-derivative drivers), and a process whose tape does not communicate (one whose partners
// are all MPI_PROC_NULL, say) sweeps alone, so that the others would wait for it until timeout(). A
// sweep that waits longer than timeout() seconds for a peer (a process that did not call the
// driver, or failed) aborts the communicator with a message naming the call, the tape and the peer;
// a peer's message of another size than this process's tape expects throws communication_error on
// the receiver, which tells the sender, whose next wait in a sweep on that communicator (the
// reverse sweep's for the adjoints, a collective) throws it too (a send itself completes before the
// receiver sees the message, and a reply to every message would double the sweeps' latency); so
// does, on every process, a collective that the processes' sweeps reach with different counts, and
// a whole-derivative driver that the processes call differently. On each process, one thread at a
// time runs the drivers on a tape that communicates (its recorded operations keep their message
// buffers), and a tape that communicates cannot be called by another (call_tape refuses it).
#pragma once

#include <mpi.h>

#include <memory>

#include "korvex/adouble.h"
#include "korvex/error.h"

namespace korvex {
inline namespace abi_v1 {
namespace mpi {

/// The processes' tapes or driver calls do not match: a message of another size arrived than the
/// one this process's tape expects.
class communication_error : public error {
  public:
    using error::error;
};

namespace detail {
struct pending;  // what a non-blocking call leaves for its wait
}

/// A non-blocking call in progress (isend, irecv), completed by wait or waitall.
struct request {
    std::shared_ptr<detail::pending> state;
};

int send(const adouble* buf, int count, int dest, int msg_tag, MPI_Comm comm);
int recv(adouble* buf, int count, int source, int msg_tag, MPI_Comm comm);
int sendrecv(const adouble* sendbuf, int sendcount, int dest, int sendtag, adouble* recvbuf,
             int recvcount, int source, int recvtag, MPI_Comm comm);
int isend(const adouble* buf, int count, int dest, int msg_tag, MPI_Comm comm, request* r);
int irecv(adouble* buf, int count, int source, int msg_tag, MPI_Comm comm, request* r);
int wait(request* r);
int waitall(int count, request* r);
int bcast(adouble* buf, int count, int root, MPI_Comm comm);
int reduce(const adouble* sendbuf, adouble* recvbuf, int count, MPI_Op op, int root, MPI_Comm comm);
int allreduce(const adouble* sendbuf, adouble* recvbuf, int count, MPI_Op op, MPI_Comm comm);
int gather(const adouble* sendbuf, int count, adouble* recvbuf, int root, MPI_Comm comm);
int scatter(const adouble* sendbuf, int count, adouble* recvbuf, int root, MPI_Comm comm);
int allgather(const adouble* sendbuf, int count, adouble* recvbuf, MPI_Comm comm);

/// The longest a sweep waits for a peer before it aborts the communicator (300 s unless set).
void set_timeout(double seconds);
double timeout();

}  // namespace mpi
}  // namespace abi_v1
}  // namespace korvex
