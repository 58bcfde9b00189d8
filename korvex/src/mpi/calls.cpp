// The communication calls: each moves the values as MPI does with doubles and, while recording,
// puts the operation the sweeps replay on the tape.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "communication.h"

namespace korvex {
// Carries arrays of actives between processes as plain doubles and puts a matching external
// operation with its peers, counts and tags on the tape. A call checks its arguments, copies the
// values out, makes the MPI call, then either records the operation, which gives the outputs their
// values, or assigns the received doubles. Point-to-point operations take their sweep tags from
// counters kept per recording, so both ends must record their common messages in the same order.
// Non-blocking calls keep their state in the request until wait; recorded reductions are a gather
// followed by ordinary arithmetic.
inline namespace abi_v1 {
namespace mpi {

namespace {

using detail::communication;
using detail::kind;

// Null when nothing is being recorded. The callers test for that first, because next_ordinal and
// operation dereference the result unchecked.
korvex::detail::Recording* recording() { return korvex::detail::active_recording(); }

/// The number of the next message between this process and peer with msg_tag in one direction
/// within the recording: the k-th send from A to B with a tag is the k-th receive on B from A with
/// it, since no wildcards are recorded.
long next_ordinal(MPI_Comm comm, int peer, int msg_tag, bool receiving) {
    // The key is communicator, peer, message tag and direction. Direction is part of it so that an
    // exchange with one neighbour under one tag counts its sends and receives apart.
    struct counters {
        std::uint64_t epoch = 0;
        std::map<std::tuple<int, int, int, bool>, long> next;
    };
    thread_local counters numbers;
    const std::uint64_t epoch = recording()->epoch;
    // A new recording starts its numbering at 0 again; numbers left from an earlier one would
    // differ from the peer's if the two processes had exchanged different messages before.
    if (numbers.epoch != epoch) {
        numbers.next.clear();
        numbers.epoch = epoch;
    }
    // The handle is converted to its Fortran integer, which can be ordered in a map whatever type
    // MPI_Comm has. The increment is postfix, so the first message of a key gets 0 and the second
    // 1.
    return numbers
        .next[std::make_tuple(static_cast<int>(MPI_Comm_c2f(comm)), peer, msg_tag, receiving)]++;
}

/// The sweeps' forward tag of the message with that number (even; the adjoints go with the odd
/// tag after it), within the communicator's tag range, below its largest.
int sweep_tag(MPI_Comm comm, int msg_tag, long ordinal) {
    // With a largest tag of 32767 there are 16383 pairs: message 0 with tag 3 gives 23757 % 16383
    // = 7374 and so sweep tag 14748, and message 1 gives 14750. The highest result is 32764, whose
    // odd partner 32765 is still below 32767. Both ends must compute this from the same msg_tag
    // and ordinal.
    const long pairs = detail::largest_tag(comm) / 2;  // below the notices' tag
    return static_cast<int>(2 * ((ordinal + 7919L * msg_tag) % pairs));
}

// Starts the error messages, for example "korvex::mpi::recv while recording tape 3", or just the
// call's name when nothing is recorded.
std::string call_on(const char* call) {
    const korvex::detail::Recording* r = recording();
    return std::string("korvex::mpi::") + call +
           (r != nullptr ? " while recording tape " + std::to_string(r->tag) : std::string());
}

void check_buffer(const char* call, const char* name, const void* buf, int count) {
    // A null buffer is accepted with count 0. Negative counts must stop here, since the callers
    // convert count to std::size_t to size their vectors.
    if (count < 0 || (buf == nullptr && count > 0)) {
        throw argument_error(call_on(call) + ": " + name + " with count " + std::to_string(count) +
                             " given; a count >= 0 and a buffer of that many actives are expected");
    }
}

// Outside a recording wildcards pass through to MPI. The test comes before the receive, so a
// refused call leaves the message unreceived.
void refuse_wildcards(const char* call, int source, int msg_tag) {
    if (recording() == nullptr) return;
    if (source == MPI_ANY_SOURCE || msg_tag == MPI_ANY_TAG) {
        throw argument_error(call_on(call) +
                             ": MPI_ANY_SOURCE or MPI_ANY_TAG given; a recorded receive needs its "
                             "source and tag, so that the sweeps can send its adjoints back");
    }
}

// Copies the values into contiguous doubles for MPI. The count must have passed check_buffer.
std::vector<double> values_of(const adouble* x, int count) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values[i] = x[i].getValue();
    return values;
}

// Used for transfers that are not recorded as operations; a recorded one gets its output values
// through call_external instead.
void set_values(adouble* y, const std::vector<double>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) y[i] = values[i];
}

// The count given to an MPI receive is only an upper limit, so 3 values arriving for a count of 5
// would succeed in MPI. Here that is an error, with or without a recording, because the remaining
// entries would hold no received value. Callers leave out MPI_PROC_NULL, from which nothing
// arrives.
void check_arrived(const char* call, const MPI_Status& status, int expected) {
    int arrived = 0;
    MPI_Get_count(&status, MPI_DOUBLE, &arrived);
    if (arrived != expected) {
        throw communication_error(call_on(call) + ": " + std::to_string(arrived) +
                                  " values arrived from rank " + std::to_string(status.MPI_SOURCE) +
                                  ", " + std::to_string(expected) + " expected");
    }
}

std::shared_ptr<communication> operation(kind what, MPI_Comm comm) {
    return std::make_shared<communication>(what, comm, recording()->tag);
}

/// Records op with inputs x and outputs y (a dummy when m = 0), whose values the communication
/// gave. Its inputs' locations are taken before its outputs get theirs, so y may be x (bcast).
void record(const std::shared_ptr<communication>& op, int n, const adouble* x, int m, adouble* y,
            const double* values) {
    // On a process that receives nothing, such as a sender or a gather's non-root, m is 0 and the
    // operation goes on the tape with a single output of value 0 that the program does not see.
    if (m > 0) {
        call_external(op, n, x, m, y, values);
        return;
    }
    adouble dummy;
    const double zero = 0.0;
    call_external(op, n, x, 1, &dummy, &zero);
}

void record_send(const adouble* buf, int count, int dest, int msg_tag, MPI_Comm comm) {
    const std::shared_ptr<communication> op = operation(kind::send, comm);
    op->dest = dest;
    op->send_count = count;
    // Taking an ordinal advances the counter, so this must run exactly once per recorded message.
    // The receiver reaches the same tag through its own counter for this process.
    op->send_tag = sweep_tag(comm, msg_tag, next_ordinal(comm, dest, msg_tag, false));
    record(op, count, buf, 0, nullptr, nullptr);
}

// The operation has no active inputs here: the received values enter this tape as its outputs.
void record_recv(adouble* buf, const std::vector<double>& values, int source, int msg_tag,
                 MPI_Comm comm) {
    const int count = static_cast<int>(values.size());
    const std::shared_ptr<communication> op = operation(kind::recv, comm);
    op->source = source;
    op->recv_count = count;
    op->recv_tag = sweep_tag(comm, msg_tag, next_ordinal(comm, source, msg_tag, true));
    record(op, 0, nullptr, count, buf, values.data());
}

/// Records the start of a non-blocking call, whose wait the request's state then records.
void record_start(const std::shared_ptr<communication>& op, int n, const adouble* x,
                  detail::pending& state) {
    // The channel is held by both the start and the later wait operation, which wait links by
    // copying this pointer.
    op->shared = std::make_shared<detail::channel>();
    record(op, n, x, 0, nullptr, nullptr);
    state.recorded = true;
    // Remembered so that wait can tell whether it is still in the recording that holds the start.
    state.epoch = recording()->epoch;
    state.start = op;
}

int communicator_size(MPI_Comm comm) {
    int size = 1;
    MPI_Comm_size(comm, &size);
    return size;
}

int communicator_rank(MPI_Comm comm) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    return rank;
}

/// result[i] = the processes' entries i (parts[p * count + i] for process p) combined in rank
/// order, recorded as ordinary operations.
void combine(MPI_Op op, const adouble* parts, int count, int processes, adouble* result) {
    // With 2 entries from 3 processes, result[1] combines parts[1], parts[3] and parts[5]. The
    // running value starts as process 0's entry, so no neutral element is needed and a single
    // process yields its own entry.
    for (int i = 0; i < count; ++i) {
        adouble r = parts[i];
        for (int p = 1; p < processes; ++p) {
            const adouble& e = parts[p * count + i];
            if (op == MPI_SUM) {
                r += e;
            } else if (op == MPI_PROD) {
                r *= e;
            } else if (op == MPI_MAX) {
                (void)(e > r);  // recorded: the winner may change elsewhere
                r = fmax(r, e);
            } else {
                (void)(e < r);
                r = fmin(r, e);
            }
        }
        result[i] = r;
    }
}

// Must come before combine, which treats any operation other than SUM, PROD and MAX as MIN.
void check_op(const char* call, MPI_Op op) {
    if (op != MPI_SUM && op != MPI_PROD && op != MPI_MIN && op != MPI_MAX) {
        throw argument_error(call_on(call) +
                             ": an unsupported MPI_Op given; MPI_SUM, MPI_PROD, MPI_MIN or MPI_MAX "
                             "is expected");
    }
}

}  // namespace

