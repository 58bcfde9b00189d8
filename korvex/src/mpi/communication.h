// One recorded communication: a linear function of the process's tape whose sweeps exchange
// coefficient or adjoint rows with the peers' sweeps at the same place of their tapes.
#pragma once

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvex/compose.h"
#include "korvex/mpi.h"

namespace korvex {
inline namespace abi_v1 {
namespace mpi {
namespace detail {

/// The requests and buffers that a non-blocking call's two recorded operations (the start and the
/// wait) share within one sweep.
struct channel {
    MPI_Request request = MPI_REQUEST_NULL;
    std::vector<double> buffer;
};

/// What a non-blocking call leaves for its wait: the values' request while it runs, and the
/// recording's side.
struct pending {
    bool receiving = false;
    bool recorded = false;
    std::uint64_t epoch = 0;  // of the recording it started in
    MPI_Request values_request = MPI_REQUEST_NULL;
    std::vector<double> values;
    adouble* buf = nullptr;
    int count = 0;
    int peer = 0;
    MPI_Comm comm = MPI_COMM_NULL;
    std::shared_ptr<class communication> start;  // the start's operation, which wait completes
};

/// The largest tag of comm: the sweeps' notices carry it, their messages those below it.
inline int largest_tag(MPI_Comm comm) {
    void* attribute = nullptr;
    int found = 0;
    MPI_Comm_get_attr(comm, MPI_TAG_UB, &attribute, &found);
    return found != 0 ? *static_cast<int*>(attribute) : 32767;
}

enum class kind {
    send,
    recv,
    sendrecv,
    isend_start,
    isend_wait,
    irecv_start,
    irecv_wait,
    bcast,
    gather,
    scatter,
    allgather
};

/// The recorded operation. Point-to-point messages of the sweeps carry tags of their own, made
/// from the program's tag and the message's number among those between the two processes with
/// that tag (the same on both sides, since no wildcards are recorded), so that the sweeps match
/// them whatever order they post them in.
class communication final : public linear_function {
  public:
    communication(kind what, MPI_Comm comm, short tape_tag);

    const char* name() const override { return name_.c_str(); }
    bool local() const override { return false; }
    process_group group() const override { return {size, rank}; }
    void share(int count, const long long* mine, long long* all) override;
    bool same_group(const linear_function& other) const override;
    void apply(int n, int m, int entries, const double* const* X, double* const* Y) override;
    void apply_transpose(int n, int m, int entries, const double* const* U,
                         double* const* Z) override;

    kind what;
    MPI_Comm comm;
    int rank = 0, size = 1;
    int dest = MPI_PROC_NULL, source = MPI_PROC_NULL, root = 0;
    int send_count = 0, recv_count = 0;
    int send_tag = 0, recv_tag = 0;  // the sweeps' tags: forward; reverse adds one
    std::shared_ptr<channel> shared;

  private:
    void send_rows(int peer, int tag, int rows, int entries, const double* const* X);
    void receive_rows(int peer, int tag, int rows, int entries, double* const* Y, bool add);
    /// Throws communication_error on every process of the communicator unless all of them reach
    /// the same collective with the same count of values and entries each, in the same direction.
    void check_collective(int count, int entries, bool backwards);
    /// Each process's rows to the root, which writes or adds them in rank order to its own.
    void gather_rows(int rows, int entries, const double* const* from, double* const* to, bool add,
                     const char* what_for);
    /// The root's rows, `rows` per process in rank order, to each process's rows.
    void scatter_rows(int rows, int entries, const double* const* from, double* const* to, bool add,
                      const char* what_for);
    /// Waits for request, polling, at most timeout() seconds; then aborts the communicator.
    void wait(MPI_Request& request, const char* what_for, int peer, MPI_Status* status = nullptr);
    /// Throws communication_error where the peer's message has another size than expected, and
    /// tells the peer first, whose next wait in a sweep then throws too (check_notices).
    void check_size(const MPI_Status& status, int expected, int peer);
    /// Throws communication_error where a peer has told this process that its message had the
    /// wrong size.
    void check_notices();
    /// Whether a wait that began at start has lasted longer than the timeout; throws if a peer's
    /// notice came meanwhile.
    bool timed_out(std::chrono::steady_clock::time_point start);

    std::string name_;
    std::vector<double> out_, in_;
    int notice_tag_ = 0;
};

}  // namespace detail
}  // namespace mpi
}  // namespace abi_v1
}  // namespace korvex
