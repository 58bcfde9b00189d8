// Recordings that do not finish: user code that throws between trace_on and trace_off, with and
// without the korvex::recording guard, trace_abort, and what the tag and the actives of an
// abandoned recording are afterwards. Also: actives of old recordings stay constants however many
// recordings follow.
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "library_support.h"

namespace korvex_test {
namespace {

/// The tape's value and gradient at x, by the zero-order forward and the gradient driver.
Vector value_and_gradient(short tag, const Vector& x) {
    const int n = static_cast<int>(x.size());
    Vector result(1 + x.size());
    korvex::forward(tag, 1, n, 0, x.data(), result.data());
    korvex::gradient(tag, n, x.data(), result.data() + 1);
    return result;
}

const Function product = make_function("x0 x1", 1, 2, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    return std::vector<T>{x[0] * x[1]};
});
const Function sine_sum = make_function("sin(x0) + x1", 1, 2, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    return std::vector<T>{sin(x[0]) + x[1]};
});

struct user_failure : std::runtime_error {
    user_failure() : std::runtime_error("user code failed") {}
};

/// Records part of x0^3 x1 on tag and throws from the middle, the way user code may.
[[noreturn]] void throw_mid_recording(adouble& leftover) {
    adouble x0, x1;
    x0 <<= 2.0;
    x1 <<= 3.0;
    leftover = x0 * x0 * x0 * x1;
    throw user_failure();
}

/// How a recording that user code left by an exception is ended.
struct Abandonment {
    std::string name;
    /// Starts a recording on tag with keep, runs user code that throws, catches the exception and
    /// ends the recording; the active leftover is on the abandoned recording.
    std::function<void(short tag, int keep, adouble& leftover)> run;
};
void PrintTo(const Abandonment& a, std::ostream* os) { *os << a.name; }

const Abandonment by_guard{"Guard", [](short tag, int keep, adouble& leftover) {
                               try {
                                   korvex::recording recording(tag, keep);
                                   throw_mid_recording(leftover);
                               } catch (const user_failure&) {
                               }
                           }};
const Abandonment by_trace_abort{"TraceAbort", [](short tag, int keep, adouble& leftover) {
                                     korvex::trace_on(tag, keep);
                                     try {
                                         throw_mid_recording(leftover);
                                     } catch (const user_failure&) {
                                         korvex::trace_abort();
                                     }
                                 }};

class AbandonedRecording : public testing::TestWithParam<Abandonment> {};

// The tag keeps the tape it had; the same tag and another can be recorded next, and the active of
// the abandoned recording is a constant of the new one, with the value it was given.
TEST_P(AbandonedRecording, TagKeepsItsTapeAndRecordingGoesOn) {
    constexpr short tag = 400, other = 401;
    record(tag, product, {1.0, 1.0});
    const Vector before = value_and_gradient(tag, {2.0, 5.0});
    EXPECT_EQ(before, (Vector{10.0, 5.0, 2.0}));

    adouble leftover;
    GetParam().run(tag, 0, leftover);
    EXPECT_EQ(leftover.getValue(), 24.0);
    EXPECT_EQ(value_and_gradient(tag, {2.0, 5.0}), before);

    for (const short next : {tag, other}) {
        korvex::trace_on(next);
        adouble x;
        x <<= 0.5;
        adouble y = leftover * x;
        double value;
        y >>= value;
        korvex::trace_off();
        EXPECT_EQ(value, 12.0);
        EXPECT_EQ(value_and_gradient(next, {3.0}), (Vector{72.0, 24.0})) << "tape " << next;
    }
}

// A tag recorded for the first time has no tape after an abandoned recording.
TEST_P(AbandonedRecording, NewTagStaysUnrecorded) {
    constexpr short tag = 402;
    korvex::remove_tape(tag);  // recorded by the other instances of this test
    adouble leftover;
    GetParam().run(tag, 0, leftover);
    EXPECT_THROW(value_and_gradient(tag, {1.0, 1.0}), korvex::tape_not_found);
    record(tag, sine_sum, {0.0, 0.0});
    EXPECT_EQ(value_and_gradient(tag, {0.0, 4.0}), (Vector{4.0, 1.0, 1.0}));
}

// An abandoned recording with keep = 1 leaves this thread's kept forward sweep of the tag's tape in
// place: a reverse sweep still runs on it, at the point of that sweep.
TEST_P(AbandonedRecording, KeptForwardSweepOfThePreviousTapeSurvives) {
    constexpr short tag = 403;
    record(tag, sine_sum, {0.0, 0.0});
    const Vector x = {0.25, 1.0};
    double y = 0.0;
    korvex::forward(tag, 1, 2, 1, x.data(), &y);
    adouble leftover;
    GetParam().run(tag, 1, leftover);
    const double u = 1.0;
    Vector z(2);
    korvex::reverse(tag, 1, 2, 0, &u, z.data());
    EXPECT_EQ(z, (Vector{std::cos(0.25), 1.0}));
}