int send(const adouble* buf, int count, int dest, int msg_tag, MPI_Comm comm) {
    check_buffer("send", "buf", buf, count);
    // MPI cannot read actives directly, so it sends this copy; the call is blocking, so the copy
    // may go when the function returns.
    const std::vector<double> values = values_of(buf, count);
    const int code = MPI_Send(values.data(), count, MPI_DOUBLE, dest, msg_tag, comm);
    // A send to MPI_PROC_NULL transfers nothing, so it is neither recorded nor given a number.
    if (recording() != nullptr && dest != MPI_PROC_NULL) {
        record_send(buf, count, dest, msg_tag, comm);
    }
    return code;
}

int recv(adouble* buf, int count, int source, int msg_tag, MPI_Comm comm) {
    check_buffer("recv", "buf", buf, count);
    refuse_wildcards("recv", source, msg_tag);
    std::vector<double> values(static_cast<std::size_t>(count));
    MPI_Status status;
    const int code = MPI_Recv(values.data(), count, MPI_DOUBLE, source, msg_tag, comm, &status);
    // Nothing was received, so buf keeps its values and the tape gets no operation.
    if (source == MPI_PROC_NULL) return code;
    check_arrived("recv", status, count);
    // Recording already sets the values of buf, so only the other branch assigns them.
    if (recording() != nullptr) {
        record_recv(buf, values, source, msg_tag, comm);
    } else {
        set_values(buf, values);
    }
    return code;
}

