// Sparsity patterns by index-set propagation: each location gets the sorted set of independents
// (forward) or dependents (reverse) it is connected to. Sets are stored once, end to end, and a
// location whose set equals an argument's shares it, so chained problems cost time and memory
// linear in the tape.
#include "sparse/sparsity.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "compose/nested_tape.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

using Index = std::uint32_t;

/// Sorted index sets, one per location (and per extra seed), in one growing store.
class IndexSets {
  public:
    explicit IndexSets(std::size_t count) : first_(count, 0), size_(count, 0) {}

    /// Items stored, shared ones once.
    std::size_t items() const { return items_.size(); }

    const Index* begin(std::size_t set) const { return items_.data() + first_[set]; }
    const Index* end(std::size_t set) const { return begin(set) + size_[set]; }
    bool empty(std::size_t set) const { return size_[set] == 0; }

    /// Set target to the same items as source, without copying them.
    void share(std::size_t target, std::size_t source) {
        first_[target] = first_[source];
        size_[target] = size_[source];
    }

    void assign(std::size_t target, const std::vector<Index>& items) {
        first_[target] = items_.size();
        size_[target] = items.size();
        items_.insert(items_.end(), items.begin(), items.end());
    }

    /// Set target to the union of sets a and b, sharing storage where one contains the other's
    /// items or is empty.
    void assign_union(std::size_t target, std::size_t a, std::size_t b) {
        if (empty(b) || same_items(a, b)) return share(target, a);
        if (empty(a)) return share(target, b);
        const std::size_t first = items_.size();
        items_.resize(first + size_[a] + size_[b]);
        Index* const out = items_.data() + first;
        Index* const last = std::set_union(begin(a), end(a), begin(b), end(b), out);
        items_.resize(first + static_cast<std::size_t>(last - out));
        first_[target] = first;
        size_[target] = items_.size() - first;
    }

  private:
    bool same_items(std::size_t a, std::size_t b) const {
        return first_[a] == first_[b] && size_[a] == size_[b];
    }

    std::vector<Index> items_;
    std::vector<std::size_t> first_;
    std::vector<std::size_t> size_;
};

/// result = result united with [first, last), through the spare buffer.
void unite(std::vector<Index>& result, const Index* first, const Index* last,
           std::vector<Index>& spare) {
    spare.resize(result.size() + static_cast<std::size_t>(last - first));
    spare.resize(static_cast<std::size_t>(
        std::set_union(result.begin(), result.end(), first, last, spare.begin()) - spare.begin()));
    result.swap(spare);
}

/// united = the union of the sets of the inputs that output r of a call depends on.
void unite_inputs(const OpView& view, unsigned r, const IndexSets& sets, std::vector<Index>& united,
                  std::vector<Index>& spare) {
    united.clear();
    for_each_input_of_output(view, r, [&](location_t input) {
        unite(united, sets.begin(input), sets.end(input), spare);
    });
}

/// A row pattern from (row, column) entries in any order, with repeats.
RowPattern from_entries(int rows, int cols, const std::vector<std::pair<Index, Index>>& entries) {
    RowPattern pattern;
    pattern.rows = rows;
    pattern.cols = cols;
    std::vector<std::size_t> start(static_cast<std::size_t>(rows) + 1, 0);
    for (const auto& entry : entries) ++start[entry.first + 1];
    for (int i = 0; i < rows; ++i) start[i + 1] += start[i];
    std::vector<int> columns(entries.size());
    std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
    for (const auto& entry : entries)
        columns[cursor[entry.first]++] = static_cast<int>(entry.second);
    // Sort and drop repeats row by row, moving each row down over the repeats before it.
    pattern.start.assign(static_cast<std::size_t>(rows) + 1, 0);
    std::size_t kept = 0;
    for (int i = 0; i < rows; ++i) {
        const auto first = columns.begin() + static_cast<std::ptrdiff_t>(start[i]);
        const auto last = columns.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
        std::sort(first, last);
        const auto unique_end = std::unique(first, last);
        kept = static_cast<std::size_t>(
            std::copy(first, unique_end, columns.begin() + static_cast<std::ptrdiff_t>(kept)) -
            columns.begin());
        pattern.start[i + 1] = kept;
    }
    columns.resize(kept);
    pattern.columns = std::move(columns);
    return pattern;
}

