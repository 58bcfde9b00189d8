// Dependence pattern: how each dependent depends on each independent, read off the tape's paths.
#include "sweeps/dependence_pattern.h"

#include <algorithm>
#include <vector>

#include "compose/nested_tape.h"
#include "tape/tape_walk.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

void dependence_pattern(const Tape& tape, short* const* nz) {
    // For one dependent at a time: the highest class on any path from each location to it, or -1
    // where no path leads to it.
    std::vector<signed char> path_class(tape.location_count);
    for (std::size_t i = 0; i < tape.dependents.size(); ++i) {
        std::fill(path_class.begin(), path_class.end(), static_cast<signed char>(-1));
        path_class[tape.dependents[i]] = 0;
        walk_backward(tape, [&](const OpView& view) {
            if (view.call != nullptr) {
                // An inner tape's paths have their own classes; of an external function nothing
                // is known but its pattern: transcendental wherever it depends on an input.
                const TapeFunction* nested = view.call->nested;
                for (unsigned r = 0; r < view.width; ++r) {
                    const signed char reaching = path_class[view.location + r];
                    if (reaching < 0) continue;
                    const auto pass = [&](location_t input, int code) {
                        signed char& target = path_class[input];
                        target = std::max(target,
                                          static_cast<signed char>(std::max<int>(reaching, code)));
                    };
                    if (nested == nullptr) {
                        for_each_input_of_output(view, r, [&](location_t input) {
                            pass(input, static_cast<int>(dependence::transcendental));
                        });
                        continue;
                    }
                    for (unsigned j = 0; j < view.argument_count; ++j) {
                        const int code = nested->codes()[r * view.argument_count + j];
                        if (code != 0) pass(view.arguments[j], code);
                    }
                }
                return;
            }
            const signed char reaching = path_class[view.location];
            if (reaching < 0) return;
            const auto through = static_cast<signed char>(
                std::max<int>(reaching, static_cast<int>(dependence_of(view.op, view.constants))));
            for (int a = 0; a < view.properties.differentiable_arguments; ++a) {
                signed char& target = path_class[view.arguments[a]];
                target = std::max(target, through);
            }
        });
        for (std::size_t j = 0; j < tape.independents.size(); ++j) {
            const signed char reaching = path_class[tape.independents[j]];
            // An independent is itself a linear function of itself.
            nz[i][j] = reaching < 0 ? 0 : std::max<short>(reaching, 1);
        }
    }
}

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