int sendrecv(const adouble* sendbuf, int sendcount, int dest, int sendtag, adouble* recvbuf,
             int recvcount, int source, int recvtag, MPI_Comm comm) {
    check_buffer("sendrecv", "sendbuf", sendbuf, sendcount);
    check_buffer("sendrecv", "recvbuf", recvbuf, recvcount);
    refuse_wildcards("sendrecv", source, recvtag);
    // Copied out before the receive, and the incoming values get a vector of their own, so MPI
    // never sees overlapping buffers even if the two arrays of actives do.
    const std::vector<double> out = values_of(sendbuf, sendcount);
    std::vector<double> in(static_cast<std::size_t>(recvcount));
    MPI_Status status;
    const int code = MPI_Sendrecv(out.data(), sendcount, MPI_DOUBLE, dest, sendtag, in.data(),
                                  recvcount, MPI_DOUBLE, source, recvtag, comm, &status);
    if (source != MPI_PROC_NULL) check_arrived("sendrecv", status, recvcount);
    if (recording() == nullptr) {
        if (source != MPI_PROC_NULL) set_values(recvbuf, in);
        return code;
    }
    // With one side MPI_PROC_NULL, as at the end of a chain of processes, only the real half is
    // recorded, as a plain receive or send. With both sides null nothing is recorded.
    if (dest == MPI_PROC_NULL) {
        if (source != MPI_PROC_NULL) record_recv(recvbuf, in, source, recvtag, comm);
        return code;
    }
    if (source == MPI_PROC_NULL) {
        record_send(sendbuf, sendcount, dest, sendtag, comm);
        return code;
    }
    // Both halves become one operation with separate tags: the send is numbered toward dest, the
    // receive from source, and the two may be different processes.
    const std::shared_ptr<communication> op = operation(kind::sendrecv, comm);
    op->dest = dest;
    op->source = source;
    op->send_count = sendcount;
    op->recv_count = recvcount;
    op->send_tag = sweep_tag(comm, sendtag, next_ordinal(comm, dest, sendtag, false));
    op->recv_tag = sweep_tag(comm, recvtag, next_ordinal(comm, source, recvtag, true));
    record(op, sendcount, sendbuf, recvcount, recvbuf, in.data());
    return code;
}

