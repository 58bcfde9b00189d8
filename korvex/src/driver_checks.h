// Argument checks shared by the drivers; each throws a korvex error naming the call and the tape.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "korvex/error.h"
#include "tape_store.h"

namespace korvex::detail {

inline std::string tape_name(const Tape& tape) { return "tape " + std::to_string(tape.tag); }

/// "call on tape t", the prefix of messages about a call's arguments.
inline std::string call_on(const char* call, const Tape& tape) {
    return std::string(call) + " on " + tape_name(tape);
}

inline void check_not_negative(const std::string& call, const char* what, int value) {
    if (value < 0) {
        throw argument_error(call + ": " + what + " " + std::to_string(value) +
                             " given; it must be >= 0");
    }
}

inline void check_degree(const std::string& call, int d) { check_not_negative(call, "degree", d); }

inline void check_count(const Tape& tape, const char* call, const char* what, int given, int has) {
    if (given != has) {
        throw dimension_error(std::string(call) + ": " + std::to_string(given) + " " + what +
                              " given, " + tape_name(tape) + " has " + std::to_string(has));
    }
}

inline void check_sizes(const Tape& tape, const char* call, int m, int n) {
    check_not_negative(call_on(call, tape), "number of dependents", m);
    check_not_negative(call_on(call, tape), "number of independents", n);
    check_count(tape, call, "dependents", m, tape.dependent_count());
    check_count(tape, call, "independents", n, tape.independent_count());
}

/// For drivers of a scalar function: the tape must have one dependent and n independents.
inline void check_scalar(const Tape& tape, const char* call, int n) {
    check_not_negative(call_on(call, tape), "number of independents", n);
    if (tape.dependent_count() != 1) {
        throw dimension_error(std::string(call) + ": " + tape_name(tape) + " has " +
                              std::to_string(tape.dependent_count()) +
                              " dependents; exactly 1 is expected");
    }
    check_count(tape, call, "independents", n, tape.independent_count());
}

/// An array the caller passes must exist wherever it has entries to read or write.
template <typename Pointer>
void check_rows(const std::string& call, const char* name, Pointer array, long long count) {
    if (array == nullptr && count > 0) {
        throw argument_error(call + ": " + name + " is null; an array of " +
                             std::to_string(count) + " entries is expected");
    }
}

/// A reverse sweep of degree d needs a forward sweep that kept degree d or more.
inline void check_kept(const Tape& tape, const char* call, int d) {
    if (tape.kept_degree < d) {
        const std::string kept = tape.kept_degree < 0
                                     ? "keeps no forward sweep"
                                     : "keeps a forward sweep of degree " +
                                           std::to_string(tape.kept_degree) + " only";
        throw sweep_order_error(std::string(call) + ": " + tape_name(tape) + " " + kept +
                                "; a reverse sweep of degree " + std::to_string(d) +
                                " needs forward with keep = " + std::to_string(d + 1) +
                                " (or trace_on with keep = 1 for degree 0) first");
    }
}

/// Weight vectors per vector reverse sweep: as many as fit a fixed budget of adjoint storage.
inline std::size_t weight_block(const Tape& tape, int d, std::size_t weight_count) {
    const std::size_t per_weight =
        static_cast<std::size_t>(tape.slot_count) * (static_cast<std::size_t>(d) + 1) * sizeof(double);
    return items_within_budget(per_weight, weight_count);
}

inline double value_of_dependent(const Tape& tape, int i) {
    return tape.taylor.data()[static_cast<std::size_t>(tape.dependents[i]) * tape.taylor_stride];
}

}  // namespace korvex::detail
