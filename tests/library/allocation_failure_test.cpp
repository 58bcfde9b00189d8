// Allocations that fail while a tape is recorded. This executable replaces the global operator new
// so that the n-th allocation of a thread throws std::bad_alloc; a recording is run with each n in
// turn until one gets through. Every failure must reach the caller as bad_alloc, and the tag must
// then hold the tape it had (or none), which every sweep afterwards reads as before.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <thread>
#include <type_traits>

#include "library_support.h"

namespace {

// Allocations this thread may still make before one fails; negative: none fails.
thread_local long allocations_before_failure = -1;

}  // namespace

// Out of line, as are the deletes: inlined, malloc and free would meet the compiler's new and
// delete expressions and look mismatched to it.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (allocations_before_failure >= 0 && allocations_before_failure-- == 0)
        throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace korvex_test {
namespace {

/// Makes the allocation after the next count ones of this thread fail, for its lifetime.
class FailingAllocation {
  public:
    explicit FailingAllocation(long count) { allocations_before_failure = count; }
    ~FailingAllocation() { allocations_before_failure = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    /// Whether the failing allocation has happened.
    static bool happened() { return allocations_before_failure < 0; }
};

/// Runs work in a new thread and waits for it: a new thread's recording starts with empty streams,
/// so every attempt meets the allocations of a first recording.
template <typename Work>
void in_new_thread(Work work) {
    std::thread thread(work);
    thread.join();
}

/// How far a recording got.
enum class Step { trace_on, independents, operations, dependent, trace_off, done };

const char* step_name(Step step) {
    static const char* const names[] = {"trace_on",  "independents", "operations",
                                        "dependent", "trace_off",    "done"};
    return names[static_cast<int>(step)];
}

/// What the new tape records, between trace_on and trace_off: three independents, then length
/// times y = sin(y) * x1 + x2 * x0, one dependent. A length of a few thousand makes the streams
/// grow while operations are recorded.
void record_operations(int length, Step& step) {
    step = Step::independents;
    adouble x0, x1, x2;
    x0 <<= 0.5;
    x1 <<= 1.5;
    x2 <<= -2.0;
    step = Step::operations;
    adouble y = x0;
    for (int k = 0; k < length; ++k) y = sin(y) * x1 + x2 * x0;
    step = Step::dependent;
    double value;
    y >>= value;
    step = Step::trace_off;
}

/// Records the new tape on tag: by trace_on and trace_off, abandoning the recording by
/// trace_abort when an exception leaves it, or by the korvex::recording guard.
void record_new_tape(short tag, int keep, int length, bool guarded, Step& step) {
    step = Step::trace_on;
    if (guarded) {
        korvex::recording recording(tag, keep);
        record_operations(length, step);
        recording.finish();
    } else {
        korvex::trace_on(tag, keep);
        try {
            record_operations(length, step);
            korvex::trace_off();
        } catch (...) {
            korvex::trace_abort();
            throw;
        }
    }
    step = Step::done;
}

/// The previous tape of the tag: exp(x0) x2 - x1^2 + 0.5.
void record_previous_tape(short tag) {
    record(tag,
           make_function("previous", 1, 3,
                         [](const auto& x) {
                             using T = std::decay_t<decltype(x[0])>;
                             return std::vector<T>{exp(x[0]) * x[2] - x[1] * x[1] + 0.5};
                         }),
           {0.1, 0.2, 0.3});
}

const Vector point = {0.7, -0.3, 1.2};

/// Every kind of sweep on a tape of three independents and one dependent: forward of degree 0 and
/// 2 (with keep = 3), the reverse sweep of degree 2 on it, gradient and hessian, all at point;
/// tape_not_found gives an empty list.
Vector sweeps(short tag) {
    try {
        Vector results(1);
        korvex::forward(tag, 1, 3, 0, point.data(), results.data());
        const Rows X = line_rows(point, {1.0, 0.5, -0.25}, 2);
        Rows Y(1, 3);
        korvex::forward(tag, 1, 3, 2, 3, X, Y);
        results.insert(results.end(), Y[0], Y[0] + 3);
        const double u = 1.0;
        Rows Z(3, 3);
        korvex::reverse(tag, 1, 3, 2, &u, Z);
        for (int j = 0; j < 3; ++j) results.insert(results.end(), Z[j], Z[j] + 3);
        Vector g(3);
        korvex::gradient(tag, 3, point.data(), g.data());
        results.insert(results.end(), g.begin(), g.end());
        Rows H(3, 3);
        korvex::hessian(tag, 3, point.data(), H);
        for (int i = 0; i < 3; ++i) results.insert(results.end(), H[i], H[i] + i + 1);
        // Five points: a block of four, and one for the one-point driver.
        Rows at(5, 3), G(5, 3), J(5, 3);
        for (int p = 0; p < 5; ++p) {
            for (int j = 0; j < 3; ++j) at[p][j] = point[static_cast<std::size_t>(j)] + 0.1 * p;
        }
        std::vector<double* const*> J_tables;
        for (int p = 0; p < 5; ++p) J_tables.push_back(&J[p]);
        korvex::gradient_points(tag, 3, 5, at, G);
        korvex::jacobian_points(tag, 1, 3, 5, at, J_tables.data());
        for (int p = 0; p < 5; ++p) {
            results.insert(results.end(), G[p], G[p] + 3);
            results.insert(results.end(), J[p], J[p] + 3);
        }
        return results;
    } catch (const korvex::tape_not_found&) {
        return {};
    }
}

/// The first-order reverse sweep on this thread's kept forward sweep of tag.
Vector kept_reverse(short tag) {
    const double u = 1.0;
    Vector z(3);
    korvex::reverse(tag, 1, 3, 0, &u, z.data());
    return z;
}

struct FailureCase {
    std::string name;
    int keep;
    int length;
    bool previous;  // the tag holds a tape before the failing recording
    bool guarded;   // the recording is a korvex::recording, else trace_on with trace_abort
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases;
    for (const int keep : {0, 1}) {
        for (const int length : {1, 3000}) {
            for (const bool previous : {true, false}) {
                for (const bool guarded : {true, false}) {
                    cases.push_back({std::string("Keep") + std::to_string(keep) + "Length" +
                                         std::to_string(length) + (previous ? "Replacing" : "New") +
                                         (guarded ? "Guarded" : "Aborted"),
                                     keep, length, previous, guarded});
                }
            }
        }
    }
    return cases;
}

class RecordingUnderFailingAllocation : public testing::TestWithParam<FailureCase> {};

// For n = 0, 1, 2, ... the n-th allocation of the recording fails, until a recording needs fewer
// than n. Each failure is a bad_alloc the caller catches; the recording is then abandoned, and the
// tag holds its previous tape (or none): every sweep gives that tape's results, and a forward
// sweep with keep made before the failure still serves a reverse sweep in its thread. Then the tag
// can be recorded again.
TEST_P(RecordingUnderFailingAllocation, LeavesThePreviousTape) {
    const FailureCase& c = GetParam();
    constexpr short tag = 500;
    korvex::remove_tape(tag);
    if (c.previous) record_previous_tape(tag);
    const Vector before = sweeps(tag);
    ASSERT_EQ(before.empty(), !c.previous);
    Vector kept_before;
    if (c.previous) {
        in_new_thread([&] {
            double y;
            korvex::forward(tag, 1, 3, 1, point.data(), &y);
            kept_before = kept_reverse(tag);
        });
    }
    Step step = Step::trace_on;
    in_new_thread([&] { record_new_tape(tag, c.keep, c.length, c.guarded, step); });
    ASSERT_EQ(step, Step::done);
    const Vector recorded = sweeps(tag);

    std::set<std::string> failed_steps;
    bool got_through = false;
    for (long n = 0; n < 1000 && !got_through; ++n) {
        korvex::remove_tape(tag);
        if (c.previous) record_previous_tape(tag);
        Vector after, kept_after;
        bool caught = false;
        in_new_thread([&] {
            if (c.previous) {
                double y;
                korvex::forward(tag, 1, 3, 1, point.data(), &y);
            }
            {
                FailingAllocation failing(n);
                try {
                    record_new_tape(tag, c.keep, c.length, c.guarded, step);
                } catch (const std::bad_alloc&) {
                    caught = true;
                }
                got_through = !FailingAllocation::happened();
            }
            if (caught) {
                if (c.previous) kept_after = kept_reverse(tag);
                after = sweeps(tag);
            }
        });
        if (got_through) break;
        ASSERT_TRUE(caught) << "allocation " << n << " failed unseen";
        failed_steps.insert(step_name(step));
        EXPECT_EQ(after, before) << "allocation " << n << " failed in " << step_name(step);
        EXPECT_EQ(kept_after, kept_before)
            << "allocation " << n << " failed in " << step_name(step);
        in_new_thread([&] { record_new_tape(tag, c.keep, c.length, c.guarded, step); });
        EXPECT_EQ(sweeps(tag), recorded) << "recorded again after allocation " << n;
    }
    ASSERT_TRUE(got_through);
    const std::set<std::string> must_fail = {"trace_on", "independents", "dependent", "trace_off"};
    for (const std::string& s : must_fail) EXPECT_EQ(failed_steps.count(s), 1u) << s;
    EXPECT_EQ(failed_steps.count("operations"), c.length > 1 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingUnderFailingAllocation,
                         testing::ValuesIn(failure_cases()), case_name<FailureCase>);

// A trace_off that failed leaves the recording in progress, unchanged: the next trace_off ends it
// and the tape is the one recorded, ready for a reverse sweep at once when recorded with keep = 1.
// A recording of 2 * 10^7 operations (some 250 MiB of streams) runs into a failed allocation, as
// one that outgrows memory does; trace_abort must give that storage back, not keep it for the next
// recording in the thread, whose tape would then hold it. The heap keeps some freed blocks of its
// own (those below its mmap threshold, at most 32 MiB each), so 64 MiB of slack is allowed.
TEST(AbandonedRecording, GivesItsMemoryBack) {
    if (address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer holds freed blocks in quarantine, so resident memory "
                        "stays high by design";
    }
    constexpr short tag = 64, next = 65;
    constexpr long operations = 20000000;
    const std::size_t before = resident_kib();
    std::size_t after_failure = 0;
    korvex::trace_on(tag);
    try {
        adouble x, y;
        x <<= 0.5;
        y = x;
        for (long k = 0; k < operations; k += 2) y = y * x + 0.5;
        const FailingAllocation failing(0);
        while (!FailingAllocation::happened()) y = y * x + 0.5;
        ADD_FAILURE() << "no allocation failed";
    } catch (const std::bad_alloc&) {
        after_failure = resident_kib();
    }
    korvex::trace_abort();
    const std::size_t after_abort = resident_kib();
    record(next, make_function("small", 1, 1, SCALAR_OF_X(2.0 * x[0] + 1.0)), {1.0});
    const std::size_t after_next = resident_kib();
    std::printf(
        "resident memory: %zu KiB before the recording, %zu KiB after the failure, %zu KiB "
        "after trace_abort, %zu KiB after the next recording\n",
        before, after_failure, after_abort, after_next);
    EXPECT_GT(after_failure, before + 100 * 1024) << "the recording never grew";
    EXPECT_LT(after_abort, before + 64 * 1024);
    EXPECT_LT(after_next, before + 64 * 1024);
    korvex::remove_tape(next);
}

TEST(TraceOffUnderFailingAllocation, CanBeCalledAgain) {
    constexpr short tag = 501;
    for (const int keep : {0, 1}) {
        Step step = Step::trace_on;
        Vector recorded_reverse;
        in_new_thread([&] {
            record_new_tape(tag, keep, 1, false, step);
            if (keep == 1) recorded_reverse = kept_reverse(tag);
        });
        const Vector recorded = sweeps(tag);
        bool got_through = false;
        for (long n = 0; n < 1000 && !got_through; ++n) {
            korvex::remove_tape(tag);
            bool caught = false;
            Vector reverse_after;
            in_new_thread([&] {
                korvex::trace_on(tag, keep);
                record_operations(1, step);
                {
                    FailingAllocation failing(n);
                    try {
                        korvex::trace_off();
                    } catch (const std::bad_alloc&) {
                        caught = true;
                    }
                    got_through = !FailingAllocation::happened();
                }
                if (caught) korvex::trace_off();
                if (keep == 1) reverse_after = kept_reverse(tag);
            });
            if (got_through) break;
            EXPECT_TRUE(caught) << "allocation " << n;
            EXPECT_EQ(sweeps(tag), recorded) << "keep " << keep << ", allocation " << n;
            EXPECT_EQ(reverse_after, recorded_reverse) << "keep " << keep << ", allocation " << n;
        }
        EXPECT_TRUE(got_through);
    }
}

// An independent whose marking fails for want of memory, in the streams or in the lists of the
// independents' locations and values, is taken back whole: the caller marks it again, records on,
// and gets the tape (statistics, results of every sweep) of a recording that met no failure. Each
// attempt is a new thread, whose recording starts with empty streams and lists, so that the
// marking meets their growth; the failing one is the first, second or third independent.
TEST(IndependentUnderFailingAllocation, IsTakenBackWhole) {
    constexpr short tag = 504;
    // Those of the recording, not of the sweeps since.
    const auto statistics = [] {
        std::size_t stats[korvex::stat_count];
        korvex::tapestats(tag, stats);
        std::vector<std::size_t> recorded;
        for (const korvex::tape_stat entry :
             {korvex::stat_independents, korvex::stat_dependents, korvex::stat_max_live,
              korvex::stat_operations, korvex::stat_locations, korvex::stat_constants,
              korvex::stat_operation_bytes, korvex::stat_comparisons,
              korvex::stat_recorded_operations}) {
            recorded.push_back(stats[entry]);
        }
        return recorded;
    };
    for (const int keep : {0, 1}) {
        for (int failing_independent = 0; failing_independent < 3; ++failing_independent) {
            // Marks the independents, the failing one under FailingAllocation(n) (none for a
            // negative n) and again where that failed, then records the operations; true where
            // the allocation failed.
            const auto record_marking = [&](long n) {
                bool caught = false;
                in_new_thread([&] {
                    korvex::trace_on(tag, keep);
                    adouble x[3];
                    const double values[3] = {0.5, 1.5, -2.0};
                    for (int i = 0; i < 3; ++i) {
                        if (i == failing_independent && n >= 0) {
                            FailingAllocation failing(n);
                            try {
                                x[i] <<= values[i];
                            } catch (const std::bad_alloc&) {
                                caught = true;
                            }
                        }
                        if (i != failing_independent || n < 0 || caught) x[i] <<= values[i];
                    }
                    adouble y = x[0];
                    for (int k = 0; k < 3; ++k) y = sin(y) * x[1] + x[2] * x[0];
                    double value;
                    y >>= value;
                    korvex::trace_off();
                });
                return caught;
            };
            record_marking(-1);
            const std::vector<std::size_t> unfailed_statistics = statistics();
            const Vector unfailed = sweeps(tag);
            ASSERT_EQ(unfailed_statistics[0], 3u);  // independents
            long failures = 0;
            for (long n = 0; n < 100 && record_marking(n); ++n) {
                ++failures;
                EXPECT_EQ(statistics(), unfailed_statistics)
                    << "keep " << keep << ", independent " << failing_independent << ", allocation "
                    << n;
                EXPECT_EQ(sweeps(tag), unfailed) << "keep " << keep << ", independent "
                                                 << failing_independent << ", allocation " << n;
            }
            // The first independent grows the streams and both lists; the others at least one of
            // the lists.
            EXPECT_GE(failures, failing_independent == 0 ? 3 : 1)
                << "keep " << keep << ", independent " << failing_independent;
            EXPECT_LT(failures, 100);
        }
    }
    korvex::remove_tape(tag);
}

// For n = 0, 1, 2, ... the n-th allocation of the sweeps on a tape fresh from recording (with
// nothing derived from it yet) fails, until the sweeps need fewer than n. Each failure is a
// bad_alloc, and the same sweeps run again in the same thread give the results of a run that
// met no failure.
TEST(SweepsUnderFailingAllocation, OnlyTheFailedCallIsLost) {
    constexpr short tag = 502;
    Step step = Step::trace_on;
    const auto record_fresh = [&] { record_new_tape(tag, 0, 50, false, step); };
    record_fresh();
    Vector unfailed;
    in_new_thread([&] { unfailed = sweeps(tag); });
    ASSERT_FALSE(unfailed.empty());
    bool got_through = false;
    for (long n = 0; n < 1000 && !got_through; ++n) {
        record_fresh();
        bool caught = false;
        Vector again;
        in_new_thread([&] {
            {
                FailingAllocation failing(n);
                try {
                    sweeps(tag);
                } catch (const std::bad_alloc&) {
                    caught = true;
                }
                got_through = !FailingAllocation::happened();
            }
            again = sweeps(tag);
        });
        if (got_through) break;
        EXPECT_TRUE(caught) << "allocation " << n;
        EXPECT_EQ(again, unfailed) << "allocation " << n;
    }
    EXPECT_TRUE(got_through);
}

// A driver called again on the tape it swept last reuses that storage: on success it allocates
// nothing, in the sweeps or in the driver.
TEST(DriversOnTheirOwnWorkspace, AllocateNothingTheSecondTime) {
    constexpr short tag = 503;
    Step step = Step::trace_on;
    record_new_tape(tag, 0, 50, false, step);
    Vector g(3), z(3);
    Rows X = line_rows(point, {1.0, 0.5, -0.25}, 2), Y(1, 3), Z(3, 3), H(3, 3);
    std::vector<double**> vector_Z(1);
    Rows vector_rows(3, 3);
    vector_Z[0] = vector_rows;
    double y = 0.0;
    const double u = 1.0;
    // 21 points: blocks of sixteen and four, and a single point for the one-point drivers.
    const int P = 21;
    const auto rows = static_cast<std::size_t>(P);
    std::vector<Vector> points(rows, point), values(rows, Vector(1)), gradients(rows, Vector(3));
    std::vector<Vector> jacobians(rows, Vector(3));
    std::vector<const double*> point_rows;
    std::vector<double*> value_rows, gradient_rows, jacobian_rows;
    for (std::size_t p = 0; p < rows; ++p) {
        points[p][0] += 0.01 * static_cast<double>(p);
        point_rows.push_back(points[p].data());
        value_rows.push_back(values[p].data());
        gradient_rows.push_back(gradients[p].data());
        jacobian_rows.push_back(jacobians[p].data());
    }
    std::vector<double* const*> jacobian_tables;
    for (std::size_t p = 0; p < rows; ++p) jacobian_tables.push_back(&jacobian_rows[p]);
    struct Call {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Call> calls{
        {"gradient", [&] { korvex::gradient(tag, 3, point.data(), g.data()); }},
        {"forward of values, keep 1, then reverse of degree 0",
         [&] {
             korvex::forward(tag, 1, 3, 1, point.data(), &y);
             korvex::reverse(tag, 1, 3, 0, &u, z.data());
         }},
        {"forward keeping nothing", [&] { korvex::forward(tag, 1, 3, 0, point.data(), &y); }},
        {"forward of degree 2, keep 3, then reverse of degree 2",
         [&] {
             korvex::forward(tag, 1, 3, 2, 3, X, Y);
             korvex::reverse(tag, 1, 3, 2, &u, Z);
         }},
        {"reverse of every dependent",
         [&] { korvex::reverse(tag, 1, 3, 2, vector_Z.data(), nullptr); }},
        {"hessian", [&] { korvex::hessian(tag, 3, point.data(), H); }},
        {"forward at points",
         [&] { korvex::forward_points(tag, 1, 3, P, point_rows.data(), value_rows.data()); }},
        {"gradient at points",
         [&] { korvex::gradient_points(tag, 3, P, point_rows.data(), gradient_rows.data()); }},
        {"jacobian at points",
         [&] { korvex::jacobian_points(tag, 1, 3, P, point_rows.data(), jacobian_tables.data()); }},
    };
    for (const Call& call : calls) {
        call.run();
        FailingAllocation failing(0);
        EXPECT_NO_THROW(call.run()) << call.name;
        EXPECT_FALSE(FailingAllocation::happened()) << call.name;
    }
    korvex::remove_tape(tag);
}

}  // namespace
}  // namespace korvex_test