int isend(const adouble* buf, int count, int dest, int msg_tag, MPI_Comm comm, request* r) {
    check_buffer("isend", "buf", buf, count);
    if (r == nullptr) throw argument_error(call_on("isend") + ": the request is null");
    auto state = std::make_shared<detail::pending>();
    // MPI may read the send buffer until the request completes, so the copy lives in the shared
    // state and not on the stack. The caller may change buf as soon as isend returns.
    state->values = values_of(buf, count);
    state->count = count;
    state->peer = dest;
    state->comm = comm;
    const int code = MPI_Isend(state->values.data(), count, MPI_DOUBLE, dest, msg_tag, comm,
                               &state->values_request);
    if (recording() != nullptr && dest != MPI_PROC_NULL) {
        const std::shared_ptr<communication> op = operation(kind::isend_start, comm);
        op->dest = dest;
        op->send_count = count;
        // Numbered at the start and not at the wait, so the order in which requests are completed
        // does not affect the pairing of messages.
        op->send_tag = sweep_tag(comm, msg_tag, next_ordinal(comm, dest, msg_tag, false));
        record_start(op, count, buf, *state);
    }
    r->state = std::move(state);
    return code;
}

int irecv(adouble* buf, int count, int source, int msg_tag, MPI_Comm comm, request* r) {
    check_buffer("irecv", "buf", buf, count);
    refuse_wildcards("irecv", source, msg_tag);
    if (r == nullptr) throw argument_error(call_on("irecv") + ": the request is null");
    auto state = std::make_shared<detail::pending>();
    state->receiving = true;
    state->values.resize(static_cast<std::size_t>(count));
    // Only the pointer is kept: the actives must stay alive and in place until wait, which is
    // where they get their values.
    state->buf = buf;
    state->count = count;
    state->peer = source;
    state->comm = comm;
    const int code = MPI_Irecv(state->values.data(), count, MPI_DOUBLE, source, msg_tag, comm,
                               &state->values_request);
    if (recording() != nullptr && source != MPI_PROC_NULL) {
        const std::shared_ptr<communication> op = operation(kind::irecv_start, comm);
        op->source = source;
        op->recv_count = count;
        op->recv_tag = sweep_tag(comm, msg_tag, next_ordinal(comm, source, msg_tag, true));
        // The start has no inputs and no visible outputs; the received values become outputs of
        // the wait operation.
        record_start(op, 0, nullptr, *state);
    }
    r->state = std::move(state);
    return code;
}

int wait(request* r) {
    if (r == nullptr) throw argument_error(call_on("wait") + ": the request is null");
    if (r->state == nullptr) return MPI_SUCCESS;  // as MPI_Wait on MPI_REQUEST_NULL
    // Moving the state out empties the request, so a second wait returns MPI_SUCCESS at once, and
    // this holds even if a check below throws.
    const std::shared_ptr<detail::pending> state = std::move(r->state);
    MPI_Status status;
    const int code = MPI_Wait(&state->values_request, &status);
    const bool from_peer = state->receiving && state->peer != MPI_PROC_NULL;
    if (from_peer) check_arrived("wait", status, state->count);
    // Covers requests started outside a recording and those with MPI_PROC_NULL; a received message
    // is then assigned as plain values.
    if (!state->recorded) {
        if (from_peer) set_values(state->buf, state->values);
        return code;
    }
    // Start and wait share tags and a channel, so they must be on the same tape in the same
    // recording. The tag alone would not show that a tape has been recorded anew; the epoch does.
    // MPI_Wait has already completed the transfer when this throws.
    if (recording() == nullptr || recording()->epoch != state->epoch) {
        throw recording_error(call_on("wait") +
                              ": the request was started while recording another tape (or the "
                              "same one before); its wait must be recorded in the same recording");
    }
    const communication& start = *state->start;
    const std::shared_ptr<communication> op =
        operation(state->receiving ? kind::irecv_wait : kind::isend_wait, state->comm);
    // The route, counts and tags are copied from the start. Asking next_ordinal again would count
    // the same message twice and shift the numbers of all later ones.
    op->dest = start.dest;
    op->source = start.source;
    op->send_count = start.send_count;
    op->recv_count = start.recv_count;
    op->send_tag = start.send_tag;
    op->recv_tag = start.recv_tag;
    op->shared = start.shared;
    if (state->receiving) {
        record(op, 0, nullptr, state->count, state->buf, state->values.data());
    } else {
        // A completed send yields no values, but its wait is still recorded as the counterpart of
        // the start.
        record(op, 0, nullptr, 0, nullptr, nullptr);
    }
    return code;
}

