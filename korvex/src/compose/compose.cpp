// External functions: their default members, their recording, and what the sweeps do with them.
#include <algorithm>
#include <limits>
#include <string>

#include "compose/external_calls.h"
#include "compose/nested_tape.h"
#include "korvex/error.h"

namespace korvex {
// Records a call to a user's function as one operation on the active tape, then lets the sweeps
// replay, differentiate or transpose it. The helpers in detail move numbers between a sweep's
// arrays and one CallScratch: they gather or point at the call's inputs and outputs, invoke the
// function, and scatter what it returns. prepare_calls has to run before them, since they index
// the scratch without checking its size. record_call stores the function, its sparsity pattern and
// its input locations, and gives the outputs consecutive locations, which the helpers rely on when
// they address output i as view.location + i.
inline namespace abi_v1 {

namespace detail {

void fail_unsupported(const ExternalCall& call, const char* missing) {
    throw unsupported_derivative(std::string(current_driver()) + ": the external function " +
                                 call.function->name() + " provides no " + missing);
}

namespace {

// Reached from the default members when a sweep asks for a derivative that the class did not
// override. The message names the driver, the function and the member to override.
[[noreturn, gnu::cold]] void fail_member(const external_function& f, const char* member) {
    throw unsupported_derivative(std::string(current_driver()) + ": the external function " +
                                 f.name() + " provides no " + member +
                                 " (override external_function::" + member + ")");
}

}  // namespace

// The buffers only get sizes here, not cleared contents, so each helper fills what it uses. For
// example, widest = 3 and columns = 8 give 24 entries in each row buffer and, with with_matrix, a
// matrix of 9.
void prepare_calls(const Tape& tape, CallScratch& scratch, std::size_t columns, bool with_matrix) {
    const std::size_t widest = tape.widest_call;
    if (widest == 0) return;
    scratch.x.resize(widest);
    scratch.y.resize(widest);
    scratch.rows_in.resize(widest * columns);
    scratch.rows_out.resize(widest * columns);
    // These tables are indexed by input or output in point_rows but by weight vector in
    // call_adjoints, so they need the larger of the two counts.
    scratch.in.resize(std::max(widest, columns));
    scratch.out.resize(std::max(widest, columns));
    scratch.into.resize(widest);
    if (with_matrix) scratch.matrix.resize(widest * widest);
}

// The function writes to scratch.y rather than to values, so the sweep's array stays unchanged
// until evaluate has returned, even if it throws.
void evaluate_call(const OpView& view, double* values, std::size_t stride,
                   const location_t* registers, CallScratch& scratch) {
    gather_inputs(view, values, stride, registers, scratch);
    view.call->function->evaluate(static_cast<int>(view.argument_count), scratch.x.data(),
                                  static_cast<int>(view.width), scratch.y.data());
    for (unsigned i = 0; i < view.width; ++i) {
        const std::size_t location =
            registers != nullptr ? registers[view.location + i] : view.location + i;
        values[location * stride] = scratch.y[i];
    }
}

// Needs the outputs' values already in place, because they are handed to the function along with
// the inputs. The tangent rows are not copied: the function reads and writes them inside the
// sweep's own array, through the pointers that point_rows sets.
void call_tangents(const OpView& view, const double* values, std::size_t stride, double* tangent,
                   std::size_t row_stride, std::size_t p, const location_t* registers,
                   CallScratch& scratch) {
    gather_inputs(view, values, stride, registers, scratch);
    gather_outputs(view, values, stride, registers, scratch);
    point_rows(view, tangent, row_stride, registers, scratch);
    view.call->function->tangents(static_cast<int>(view.argument_count), scratch.x.data(),
                                  static_cast<int>(view.width), scratch.y.data(),
                                  static_cast<int>(p), scratch.in.data(), scratch.out.data());
}

// Copies the outputs' adjoints into dense rows, one per weight vector, lets the function fill
// zeroed result rows, then adds those to the inputs' adjoints. The copy is needed because one
// vector's adjoints lie adjoint_stride apart in the sweep's array. q must not exceed the columns
// given to prepare_calls. With m = 3, the row of w = 1 starts at rows_in + 3.
void call_adjoints(const OpView& view, const double* values, std::size_t stride, double* adjoints,
                   std::size_t adjoint_stride, std::size_t entry_stride, std::size_t q,
                   std::size_t from_offset, std::size_t into_offset, CallScratch& scratch) {
    const std::size_t n = view.argument_count;
    const std::size_t m = view.width;
    bool any = false;
    for (std::size_t w = 0; w < q; ++w) {
        double* u = scratch.rows_in.data() + w * m;
        for (std::size_t i = 0; i < m; ++i) {
            u[i] = adjoints[(view.location + i) * adjoint_stride + w * entry_stride + from_offset];
            // A NaN compares unequal to 0, so it counts as a nonzero adjoint and the function is
            // still called. One nonzero entry in any weight vector is enough to call it for all q.
            any |= u[i] != 0.0;
        }
        scratch.in[w] = u;
        double* z = scratch.rows_out.data() + w * n;
        std::fill(z, z + n, 0.0);
        scratch.out[w] = z;
    }
    // Outputs nothing depends on add nothing to the inputs, even where F' is not finite.
    if (!any) return;
    gather_inputs(view, values, stride, nullptr, scratch);
    gather_outputs(view, values, stride, nullptr, scratch);
    view.call->function->adjoints(static_cast<int>(n), scratch.x.data(), static_cast<int>(m),
                                  scratch.y.data(), static_cast<int>(q), scratch.in.data(),
                                  scratch.out.data());
    for (std::size_t w = 0; w < q; ++w) {
        const double* z = scratch.out[w];
        for (std::size_t j = 0; j < n; ++j) {
            // Adding rather than assigning keeps what other operations contributed, and sums both
            // shares when the same location is passed as two inputs.
            adjoints[static_cast<std::size_t>(view.arguments[j]) * adjoint_stride +
                     w * entry_stride + into_offset] += z[j];
        }
    }
}

// Needs prepare_calls to have been run with with_matrix, as the result is built in scratch.matrix.
// On false the matrix is left untouched and holds nothing meaningful for this call.
bool call_weighted_hessian(const OpView& view, const double* values, std::size_t stride,
                           const double* weights, std::size_t weight_stride, CallScratch& scratch) {
    const std::size_t n = view.argument_count;
    const std::size_t m = view.width;
    bool any = false;
    for (std::size_t i = 0; i < m; ++i) {
        // Here scratch.y carries the outputs' weights, not their values as in the other helpers.
        scratch.y[i] = weights[(view.location + i) * weight_stride];
        any |= scratch.y[i] != 0.0;
    }
    if (!any) return false;
    gather_inputs(view, values, stride, nullptr, scratch);
    double* const H = scratch.matrix.data();
    std::fill(H, H + n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) scratch.out[j] = H + j * n;
    // A false return means the function has no second derivatives, which is the default, and
    // becomes an exception here instead of a zero matrix.
    if (!view.call->function->weighted_hessian(static_cast<int>(n), scratch.x.data(),
                                               static_cast<int>(m), scratch.y.data(),
                                               scratch.out.data())) {
        fail_unsupported(*view.call, "second derivatives (weighted_hessian returned false)");
    }
    // Copies the lower triangle over the upper one, so only entries with j <= i of what the
    // function wrote count. With n = 3, H[1 * 3 + 0] goes to H[0 * 3 + 1].
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) H[j * n + i] = H[i * n + j];
    }
    return true;
}

void linear_apply(const OpView& view, double* base, std::size_t stride, std::size_t entries,
                  const location_t* registers, CallScratch& scratch) {
    point_rows(view, base, stride, registers, scratch);
    view.call->linear->apply(static_cast<int>(view.argument_count), static_cast<int>(view.width),
                             static_cast<int>(entries), scratch.in.data(), scratch.out.data());
}

// Goes from outputs to inputs: out holds the rows that are read and into the rows that are added
// to. Both point straight into adjoints, so apply_transpose has to add to its target rows;
// overwriting them would lose contributions from other operations.
void linear_transpose(const OpView& view, double* adjoints, std::size_t stride, std::size_t entries,
                      CallScratch& scratch) {
    for (unsigned j = 0; j < view.argument_count; ++j) {
        scratch.into[j] = adjoints + static_cast<std::size_t>(view.arguments[j]) * stride;
    }
    for (unsigned i = 0; i < view.width; ++i)
        scratch.out[i] = adjoints + (view.location + i) * stride;
    view.call->linear->apply_transpose(static_cast<int>(view.argument_count),
                                       static_cast<int>(view.width), static_cast<int>(entries),
                                       scratch.out.data(), scratch.into.data());
}

}  // namespace detail

