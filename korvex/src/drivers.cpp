// The drivers: argument checks, then sweeps of the tape, then results copied to the caller.
#include "korvex/drivers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "driver_checks.h"
#include "forward_sweep.h"
#include "hessian_sweep.h"
#include "pattern_sweep.h"
#include "reverse_sweep.h"
#include "korvex/tape.h"

namespace korvex {

using detail::Tape;

// Computes values, Taylor coefficients and derivatives of a recorded function by sweeping the tape
// found by tag. Sizes and pointers are checked before a sweep starts, so a rejected call leaves
// the caller's arrays unwritten. The two forward drivers leave their results in the tape itself
// and note in kept_degree how far a later reverse may go; the reverse drivers test that note
// first, so forward with a large enough keep has to come before them. gradient runs both
// directions in one call and needs no earlier forward.
int forward(short tag, int m, int n, int d, int keep, const double* const* X, double* const* Y) {
    Tape& tape = detail::find_tape(tag, "forward");
    const std::string call = detail::call_on("forward", tape);
    detail::check_sizes(tape, "forward", m, n);
    detail::check_degree(call, d);
    detail::check_not_negative(call, "keep", keep);
    detail::check_rows(call, "X", X, n);
    detail::check_rows(call, "Y", Y, m);
    detail::forward_sweep(tape, d, X);
    detail::read_dependents(tape, d, Y);
    // keep counts coefficients, so the degree kept is one less, capped at the degree this sweep
    // computed: d = 2 gives 2 for keep = 5 and 1 for keep = 2. With keep = 0 the result is -1, the
    // mark for nothing kept.
    tape.kept_degree = keep > 0 ? std::min(keep - 1, d) : -1;
    return 0;
}

int forward(short tag, int m, int n, int keep, const double* x, double* y) {
    Tape& tape = detail::find_tape(tag, "forward");
    const std::string call = detail::call_on("forward", tape);
    detail::check_sizes(tape, "forward", m, n);
    detail::check_not_negative(call, "keep", keep);
    detail::check_rows(call, "x", x, n);
    detail::check_rows(call, "y", y, m);
    detail::forward_sweep_values(tape, x);
    for (int i = 0; i < m; ++i) y[i] = detail::value_of_dependent(tape, i);
    // This sweep computes values only, so a positive keep of whatever size records degree 0.
    tape.kept_degree = keep > 0 ? 0 : -1;
    return 0;
}

int reverse(short tag, int m, int n, int d, const double* u, double* z) {
    Tape& tape = detail::find_tape(tag, "reverse");
    const std::string call = detail::call_on("reverse", tape);
    detail::check_sizes(tape, "reverse", m, n);
    // z has a single entry per independent and so no room for coefficients above degree 0.
    if (d != 0) {
        throw argument_error(call + ": degree " +
                             std::to_string(d) +
                             " given with a one-dimensional result; degree 0 is expected, or "
                             "pass a row table for higher degrees");
    }
    detail::check_kept(tape, "reverse", 0);
    detail::check_rows(call, "u", u, m);
    detail::check_rows(call, "z", z, n);
    detail::first_order_reverse_sweep(tape, u, z);
    return 0;
}

int reverse(short tag, int m, int n, int d, const double* u, double* const* Z) {
    Tape& tape = detail::find_tape(tag, "reverse");
    const std::string call = detail::call_on("reverse", tape);
    detail::check_sizes(tape, "reverse", m, n);
    detail::check_degree(call, d);
    detail::check_kept(tape, "reverse", d);
    detail::check_rows(call, "u", u, m);
    detail::check_rows(call, "Z", Z, n);
    detail::reverse_sweep(tape, d, 1, u);
    for (int j = 0; j < n; ++j) {
        // Row j belongs to independent j and needs d + 1 entries. The sweep carried one weight
        // vector, hence the count 1 and index 0.
        for (int k = 0; k <= d; ++k) Z[j][k] = detail::weighted_derivative(tape, d, 1, 0, j, k);
    }
    return 0;
}

int reverse(short tag, int m, int n, int d, double* const* const* Z, short* const* nz) {
    Tape& tape = detail::find_tape(tag, "reverse");
    const std::string call = detail::call_on("reverse", tape);
    detail::check_sizes(tape, "reverse", m, n);
    detail::check_degree(call, d);
    detail::check_kept(tape, "reverse", d);
    detail::check_rows(call, "Z", Z, m);
    // Every dependent is its own weight vector; they share sweeps, as many at once as a fixed
    // budget of adjoint storage allows.
    const std::size_t dependents = static_cast<std::size_t>(m);
    const std::size_t block = detail::weight_block(tape, d, dependents);
    std::vector<double> weights(block * dependents);
    for (std::size_t first = 0; first < dependents; first += block) {
        // The last block may be shorter: m = 5 with block = 2 gives q = 2, 2, 1.
        const std::size_t q = std::min(block, dependents - first);
        // The ones of the previous block sit in other columns and would add foreign dependents to
        // this sweep.
        std::fill(weights.begin(), weights.end(), 0.0);
        // Row w of weights selects dependent first + w. With m = 5 and first = 2, entries 2 and 8
        // become 1, which are column 2 of row 0 and column 3 of row 1.
        for (std::size_t w = 0; w < q; ++w) weights[w * dependents + first + w] = 1.0;
        detail::reverse_sweep(tape, d, q, weights.data());
        for (std::size_t w = 0; w < q; ++w) {
            for (int j = 0; j < n; ++j) {
                for (int k = 0; k <= d; ++k) {
                    Z[first + w][j][k] = detail::weighted_derivative(tape, d, q, w, j, k);
                }
            }
        }
    }
    if (nz != nullptr) detail::dependence_pattern(tape, nz);
    return 0;
}

int gradient(short tag, int n, const double* x, double* g) {
    Tape& tape = detail::find_tape(tag, "gradient");
    const std::string call = detail::call_on("gradient", tape);
    detail::check_scalar(tape, "gradient", n);
    detail::check_rows(call, "x", x, n);
    detail::check_rows(call, "g", g, n);
    detail::forward_sweep_values(tape, x, true);
    // The values at this x have replaced those of an earlier forward, so the kept degree becomes 0
    // even if it was higher.
    tape.kept_degree = 0;
    const double weight = 1.0;
    detail::first_order_reverse_sweep(tape, &weight, g);
    return 0;
}

int hessian(short tag, int n, const double* x, double* const* H) {
    Tape& tape = detail::find_tape(tag, "hessian");
    const std::string call = detail::call_on("hessian", tape);
    detail::check_scalar(tape, "hessian", n);
    detail::check_rows(call, "x", x, n);
    detail::check_rows(call, "H", H, n);
    detail::hessian_sweep(tape, x, H);
    return 0;
}

void tapestats(short tag, std::size_t* stats) {
    const Tape& tape = detail::find_tape(tag, "tapestats");
    const std::string call = detail::call_on("tapestats", tape);
    detail::check_rows(call, "stats", stats, 1);
    stats[stat_independents] = tape.independents.size();
    stats[stat_dependents] = tape.dependents.size();
    stats[stat_max_live] = tape.max_live;
    stats[stat_operations] = tape.ops.size();
    stats[stat_locations] = tape.slot_count;
    // Padding entries at the end of the vector are no recorded constants and are left out of the
    // count and of the bytes below.
    const std::size_t constants = tape.constants.size() - Tape::constant_padding;
    stats[stat_constants] = constants;
    stats[stat_operation_bytes] =
        tape.ops.size() * sizeof(detail::Op) +
        (tape.arguments.size() - Tape::argument_padding) * sizeof(detail::slot_t) +
        constants * sizeof(double);
    // One double per slot and kept coefficient: 100 slots at kept degree 2 make 100 * 3 * 8 = 2400
    // bytes.
    stats[stat_kept_value_bytes] =
        tape.kept_degree < 0 ? 0
                             : static_cast<std::size_t>(tape.slot_count) * (tape.kept_degree + 1) *
                                   sizeof(double);
    // Stored as a number of coefficients, since -1 has no unsigned form: 0 means nothing kept, 1
    // means degree 0.
    stats[stat_kept_degree] = static_cast<std::size_t>(tape.kept_degree + 1);
}

}  // namespace korvex