int waitall(int count, request* r) {
    check_buffer("waitall", "the requests", r, count);
    int code = MPI_SUCCESS;
    for (int i = 0; i < count; ++i) {
        const int one = wait(r + i);
        // Keeps the first code that is not MPI_SUCCESS and still waits for the remaining requests.
        // They are completed in index order, which is also the order of their waits on the tape.
        if (code == MPI_SUCCESS) code = one;
    }
    return code;
}

int bcast(adouble* buf, int count, int root, MPI_Comm comm) {
    check_buffer("bcast", "buf", buf, count);
    const bool at_root = communicator_rank(comm) == root;
    // Only the root's actives are read; the other processes supply zeros that the broadcast
    // overwrites.
    std::vector<double> values =
        at_root ? values_of(buf, count) : std::vector<double>(static_cast<std::size_t>(count));
    const int code = MPI_Bcast(values.data(), count, MPI_DOUBLE, root, comm);
    if (recording() != nullptr) {
        const std::shared_ptr<communication> op = operation(kind::bcast, comm);
        op->root = root;
        // The root has count inputs and the others none, while every process, the root included,
        // gets count new outputs in buf.
        record(op, at_root ? count : 0, buf, count, buf, values.data());
    } else if (!at_root) {
        set_values(buf, values);
    }
    return code;
}

int gather(const adouble* sendbuf, int count, adouble* recvbuf, int root, MPI_Comm comm) {
    check_buffer("gather", "sendbuf", sendbuf, count);
    const bool at_root = communicator_rank(comm) == root;
    const int all = count * communicator_size(comm);
    // recvbuf matters only at the root, so other processes may pass null.
    if (at_root) check_buffer("gather", "recvbuf", recvbuf, all);
    const std::vector<double> values = values_of(sendbuf, count);
    // With count 2 on 4 processes the root holds 8 values, those of process p at 2p and 2p + 1;
    // elsewhere the vector stays empty.
    std::vector<double> gathered(at_root ? static_cast<std::size_t>(all) : 0);
    const int code = MPI_Gather(values.data(), count, MPI_DOUBLE, gathered.data(), count,
                                MPI_DOUBLE, root, comm);
    if (recording() != nullptr) {
        const std::shared_ptr<communication> op = operation(kind::gather, comm);
        op->root = root;
        // Every process records its count inputs, but only the root has real outputs; the others
        // take the dummy path of record.
        record(op, count, sendbuf, at_root ? all : 0, recvbuf, gathered.data());
    } else if (at_root) {
        set_values(recvbuf, gathered);
    }
    return code;
}