void external_function::tangents(int, const double*, int, const double*, int, const double* const*,
                                 double* const*) {
    detail::fail_member(*this, "tangents");
}

void external_function::adjoints(int, const double*, int, const double*, int, const double* const*,
                                 double* const*) {
    detail::fail_member(*this, "adjoints");
}

// Unlike tangents and adjoints, this default reports the lack by its return value, and
// call_weighted_hessian turns that into the exception.
bool external_function::weighted_hessian(int, const double*, int, const double*, double* const*) {
    return false;
}

// Treats each value as a row of one entry, so that apply serves for evaluation as well as for
// tangents.
void linear_function::evaluate(int n, const double* x, int m, double* y) {
    std::vector<const double*> X(static_cast<std::size_t>(n));
    std::vector<double*> Y(static_cast<std::size_t>(m));
    for (int j = 0; j < n; ++j) X[j] = x + j;
    for (int i = 0; i < m; ++i) Y[i] = y + i;
    apply(n, m, 1, X.data(), Y.data());
}

// The derivative of a linear map is the map itself, so the point and the values there are ignored
// and apply runs on the p tangent columns.
void linear_function::tangents(int n, const double*, int m, const double*, int p,
                               const double* const* X1, double* const* Y1) {
    apply(n, m, p, X1, Y1);
}

