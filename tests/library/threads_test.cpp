// Threads: each records its own tapes, any number sweep one tape at once, a tag is re-recorded or
// removed while others sweep it. What the threads compute must be, bit for bit, what one thread
// computes alone; the assertions never depend on how the threads interleave.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr int thread_count = 8;

/// Whether a and b hold the same doubles bit for bit (so a NaN equals the same NaN).
bool same_bits(const Vector& a, const Vector& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

/// Holds every thread that arrives until count of them have, then lets them all go; reusable.
class Barrier {
  public:
    explicit Barrier(int count) : count_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long generation = generation_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++generation_;
            released_.notify_all();
        } else {
            released_.wait(lock, [&] { return generation_ != generation; });
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    int count_;
    int arrived_ = 0;
    long generation_ = 0;
};

/// Runs body(t) for t = 0 .. count - 1, each in its own thread started at once, and rethrows
/// in the calling thread the first exception one of them threw.
template <typename Body>
void run_threads(int count, Body body) {
    Barrier start(count);
    std::vector<std::exception_ptr> failures(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            try {
                body(t);
            } catch (...) {
                failures[t] = std::current_exception();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

/// f(x) = sum over k < terms of (x0 sin(x1) + a_k x2^2 x0 + exp(x2)), a_k = a + k / 8, with
/// closed-form derivatives; recorded term by term, so its tape has a few operations per term.
struct Sum {
    double a;
    int terms;

    double coefficient_sum() const { return terms * a + terms * (terms - 1) / 16.0; }

    template <typename T>
    T operator()(const std::vector<T>& x) const {
        T y = 0.0;
        for (int k = 0; k < terms; ++k) {
            y += x[0] * sin(x[1]) + (a + k / 8.0) * (x[2] * x[2]) * x[0] + exp(x[2]);
        }
        return y;
    }
    Vector gradient(const Vector& x) const {
        const double c = coefficient_sum();
        return {terms * std::sin(x[1]) + c * x[2] * x[2], terms * x[0] * std::cos(x[1]),
                2 * c * x[2] * x[0] + terms * std::exp(x[2])};
    }
    /// The lower triangle, row by row: H00, H10, H11, H20, H21, H22.
    Vector hessian(const Vector& x) const {
        const double c = coefficient_sum();
        return {0.0,
                terms * std::cos(x[1]),
                -terms * x[0] * std::sin(x[1]),
                2 * c * x[2],
                0.0,
                2 * c * x[0] + terms * std::exp(x[2])};
    }
};

void record_sum(short tag, const Sum& f, const Vector& x, int keep = 0) {
    record(tag,
           make_function("sum", 1, 3,
                         [f](const auto& v) {
                             using T = std::decay_t<decltype(v[0])>;
                             return std::vector<T>{f(v)};
                         }),
           x, keep);
}

/// What one thread computes on a tape of three independents and one dependent at x, in a
/// direction v: the value, the gradient, the Hessian's lower triangle, then forward of degree 1
/// with keep = 2 (value, derivative along v) and the reverse sweep of degree 1 on it (per
/// independent: the gradient entry and the entry of the Hessian times v).
struct Derivatives {
    Vector value, gradient, hessian, line, reverse;

    bool operator==(const Derivatives& o) const {
        return same_bits(value, o.value) && same_bits(gradient, o.gradient) &&
               same_bits(hessian, o.hessian) && same_bits(line, o.line) &&
               same_bits(reverse, o.reverse);
    }
};

void PrintTo(const Derivatives& d, std::ostream* os) {
    for (const Vector* part : {&d.value, &d.gradient, &d.hessian, &d.line, &d.reverse}) {
        *os << testing::PrintToString(*part) << ' ';
    }
}

/// Forward of degree 1 along x + t v with keep = 2: the value and the derivative.
Vector forward_line(short tag, const Vector& x, const Vector& v) {
    const Rows X = line_rows(x, v, 1);
    Rows Y(1, 2);
    korvex::forward(tag, 1, 3, 1, 2, X, Y);
    return {Y[0][0], Y[0][1]};
}

/// The reverse sweep of degree 1 on the kept forward sweep, weight 1: Z[j][0], Z[j][1] by j.
Vector reverse_line(short tag) {
    const double u = 1.0;
    Rows Z(3, 2);
    korvex::reverse(tag, 1, 3, 1, &u, Z);
    return {Z[0][0], Z[0][1], Z[1][0], Z[1][1], Z[2][0], Z[2][1]};
}

Vector hessian_triangle(short tag, const Vector& x) {
    Rows H(3, 3);
    korvex::hessian(tag, 3, x.data(), H);
    return {H[0][0], H[1][0], H[1][1], H[2][0], H[2][1], H[2][2]};
}

/// Everything of Derivatives but the reverse sweep, which may follow on the kept forward sweep.
Derivatives up_to_reverse(short tag, const Vector& x, const Vector& v) {
    Derivatives d;
    d.value.resize(1);
    korvex::forward(tag, 1, 3, 0, x.data(), d.value.data());
    d.gradient.resize(3);
    korvex::gradient(tag, 3, x.data(), d.gradient.data());
    d.hessian = hessian_triangle(tag, x);
    d.line = forward_line(tag, x, v);
    return d;
}

Derivatives differentiate(short tag, const Vector& x, const Vector& v) {
    Derivatives d = up_to_reverse(tag, x, v);
    d.reverse = reverse_line(tag);
    return d;
}

/// Checks d against the closed forms of f at x along v.
void expect_closed_form(const Sum& f, const Vector& x, const Vector& v, const Derivatives& d) {
    const auto near = [](double got, double want) {
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want)));
    };
    const Vector g = f.gradient(x);
    const Vector h = f.hessian(x);
    const double H[3][3] = {{h[0], h[1], h[3]}, {h[1], h[2], h[4]}, {h[3], h[4], h[5]}};
    near(d.value[0], f(x));
    near(d.line[0], f(x));
    near(d.line[1], dot(g, v));
    for (std::size_t j = 0; j < 3; ++j) {
        near(d.gradient[j], g[j]);
        near(d.reverse[2 * j], g[j]);
        near(d.reverse[2 * j + 1], H[j][0] * v[0] + H[j][1] * v[1] + H[j][2] * v[2]);
    }
    for (std::size_t e = 0; e < h.size(); ++e) near(d.hessian[e], h[e]);
}

const Vector direction = {0.5, -1.0, 2.0};

/// The function and point of round r of thread t: every thread and round its own.
Sum function_of(int t, int r) { return Sum{1.0 + t + 0.5 * r, 3 + t % 3}; }
Vector point_of(int t, int r) { return {0.3 + 0.1 * t, -0.7 + 0.05 * r, 0.2 + 0.01 * (t + r)}; }

// Eight threads record a tag each, again and again with other constants, and run every kind of
// driver on it, the forward sweep with keep followed by its reverse sweep included.
TEST(Threads, EachRecordsAndDifferentiatesItsOwnTape) {
    constexpr int rounds = 20;
    const auto tag_of = [](int t) { return static_cast<short>(300 + t); };
    const auto round = [&](int t, int r) {
        const Vector x = point_of(t, r);
        record_sum(tag_of(t), function_of(t, r), x);
        return differentiate(tag_of(t), x, direction);
    };
    std::vector<std::vector<Derivatives>> alone(thread_count), together(thread_count);
    for (int t = 0; t < thread_count; ++t) {
        for (int r = 0; r < rounds; ++r) alone[t].push_back(round(t, r));
    }
    for (int t = 0; t < thread_count; ++t) {
        korvex::remove_tape(tag_of(t));
        expect_closed_form(function_of(t, rounds - 1), point_of(t, rounds - 1), direction,
                           alone[t].back());
    }
    run_threads(thread_count, [&](int t) {
        for (int r = 0; r < rounds; ++r) together[t].push_back(round(t, r));
    });
    EXPECT_EQ(together, alone);
}

// Eight threads sweep one tape at once, each at its own point: each runs its forward sweep with
// keep, waits until every thread has run its own, and only then its reverse sweep, which must
// find its own thread's coefficients.
TEST(Threads, ShareOneTapeEachWithItsOwnKeptSweep) {
    constexpr short tag = 310;
    constexpr int rounds = 6;
    const Sum f{0.75, 4};
    record_sum(tag, f, point_of(0, 0));
    std::vector<Vector> points;
    std::vector<Derivatives> alone;
    for (int t = 0; t < thread_count; ++t) {
        points.push_back(point_of(t, 3 * t));
        alone.push_back(differentiate(tag, points[t], direction));
        expect_closed_form(f, points[t], direction, alone[t]);
    }
    Barrier all_kept(thread_count);
    std::vector<std::vector<Derivatives>> together(thread_count);
    run_threads(thread_count, [&](int t) {
        for (int r = 0; r < rounds; ++r) {
            Derivatives d = up_to_reverse(tag, points[t], direction);
            all_kept.arrive_and_wait();
            d.reverse = reverse_line(tag);
            together[t].push_back(d);
        }
    });
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_EQ(together[t], std::vector<Derivatives>(rounds, alone[t])) << "thread " << t;
    }
}

