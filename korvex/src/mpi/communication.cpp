// What the sweeps do at a recorded communication: forward, the rows go where the values went;
// backwards, the adjoint rows come back from there and are added, by the transposed operation
// (a broadcast's adjoints are summed to the root, a gather's scattered, and so on).
#include "communication.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace korvex {
// Each operation flattens its rows into one contiguous buffer, starts an MPI call, polls it in
// wait and unpacks what arrived. The forward sweep enters through apply, the backward one through
// apply_transpose, and both dispatch on what. The start and wait halves of a non-blocking call
// pass one request and buffer through shared: forward the start fills them and the wait finishes
// them, backwards the wait posts and the start finishes. The other kinds reuse out_ and in_, whose
// contents must stay put until the request completes. Size or collective mismatches throw, while a
// wait beyond the timeout aborts the communicator.
inline namespace abi_v1 {
namespace mpi {

namespace {
// One limit for the whole process: every polling loop reads it afresh, so a change also affects a
// wait already running.
double timeout_seconds = 300.0;
}  // namespace

void set_timeout(double seconds) {
    // Written as a negated comparison so that NaN is refused along with zero and negatives.
    // Infinity passes, and then no wait ever times out.
    if (!(seconds > 0.0)) {
        throw argument_error("korvex::mpi::set_timeout: " + std::to_string(seconds) +
                             " s given; a positive time is expected");
    }
    timeout_seconds = seconds;
}

double timeout() { return timeout_seconds; }

namespace detail {

namespace {

const char* kind_name(kind what) {
    switch (what) {
        case kind::send:
            return "send";
        case kind::recv:
            return "recv";
        case kind::sendrecv:
            return "sendrecv";
        case kind::isend_start:
            return "isend";
        case kind::isend_wait:
            return "wait (isend)";
        case kind::irecv_start:
            return "irecv";
        case kind::irecv_wait:
            return "wait (irecv)";
        case kind::bcast:
            return "bcast";
        case kind::gather:
            return "gather";
        case kind::scatter:
            return "scatter";
        case kind::allgather:
            return "allgather";
    }
    // Reached only by a value outside the enumerators; with no default label above, a compiler can
    // still warn about a kind left out of the switch.
    return "communication";
}

// Lays the rows end to end, so that one MPI call can carry them: with 3 entries, row 2 occupies
// positions 6 to 8. The resize makes into.size() exactly rows * entries, which callers then pass
// as the message length.
void pack(int rows, int entries, const double* const* X, std::vector<double>& into) {
    const std::size_t width = static_cast<std::size_t>(entries);
    into.resize(static_cast<std::size_t>(rows) * width);
    for (int j = 0; j < rows; ++j) std::copy(X[j], X[j] + entries, into.data() + j * width);
}

/// Rows from a buffer: written, or added to what they hold.
void unpack(int rows, int entries, const double* from, double* const* Y, bool add) {
    const std::size_t width = static_cast<std::size_t>(entries);
    for (int i = 0; i < rows; ++i) {
        const double* row = from + i * width;
        // Forward sweeps overwrite their outputs; backward sweeps add, because Z may already hold
        // adjoints from other uses of the same values.
        if (add) {
            for (int e = 0; e < entries; ++e) Y[i][e] += row[e];
        } else {
            std::copy(row, row + entries, Y[i]);
        }
    }
}

/// The dummy output of an operation that writes none of the program's actives.
void clear_dummy(int m, int entries, double* const* Y) {
    for (int i = 0; i < m; ++i) std::fill(Y[i], Y[i] + entries, 0.0);
}

}  // namespace

// Asks MPI for rank and size and builds the name once, so that name() can hand out a pointer that
// stays valid as long as the object. Peers, root, counts, tags and the shared channel keep their
// defaults here and must be set before a sweep.
communication::communication(kind what_, MPI_Comm comm_, short tape_tag)
    : what(what_), comm(comm_) {
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    name_ = std::string("korvex::mpi::") + kind_name(what) + " on tape " +
            std::to_string(tape_tag) + " (rank " + std::to_string(rank) + ")";
    notice_tag_ = largest_tag(comm);
}

// Picks up at most one notice and turns it into an exception; returns at once if none is waiting.
// The probe accepts any source but only the notice tag, so it can't take a sweep's message by
// mistake.
void communication::check_notices() {
    int found = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, notice_tag_, comm, &found, &status);
    if (found == 0) return;
    int counts[2] = {0, 0};  // what the peer expected, and what came
    MPI_Recv(counts, 2, MPI_INT, status.MPI_SOURCE, notice_tag_, comm, MPI_STATUS_IGNORE);
    throw communication_error(
        name_ + ": rank " + std::to_string(status.MPI_SOURCE) + " expected " +
        std::to_string(counts[0]) + " values in a message of this process's sweep, " +
        std::to_string(counts[1]) + " came; the processes' tapes or driver calls differ");
}

// Notices are read before the clock, so a peer's report of a wrong size ends the wait with an
// exception even when the time has also run out.
bool communication::timed_out(std::chrono::steady_clock::time_point start) {
    check_notices();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
           timeout_seconds;
}

// Polls instead of blocking, so that a sweep whose peer has given up or never arrives can still
// react. On completion MPI_Test resets the request to MPI_REQUEST_NULL, which leaves a shared
// channel ready for its next use. A negative peer means that what_for already describes everyone
// waited for.
void communication::wait(MPI_Request& request, const char* what_for, int peer, MPI_Status* status) {
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    for (long spins = 0;; ++spins) {
        int done = 0;
        MPI_Test(&request, &done, status != nullptr ? status : MPI_STATUS_IGNORE);
        if (done != 0) return;
        // The clock and the notices are looked at on the first unsuccessful test and every 1024th
        // after it, which keeps the polling cheap. A request that is already complete returns
        // above without reading notices.
        if (spins % 1024 == 0 && timed_out(start)) {
            const std::string whom =
                peer >= 0 ? std::string(what_for) + " rank " + std::to_string(peer) : what_for;
            std::fprintf(stderr,
                         "%s, in a driver's sweep, waited more than %g s for %s; every process "
                         "of the communicator must call the same driver on its tape. Aborting.\n",
                         name_.c_str(), timeout_seconds, whom.c_str());
            std::fflush(stderr);
            MPI_Abort(comm, 3);
        }
    }
}

void communication::check_size(const MPI_Status& status, int expected, int peer) {
    int arrived = 0;
    MPI_Get_count(&status, MPI_DOUBLE, &arrived);
    if (arrived != expected) {
        // The order, expected then arrived, is the one check_notices relies on when it words its
        // message. The notice goes out before the throw, since afterwards this process leaves the
        // sweep and the peer would learn nothing.
        const int counts[2] = {expected, arrived};
        MPI_Send(counts, 2, MPI_INT, peer, notice_tag_, comm);
        throw communication_error(name_ + ": rank " + std::to_string(peer) + " sent " +
                                  std::to_string(arrived) + " values in a driver's sweep, " +
                                  std::to_string(expected) +
                                  " expected; the processes' tapes or driver calls differ");
    }
}

// Returns only once the send has completed, so out_ is free again for the next operation. An
// exchange in both directions can't use this, as each side could wait here for the other's
// receive.
void communication::send_rows(int peer, int tag, int rows, int entries, const double* const* X) {
    pack(rows, entries, X, out_);
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Isend(out_.data(), static_cast<int>(out_.size()), MPI_DOUBLE, peer, tag, comm, &request);
    wait(request, "the receive on", peer);
}

// Probes first to learn the message's real length, then receives exactly that much. A message that
// is too long is thus taken in whole and reported by check_size, rather than failing as a
// truncated receive.
void communication::receive_rows(int peer, int tag, int rows, int entries, double* const* Y,
                                 bool add) {
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    MPI_Status status;
    for (long spins = 0;; ++spins) {
        int found = 0;
        MPI_Iprobe(peer, tag, comm, &found, &status);
        if (found != 0) break;
        if (spins % 1024 == 0 && timed_out(start)) {
            std::fprintf(stderr,
                         "%s, in a driver's sweep, waited more than %g s for a "
                         "message from rank %d; every process of the communicator must call the "
                         "same driver on its tape. Aborting.\n",
                         name_.c_str(), timeout_seconds, peer);
            std::fflush(stderr);
            MPI_Abort(comm, 3);
        }
    }
    int arrived = 0;
    MPI_Get_count(&status, MPI_DOUBLE, &arrived);
    in_.resize(static_cast<std::size_t>(std::max(arrived, 0)));
    MPI_Recv(in_.data(), arrived, MPI_DOUBLE, peer, tag, comm, MPI_STATUS_IGNORE);
    // Checked before unpacking, so a message of the wrong size leaves Y untouched.
    check_size(status, rows * entries, peer);
    unpack(rows, entries, in_.data(), Y, add);
}

void communication::gather_rows(int rows, int entries, const double* const* from, double* const* to,
                                bool add, const char* what_for) {
    pack(rows, entries, from, out_);
    const std::size_t part = static_cast<std::size_t>(rows) * entries;
    // Only the root's receive buffer counts in a gather; the others keep a single entry. With 3
    // processes, 2 rows each and 4 entries, part is 8 and the root needs 24; rank 1's rows land as
    // rows 2 and 3.
    in_.resize(rank == root ? part * size : 1);
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Igather(out_.data(), rows * entries, MPI_DOUBLE, in_.data(), rows * entries, MPI_DOUBLE,
                root, comm, &request);
    wait(request, what_for, root);
    if (rank == root) unpack(rows * size, entries, in_.data(), to, add);
}

void communication::scatter_rows(int rows, int entries, const double* const* from,
                                 double* const* to, bool add, const char* what_for) {
    // Only the root reads from and packs; elsewhere MPI ignores the send buffer, so whatever out_
    // still holds there doesn't matter.
    if (rank == root) pack(rows * size, entries, from, out_);
    in_.resize(static_cast<std::size_t>(rows) * entries);
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Iscatter(out_.data(), rows * entries, MPI_DOUBLE, in_.data(), rows * entries, MPI_DOUBLE,
                 root, comm, &request);
    wait(request, what_for, root);
    unpack(rows, entries, in_.data(), to, add);
}

// Runs ahead of the real collective, which could hang or fail if the processes disagreed about it.
// It is a collective itself, so every process of the communicator has to get here.
void communication::check_collective(int count, int entries, bool backwards) {
    // Each process's count, entries per value, direction, kind and root, with their negatives:
    // the maxima equal every process's own only where all processes agree, and all see the same
    // maxima, so that all of them throw, none waits.
    const long long code = static_cast<long long>(what) * 4096 + root;
    // With counts 4 and 6 the maxima are 6 and -4: the first process sees 6 instead of 4, the
    // second -4 instead of -6, and both throw. Doubling entries leaves the lowest bit for the
    // direction: 3 entries give 6 forward and 7 backwards.
    long long mine[6] = {count, -count, 2LL * entries + backwards, -(2LL * entries + backwards),
                         code,  -code};
    long long most[6];
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Iallreduce(mine, most, 6, MPI_LONG_LONG, MPI_MAX, comm, &request);
    wait(request, "the other processes at the collective", -1);
    if (std::equal(mine, mine + 6, most)) return;
    throw communication_error(name_ + ": the processes' sweeps differ at this collective (" +
                              std::to_string(count) + " values of " + std::to_string(entries) +
                              (backwards ? " adjoints" : " coefficients") +
                              " here); the processes' tapes or driver calls differ");
}

// Collects count numbers from each process in rank order, so all needs room for count * size of
// them.
void communication::share(int count, const long long* mine, long long* all) {
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Iallgather(mine, count, MPI_LONG_LONG, all, count, MPI_LONG_LONG, comm, &request);
    wait(request, "the other processes to share what the driver agrees on", -1);
}

bool communication::same_group(const linear_function& other) const {
    const auto* peer = dynamic_cast<const communication*>(&other);
    if (peer == nullptr) return false;
    if (peer->comm == comm) return true;
    int relation = MPI_UNEQUAL;
    MPI_Comm_compare(comm, peer->comm, &relation);
    // Congruent communicators have the same processes in the same order and so count as one group.
    // Merely similar ones order them differently, which would make ranks mean different processes.
    return relation == MPI_IDENT || relation == MPI_CONGRUENT;
}

// X holds the n input rows and Y the m output rows, each of entries coefficients. Kinds that
// deliver no values here still zero their Y, so that no stale coefficients travel on.
void communication::apply(int n, int m, int entries, const double* const* X, double* const* Y) {
    // The count compared must be the per-process one. For a broadcast or scatter that is the
    // outputs m; for the gathers it is the inputs n, since the root of a gather has size times as
    // many outputs.
    if (what == kind::bcast || what == kind::scatter) check_collective(m, entries, false);
    if (what == kind::gather || what == kind::allgather) check_collective(n, entries, false);
    switch (what) {
        case kind::send:
            send_rows(dest, send_tag, n, entries, X);
            clear_dummy(m, entries, Y);
            return;
        case kind::recv:
            receive_rows(source, recv_tag, m, entries, Y, false);
            return;
        case kind::sendrecv: {
            pack(n, entries, X, out_);
            MPI_Request request = MPI_REQUEST_NULL;
            // Posted before the receive and waited for after it: two processes swapping values
            // would otherwise each wait for the other's receive. The outgoing rows sit in out_ and
            // the incoming ones in in_, so they don't collide.
            MPI_Isend(out_.data(), static_cast<int>(out_.size()), MPI_DOUBLE, dest, send_tag, comm,
                      &request);
            receive_rows(source, recv_tag, m, entries, Y, false);
            wait(request, "the receive on", dest);
            return;
        }
        case kind::isend_start:
            // Packed into the channel rather than out_, because the send is still running when
            // this returns and the buffer has to stay unchanged until the isend_wait operation
            // completes it.
            pack(n, entries, X, shared->buffer);
            MPI_Isend(shared->buffer.data(), static_cast<int>(shared->buffer.size()), MPI_DOUBLE,
                      dest, send_tag, comm, &shared->request);
            clear_dummy(m, entries, Y);
            return;
        case kind::isend_wait:
            wait(shared->request, "the receive on", dest);
            clear_dummy(m, entries, Y);
            return;
        case kind::irecv_start:
            // One entry more than expected, so that a longer message shows as a wrong size.
            shared->buffer.resize(static_cast<std::size_t>(recv_count) * entries + 1);
            MPI_Irecv(shared->buffer.data(), static_cast<int>(shared->buffer.size()), MPI_DOUBLE,
                      source, recv_tag, comm, &shared->request);
            clear_dummy(m, entries, Y);
            return;
        case kind::irecv_wait: {
            MPI_Status status;
            wait(shared->request, "a message from", source, &status);
            // The buffer is one entry larger than the message should be, so the size comes from
            // the status and not from the buffer. Unpacking then reads m * entries values and
            // leaves the spare one.
            check_size(status, m * entries, source);
            unpack(m, entries, shared->buffer.data(), Y, false);
            return;
        }
        case kind::bcast: {
            const int rows = rank == root ? n : m;
            in_.resize(static_cast<std::size_t>(m) * entries);
            // The root broadcasts from in_ and fills its own Y from it below, so it takes the same
            // path as the receivers.
            if (rank == root) pack(n, entries, X, in_);
            MPI_Request request = MPI_REQUEST_NULL;
            MPI_Ibcast(in_.data(), rows * entries, MPI_DOUBLE, root, comm, &request);
            wait(request, "the broadcast from", root);
            unpack(m, entries, in_.data(), Y, false);
            return;
        }
        case kind::gather:
            gather_rows(n, entries, X, Y, false, "the gather at");
            if (rank != root) clear_dummy(m, entries, Y);
            return;
        case kind::scatter:
            scatter_rows(m, entries, X, Y, false, "the scatter from");
            return;
        case kind::allgather: {
            pack(n, entries, X, out_);
            in_.resize(static_cast<std::size_t>(m) * entries);
            MPI_Request request = MPI_REQUEST_NULL;
            MPI_Iallgather(out_.data(), n * entries, MPI_DOUBLE, in_.data(), n * entries,
                           MPI_DOUBLE, comm, &request);
            wait(request, "the other processes' allgather", -1);
            unpack(m, entries, in_.data(), Y, false);
            return;
        }
    }
}

// Adds the transposed operation's result to Z from the adjoints U of the outputs. Messages run
// against the forward direction, on the forward tag plus one, so the two sweeps' messages can't be
// matched with each other.
void communication::apply_transpose(int n, int m, int entries, const double* const* U,
                                    double* const* Z) {
    if (what == kind::bcast || what == kind::scatter) check_collective(m, entries, true);
    if (what == kind::gather || what == kind::allgather) check_collective(n, entries, true);
    switch (what) {
        case kind::send:
            receive_rows(dest, send_tag + 1, n, entries, Z, true);
            return;
        case kind::recv:
            send_rows(source, recv_tag + 1, m, entries, U);
            return;
        case kind::sendrecv: {
            pack(m, entries, U, out_);
            MPI_Request request = MPI_REQUEST_NULL;
            // As in the forward exchange, the send is posted first and finished last; source and
            // dest swap roles, since adjoints return to wherever the values came from.
            MPI_Isend(out_.data(), static_cast<int>(out_.size()), MPI_DOUBLE, source, recv_tag + 1,
                      comm, &request);
            receive_rows(dest, send_tag + 1, n, entries, Z, true);
            wait(request, "the receive on", source);
            return;
        }
        case kind::isend_wait:
            // Reached first backwards: the adjoints may come from here on.
            shared->buffer.resize(static_cast<std::size_t>(send_count) * entries + 1);
            MPI_Irecv(shared->buffer.data(), static_cast<int>(shared->buffer.size()), MPI_DOUBLE,
                      dest, send_tag + 1, comm, &shared->request);
            return;
        case kind::isend_start: {
            MPI_Status status;
            // Completes the receive that isend_wait posted earlier in the backward sweep; without
            // that step the channel would hold no adjoints to add.
            wait(shared->request, "the adjoints from", dest, &status);
            check_size(status, n * entries, dest);
            unpack(n, entries, shared->buffer.data(), Z, true);
            return;
        }
        case kind::irecv_wait:
            // The adjoints leave from the channel's buffer, which must stay as it is until
            // irecv_start, later in this sweep, has seen the send complete.
            pack(m, entries, U, shared->buffer);
            MPI_Isend(shared->buffer.data(), static_cast<int>(shared->buffer.size()), MPI_DOUBLE,
                      source, recv_tag + 1, comm, &shared->request);
            return;
        case kind::irecv_start:
            // Only finishes the send begun at irecv_wait; this operation's forward output was a
            // dummy, so there is nothing to add to Z.
            wait(shared->request, "the receive on", source);
            return;
        case kind::bcast: {
            pack(m, entries, U, out_);
            in_.resize(out_.size());
            MPI_Request request = MPI_REQUEST_NULL;
            // Every process received a copy of the root's value, so the root's adjoint is the sum
            // over the copies: 1, 2 and 4 on three processes add 7 to its Z. Elsewhere in_ stays
            // unused and Z unchanged.
            MPI_Ireduce(out_.data(), in_.data(), m * entries, MPI_DOUBLE, MPI_SUM, root, comm,
                        &request);
            wait(request, "the reduction of adjoints at", root);
            if (rank == root) unpack(n, entries, in_.data(), Z, true);
            return;
        }
        case kind::gather:
            // Each process gets back the adjoints of the rows it contributed. U is read at the
            // root alone, because the other processes' outputs were dummies.
            scatter_rows(n, entries, U, Z, true, "the adjoints' scatter from");
            return;
        case kind::scatter:
            gather_rows(m, entries, U, Z, true, "the adjoints' gather at");
            return;
        case kind::allgather: {
            pack(m, entries, U, out_);
            in_.resize(static_cast<std::size_t>(n) * entries);
            MPI_Request request = MPI_REQUEST_NULL;
            // Each process holds adjoints for all m gathered rows. They are summed across
            // processes and each one keeps its own block of n rows: with one value each on two
            // processes, adjoints (1, 2) and (3, 4) give 4 to rank 0 and 6 to rank 1.
            MPI_Ireduce_scatter_block(out_.data(), in_.data(), n * entries, MPI_DOUBLE, MPI_SUM,
                                      comm, &request);
            wait(request, "the other processes' reduction of adjoints", -1);
            unpack(n, entries, in_.data(), Z, true);
            return;
        }
    }
}

}  // namespace detail
}  // namespace mpi
}  // namespace abi_v1
}  // namespace korvex
