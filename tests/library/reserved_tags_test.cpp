// Tags reserved from the library's range: distinct, recordable by their holder, refused to
// everyone else, freed with their tape, safe to take from many threads at once, and a clear error
// when none is left.
#include <algorithm>
#include <set>
#include <thread>

#include "library_support.h"

namespace korvex_test {
namespace {

/// c * x0^2 * x1: gradient (2 c x0 x1, c x0^2).
Function scaled(double c) {
    return make_function("scaled", 1, 2, [c](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        return std::vector<T>{c * x[0] * x[0] * x[1]};
    });
}

Vector scaled_gradient(double c, const Vector& x) { return {2 * c * x[0] * x[1], c * x[0] * x[0]}; }

Vector gradient_at(short tag, const Vector& x) {
    Vector g(x.size());
    korvex::gradient(tag, static_cast<int>(x.size()), x.data(), g.data());
    return g;
}

template <typename Error>
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception of the expected type";
    return {};
}

// Reserved tags are negative and distinct, each holds its own tape, and a tape the program numbers
// by hand (tag 1) is neither handed out nor disturbed.
TEST(ReservedTags, AreDistinctNegativeAndLeaveHandNumberedTapesAlone) {
    record(1, scaled(5.0), {1.0, 1.0});
    const short a = korvex::reserve_tag();
    const short b = korvex::reserve_tag();
    EXPECT_LT(a, 0);
    EXPECT_LT(b, 0);
    EXPECT_NE(a, b);
    record(a, scaled(2.0), {1.0, 1.0});
    record(b, scaled(3.0), {1.0, 1.0});
    const Vector x{1.5, -2.0};
    EXPECT_EQ(gradient_at(a, x), scaled_gradient(2.0, x));
    EXPECT_EQ(gradient_at(b, x), scaled_gradient(3.0, x));
    EXPECT_EQ(gradient_at(1, x), scaled_gradient(5.0, x));
    korvex::release_tag(a);
    korvex::release_tag(b);
    EXPECT_EQ(gradient_at(1, x), scaled_gradient(5.0, x));
    korvex::remove_tape(1);
}

// A negative tag that nobody reserved cannot be recorded: the refusal names the tag and the way
// out, and leaves no recording behind.
TEST(ReservedTags, RecordingAnUnreservedLibraryTagIsRefused) {
    for (const short tag : {short{-1}, short{-77}, std::numeric_limits<short>::min()}) {
        const std::string message =
            message_of<korvex::recording_error>([tag] { korvex::trace_on(tag); });
        EXPECT_NE(message.find("trace_on(" + std::to_string(tag) + ")"), std::string::npos)
            << message;
        EXPECT_NE(message.find("reserve_tag"), std::string::npos) << message;
        EXPECT_THROW(korvex::trace_off(), korvex::recording_error);  // nothing is being recorded
    }
    const Vector x{0.5, 4.0};
    record(7, scaled(1.0), x);
    EXPECT_EQ(gradient_at(7, x), scaled_gradient(1.0, x));
    korvex::remove_tape(7);
}

// Releasing frees the tape and the tag: the tape is gone, the tag can no longer be recorded, and a
// second release, a release of a hand-numbered tag or of a tag being recorded is an error that
// changes nothing.
TEST(ReservedTags, ReleaseFreesTheTapeAndRefusesWhatItDoesNotHold) {
    const short tag = korvex::reserve_tag();
    const Vector x{2.0, 3.0};
    record(tag, scaled(1.0), x);
    {
        korvex::recording guard(tag);
        const std::string message =
            message_of<korvex::recording_error>([tag] { korvex::release_tag(tag); });
        EXPECT_NE(message.find("release_tag(" + std::to_string(tag) + ")"), std::string::npos)
            << message;
    }  // abandoned: the tape recorded before stays
    EXPECT_EQ(gradient_at(tag, x), scaled_gradient(1.0, x));

    korvex::release_tag(tag);
    EXPECT_THROW(gradient_at(tag, x), korvex::tape_not_found);
    EXPECT_THROW(korvex::trace_on(tag), korvex::recording_error);
    for (const short held_by_nobody : {tag, short{0}, short{12}}) {
        const std::string message = message_of<korvex::argument_error>(
            [held_by_nobody] { korvex::release_tag(held_by_nobody); });
        EXPECT_NE(message.find("not reserved"), std::string::npos) << message;
    }
}

// The holder may record and sweep its tag in any thread; threads that reserve at the same time get
// distinct tags, and their tapes do not mix.
TEST(ReservedTags, ThreadsReservingAtOnceGetDistinctTags) {
    constexpr int thread_count = 8;
    constexpr int per_thread = 50;
    std::vector<std::vector<short>> taken(thread_count);
    std::vector<int> wrong(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([t, &taken, &wrong] {
            const Vector x{1.25, 0.5};
            for (int i = 0; i < per_thread; ++i) {
                const short tag = korvex::reserve_tag();
                taken[t].push_back(tag);
                const double c = 100.0 * t + i;
                record(tag, scaled(c), x);
                if (gradient_at(tag, x) != scaled_gradient(c, x)) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<short> distinct;
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        distinct.insert(taken[t].begin(), taken[t].end());
    }
    EXPECT_EQ(distinct.size(), std::size_t{thread_count * per_thread});
    EXPECT_LT(*distinct.rbegin(), 0);

    // Released from other threads than the ones that reserved them.
    threads.clear();
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([t, &taken] {
            for (const short tag : taken[(t + 1) % thread_count]) korvex::release_tag(tag);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const short tag : distinct) EXPECT_THROW(korvex::release_tag(tag), korvex::argument_error);
}

// When every library tag is held, reserve_tag says so; a tag released then is the one handed out
// next, with no tape and the default branch setting.
TEST(ReservedTags, RunningOutIsAnErrorAndAReleasedTagComesBackClean) {
    std::vector<short> held;
    for (;;) {
        try {
            held.push_back(korvex::reserve_tag());
        } catch (const korvex::error& e) {
            EXPECT_NE(std::string(e.what()).find("reserve_tag"), std::string::npos) << e.what();
            break;
        }
        ASSERT_LE(held.size(), std::size_t{32768});
    }
    EXPECT_EQ(held.size(), std::size_t{32768});  // nothing else in this test holds one
    EXPECT_EQ(std::set<short>(held.begin(), held.end()).size(), held.size());
    EXPECT_LT(*std::max_element(held.begin(), held.end()), 0);

    // A tape that branches on x0 > 0, set to raise when the branch changes.
    const short reused = held[held.size() / 2];
    const Function kink = make_function("kink", 1, 1, [](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        return std::vector<T>{x[0] > 0 ? x[0] * x[0] : -x[0]};
    });
    record(reused, kink, {1.0});
    korvex::set_branch_check(reused, korvex::branch_check::raise);
    EXPECT_THROW(gradient_at(reused, {-1.0}), korvex::branch_changed);
    korvex::release_tag(reused);

    ASSERT_EQ(korvex::reserve_tag(), reused);
    EXPECT_THROW(gradient_at(reused, {1.0}), korvex::tape_not_found);
    record(reused, kink, {1.0});
    double y = 0.0;
    const double x = -1.0;
    EXPECT_EQ(korvex::forward(reused, 1, 1, 0, &x, &y), 1);  // counts again, does not raise
    for (const short tag : held) korvex::release_tag(tag);
}

}  // namespace
}  // namespace korvex_test
