// Whole Jacobians and Hessians of a distributed function, one process's block each. The processes
// number the whole function's independents (and dependents) in rank order once per driver call,
// through the tape's communicating calls (linear_function::share), so that the core library needs
// no communication of its own; then every process runs the same sweeps over the whole numbering,
// in blocks of the same width, and seeds only its own columns. A process's sweeps thus carry the
// other processes' columns too, which is what makes the result exact whatever the coupling.
#include "compose/collective_drivers.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "compose/process_group.h"
#include "drivers/jacobian_drivers.h"
#include "korvex/compose.h"
#include "sweeps/forward_over_reverse.h"
#include "sweeps/tangent_forward.h"
#include "sweeps/taylor_reverse.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

std::string call_on(CallSite site) {
    return std::string(site.call) + " on tape " + std::to_string(site.tape->tag);
}

/// What each process tells the others before the sweeps.
enum field { driver, independents, dependents, locations, kink, fields };

/// How this process takes part: the whole function's counts and where its own entries start.
struct Numbering {
    std::size_t columns = 0, column_offset = 0;  // independents
    std::size_t rows = 0, row_offset = 0;        // dependents
    std::size_t most_locations = 0;              // of any process's tape, for the blocks' width
    bool kink = false;                           // some process's values are on a kink
};

Numbering number(CallSite site, const Tape& tape, linear_function& hook, long long code,
                 bool at_kink) {
    const linear_function::process_group group = hook.group();
    const long long mine[fields] = {code, tape.independent_count(), tape.dependent_count(),
                                    static_cast<long long>(tape.location_count), at_kink ? 1 : 0};
    const long long* all = of_every_process(hook, fields, mine);
    Numbering numbering;
    for (int q = 0; q < group.size; ++q) {
        const long long* theirs = all + static_cast<std::size_t>(q) * fields;
        // Every process sees the same table, so all of them throw here, or none.
        if (theirs[driver] != code) {
            throw argument_error(call_on(site) + ": rank " + std::to_string(q) +
                                 " of the tape's communicator called another driver at the same "
                                 "time; every process is expected to call the same one");
        }
        const std::size_t n = static_cast<std::size_t>(theirs[independents]);
        const std::size_t m = static_cast<std::size_t>(theirs[dependents]);
        if (q < group.rank) {
            numbering.column_offset += n;
            numbering.row_offset += m;
        }
        numbering.columns += n;
        numbering.rows += m;
        numbering.most_locations =
            std::max(numbering.most_locations, static_cast<std::size_t>(theirs[locations]));
        numbering.kink |= theirs[kink] != 0;
    }
    return numbering;
}

/// The part of the block [first, first + width) of a whole numbering that this process owns
/// (own entries from offset), in its own positions [begin, end).
struct Overlap {
    std::size_t begin, end;
};

Overlap overlap(std::size_t first, std::size_t width, std::size_t offset, std::size_t own) {
    const std::size_t begin = std::clamp(first, offset, offset + own);
    const std::size_t end = std::clamp(first + width, offset, offset + own);
    return {begin - offset, end - offset};
}

/// J by tangent sweeps along the whole function's unit directions, a block at a time.
void columns(const Tape& tape, Workspace& workspace, const Numbering& whole, double* const* J) {
    DriverSeeds& scratch = workspace.seeds;
    const std::size_t m = tape.dependents.size();
    const std::size_t n = tape.independents.size();
    const std::size_t block =
        items_within_budget(sizeof(double) * whole.most_locations, whole.columns);
    scratch.seeds.resize(n * block);
    scratch.results.resize(m * block);
    for (std::size_t first = 0; first < whole.columns; first += block) {
        const std::size_t width = std::min(block, whole.columns - first);
        const Overlap own = overlap(first, width, whole.column_offset, n);
        const std::size_t at = whole.column_offset - first;  // + own column j: its direction
        std::fill(scratch.seeds.begin(), scratch.seeds.end(), 0.0);
        for (std::size_t j = own.begin; j < own.end; ++j) scratch.seeds[j * width + at + j] = 1.0;
        tangent_sweep(tape, workspace, width, scratch.seeds.data(), scratch.results.data());
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = own.begin; j < own.end; ++j) {
                J[i][j] = scratch.results[i * width + at + j];
            }
        }
    }
}

