// The messages of failed driver checks: "call on tape t: what is wrong; what was expected".
#include "drivers/driver_checks.h"

#include <cstdio>
#include <string>

#include "sweeps/register_map.h"

namespace korvex {
// Builds the text of a failed check and throws the matching error type: argument_error for bad
// arguments, dimension_error for counts that differ from the tape's, sweep_order_error for a
// missing forward sweep, unsupported_derivative for patterns on a communicating tape. The inline
// checks of the header call these functions once a test has failed, and none of them returns.
// report_failed_storage differs in that it runs inside a catch handler and may pass the current
// exception on.
inline namespace abi_v1 {
namespace detail {
namespace {

std::string tape_name(const Tape& tape) { return "tape " + std::to_string(tape.tag); }

/// "call on tape t", the prefix of messages about a call's arguments.
std::string call_on(CallSite site) {
    // A driver without a tape has a null pointer here, and its messages then name the call alone.
    return site.tape == nullptr ? std::string(site.call)
                                : std::string(site.call) + " on " + tape_name(*site.tape);
}

}  // namespace

void fail_negative(CallSite site, const char* what, long long value) {
    throw argument_error(call_on(site) + ": " + what + " " + std::to_string(value) +
                         " given; it must be >= 0");
}

// Reads for example "forward: 3 dependents given, tape 7 has 2". The tape is dereferenced without
// a test, so the site must have one.
void fail_count(CallSite site, const char* what, long long given, long long has) {
    throw dimension_error(std::string(site.call) + ": " + std::to_string(given) + " " + what +
                          " given, " + tape_name(*site.tape) + " has " + std::to_string(has));
}

void fail_not_scalar(CallSite site) {
    throw dimension_error(std::string(site.call) + ": " + tape_name(*site.tape) + " has " +
                          std::to_string(site.tape->dependent_count()) +
                          " dependents; exactly 1 is expected");
}

void fail_null(CallSite site, const char* name, long long count) {
    throw argument_error(call_on(site) + ": " + name + " is null; an array of " +
                         std::to_string(count) + " entries is expected");
}

void fail_null_row(CallSite site, const char* name, long long block, long long row, long long count,
                   const char* what) {
    // A negative block marks a plain row table: row 2 of X is reported as X[2]. With block = 1 the
    // table named is Z[1] and the null entry Z[1][2].
    const std::string table =
        block < 0 ? std::string(name) : std::string(name) + "[" + std::to_string(block) + "]";
    throw argument_error(call_on(site) + ": " + table + "[" + std::to_string(row) + "] is null; " +
                         table + " must point to " + std::to_string(count) + " " + what);
}

// A negative kept_degree means that no sweep is kept, and the message then gives no degree.
void fail_not_kept(CallSite site, int kept_degree, int d) {
    const std::string kept = kept_degree < 0 ? "keeps no forward sweep"
                                             : "keeps a forward sweep of degree " +
                                                   std::to_string(kept_degree) + " only";
    // keep is one more than the degree, so a reverse of degree 2 asks for keep = 3.
    throw sweep_order_error(std::string(site.call) + ": " + tape_name(*site.tape) + " " + kept +
                            "; a reverse sweep of degree " + std::to_string(d) +
                            " needs forward with keep = " + std::to_string(d + 1) +
                            " (or trace_on with keep = 1 for degree 0) first");
}

void fail_calls(CallSite site) {
    throw argument_error(call_on(site) +
                         ": the tape calls other code (call_external or "
                         "call_tape), which this driver does not sweep; call the one-point "
                         "driver at each point instead");
}

void fail_vector_degree(CallSite site, int d) {
    throw argument_error(call_on(site) + ": degree " + std::to_string(d) +
                         " given with a one-dimensional result; degree 0 is expected, or pass a "
                         "row table for higher degrees");
}

void fail_communicates(CallSite site) {
    throw unsupported_derivative(
        call_on(site) +
        ": the tape communicates with other processes, and this driver derives sparsity or "
        "dependence patterns on each process alone; use the dense drivers, which sweep the whole "
        "distributed function (jacobian, hessian, lagrange_hessian, the vector reverse without "
        "nz, and those that take directions or weights)");
}

void fail_degree_order(CallSite site, int dold, int dnew) {
    throw argument_error(call_on(site) + ": dnew = " + std::to_string(dnew) +
                         " given; it must exceed dold = " + std::to_string(dold));
}

namespace {

/// The locations whose Taylor coefficients a sweep of the tape stores.
std::size_t stored_locations(const Tape& tape, bool in_registers) {
    // A sweep in registers stores coefficients per register, provided the tape has a register map;
    // without one it falls back to a place for each location.
    const RegisterMap* registers = in_registers ? assigned_registers(tape) : nullptr;
    return registers != nullptr ? registers->count : tape.location_count;
}

// d is widened before 1 is added, because d may be INT_MAX here and d + 1 would overflow an int.
// Floating point also holds products too large for std::size_t.
long double storage_bytes(std::size_t locations, int d) {
    return static_cast<long double>(locations) * (static_cast<long double>(d) + 1) * sizeof(double);
}

}  // namespace

void fail_degree_storage(CallSite site, int d, bool in_registers) {
    const std::size_t locations = stored_locations(*site.tape, in_registers);
    // Ample room: fewer than 2^64 locations times at most 2^31 coefficients times 8 bytes stays
    // below 2^98, which is 30 digits.
    char amount[64];
    std::snprintf(amount, sizeof amount, "%.0Lf", storage_bytes(locations, d));
    throw argument_error(call_on(site) + ": degree " + std::to_string(d) + " would need " + amount +
                         " bytes of Taylor coefficients (" + std::to_string(locations) +
                         " locations x " + std::to_string(static_cast<long long>(d) + 1) +
                         " coefficients x 8 bytes), more than can be allocated; a smaller degree "
                         "is expected");
}

// Decides whether a failed allocation is blamed on the degree. For 1,000,000 locations, degree 133
// needs 1,072,000,000 bytes, just under the limit of 1,073,741,824, and stays a std::bad_alloc;
// degree 134 needs 1,080,000,000 and becomes an argument_error.
void report_failed_storage(CallSite site, int d, bool in_registers) {
    constexpr long double gibibyte = 1024.0L * 1024.0L * 1024.0L;
    if (storage_bytes(stored_locations(*site.tape, in_registers), d) >= gibibyte) {
        fail_degree_storage(site, d, in_registers);
    }
    // Rethrows the exception being handled, so this function may be called from within a catch
    // handler only; elsewhere a bare throw ends the program.
    throw;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