/// Which locations reach a dependent, and which need their set of independents: those a
/// dependent is computed from, or with curvature_needs_sets, those that the arguments of a curved
/// operation reaching a dependent are computed from.
struct Reach {
    std::vector<char> reaches_dependent;
    std::vector<char> set_needed;
};

Reach reach_of(const Tape& tape, bool curvature_needs_sets, std::size_t first_dependent = 0) {
    Reach reach{std::vector<char>(tape.location_count, 0),
                std::vector<char>(tape.location_count, 0)};
    for (std::size_t i = first_dependent; i < tape.dependents.size(); ++i) {
        const location_t dependent = tape.dependents[i];
        reach.reaches_dependent[dependent] = 1;
        if (!curvature_needs_sets) reach.set_needed[dependent] = 1;
    }
    const auto pass_to = [&reach](location_t argument, bool reaches, bool needed) {
        reach.reaches_dependent[argument] |= static_cast<char>(reaches);
        reach.set_needed[argument] |= static_cast<char>(needed);
    };
    walk_backward(tape, [&](const OpView& view) {
        if (view.call != nullptr) {
            // Every output as an operation of its own, curved in all the inputs it reads.
            for (unsigned r = 0; r < view.width; ++r) {
                const bool reaches = reach.reaches_dependent[view.location + r] != 0;
                const bool needed =
                    reach.set_needed[view.location + r] != 0 || (curvature_needs_sets && reaches);
                for_each_input_of_output(
                    view, r, [&](location_t input) { pass_to(input, reaches, needed); });
            }
            return;
        }
        const bool reaches = reach.reaches_dependent[view.location] != 0;
        const bool needed = reach.set_needed[view.location] != 0 ||
                            (curvature_needs_sets && reaches && view.properties.curvature != 0);
        for (int a = 0; a < view.properties.differentiable_arguments; ++a) {
            pass_to(view.arguments[a], reaches, needed);
        }
    });
    return reach;
}

/// Sets of independents, forward, for the locations reach marks as needed.
/// No limit on the items of index sets.
constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

/// Sets of independents, forward, for the locations reach marks as needed; none if they would
/// hold more than limit items.
std::optional<IndexSets> independent_sets(const Tape& tape, const Reach& reach, std::size_t limit) {
    IndexSets sets(tape.location_count);
    std::vector<Index> single(1);
    std::vector<Index> united, spare;
    Index independent = 0;
    bool within_limit = true;
    walk_forward(tape, [&](const OpView& view) {
        if (!within_limit) return;
        within_limit = sets.items() <= limit;
        if (view.call != nullptr) {
            for (unsigned r = 0; r < view.width; ++r) {
                if (!reach.set_needed[view.location + r]) continue;
                unite_inputs(view, r, sets, united, spare);
                sets.assign(view.location + r, united);
            }
            return;
        }
        if (view.op == Op::independent) {
            single[0] = independent++;
            if (reach.set_needed[view.location]) sets.assign(view.location, single);
            return;
        }
        const int arguments = view.properties.differentiable_arguments;
        if (arguments == 0 || !reach.set_needed[view.location]) return;
        const location_t a = view.arguments[0];
        sets.assign_union(view.location, a, arguments > 1 ? view.arguments[1] : a);
    });
    if (!within_limit || sets.items() > limit) return std::nullopt;
    return sets;
}