INSTANTIATE_TEST_SUITE_P(Ended, AbandonedRecording, testing::Values(by_guard, by_trace_abort),
                         case_name<Abandonment>);

// Without a guard or trace_abort, a recording left by an exception stays in progress: the next
// trace_on says which tape is still being recorded, and trace_abort ends it.
TEST(UnfinishedRecording, StaysOpenUntilAbandoned) {
    constexpr short tag = 410, other = 411;
    record(tag, product, {1.0, 1.0});
    adouble leftover;
    korvex::trace_on(tag);
    EXPECT_THROW(throw_mid_recording(leftover), user_failure);
    try {
        korvex::trace_on(other);
        ADD_FAILURE() << "trace_on while tape " << tag << " is being recorded";
    } catch (const korvex::recording_error& e) {
        EXPECT_NE(std::string(e.what()).find("tape " + std::to_string(tag)), std::string::npos)
            << e.what();
    }
    korvex::trace_abort();
    record(other, product, {1.0, 1.0});
    EXPECT_EQ(value_and_gradient(tag, {2.0, 7.0}), (Vector{14.0, 7.0, 2.0}));
    EXPECT_EQ(value_and_gradient(other, {2.0, 7.0}), (Vector{14.0, 7.0, 2.0}));
}

// trace_abort without a recording in progress is a recording_error that names the call, and
// changes nothing: a second trace_abort after a first one is the same error.
TEST(TraceAbort, WithoutARecordingIsAnError) {
    constexpr short tag = 412;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            korvex::trace_abort();
            ADD_FAILURE() << "trace_abort without a recording";
        } catch (const korvex::recording_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("trace_abort", 0), 0u) << e.what();
        }
        korvex::trace_on(tag);
        korvex::trace_abort();
    }
    record(tag, product, {1.0, 1.0});
    EXPECT_EQ(value_and_gradient(tag, {3.0, 4.0}), (Vector{12.0, 4.0, 3.0}));
}

// The guard's finish() ends the recording like trace_off, and the destructor then leaves the tape
// alone; a second finish is a recording_error naming the tape.
TEST(RecordingGuard, FinishRecordsTheTape) {
    constexpr short tag = 420;
    {
        korvex::recording recording(tag);
        adouble x0, x1;
        x0 <<= 1.0;
        x1 <<= 2.0;
        adouble y = x0 * x1;
        double value;
        y >>= value;
        recording.finish();
        try {
            recording.finish();
            ADD_FAILURE() << "a second finish";
        } catch (const korvex::recording_error& e) {
            EXPECT_NE(std::string(e.what()).find("tape " + std::to_string(tag)), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(value_and_gradient(tag, {3.0, 4.0}), (Vector{12.0, 4.0, 3.0}));
}

// A guard whose recording was ended by trace_off does not abandon a recording started after it in
// its scope, and a guard that cannot start (another recording is in progress) leaves that one be.
TEST(RecordingGuard, AbandonsOnlyItsOwnRecording) {
    constexpr short guarded = 421, later = 422, refused = 423;
    {
        korvex::recording recording(guarded);
        adouble x;
        x <<= 1.0;
        adouble y = sin(x);
        double value;
        y >>= value;
        korvex::trace_off();
        korvex::trace_on(later);
        adouble w;
        w <<= 2.0;
        adouble z = w * w;
        z >>= value;
    }
    EXPECT_THROW(korvex::recording another(refused), korvex::recording_error);
    korvex::trace_off();  // the recording of later is still in progress
    EXPECT_EQ(value_and_gradient(guarded, {0.0}), (Vector{0.0, 1.0}));
    EXPECT_EQ(value_and_gradient(later, {3.0}), (Vector{9.0, 6.0}));
    EXPECT_THROW(value_and_gradient(refused, {1.0}), korvex::tape_not_found);
}

// Epochs are 64 bits wide, and an active kept from a first recording stays a constant of every
// later one, whichever location its old index names there.
TEST(Epochs, OldActivesStayConstantsOverManyRecordings) {
    using Epoch = decltype(korvex::detail::Recording::epoch);
    static_assert(std::is_unsigned_v<Epoch> && sizeof(Epoch) >= 8, "epochs must not wrap");
    constexpr short first = 430, later = 431;
    korvex::trace_on(first);
    adouble x;
    x <<= 3.0;
    adouble kept = x * x;  // location 1 of the first tape
    double value;
    kept >>= value;
    korvex::trace_off();

    constexpr int recordings = 20000;
    int faults = 0;
    for (int r = 0; r < recordings; ++r) {
        korvex::trace_on(later);
        adouble a, b;
        a <<= 1.0;
        b <<= 2.0;  // location 1 of this tape
        adouble y = kept * a + b;
        y >>= value;
        korvex::trace_off();
        if (value_and_gradient(later, {2.0, 5.0}) != Vector{23.0, 9.0, 1.0}) ++faults;
    }
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(value_and_gradient(first, {5.0}), (Vector{25.0, 10.0}));
}

}  // namespace
}  // namespace korvex_test
