// Programs differentiated in parts: time loops reversed with binomial checkpointing, checked
// against the whole loop recorded flat and against a brute-force search over schedules.
#include <algorithm>
#include <climits>
#include <string>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short step_tape = 191;
constexpr short objective_tape = 192;
constexpr short flat_tape = 193;

/// One explicit step of a small nonlinear system: state x (n entries), parameters p (2).
template <typename T>
std::vector<T> loop_step(const std::vector<T>& x, const std::vector<T>& p) {
    const std::size_t n = x.size();
    const double h = 1e-3;
    std::vector<T> next(n);
    for (std::size_t i = 0; i < n; ++i) {
        const T& right = x[(i + 1) % n];
        next[i] = x[i] + h * (p[0] * sin(right) - p[1] * x[i] * x[i] + cos(x[i]) * 0.5);
    }
    return next;
}

template <typename T>
T loop_objective(const std::vector<T>& x, const std::vector<T>& p) {
    T sum = p[0] * p[1];
    for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * x[i] * (1.0 + 0.25 * i);
    return sum;
}

/// Records the step tape, the objective tape and the whole loop of `steps` steps flat.
struct LoopTapes {
    static constexpr int n = 3;
    static constexpr int np = 2;
    Vector x0{0.3, -0.7, 1.1};
    Vector p{0.9, 0.4};

    explicit LoopTapes(long steps) {
        record_part(step_tape, [](const std::vector<adouble>& x, const std::vector<adouble>& p) {
            return loop_step(x, p);
        });
        record_part(objective_tape,
                    [](const std::vector<adouble>& x, const std::vector<adouble>& p) {
                        return std::vector<adouble>{loop_objective(x, p)};
                    });
        record_part(flat_tape, [steps](std::vector<adouble> x, const std::vector<adouble>& p) {
            for (long k = 0; k < steps; ++k) x = loop_step(x, p);
            return std::vector<adouble>{loop_objective(x, p)};
        });
    }

    /// The flat recording's value and gradient, state first.
    Vector flat_gradient(double& J) const {
        Vector input = x0;
        input.insert(input.end(), p.begin(), p.end());
        Vector g(n + np);
        korvex::gradient(flat_tape, n + np, input.data(), g.data());
        korvex::forward(flat_tape, 1, n + np, 0, input.data(), &J);
        return g;
    }

  private:
    template <typename Part>
    void record_part(short tag, Part part) {
        korvex::trace_on(tag);
        std::vector<adouble> x(n), q(np);
        for (int i = 0; i < n; ++i) x[i] <<= x0[i];
        for (int j = 0; j < np; ++j) q[j] <<= p[j];
        for (adouble& y : part(x, q)) {
            double value = 0;
            y >>= value;
        }
        korvex::trace_off();
    }
};

void expect_relative(const Vector& got, const Vector& want, double tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i])))
            << what << " entry " << i;
    }
}

/// The gradient of a loop of 1000 steps agrees with the flat recording of the whole loop, for
/// few and for many snapshots.
TEST(LoopGradient, MatchesFlatRecordingOfThousandSteps) {
    const long steps = 1000;
    LoopTapes tapes(steps);
    double flat_J = 0;
    const Vector flat = tapes.flat_gradient(flat_J);
    for (int snapshots : {1, 2, 7, 50, 2000}) {
        double J = 0;
        Vector gx(LoopTapes::n), gp(LoopTapes::np, -1.0);
        EXPECT_EQ(korvex::loop_gradient(step_tape, objective_tape, LoopTapes::n, LoopTapes::np,
                                        steps, snapshots, tapes.x0.data(), tapes.p.data(), &J,
                                        gx.data(), gp.data()),
                  0);
        Vector g = gx;
        g.insert(g.end(), gp.begin(), gp.end());
        EXPECT_NEAR(J, flat_J, 1e-13 * std::fabs(flat_J)) << snapshots << " snapshots";
        expect_relative(g, flat, 1e-12, "gradient");
    }
}

/// Short loops at the edges of the schedule: no step, one step, as many snapshots as steps.
TEST(LoopGradient, ShortLoopsMatchFlatRecordings) {
    for (long steps : {0L, 1L, 2L, 3L, 5L, 11L, 29L}) {
        LoopTapes tapes(steps);
        double flat_J = 0;
        const Vector flat = tapes.flat_gradient(flat_J);
        for (int snapshots : {1, 2, 3, 6, 29, 30}) {
            double J = 0;
            Vector gx(LoopTapes::n), gp(LoopTapes::np);
            korvex::loop_gradient(step_tape, objective_tape, LoopTapes::n, LoopTapes::np, steps,
                                  snapshots, tapes.x0.data(), tapes.p.data(), &J, gx.data(),
                                  gp.data());
            Vector g = gx;
            g.insert(g.end(), gp.begin(), gp.end());
            SCOPED_TRACE(std::to_string(steps) + " steps, " + std::to_string(snapshots) +
                         " snapshots");
            EXPECT_NEAR(J, flat_J, 1e-14 * std::fabs(flat_J));
            expect_relative(g, flat, 1e-13, "gradient");
        }
    }
}

/// The fewest zero-order step evaluations that reverse l steps with s snapshots, over every
/// schedule: the first state is stored; a range of l > 1 steps is split at some m (advance m
/// steps, store, reverse the rest with one snapshot less, then the first m with all of them), and
/// with one snapshot every step is recomputed from the first state.
long fewest_evaluations(long l, int s, std::vector<std::vector<long>>& memo) {
    if (l <= 1) return 0;
    if (s == 1) return l * (l - 1) / 2;
    long& known = memo[static_cast<std::size_t>(s)][static_cast<std::size_t>(l)];
    if (known >= 0) return known;
    long best = LONG_MAX;
    for (long m = 1; m < l; ++m) {
        best = std::min(
            best, m + fewest_evaluations(l - m, s - 1, memo) + fewest_evaluations(m, s, memo));
    }
    return known = best;
}