/// y = x2 * (y = sin(y) * x0 + c * x1, repeated): a tape long enough that other threads record
/// and remove its tag while a sweep runs on it.
Function iterated(double c) {
    return make_function("iterated", 1, 3, [c](const auto& x) {
        using T = std::decay_t<decltype(x[0])>;
        T y = x[0];
        for (int k = 0; k < 400; ++k) y = sin(y) * x[0] + c * x[1];
        return std::vector<T>{y * x[2]};
    });
}

/// What a reader finds: the gradient, and the value and derivative of the forward sweep with keep
/// with the reverse sweep on it, of one of the tapes.
struct Sweeps {
    Vector gradient, line, reverse;
};

Sweeps sweeps_of(short tag, const Vector& x) {
    Sweeps s{Vector(3), forward_line(tag, x, direction), reverse_line(tag)};
    korvex::gradient(tag, 3, x.data(), s.gradient.data());
    return s;
}

// One thread records the tag with one function, then another, then removes it, over and over,
// while the others sweep it. Each sweep finishes on the tape it started with: a gradient is that
// of one of the two tapes, never a mixture; a reverse sweep runs on the coefficients the forward
// sweep of the same thread kept for the same tape, or reports that the tape changed between them.
TEST(Threads, SweepsFinishOnTheirTapeWhileTheTagIsReRecordedOrRemoved) {
    constexpr short tag = 320;
    constexpr int rewrites = 150;
    const Vector x = {0.6, -0.4, 1.5};
    const Function functions[] = {iterated(0.25), iterated(0.5)};
    Sweeps alone[2];
    for (int i = 0; i < 2; ++i) {
        record(tag, functions[i], x);
        alone[i] = sweeps_of(tag, x);
        EXPECT_NEAR(alone[i].line[1], dot(alone[i].gradient, direction), 1e-12);
        const Vector by_difference = central_gradient(weighted(functions[i], {1.0}), x, 1e-6);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(alone[i].gradient[j], by_difference[j], 1e-7);
    }
    ASSERT_FALSE(same_bits(alone[0].gradient, alone[1].gradient));
    korvex::remove_tape(tag);

    std::atomic<bool> rewriting{true};
    std::vector<int> paired_reverse_sweeps(thread_count, 0);
    std::vector<std::string> faults(thread_count);
    // A fault is recorded, not asserted in the thread, so that the test says what was found.
    const auto which_tape = [&](const Vector& gradient) {
        for (int i = 0; i < 2; ++i) {
            if (same_bits(gradient, alone[i].gradient)) return i;
        }
        return -1;
    };
    const auto read = [&](int t) {
        try {
            Vector g(3);
            korvex::gradient(tag, 3, x.data(), g.data());
            if (which_tape(g) < 0) faults[t] = "a gradient of neither tape";
        } catch (const korvex::tape_not_found&) {
        }
        try {
            const Vector line = forward_line(tag, x, direction);
            const int i = same_bits(line, alone[0].line)   ? 0
                          : same_bits(line, alone[1].line) ? 1
                                                           : -1;
            if (i < 0) {
                faults[t] = "a forward sweep of neither tape";
                return;
            }
            try {
                if (!same_bits(reverse_line(tag), alone[i].reverse)) {
                    faults[t] = "a reverse sweep on coefficients of another tape";
                }
                ++paired_reverse_sweeps[t];
            } catch (const korvex::sweep_order_error&) {  // the tag was recorded again meanwhile
            }
        } catch (const korvex::tape_not_found&) {
        }
    };
    run_threads(thread_count, [&](int t) {
        if (t == 0) {
            for (int r = 0; r < rewrites; ++r) {
                record(tag, functions[0], x);
                record(tag, functions[1], x);
                korvex::remove_tape(tag);
            }
            record(tag, functions[0], x);
            rewriting = false;
        } else {
            while (rewriting) read(t);
            read(t);  // the tag holds the first function for good now
            if (paired_reverse_sweeps[t] == 0) faults[t] = "no sweep after the last recording";
        }
    });
    for (int t = 0; t < thread_count; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
    EXPECT_EQ(sweeps_of(tag, x).reverse, alone[0].reverse);
}

// While one thread records a tag, another thread's trace_on of that tag is a recording_error that
// names the tag, and leaves that thread free to record another; once the first thread has ended
// its recording, the tag can be recorded by the second.
TEST(Threads, TagRecordedInAnotherThreadCannotBeRecordedAtOnce) {
    constexpr short tag = 330, other = 331;
    const Function square = make_function("x^2", 1, 1, [](const auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        return std::vector<T>{v[0] * v[0]};
    });
    Barrier step(2);
    std::string message;
    double first_gradient = 0.0, second_gradient = 0.0;
    run_threads(2, [&](int t) {
        if (t == 0) {
            korvex::recording recording(tag);
            adouble x;
            x <<= 3.0;
            adouble y = x * x * x;
            step.arrive_and_wait();  // 1: the tag is being recorded
            step.arrive_and_wait();  // 2: the other thread has tried it
            double value;
            y >>= value;
            recording.finish();
            step.arrive_and_wait();  // 3: the tape is recorded
        } else {
            step.arrive_and_wait();
            try {
                korvex::trace_on(tag);
            } catch (const korvex::recording_error& e) {
                message = e.what();
            }
            record(other, square, {2.0});
            step.arrive_and_wait();
            step.arrive_and_wait();
            korvex::gradient(tag, 1, Vector{2.0}.data(), &first_gradient);
            record(tag, square, {1.0});
            korvex::gradient(tag, 1, Vector{5.0}.data(), &second_gradient);
        }
    });
    EXPECT_NE(message.find("trace_on(" + std::to_string(tag) + ")"), std::string::npos) << message;
    EXPECT_NE(message.find("tape " + std::to_string(tag)), std::string::npos) << message;
    EXPECT_EQ(first_gradient, 12.0);  // the first thread's cube
    EXPECT_EQ(second_gradient, 10.0);
    double g = 0.0;
    korvex::gradient(other, 1, Vector{4.0}.data(), &g);
    EXPECT_EQ(g, 8.0);
}

// An active on the tape one thread records is a constant of the tape another thread records at
// the same time, and the actives alive in one thread do not count towards another's maxlive.
TEST(Threads, ActiveOfAnotherThreadsRecordingIsAConstant) {
    constexpr short first = 340, second = 341;
    Barrier step(2);
    std::vector<adouble> crowd;  // alive in the first thread while the second records
    adouble square;
    double g = 0.0;
    run_threads(2, [&](int t) {
        if (t == 0) {
            korvex::recording recording(first);
            adouble x;
            x <<= 3.0;
            square = x * x;
            crowd.resize(1000);
            step.arrive_and_wait();  // 1: square is on the first thread's tape
            step.arrive_and_wait();  // 2: the second thread has recorded its tape
            crowd.clear();
            double value;
            square >>= value;
            recording.finish();
        } else {
            step.arrive_and_wait();
            korvex::trace_on(second);
            adouble y;
            y <<= 5.0;
            adouble z = square * y;
            double value;
            z >>= value;
            korvex::trace_off();
            step.arrive_and_wait();
            korvex::gradient(second, 1, Vector{2.0}.data(), &g);
        }
    });
    EXPECT_EQ(g, 9.0);
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(second, stats);
    EXPECT_EQ(stats[korvex::stat_independents], 1u);
    EXPECT_EQ(stats[korvex::stat_constants], 1u);
    EXPECT_LT(stats[korvex::stat_max_live], 10u);
    double first_gradient = 0.0;
    korvex::gradient(first, 1, Vector{4.0}.data(), &first_gradient);
    EXPECT_EQ(first_gradient, 8.0);
}

}  // namespace
}  // namespace korvex_test
