// Tapes called by other tapes: each call recomputes what the inner tape's sweeps need from the
// call's inputs, so that the outer tape stores those alone.
#include "compose/nested_tape.h"

#include <string>

#include "compose/external_calls.h"
#include "korvex/error.h"
#include "sparse/sparsity.h"
#include "sweeps/dependence_pattern.h"
#include "sweeps/forward_over_reverse.h"
#include "sweeps/tangent_forward.h"
#include "sweeps/taylor_forward.h"

namespace korvex {
// Makes a recorded tape callable from another tape as one external function. call_tape checks the
// inner tape and the counts, then records the call with a TapeFunction behind it, whose members
// run sweeps of the inner tape. The members that give derivatives at x first run a forward sweep
// there, and the sweep after it reads the values this leaves in the calling thread's workspace, so
// nothing may use that workspace between the two. With taylor and reverse this pair is split over
// two calls, and the caller has to keep them together.
inline namespace abi_v1 {
namespace detail {

namespace {
// evaluate returns nothing, so it adds its count here, while taylor returns its own to the caller.
// Nothing in these functions resets the total, so only its growth over a sweep has a meaning.
KORVEX_THREAD_LOCAL int changes_of_inner_tapes = 0;
}  // namespace

int& nested_changes() noexcept { return changes_of_inner_tapes; }

// The initializers after the first read inner_, since the parameter has been moved from by then;
// this needs inner_ to stay the first member declared. Both patterns are computed once here and
// kept for the life of the function.
TapeFunction::TapeFunction(TapePointer inner)
    : inner_(std::move(inner)),
      name_("tape " + std::to_string(inner_->tag)),
      codes_(static_cast<std::size_t>(inner_->dependent_count()) * inner_->independent_count()) {
    const std::size_t n = inner_->independents.size();
    std::vector<short*> rows(inner_->dependents.size());
    // With n = 3 independents, the codes of output 2 are codes_[6] to codes_[8].
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = codes_.data() + i * n;
    dependence_pattern(*inner_, rows.data());
    hessian_structure_ = hessian_pattern(*inner_);
}

TapeFunction::PerThread& TapeFunction::local() {
    // The lock covers the lookup and insertion only. The reference stays valid after it is
    // released, because the map holds pointers and an insertion by another thread does not move
    // what they point to.
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<PerThread>& state = threads_[std::this_thread::get_id()];
    if (state == nullptr) state = std::make_unique<PerThread>();
    return *state;
}

void TapeFunction::evaluate(int, const double* x, int, double* y) {
    changes_of_inner_tapes += forward_values_unkept(*inner_, local().workspace, x, y);
}

void TapeFunction::tangents(int n, const double* x, int m, const double*, int p,
                            const double* const* X1, double* const* Y1) {
    PerThread& state = local();
    forward_sweep_values(*inner_, state.workspace, x);
    const std::size_t width = static_cast<std::size_t>(p);
    state.first.resize(static_cast<std::size_t>(n) * width);
    state.second.resize(static_cast<std::size_t>(m) * width);
    // The rows become one block with p entries per input: with p = 2, direction 1 of input 3 lands
    // at first[7]. The results are unpacked from second in the same layout.
    for (int j = 0; j < n; ++j) std::copy(X1[j], X1[j] + p, state.first.data() + j * width);
    tangent_sweep(*inner_, state.workspace, width, state.first.data(), state.second.data());
    for (int i = 0; i < m; ++i) {
        std::copy(state.second.data() + i * width, state.second.data() + (i + 1) * width, Y1[i]);
    }
}

// A reverse sweep of degree 0 with q weight vectors. The two lambdas turn reverse's order (entry,
// weight) into the rows' order (weight, entry). reverse adds to Z and skips seeds that are all
// zero, so Z must hold valid numbers on entry.
void TapeFunction::adjoints(int, const double* x, int, const double*, int q, const double* const* U,
                            double* const* Z) {
    PerThread& state = local();
    forward_sweep_values(*inner_, state.workspace, x);
    reverse(
        0, static_cast<std::size_t>(q), [U](std::size_t i, std::size_t w, int) { return U[w][i]; },
        [Z](std::size_t j, std::size_t w, int) -> double& { return Z[w][j]; });
}

bool TapeFunction::weighted_hessian(int, const double* x, int, const double* w, double* const* H) {
    PerThread& state = local();
    forward_sweep_values(*inner_, state.workspace, x);
    hessian_lower_triangle(*inner_, state.workspace, w, H);
    return true;
}

void TapeFunction::jacobian_pattern(int, int m, std::vector<std::vector<int>>& rows) const {
    // The qualification is needed: inside this member the plain name would find the member itself.
    const RowPattern pattern = detail::jacobian_pattern(*inner_);
    rows.assign(static_cast<std::size_t>(m), std::vector<int>());
    for (int i = 0; i < m; ++i) {
        // Row i is the range start[i] to start[i + 1] of columns: start = {0, 2, 3} gives two
        // columns to output 0 and one to output 1.
        rows[i].assign(pattern.columns.begin() + static_cast<std::ptrdiff_t>(pattern.start[i]),
                       pattern.columns.begin() + static_cast<std::ptrdiff_t>(pattern.start[i + 1]));
    }
}

// The sweep stays in this thread's workspace for reverse, which must run before another member is
// called on this thread, even for a different call that shares this function.
int TapeFunction::taylor(int degree, const double* const* X, double* const* Y) {
    PerThread& state = local();
    const int changed = forward_sweep(*inner_, state.workspace, degree, X);
    read_dependents(*inner_, state.workspace, degree, Y);
    return changed;
}

// Searches depth first through calls of tapes; other external functions have no nested tape and
// are passed over. The tag of the tape passed in is not compared, so call_tape tests that one
// itself.
bool calls_tag(const Tape& tape, short tag) {
    for (const ExternalCall& call : tape.calls) {
        if (call.nested == nullptr) continue;
        const Tape& inner = call.nested->tape();
        if (inner.tag == tag || calls_tag(inner, tag)) return true;
    }
    return false;
}

}  // namespace detail

void call_tape(short inner_tag, int n, const adouble* x, int m, adouble* y) {
    using namespace detail;
    const std::string call = "call_tape(" + std::to_string(inner_tag) + ")";
    const Recording* recording = active_recording();
    const TapePointer inner = find_tape(inner_tag, call.c_str());
    // While tape 1 is recorded, calling tape 2 is refused if 2 calls 3 and 3 calls 1. Without an
    // active recording there is no such cycle to look for.
    if (recording != nullptr &&
        (recording->tag == inner_tag || calls_tag(*inner, recording->tag))) {
        throw recording_error(call + ": tape " + std::to_string(recording->tag) +
                              " is being recorded and would call itself through tape " +
                              std::to_string(inner_tag));
    }
    if (inner->communicates) {
        // Its sweeps skip a call whose adjoints are all zero, which a peer's sweep would wait on.
        throw recording_error(call + ": tape " + std::to_string(inner_tag) +
                              " communicates with other processes; record its communication on "
                              "the calling tape instead");
    }
    if (n != inner->independent_count() || m != inner->dependent_count()) {
        throw dimension_error(call + ": n = " + std::to_string(n) + ", m = " + std::to_string(m) +
                              " given, tape " + std::to_string(inner_tag) + " has " +
                              std::to_string(inner->independent_count()) + " independents and " +
                              std::to_string(inner->dependent_count()) + " dependents");
    }
    class Reference final : public external_reference {
      public:
        // The function is a mutable member since get is const but hands out a pointer through
        // which sweeps change its storage.
        explicit Reference(TapePointer tape) : function_(std::move(tape)) {}
        external_function* get() const noexcept override { return &function_; }

      private:
        mutable TapeFunction function_;
    };
    // A loop calling one inner tape shares one function (and its sweep storage) among its calls.
    if (recording != nullptr && !recording->calls.empty()) {
        // Only the latest call is looked at, so calls alternating between two tapes make a new
        // function each time. The tape objects are compared, not their tags.
        const ExternalCall& last = recording->calls.back();
        if (last.nested != nullptr && &last.nested->tape() == inner.get()) {
            record_call(last.owner, true, n, x, m, y);
            return;
        }
    }
    record_call(std::make_shared<Reference>(inner), true, n, x, m, y);
}

}  // namespace abi_v1
}  // namespace korvex
