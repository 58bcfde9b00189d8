// The gradient sweep at points in segments of the tape: the forward sweep keeps only the values of
// its locations alive at once (register_map.h), and the few that a later segment reads from an
// earlier one; the reverse sweep then takes the segments from the last to the first, computing
// each one's partials again from those values just before sweeping it back. The partials of a
// segment fit in cache, where those of a whole long tape would go to memory and back once per
// block of points.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

/// A position between two operations of a tape without calls: what the walks step through before
/// it, and the independents and rows of partials (stored_partials in point_drivers.cpp) of the
/// operations before it.
struct TapeCursor {
    std::size_t operation = 0;
    std::size_t argument = 0;
    std::size_t constant = 0;
    std::size_t location = 0;
    std::size_t independent = 0;
    std::size_t partial_row = 0;
};

/// Locations that segment k reads but an earlier one writes, other than independents, lie at
/// saved[saved_begin[k]] .. saved[saved_begin[k + 1] - 1]; the independents that it reads but an
/// earlier one writes at the same entries of reread and reread_independent (the location and which
/// independent it is), from reread_begin.
struct PointSegments {
    std::vector<TapeCursor> bounds;  // one more than segments: the first at 0, the last at the end
    std::vector<std::size_t> saved_begin;
    std::vector<location_t> saved;
    std::vector<std::size_t> reread_begin;
    std::vector<location_t> reread;
    std::vector<std::size_t> reread_independent;
    std::size_t widest_rows = 0;  // the most rows of partials of one segment

    std::size_t segments() const { return bounds.size() - 1; }
};

/// The segments of tape (which has no calls) of about segment_rows rows of partials each, where
/// rows_of(view) gives the rows of an operation; one segment for the whole tape if the values
/// carried across their bounds would cost more than cutting it saves.
template <typename RowsOf>
PointSegments point_segments(const Tape& tape, std::size_t segment_rows, RowsOf&& rows_of);

/// Visits the operations from cursor from to cursor to in recording order (of a tape without
/// calls).
template <typename Visit>
KORVEX_SWEEP_STEP inline void walk_between_forward(const Tape& tape, const TapeCursor& from,
                                                   const TapeCursor& to, Visit&& visit) {
    const location_t* argument = tape.arguments.data() + from.argument;
    const double* constant = tape.constants.data() + from.constant;
    std::size_t location = from.location;
    const Op* const end = tape.ops.data() + to.operation;
    for (const Op* position = tape.ops.data() + from.operation; position != end; ++position) {
        const OpView view = plain_view(*position, info(*position), location, argument, constant);
        visit(view);
        argument += view.argument_count;
        constant += view.properties.constants;
        location += view.width;
    }
}

/// The same from the last operation before cursor to back to the one at cursor from.
template <typename Visit>
KORVEX_SWEEP_STEP inline void walk_between_backward(const Tape& tape, const TapeCursor& from,
                                                    const TapeCursor& to, Visit&& visit) {
    const location_t* argument = tape.arguments.data() + to.argument;
    const double* constant = tape.constants.data() + to.constant;
    std::size_t location = to.location;
    const Op* const begin = tape.ops.data() + from.operation;
    for (const Op* position = tape.ops.data() + to.operation; position != begin;) {
        const Op op = *--position;
        const OpInfo& properties = info(op);
        argument -= properties.arguments;
        constant -= properties.constants;
        location -= 1u + properties.auxiliaries;
        visit(plain_view(op, properties, location, argument, constant));
    }
}

template <typename RowsOf>
PointSegments point_segments(const Tape& tape, std::size_t segment_rows, RowsOf&& rows_of) {
    PointSegments plan;
    TapeCursor cursor;
    plan.bounds.push_back(cursor);
    std::size_t rows_in_segment = 0;
    walk_between_forward(tape, TapeCursor{}, TapeCursor{tape.ops.size()}, [&](const OpView& view) {
        if (rows_in_segment >= segment_rows) {
            plan.bounds.push_back(cursor);
            rows_in_segment = 0;
        }
        const std::size_t rows = rows_of(view);
        rows_in_segment += rows;
        ++cursor.operation;
        cursor.argument += view.argument_count;
        cursor.constant += view.properties.constants;
        cursor.location += view.width;
        cursor.independent += view.op == Op::independent ? 1 : 0;
        cursor.partial_row += rows;
    });
    plan.bounds.push_back(cursor);
    // What a segment reads from the ones before it.
    constexpr std::size_t none = ~std::size_t{0};
    std::vector<std::size_t> independent_of(tape.location_count, none);
    for (std::size_t j = 0; j < tape.independents.size(); ++j)
        independent_of[tape.independents[j]] = j;
    std::vector<std::size_t> seen_in(tape.location_count, none);
    for (std::size_t k = 0; k < plan.segments(); ++k) {
        plan.saved_begin.push_back(plan.saved.size());
        plan.reread_begin.push_back(plan.reread.size());
        const std::size_t first_location = plan.bounds[k].location;
        walk_between_forward(tape, plan.bounds[k], plan.bounds[k + 1], [&](const OpView& view) {
            for (unsigned i = 0; i < view.argument_count; ++i) {
                const location_t argument = view.arguments[i];
                if (argument >= first_location || seen_in[argument] == k) continue;
                seen_in[argument] = k;
                if (independent_of[argument] != none) {
                    plan.reread.push_back(argument);
                    plan.reread_independent.push_back(independent_of[argument]);
                } else {
                    plan.saved.push_back(argument);
                }
            }
        });
        plan.widest_rows =
            std::max(plan.widest_rows, plan.bounds[k + 1].partial_row - plan.bounds[k].partial_row);
    }
    plan.saved_begin.push_back(plan.saved.size());
    plan.reread_begin.push_back(plan.reread.size());
    // Each value carried costs about as much as a row of partials kept; cutting pays where the
    // values carried are few beside the rows.
    const std::size_t carried = plan.saved.size() + plan.reread.size();
    if (plan.segments() > 1 && carried * 4 > cursor.partial_row) {
        PointSegments whole;
        whole.bounds = {TapeCursor{}, cursor};
        whole.saved_begin = {0, 0};
        whole.reread_begin = {0, 0};
        whole.widest_rows = cursor.partial_row;
        return whole;
    }
    return plan;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