/// The pattern's rows are the dependents from first on: row i is dependent first + i.
std::optional<RowPattern> forward_jacobian_pattern(const Tape& tape, std::size_t first,
                                                   std::size_t limit) {
    const std::optional<IndexSets> found =
        independent_sets(tape, reach_of(tape, false, first), limit);
    if (!found) return std::nullopt;
    const IndexSets& sets = *found;
    std::vector<std::pair<Index, Index>> entries;
    for (std::size_t i = first; i < tape.dependents.size(); ++i) {
        const location_t dependent = tape.dependents[i];
        for (const Index* j = sets.begin(dependent); j != sets.end(dependent); ++j) {
            entries.emplace_back(static_cast<Index>(i - first), *j);
        }
    }
    return from_entries(tape.dependent_count() - static_cast<int>(first), tape.independent_count(),
                        entries);
}

std::optional<RowPattern> reverse_jacobian_pattern(const Tape& tape, std::size_t first,
                                                   std::size_t limit) {
    // Set s is that of location s; set location_count + i is {i - first}, the seed of dependent i.
    // Every location keeps a list of the sets that flow into it (its uses and seeds), united when
    // the backward walk reaches it, which is after all its uses.
    const std::size_t locations = tape.location_count;
    IndexSets sets(locations + tape.dependents.size());
    struct Inflow {
        std::size_t set;
        std::int64_t next;
    };
    std::vector<Inflow> inflows;
    std::vector<std::int64_t> first_inflow(locations, -1);
    auto add_inflow = [&](location_t target, std::size_t set) {
        inflows.push_back({set, first_inflow[target]});
        first_inflow[target] = static_cast<std::int64_t>(inflows.size()) - 1;
    };
    std::vector<Index> single(1);
    for (std::size_t i = tape.dependents.size(); i-- > first;) {
        single[0] = static_cast<Index>(i - first);
        sets.assign(locations + i, single);
        add_inflow(tape.dependents[i], locations + i);
    }
    std::vector<Index> united, spare;
    bool within_limit = true;
    // The set of a location from what flows into it; false if nothing does.
    const auto settle = [&](std::size_t location) {
        const std::int64_t head = first_inflow[location];
        if (head < 0) return false;
        within_limit = sets.items() <= limit;
        if (inflows[head].next < 0) {
            sets.share(location, inflows[head].set);
        } else {
            united.clear();
            for (std::int64_t k = head; k >= 0; k = inflows[k].next) {
                unite(united, sets.begin(inflows[k].set), sets.end(inflows[k].set), spare);
            }
            sets.assign(location, united);
        }
        return true;
    };
    walk_backward(tape, [&](const OpView& view) {
        if (!within_limit) return;
        if (view.call != nullptr) {
            for (unsigned r = 0; r < view.width; ++r) {
                if (!settle(view.location + r)) continue;
                for_each_input_of_output(
                    view, r, [&](location_t input) { add_inflow(input, view.location + r); });
            }
            return;
        }
        if (!settle(view.location)) return;
        for (int a = 0; a < view.properties.differentiable_arguments; ++a) {
            add_inflow(view.arguments[a], view.location);
        }
    });
    if (!within_limit || sets.items() > limit) return std::nullopt;
    std::vector<std::pair<Index, Index>> entries;
    for (std::size_t j = 0; j < tape.independents.size(); ++j) {
        const location_t independent = tape.independents[j];
        if (first_inflow[independent] < 0) continue;
        for (const Index* i = sets.begin(independent); i != sets.end(independent); ++i) {
            entries.emplace_back(*i, static_cast<Index>(j));
        }
    }
    return from_entries(tape.dependent_count() - static_cast<int>(first), tape.independent_count(),
                        entries);
}

/// Appends (i, j) with i >= j for every i in [a, a_end) and j in [b, b_end).
void add_products(std::vector<std::pair<Index, Index>>& entries, const Index* a, const Index* a_end,
                  const Index* b, const Index* b_end) {
    for (const Index* i = a; i != a_end; ++i) {
        for (const Index* j = b; j != b_end; ++j)
            entries.emplace_back(std::max(*i, *j), std::min(*i, *j));
    }
}

}  // namespace

