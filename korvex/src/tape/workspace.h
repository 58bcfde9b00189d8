// What sweeps leave behind for later calls, and their scratch: per thread and per tape, so that any
// number of threads sweep one tape at once, each with its own forward and reverse pairing.
#pragma once

#include <cstdint>
#include <vector>

#include "sweeps/derivative_scratch.h"
#include "tape/tape_store.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// Where the sweeps gather the inputs and outputs of a tape's external calls.
struct CallScratch {
    std::vector<double> x, y, rows_in, rows_out, matrix;
    std::vector<const double*> in;
    std::vector<double*> out;
    std::vector<double*> into;  // the inputs' rows where a sweep adds to them
};

/// A thread's sweep storage for one tag.
struct Workspace {
    /// The tape (Tape::id) whose forward sweep the kept coefficients come from; a tape recorded
    /// again under the same tag is a new tape, for which nothing is kept.
    std::uint64_t tape_id = 0;

    /// Taylor coefficients of every location from the last forward sweep: location s holds
    /// taylor[s * taylor_stride .. s * taylor_stride + taylor_stride - 1].
    Stream<double> taylor;
    int taylor_stride = 0;
    /// Highest degree a reverse sweep may have on the kept coefficients; -1 when none are kept.
    int kept_degree = -1;

    /// Scratch for reverse sweeps and Hessians, reused between calls.
    std::vector<double> adjoints;
    /// The adjoints hold one zero per location of the tape (auxiliary locations aside), ready for
    /// a first-order reverse sweep with one weight vector: left so by the first-order reverse sweep
    /// on values, or by a zero-order forward sweep that cleared them.
    bool adjoints_cleared = false;
    std::vector<double> tangents;
    /// An operation's derivative series in a reverse sweep of any degree: two of degree + 1.
    std::vector<double> partial_series;
    /// Scratch of the vector-mode derivative sweeps and their drivers.
    DerivativeScratch derivatives;
    CallScratch calls;
    /// Hessian products on a tape with calls: the point and the Taylor rows of one direction.
    std::vector<double> call_products;
    std::vector<const double*> call_product_rows;

    /// The point drivers' storage for a block of points (point_drivers.cpp): values at each point,
    /// the partials a gradient sweep reads, and adjoints or tangents.
    Stream<double> point_values;
    Stream<double> point_partials;
    std::vector<double> point_derivatives;
    /// The tape (Tape::id) whose rows of partials point_partial_rows counts.
    std::uint64_t point_partials_tape = 0;
    std::size_t point_partial_rows = 0;
    /// point_derivatives hold only zeros, as the gradient sweep at points leaves them.
    bool point_derivatives_cleared = false;
};

/// This thread's workspace for tag as it is (made empty if there is none); may throw
/// std::bad_alloc.
Workspace& workspace_entry(short tag);

/// This thread's workspace for tape, emptied of what it kept for an earlier tape of the same tag.
Workspace& workspace_for(const Tape& tape);

/// Frees this thread's workspace for tag, if there is one.
void release_workspace(short tag) noexcept;

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
