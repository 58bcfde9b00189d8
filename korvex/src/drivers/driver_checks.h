// Argument checks shared by the drivers; each throws a korvex error naming the call and the tape.
// The checks are inline compares; messages are built only on the throwing path, out of line, so
// that a driver call that succeeds does no string work.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>

#include "korvex/error.h"
#include "tape/tape_store.h"
#include "tape/workspace.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// The driver being checked, and the tape it was called on (null for drivers without a tape).
struct CallSite {
    const char* call;
    const Tape* tape;
};

[[noreturn, gnu::cold]] void fail_negative(CallSite site, const char* what, long long value);
[[noreturn, gnu::cold]] void fail_count(CallSite site, const char* what, long long given,
                                        long long has);
[[noreturn, gnu::cold]] void fail_not_scalar(CallSite site);
[[noreturn, gnu::cold]] void fail_null(CallSite site, const char* name, long long count);
[[noreturn, gnu::cold]] void fail_null_row(CallSite site, const char* name, long long block,
                                           long long row, long long count, const char* what);
[[noreturn, gnu::cold]] void fail_not_kept(CallSite site, int kept_degree, int d);
[[noreturn, gnu::cold]] void fail_vector_degree(CallSite site, int d);
[[noreturn, gnu::cold]] void fail_calls(CallSite site);
[[noreturn, gnu::cold]] void fail_degree_order(CallSite site, int dold, int dnew);
[[noreturn, gnu::cold]] void fail_communicates(CallSite site);
[[noreturn, gnu::cold]] void fail_degree_storage(CallSite site, int d, bool in_registers = false);
[[noreturn, gnu::cold]] void report_failed_storage(CallSite site, int d, bool in_registers);

inline void check_not_negative(CallSite site, const char* what, long long value) {
    if (value < 0) fail_negative(site, what, value);
}

inline void check_degree(CallSite site, int d) { check_not_negative(site, "degree", d); }

/// For the drivers whose patterns on a tape that communicates (linear_function::local) would
/// miss the other processes' part.
inline void check_local(CallSite site) {
    if (site.tape->communicates) fail_communicates(site);
}

/// Degree d >= 0 must leave d + 1 coefficients per location of the tape addressable (and the
/// stride an int); beyond that the storage size would overflow.
inline void check_degree_storage(CallSite site, int d) {
    constexpr std::size_t most_doubles = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);
    const std::size_t locations = std::max<std::size_t>(site.tape->location_count, 1);
    if (d == INT_MAX || static_cast<std::size_t>(d) + 1 > most_doubles / locations) {
        fail_degree_storage(site, d);
    }
}

/// Runs sweep, which allocates the Taylor storage for degree d (in registers, or for every
/// location). A std::bad_alloc while the storage asked for is a gibibyte or more is the degree's
/// fault and becomes an argument_error naming the bytes; below that it is memory running out, and
/// stays a std::bad_alloc as everywhere else in the library.
template <typename Sweep>
auto with_degree_storage(CallSite site, int d, bool in_registers, Sweep&& sweep) {
    try {
        return sweep();
    } catch (const std::bad_alloc&) {
        report_failed_storage(site, d, in_registers);
    }
}

inline void check_sizes(CallSite site, int m, int n) {
    check_not_negative(site, "number of dependents", m);
    check_not_negative(site, "number of independents", n);
    if (m != site.tape->dependent_count())
        fail_count(site, "dependents", m, site.tape->dependent_count());
    if (n != site.tape->independent_count()) {
        fail_count(site, "independents", n, site.tape->independent_count());
    }
}

/// For drivers of a scalar function: the tape must have one dependent and n independents.
inline void check_scalar(CallSite site, int n) {
    check_not_negative(site, "number of independents", n);
    if (site.tape->dependent_count() != 1) fail_not_scalar(site);
    if (n != site.tape->independent_count()) {
        fail_count(site, "independents", n, site.tape->independent_count());
    }
}

/// For drivers that sweep elementary operations only: the tape calls no other code.
inline void check_no_calls(CallSite site) {
    if (!site.tape->calls.empty()) fail_calls(site);
}

/// An array the caller passes must exist wherever it has entries to read or write.
template <typename Pointer>
void check_rows(CallSite site, const char* name, Pointer array, long long count) {
    if (array == nullptr && count > 0) fail_null(site, name, count);
}

/// A row table the caller passes (count rows, each with entries to read or write): the table and
/// every row pointer in it must exist. One pass over the row pointers, before any sweep.
template <typename Row>
void check_table(CallSite site, const char* name, const Row* table, long long count,
                 const char* what = "rows, each holding its entries") {
    check_rows(site, name, table, count);
    for (long long i = 0; i < count; ++i) {
        if (table[i] == nullptr) fail_null_row(site, name, -1, i, count, what);
    }
}

/// A table of blocks of rows, T[i][j] a row (the vector reverse's Z, accodec's A and B): blocks
/// blocks of rows rows each, all of which must exist when the rows have entries.
template <typename Row>
void check_blocks(CallSite site, const char* name, const Row* const* table, long long blocks,
                  long long rows) {
    if (rows <= 0) return check_rows(site, name, table, blocks);
    check_table(site, name, table, blocks, "blocks of rows");
    for (long long i = 0; i < blocks; ++i) {
        for (long long j = 0; j < rows; ++j) {
            if (table[i][j] == nullptr)
                fail_null_row(site, name, i, j, rows, "rows, each holding its entries");
        }
    }
}

/// Whether a driver takes tapes that communicate with other processes (see check_local).
enum class Reach { any_tape, local_tapes };

/// What a driver starts from: its tape, found by tag and held until the driver returns whatever
/// other threads record or remove meanwhile, and the site its checks name.
struct DriverCall {
    DriverCall(const char* call, short tag, Reach reach = Reach::any_tape)
        : tape(find_tape(tag, call)), site{call, tape.get()} {
        if (reach == Reach::local_tapes) check_local(site);
    }

    Workspace& workspace() const { return workspace_for(*tape); }

    TapePointer tape;
    CallSite site;
};

/// A driver of F: R^n -> R^m at x (n entries): the sizes and x checked.
inline DriverCall call_at(const char* call, short tag, int m, int n, const double* x,
                          Reach reach = Reach::any_tape) {
    DriverCall driver(call, tag, reach);
    check_sizes(driver.site, m, n);
    check_rows(driver.site, "x", x, n);
    return driver;
}

/// A driver of a scalar function of n variables at x: the tape's shape and x checked.
inline DriverCall scalar_call_at(const char* call, short tag, int n, const double* x,
                                 Reach reach = Reach::any_tape) {
    DriverCall driver(call, tag, reach);
    check_scalar(driver.site, n);
    check_rows(driver.site, "x", x, n);
    return driver;
}

/// A reverse sweep of degree d needs a forward sweep that kept degree d or more.
inline void check_kept(CallSite site, const Workspace& workspace, int d) {
    if (!workspace.kept.covers(d)) fail_not_kept(site, workspace.kept.degree(), d);
}

/// Weight vectors per vector reverse sweep: as many as fit a fixed budget of adjoint storage.
inline std::size_t weight_block(const Tape& tape, int d, std::size_t weight_count) {
    const std::size_t per_weight = static_cast<std::size_t>(tape.location_count) *
                                   (static_cast<std::size_t>(d) + 1) * sizeof(double);
    return items_within_budget(per_weight, weight_count);
}

inline double value_of_dependent(const Tape& tape, const Workspace& workspace, int i) {
    return workspace.taylor
        .data()[static_cast<std::size_t>(tape.dependents[i]) * workspace.kept.stride()];
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