RowPattern jacobian_pattern(const Tape& tape, int first_dependent) {
    // Forward sets hold independents, reverse sets dependents: the fewer there are, the smaller,
    // as a rule. A dense row or column breaks the rule (a sum of all independents makes forward
    // sets of every length up to n, and reverse sets of one), so the other direction is tried
    // when the first outgrows a few items per operation, and the first finishes the job when
    // both do.
    const std::size_t first = static_cast<std::size_t>(first_dependent);
    const bool forward_first = tape.independent_count() <= tape.dependent_count() - first_dependent;
    const std::size_t limit = 8 * (tape.ops.size() + tape.dependents.size());
    const auto attempt = [&tape, first](bool forward, std::size_t items) {
        return forward ? forward_jacobian_pattern(tape, first, items)
                       : reverse_jacobian_pattern(tape, first, items);
    };
    if (std::optional<RowPattern> pattern = attempt(forward_first, limit))
        return *std::move(pattern);
    if (std::optional<RowPattern> pattern = attempt(!forward_first, limit))
        return *std::move(pattern);
    return *attempt(forward_first, unlimited);
}

RowPattern hessian_pattern(const Tape& tape) {
    const Reach reach = reach_of(tape, true);
    const IndexSets sets = *independent_sets(tape, reach, unlimited);
    std::vector<std::pair<Index, Index>> entries;
    std::vector<Index> united, spare;
    walk_forward(tape, [&](const OpView& view) {
        if (view.call != nullptr && view.call->nested != nullptr) {
            // The inner tape's own pattern, where one of its outputs reaches a dependent.
            bool reaches = false;
            for (unsigned r = 0; r < view.width; ++r)
                reaches |= reach.reaches_dependent[view.location + r];
            if (!reaches) return;
            const RowPattern& inner = view.call->nested->hessian_structure();
            for (int i = 0; i < inner.rows; ++i) {
                const location_t a = view.arguments[i];
                for (std::size_t e = inner.start[i]; e < inner.start[i + 1]; ++e) {
                    const location_t b = view.arguments[inner.columns[e]];
                    add_products(entries, sets.begin(a), sets.end(a), sets.begin(b), sets.end(b));
                }
            }
            return;
        }
        if (view.call != nullptr) {
            // Dense over the inputs of each output that reaches a dependent.
            for (unsigned r = 0; r < view.width; ++r) {
                if (!reach.reaches_dependent[view.location + r]) continue;
                unite_inputs(view, r, sets, united, spare);
                add_products(entries, united.data(), united.data() + united.size(), united.data(),
                             united.data() + united.size());
            }
            return;
        }
        const std::uint8_t curvature = view.properties.curvature;
        if (curvature == 0 || !reach.reaches_dependent[view.location]) return;
        const location_t a = view.arguments[0];
        const location_t b = view.arguments[1];
        if (curvature & curved_in_a)
            add_products(entries, sets.begin(a), sets.end(a), sets.begin(a), sets.end(a));
        if (curvature & curved_jointly)
            add_products(entries, sets.begin(a), sets.end(a), sets.begin(b), sets.end(b));
        if (curvature & curved_in_b)
            add_products(entries, sets.begin(b), sets.end(b), sets.begin(b), sets.end(b));
    });
    return from_entries(tape.independent_count(), tape.independent_count(), entries);
}

RowPattern transposed(const RowPattern& pattern) {
    std::vector<std::pair<Index, Index>> entries;
    entries.reserve(pattern.nonzeros());
    for (int i = 0; i < pattern.rows; ++i) {
        for (std::size_t e = pattern.start[i]; e < pattern.start[i + 1]; ++e) {
            entries.emplace_back(static_cast<Index>(pattern.columns[e]), static_cast<Index>(i));
        }
    }
    return from_entries(pattern.cols, pattern.rows, entries);
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