int scatter(const adouble* sendbuf, int count, adouble* recvbuf, int root, MPI_Comm comm) {
    check_buffer("scatter", "recvbuf", recvbuf, count);
    const bool at_root = communicator_rank(comm) == root;
    const int all = count * communicator_size(comm);
    // Only the root's sendbuf is checked and read. It holds count entries for each process in rank
    // order, the root's own share among them.
    if (at_root) check_buffer("scatter", "sendbuf", sendbuf, all);
    const std::vector<double> values = at_root ? values_of(sendbuf, all) : std::vector<double>();
    std::vector<double> part(static_cast<std::size_t>(count));
    const int code =
        MPI_Scatter(values.data(), count, MPI_DOUBLE, part.data(), count, MPI_DOUBLE, root, comm);
    if (recording() != nullptr) {
        const std::shared_ptr<communication> op = operation(kind::scatter, comm);
        op->root = root;
        // The reverse of gather's shape: all inputs at the root and none elsewhere, with count
        // outputs on every process.
        record(op, at_root ? all : 0, sendbuf, count, recvbuf, part.data());
    } else {
        set_values(recvbuf, part);
    }
    return code;
}

int allgather(const adouble* sendbuf, int count, adouble* recvbuf, MPI_Comm comm) {
    check_buffer("allgather", "sendbuf", sendbuf, count);
    const int all = count * communicator_size(comm);
    check_buffer("allgather", "recvbuf", recvbuf, all);
    const std::vector<double> values = values_of(sendbuf, count);
    std::vector<double> gathered(static_cast<std::size_t>(all));
    const int code =
        MPI_Allgather(values.data(), count, MPI_DOUBLE, gathered.data(), count, MPI_DOUBLE, comm);
    if (recording() != nullptr) {
        // No root is set: each process contributes count inputs and receives the entries of all
        // processes as outputs.
        record(operation(kind::allgather, comm), count, sendbuf, all, recvbuf, gathered.data());
    } else {
        set_values(recvbuf, gathered);
    }
    return code;
}

int reduce(const adouble* sendbuf, adouble* recvbuf, int count, MPI_Op op, int root,
           MPI_Comm comm) {
    check_buffer("reduce", "sendbuf", sendbuf, count);
    check_op("reduce", op);
    const bool at_root = communicator_rank(comm) == root;
    if (at_root) check_buffer("reduce", "recvbuf", recvbuf, count);
    // Without a recording MPI does the reduction itself. It may group the terms differently from
    // the rank order used by combine, so sums and products can differ in the last digits between
    // the two paths.
    if (recording() == nullptr) {
        const std::vector<double> values = values_of(sendbuf, count);
        std::vector<double> reduced(static_cast<std::size_t>(count));
        const int code =
            MPI_Reduce(values.data(), reduced.data(), count, MPI_DOUBLE, op, root, comm);
        if (at_root) set_values(recvbuf, reduced);
        return code;
    }
    // The entries gathered, then combined on the tape: every degree and the comparisons of MIN
    // and MAX come from the ordinary operations.
    const int processes = communicator_size(comm);
    // For count 3 on 4 processes the root needs 12 actives. Other processes pass an empty array,
    // which gather accepts because it checks recvbuf only at the root.
    std::vector<adouble> parts(at_root ? static_cast<std::size_t>(count) * processes : 0);
    const int code = gather(sendbuf, count, parts.data(), root, comm);
    // gather has put the transfer on the tape; the arithmetic follows on the root's tape alone.
    if (at_root) combine(op, parts.data(), count, processes, recvbuf);
    return code;
}

// When recording, every process gathers all entries and combines them itself, so each tape holds
// count * (processes - 1) combining steps. All processes combine in the same rank order.
int allreduce(const adouble* sendbuf, adouble* recvbuf, int count, MPI_Op op, MPI_Comm comm) {
    check_buffer("allreduce", "sendbuf", sendbuf, count);
    check_buffer("allreduce", "recvbuf", recvbuf, count);
    check_op("allreduce", op);
    if (recording() == nullptr) {
        const std::vector<double> values = values_of(sendbuf, count);
        std::vector<double> reduced(static_cast<std::size_t>(count));
        const int code = MPI_Allreduce(values.data(), reduced.data(), count, MPI_DOUBLE, op, comm);
        set_values(recvbuf, reduced);
        return code;
    }
    const int processes = communicator_size(comm);
    std::vector<adouble> parts(static_cast<std::size_t>(count) * processes);
    const int code = allgather(sendbuf, count, parts.data(), comm);
    combine(op, parts.data(), count, processes, recvbuf);
    return code;
}

}  // namespace mpi
}  // namespace abi_v1
}  // namespace korvex