/// Reverse sweeps of degree d with the whole function's unit weight vectors, a block at a time,
/// after a forward sweep kept for them: store(i, q, w) for each own dependent i of the block, whose
/// derivatives are those of weight vector w of the q in the block.
template <typename Store>
void unit_rows(const Tape& tape, Workspace& workspace, const Numbering& whole, int d,
               Store&& store) {
    DriverSeeds& scratch = workspace.seeds;
    const std::size_t m = tape.dependents.size();
    const std::size_t per_weight =
        sizeof(double) * whole.most_locations * (static_cast<std::size_t>(d) + 1);
    const std::size_t block = items_within_budget(per_weight, whole.rows);
    scratch.seeds.resize(block * m);
    for (std::size_t first = 0; first < whole.rows; first += block) {
        const std::size_t q = std::min(block, whole.rows - first);
        const Overlap own = overlap(first, q, whole.row_offset, m);
        const std::size_t at = whole.row_offset - first;  // + own row i: its weight vector
        std::fill(scratch.seeds.begin(), scratch.seeds.end(), 0.0);
        for (std::size_t i = own.begin; i < own.end; ++i) scratch.seeds[(at + i) * m + i] = 1.0;
        reverse_sweep(tape, workspace, d, q, scratch.seeds.data());
        for (std::size_t i = own.begin; i < own.end; ++i) store(i, q, at + i);
    }
}

}  // namespace

int collective_jacobian(CallSite site, const Tape& tape, Workspace& workspace, const double* x,
                        double* const* J) {
    linear_function& hook = group_hook(site, tape);
    const int changed = sweep_values_at(tape, workspace, x, false);
    const Numbering whole = number(site, tape, hook, 1, meets_kink(tape, workspace));
    // As jacobian on one process: the fewer sweeps, but columns at a kink (of any process).
    if (whole.columns <= whole.rows || whole.kink) {
        columns(tape, workspace, whole, J);
    } else {
        unit_rows(tape, workspace, whole, 0, [&](std::size_t i, std::size_t q, std::size_t w) {
            for (int j = 0; j < tape.independent_count(); ++j) {
                J[i][j] = weighted_derivative(tape, workspace, 0, q, w, j, 0);
            }
        });
    }
    return changed;
}

void collective_reverse(CallSite site, const Tape& tape, Workspace& workspace, int d,
                        double* const* const* Z) {
    linear_function& hook = group_hook(site, tape);
    const Numbering whole = number(site, tape, hook, 4 + 16LL * d, false);
    unit_rows(tape, workspace, whole, d, [&](std::size_t i, std::size_t q, std::size_t w) {
        for (int j = 0; j < tape.independent_count(); ++j) {
            for (int k = 0; k <= d; ++k) {
                Z[i][j][k] = weighted_derivative(tape, workspace, d, q, w, j, k);
            }
        }
    });
}

int collective_hessian(CallSite site, const Tape& tape, Workspace& workspace, const double* x,
                       const double* weights, double* const* H) {
    linear_function& hook = group_hook(site, tape);
    const int changed = sweep_values_at(tape, workspace, x, false);
    const Numbering whole = number(site, tape, hook, weights == nullptr ? 2 : 3, false);
    const double one = 1.0;
    const double* w = weights != nullptr ? weights : &one;
    const std::size_t n = tape.independents.size();
    // Directions per block: each needs a tangent per location and a tangent adjoint per register.
    const std::size_t block =
        items_within_budget(2 * sizeof(double) * whole.most_locations, whole.columns);
    SecondOrderRun run = begin_second_order(tape, workspace, w, block);
    std::vector<int>& unit = workspace.seeds.unit;
    unit.resize(n);
    for (std::size_t first = 0; first < whole.columns; first += block) {
        const std::size_t width = std::min(block, whole.columns - first);
        const Overlap own = overlap(first, width, whole.column_offset, n);
        const std::size_t at = whole.column_offset - first;
        for (std::size_t j = 0; j < n; ++j) {
            unit[j] = j >= own.begin && j < own.end ? static_cast<int>(at + j)
                                                    : SecondOrderScratch::zero_row;
        }
        second_order_products(tape, workspace, run, width, Directions{nullptr, unit.data()});
        for (std::size_t i = own.begin; i < n; ++i) {
            const double* row = product_row(workspace, i);
            for (std::size_t j = own.begin; j < std::min(i + 1, own.end); ++j)
                H[i][j] = row[at + j];
        }
    }
    return changed;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
