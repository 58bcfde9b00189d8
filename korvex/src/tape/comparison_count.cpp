// Counting changed comparisons, and the report of a tape set to raise on one.
#include "tape/comparison_count.h"

#include <cstdio>
#include <string>

#include "internal_assert.h"
#include "korvex/error.h"

namespace korvex {
// Replays a tape's recorded comparisons against the values of a new point and counts those whose
// outcome differs. A sweep calls check_before as it advances, and a cursor kept between calls
// moves over the comparisons once, in recording order. The count and the first changed comparison
// build up alongside it, and result hands back the count or turns both into an exception,
// depending on the tape's mode.
inline namespace abi_v1 {
namespace detail {
namespace {

// Indexed by the numeric value of Comparison::op, so the order here must follow that of the
// relation enumerators.
const char* const relation_symbols[] = {"<", "<=", ">", ">=", "==", "!="};

[[noreturn, gnu::cold, gnu::noinline]] void report_changed_branches(const Tape& tape, int changed,
                                                                    const Comparison& first) {
    const auto location = [](location_t index) { return "location " + std::to_string(index); };
    // Seventeen significant digits identify a double exactly; the longest such text has 24
    // characters, so 32 bytes suffice.
    char constant[32];
    std::snprintf(constant, sizeof constant, "%.17g", first.constant);
    const std::string right = first.right == no_location ? constant : location(first.right);
    throw branch_changed(
        "tape " + std::to_string(tape.tag) + ": " + std::to_string(changed) +
            (changed == 1 ? " recorded comparison has" : " recorded comparisons have") +
            " another outcome at this point; the first, after operation " +
            std::to_string(first.position) + ", is " + location(first.left) + " " +
            relation_symbols[static_cast<std::size_t>(first.op)] + " " + right + ", recorded " +
            (first.outcome ? "true" : "false") +
            "; the tape does not describe the function here: record it again at this point",
        tape.tag, changed, first.position);
}

}  // namespace

void ComparisonCount::check_before(std::size_t position, const double* values,
                                   const location_t* storage_of, std::size_t stride) {
    // With storage_of[5] = 2 and stride 3, location 5 is read at values[6]; without storage_of, at
    // values[15].
    const auto value_at = [&](location_t location) {
        return values[(storage_of != nullptr ? storage_of[location] : location) * stride];
    };
    for (; next_ != end_ && next_->position <= position; ++next_) {
        // Recorded in order, and checked before the operation after them by every sweep.
        KORVEX_ASSERT(next_ + 1 == end_ || next_->position <= (next_ + 1)->position);
        KORVEX_ASSERT(next_->left != no_location);
        const double right = next_->right == no_location ? next_->constant : value_at(next_->right);
        // A comparison x < 3 recorded true at x = 2 counts as changed at x = 5, but not at x = 1.
        if ((ordering_of(value_at(next_->left), right) & next_->keeps_outcome) != 0) continue;
        if (changed_ == 0) first_ = next_;
        ++changed_;
    }
}

int ComparisonCount::result(const Tape& tape) const {
    const branch_check mode = tape.branch_mode.load(std::memory_order_relaxed);
    // first_ is set whenever changed_ leaves zero, so the dereference below never meets null.
    if (changed_ != 0 && mode == branch_check::raise)
        report_changed_branches(tape, changed_, *first_);
    return changed_;
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