TEST(LoopGradient, ScheduleEvaluationsAreTheFewestPossible) {
    std::vector<std::vector<long>> memo(7, std::vector<long>(51, -1));
    for (int s = 1; s <= 6; ++s) {
        for (long l = 0; l <= 50; ++l) {
            EXPECT_EQ(korvex::loop_step_evaluations(l, s), fewest_evaluations(l, s, memo))
                << l << " steps, " << s << " snapshots";
        }
    }
    // The binomial bound: with s snapshots and at most r evaluations of each step, C(s + r, s)
    // steps take r C(s + r, s) - C(s + r, r - 1) evaluations: 50 snapshots, 3 and 4 repetitions.
    EXPECT_EQ(korvex::loop_step_evaluations(23426, 50), 3L * 23426 - 1378);
    EXPECT_EQ(korvex::loop_step_evaluations(100000, 50), 4L * 100000 - 24804);
}

TEST(LoopGradient, CountsChangedComparisonsOfEveryStepOnce) {
    // The step takes fabs-free branches recorded at x > 0: x_{k+1} = x_k - 1 when x_k > 0.
    constexpr short branch_step = 194;
    {
        korvex::trace_on(branch_step);
        adouble x, q;
        x <<= 10.0;
        q <<= 1.0;
        adouble y = x > 0 ? x - q : x + q;
        double out = 0;
        y >>= out;
        korvex::trace_off();
    }
    korvex::trace_on(objective_tape);
    {
        adouble x, q;
        x <<= 1.0;
        q <<= 1.0;
        adouble J = x * q;
        double out = 0;
        J >>= out;
    }
    korvex::trace_off();
    // From x0 = 2.5: x = 2.5, 1.5, 0.5, -0.5, -1.5 after 0 .. 4 steps; steps from -0.5 and -1.5
    // compare otherwise than recorded.
    const double x0 = 2.5, p = 1.0;
    for (int snapshots : {1, 2, 5}) {
        double J = 0, gx = 0, gp = 0;
        EXPECT_EQ(korvex::loop_gradient(branch_step, objective_tape, 1, 1, 5, snapshots, &x0, &p,
                                        &J, &gx, &gp),
                  2)
            << snapshots << " snapshots";
    }
}

TEST(LoopGradient, RefusesWrongArguments) {
    LoopTapes tapes(1);
    constexpr short second_step = 195;  // the step again: 3 dependents, no objective
    {
        korvex::trace_on(second_step);
        std::vector<adouble> x(5);
        for (adouble& entry : x) entry <<= 0.5;
        for (adouble& y : loop_step(std::vector<adouble>(x.begin(), x.begin() + 3),
                                    std::vector<adouble>(x.begin() + 3, x.end()))) {
            double value;
            y >>= value;
        }
        korvex::trace_off();
    }
    double J = 0;
    Vector g(8);
    const double* x = tapes.x0.data();
    const double* p = tapes.p.data();
    struct Case {
        std::function<void()> call;
        std::string words;
    };
    const std::vector<Case> cases = {
        {[&] {
             korvex::loop_gradient(step_tape, objective_tape, 0, 2, 5, 2, x, p, &J, g.data(),
                                   g.data());
         },
         "n = 0"},
        {[&] {
             korvex::loop_gradient(step_tape, objective_tape, 3, -1, 5, 2, x, p, &J, g.data(),
                                   g.data());
         },
         "np = -1"},
        {[&] {
             korvex::loop_gradient(step_tape, objective_tape, 3, 2, -1, 2, x, p, &J, g.data(),
                                   g.data());
         },
         "steps = -1"},
        {[&] {
             korvex::loop_gradient(step_tape, objective_tape, 3, 2, 5, 0, x, p, &J, g.data(),
                                   g.data());
         },
         "snapshots = 0"},
        {[&] {
             korvex::loop_gradient(step_tape, objective_tape, 2, 3, 5, 2, x, p, &J, g.data(),
                                   g.data());
         },
         "step tape 191 has 3 dependents; 2 expected"},
        {[&] {
             korvex::loop_gradient(step_tape, second_step, 3, 2, 5, 2, x, p, &J, g.data(),
                                   g.data());
         },
         "objective tape 195 has 3 dependents; 1 expected"},
        {[&] {
             korvex::loop_gradient(step_tape, step_tape, 3, 2, 5, 2, x, p, &J, g.data(), g.data());
         },
         "both tape 191"},
        {[&] {
             korvex::loop_gradient(step_tape, objective_tape, 3, 1, 5, 2, x, p, &J, g.data(),
                                   g.data());
         },
         "step tape 191 has 5 independents; 4 expected"},
        {[&] {
             korvex::loop_gradient(step_tape, objective_tape, 3, 2, 5, 2, nullptr, p, &J, g.data(),
                                   g.data());
         },
         "x0 is null"},
        {[&] { korvex::loop_gradient(step_tape, 99, 3, 2, 5, 2, x, p, &J, g.data(), g.data()); },
         "tape 99"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.words;
        } catch (const korvex::error& e) {
            EXPECT_NE(std::string(e.what()).find("loop_gradient"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
        }
    }
    // The library still works.
    Vector gx(3), gp(2);
    korvex::loop_gradient(step_tape, objective_tape, 3, 2, 1, 1, x, p, &J, gx.data(), gp.data());
    double flat_J = 0;
    const Vector flat = tapes.flat_gradient(flat_J);
    EXPECT_NEAR(gx[0], flat[0], 1e-14 * std::fabs(flat[0]) + 1e-300);
}

}  // namespace
}  // namespace korvex_test
