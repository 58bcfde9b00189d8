#include "difference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace differential {

namespace {

constexpr double kFirstStep = 1e-2;
// Steps below 1e-13 hardly move x (whose entries are up to about 3) by a few hundred units in
// its last place: differences there say nothing. Below a first step of 1e-11 too few remain.
constexpr double kSmallestStep = 1e-13;
constexpr double kSmallestFirstStep = 1e-11;
constexpr int kSteps = 24;  // down to a first step / 2^23
constexpr double kRounding = 1e3 * std::numeric_limits<double>::epsilon();
constexpr double kConverged = 1e-3;
constexpr double kLinear = 0.1;
// Differences of a smooth function's estimates shrink by 4 per halving of h; those of estimates
// across a kink, as (distance to the kink) / h + c h^2, by no more than about 2.
constexpr double kContraction = 0.35;
// Differences that shrink faster than by 1/8 per halving are not yet in the h^2 regime: a term of
// higher order dominates still, and a small h^2 term (of either sign) is hidden under it.
constexpr double kFastest = 0.125;
// The rounding allowance may be at most this fraction of the estimate: beyond that f is computed
// too inexactly for differences to say anything.
constexpr double kNoise = 0.1;
// Successive estimates that must converge together: three differences in a row.
constexpr int kWindow = 4;

/// D(h) for one step, the size of the values it was differenced from, and whether f is close to
/// linear over [-h, h].
struct Step {
    double h;
    std::vector<double> derivative;
    std::vector<double> size;
    std::vector<bool> linear;
};

Step step(const std::function<std::vector<double>(double)>& f, const std::vector<double>& center,
          const std::vector<double>& sizes, double h) {
    const std::vector<double> up = f(h);
    const std::vector<double> down = f(-h);
    Step s{h, {}, {}, {}};
    for (std::size_t c = 0; c < up.size(); ++c) {
        const double size = std::max({std::fabs(up[c]), std::fabs(down[c]), std::fabs(center[c]),
                                      c < sizes.size() ? sizes[c] : 0.0});
        const double curvature = std::fabs(up[c] + down[c] - 2 * center[c]);
        s.derivative.push_back((up[c] - down[c]) / (2 * h));
        s.size.push_back(size);
        s.linear.push_back(curvature <= kLinear * std::fabs(up[c] - down[c]) + kRounding * size);
    }
    return s;
}

}  // namespace

Difference central_difference(const std::function<std::vector<double>(double)>& f,
                              double first_step, const std::vector<double>& sizes) {
    const std::vector<double> center = f(0.0);
    const std::size_t components = center.size();
    Difference d{std::vector<double>(components, 0.0), std::vector<double>(components, 0.0),
                 std::vector<bool>(components, false)};
    const double h0 = std::min(kFirstStep, first_step);
    if (!(h0 >= kSmallestFirstStep)) return d;
    std::vector<Step> steps;
    for (int s = 0; s < kWindow - 1; ++s) steps.push_back(step(f, center, sizes, h0 / (1 << s)));
    std::size_t open = components;
    for (int s = kWindow - 1; s < kSteps && open > 0 && steps.back().h / 2 >= kSmallestStep; ++s) {
        steps.push_back(step(f, center, sizes, steps.back().h / 2));
        const Step* window = &steps[steps.size() - kWindow];
        const Step& last = steps.back();
        for (std::size_t k = 0; k < components; ++k) {
            if (d.resolved[k]) continue;
            double size = 0.0;
            bool usable = true;
            for (int w = 0; w < kWindow; ++w) {
                size = std::max(size, window[w].size[k]);
                usable = usable && window[w].linear[k];
            }
            const double r = kRounding * size / last.h;
            // e_w = |D(h_w) - D(h_{w+1})| over the window; each shrinking as for a smooth f.
            double previous = std::fabs(window[0].derivative[k] - window[1].derivative[k]);
            usable = usable && std::isfinite(previous) && std::isfinite(size);
            bool all_zero = window[0].derivative[k] == 0.0;
            for (int w = 1; w + 1 < kWindow && usable; ++w) {
                const double e = std::fabs(window[w].derivative[k] - window[w + 1].derivative[k]);
                usable = std::isfinite(e) && e <= kContraction * previous + r &&
                         e + r >= kFastest * previous;
                previous = e;
                all_zero = all_zero && window[w].derivative[k] == 0.0;
            }
            // One Richardson step removes the h^2 term: (4 D(h/8) - D(h/4)) / 3.
            const double estimate =
                last.derivative[k] + (last.derivative[k] - window[kWindow - 2].derivative[k]) / 3;
            all_zero = all_zero && estimate == 0.0;
            if (!usable || previous > kConverged * std::fabs(estimate) + r) continue;
            if (r > kNoise * std::fabs(estimate) && !all_zero) continue;
            d.estimate[k] = estimate;
            d.tolerance[k] = 2 * previous + 2 * r;
            d.resolved[k] = true;
            --open;
        }
    }
    return d;
}

}  // namespace differential