// The default suits a group of one process, whose table is just its own entries.
void linear_function::share(int count, const long long* mine, long long* all) {
    std::copy(mine, mine + count, all);
}

// Takes ownership of owner: the shared_ptr deletes it if recording fails later, and otherwise the
// tape keeps it.
void detail::record_external(external_reference* owner, int n, const adouble* x, int m, adouble* y,
                             const double* values) {
    if (owner == nullptr) throw argument_error("call_external: the function is null");
    record_call(std::shared_ptr<external_reference>(owner), false, n, x, m, y, values);
}

// The caller must set nested only when the function really is a TapeFunction, as the cast below is
// unchecked. Arguments and pattern are validated before the recording is touched, so those errors
// leave the tape as it was.
void detail::record_call(std::shared_ptr<external_reference> owner, bool nested, int n,
                         const adouble* x, int m, adouble* y, const double* given) {
    using detail::Recorder;
    external_function* const f = owner->get();
    const std::string name = f->name();
    if (n < 0 || m < 1) {
        throw argument_error("call_external(" + name + "): n = " + std::to_string(n) + ", m = " +
                             std::to_string(m) + " given; n >= 0 and m >= 1 are expected");
    }
    if ((x == nullptr && n > 0) || y == nullptr) {
        throw argument_error("call_external(" + name + "): x or y is null");
    }
    std::vector<double> values(static_cast<std::size_t>(n)), results(static_cast<std::size_t>(m));
    // With given values the function is not evaluated, and the inputs' values are not read.
    if (given != nullptr) {
        std::copy(given, given + m, results.begin());
    } else {
        for (int j = 0; j < n; ++j) values[j] = x[j].getValue();
        f->evaluate(n, values.data(), m, results.data());
    }
    detail::Recording* recording = detail::active_recording();
    // Without an active recording the outputs become plain values, and the pattern is never
    // requested.
    if (recording == nullptr) {
        for (int i = 0; i < m; ++i) Recorder::set_result(y[i], results[i], 0, 0);
        return;
    }
    detail::ExternalCall call;
    std::vector<std::vector<int>> rows;
    f->jacobian_pattern(n, m, rows);
    if (rows.size() != static_cast<std::size_t>(m)) {
        throw argument_error("call_external(" + name + "): jacobian_pattern gave " +
                             std::to_string(rows.size()) + " rows; m = " + std::to_string(m) +
                             " expected");
    }
    // Compressed rows: the inputs that output i depends on lie in pattern from pattern_start[i] up
    // to pattern_start[i + 1]. Rows {2, 0, 2} and {1} become pattern 0, 2, 1 with starts 0, 2, 3.
    call.pattern_start.push_back(0);
    for (std::vector<int>& row : rows) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        for (const int j : row) {
            if (j < 0 || j >= n) {
                throw argument_error("call_external(" + name + "): jacobian_pattern names input " +
                                     std::to_string(j) + "; inputs 0 .. " + std::to_string(n - 1) +
                                     " expected");
            }
            call.pattern.push_back(static_cast<std::uint32_t>(j));
        }
        call.pattern_start.push_back(static_cast<std::uint32_t>(call.pattern.size()));
    }
    call.owner = std::move(owner);
    call.function = f;
    if (nested) call.nested = static_cast<TapeFunction*>(f);
    call.linear = dynamic_cast<linear_function*>(f);
    // A function that is not linear counts as local; only a linear_function can say that it
    // communicates.
    call.local = call.linear == nullptr || call.linear->local();
    call.inputs = static_cast<std::uint32_t>(n);
    call.outputs = static_cast<std::uint32_t>(m);
    // Every input gets its location first (constants are recorded for the passive ones); then the
    // storage for the operation is made, so that nothing after it fails.
    std::vector<detail::location_t> locations(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) locations[j] = Recorder::location_of(x[j], *recording);
    // Tested after the loop above because recording constants can raise the count. Subtracting m
    // from the maximum avoids forming a sum that could itself overflow.
    if (recording->location_count > std::numeric_limits<detail::location_t>::max() - m - 1) {
        detail::report_location_overflow(*recording);
    }
    detail::make_room_for_one(recording->calls);
    if (!recording->ops.has_room(1)) recording->ops.grow(1);
    // The operation takes room that make_room may have promised to others, and the bound must
    // point into the operations' storage as it is now.
    recording->room_end = recording->ops.data();
    if (!recording->arguments.has_room(static_cast<std::size_t>(n))) recording->arguments.grow(n);
    if (recording->keep_values && !recording->values.has_room(static_cast<std::size_t>(m))) {
        recording->values.grow(m);
    }
    recording->calls.push_back(std::move(call));
    for (const detail::location_t location : locations) recording->arguments.append(location);
    recording->ops.append(detail::Op::external);
    // With location_count = 10 and m = 3, the outputs get locations 10, 11 and 12, and the count
    // becomes 13.
    const detail::location_t first = recording->location_count;
    recording->location_count += static_cast<detail::location_t>(m);
    for (int i = 0; i < m; ++i) {
        if (recording->keep_values) recording->values.append(results[i]);
        // Outputs are assigned only after all input values and locations were read, so y may share
        // elements with x.
        Recorder::set_result(y[i], results[i], first + static_cast<detail::location_t>(i),
                             recording->epoch);
    }
}

}  // namespace abi_v1
}  // namespace korvex
