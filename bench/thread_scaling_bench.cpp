// Record + gradient on 1, 2, 4 and 8 threads at once, each thread recording its own tag: a tape
// of 10^6 operations (y = sin(y) * x + 0.25, repeated), then the gradient at a new point. Every
// iteration times, on a crew of waiting threads so that all see the same load, the plain double
// loop (the reference) and record + gradient, each on every thread of the crew (the benchmark's
// time is that of record + gradient) and on one thread while the others wait.
// Counters: ratio (to the plain loop on as many threads), speedup (threads x one thread's time /
// the crew's time; the thread count is the ideal), efficiency (speedup / threads), and
// plain_speedup, the same for the plain loop: what the cores at hand allow.
// Pin the run to as many free cores as the largest crew, e.g. taskset -c 7-14.
#include <korvex/korvex.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

constexpr long repetitions = 333333;  // three operations each, with the independent: 10^6

/// Threads that wait for a job, run it (each with its own index) and wait again.
class Crew {
  public:
    explicit Crew(int size) {
        for (int t = 0; t < size; ++t) threads_.emplace_back([this, t] { serve(t); });
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        started_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    /// Runs job(t) on every thread t of the crew and returns when all have finished.
    void run(const std::function<void(int)>& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        busy_ = static_cast<int>(threads_.size());
        ++generation_;
        started_.notify_all();
        finished_.wait(lock, [this] { return busy_ == 0; });
    }

  private:
    void serve(int t) {
        long seen = 0;
        for (;;) {
            const std::function<void(int)>* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                started_.wait(lock, [&] { return closing_ || generation_ != seen; });
                if (closing_) return;
                seen = generation_;
                job = job_;
            }
            (*job)(t);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) finished_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable started_, finished_;
    const std::function<void(int)>* job_ = nullptr;
    long generation_ = 0;
    int busy_ = 0;
    bool closing_ = false;
};

/// The plain loop: y = sin(y) * x + 0.25 from y = x.
double plain_iterate(double x) {
    double y = x;
    for (long i = 0; i < repetitions; ++i) y = std::sin(y) * x + 0.25;
    return y;
}

/// dy/dx of the plain loop, by carrying the derivative along with the value.
double plain_derivative(double x) {
    double y = x, dy = 1.0;
    for (long i = 0; i < repetitions; ++i) {
        dy = std::cos(y) * dy * x + std::sin(y);
        y = std::sin(y) * x + 0.25;
    }
    return dy;
}

/// Records the loop at x on tag, then returns its gradient at x + 0.01.
double record_and_differentiate(short tag, double x) {
    korvex::trace_on(tag);
    korvex::adouble ax;
    ax <<= x;
    korvex::adouble y = ax;
    for (long i = 0; i < repetitions; ++i) y = sin(y) * ax + 0.25;
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    const double at = x + 0.01;
    double g = 0.0;
    korvex::gradient(tag, 1, &at, &g);
    return g;
}

double point_of(int t) { return 0.5 + 0.01 * t; }
short tag_of(int t) { return static_cast<short>(10 + t); }

void record_gradient_threads(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Crew crew(threads);
    std::vector<double> results(threads), gradients(threads);
    const std::function<void(int)> plain = [&](int t) { results[t] = plain_iterate(point_of(t)); };
    const std::function<void(int)> differentiated = [&](int t) {
        gradients[t] = record_and_differentiate(tag_of(t), point_of(t));
    };
    /// Seconds of work on every thread of the crew, and on its first thread alone.
    struct Timing {
        const std::function<void(int)>& work;
        double crew_seconds = 0.0, alone_seconds = 0.0;

        void time(Crew& crew) {
            const std::function<void(int)> first_alone = [this](int t) {
                if (t == 0) work(t);
            };
            const auto on_crew = [&] { crew.run(work); };
            const auto alone = [&] { crew.run(first_alone); };
            crew_seconds += bench::seconds_of(on_crew);
            alone_seconds += bench::seconds_of(alone);
        }
        double speedup(int threads) const { return threads * alone_seconds / crew_seconds; }
    };
    Timing reference{plain}, timed{differentiated};
    for (auto _ : state) {
        reference.time(crew);
        const double before = timed.crew_seconds;
        timed.time(crew);
        state.SetIterationTime(timed.crew_seconds - before);
    }
    for (int t = 0; t < threads; ++t) {
        if (!(bench::relative_difference(gradients[t], plain_derivative(point_of(t) + 0.01)) <=
              1e-9)) {
            state.SkipWithError("a gradient is wrong");
        }
    }
    state.counters["ratio"] = timed.crew_seconds / reference.crew_seconds;
    state.counters["goal"] = 15.0;
    state.counters["speedup"] = timed.speedup(threads);
    state.counters["efficiency"] = timed.speedup(threads) / threads;
    state.counters["plain_speedup"] = reference.speedup(threads);
    state.counters["one_ms"] = 1e3 * timed.alone_seconds / static_cast<double>(state.iterations());
    benchmark::DoNotOptimize(results.data());
    for (int t = 0; t < threads; ++t) korvex::remove_tape(tag_of(t));
}

}  // namespace

BENCHMARK(record_gradient_threads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_benchmarks(argc, argv); }
