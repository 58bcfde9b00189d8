// Loading and saving while other threads sweep: a tape loaded again and again under one tag, and
// saved from it, while other threads take gradients on that tag. Every sweep holds the tape it
// started on, so each gradient is, bit for bit, the one a single thread computes, whichever of the
// loaded copies it ran on, and every saved file holds the same tape.
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temporary_file.h"

namespace {

constexpr short kTag = 21;
constexpr short kSourceTag = 22;

void record_source() {
    korvex::trace_on(kSourceTag);
    korvex::adouble x[4];
    korvex::adouble y = 0.0;
    for (int i = 0; i < 4; ++i) {
        x[i] <<= 0.3 * (i + 1);
    }
    for (int round = 0; round < 200; ++round) {
        y = korvex::sin(y + x[round % 4]) * x[(round + 1) % 4] + korvex::exp(0.01 * y);
    }
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
}

TEST(TapeFileThreads, LoadingAndSavingWhileOthersSweep) {
    record_source();
    const std::vector<unsigned char> bytes = korvex::serialize_tape(kSourceTag);
    const double x[4] = {0.2, -0.7, 1.1, 0.4};
    double expected[4];
    korvex::gradient(kSourceTag, 4, x, expected);
    korvex::deserialize_tape(kTag, bytes.data(), bytes.size());

    std::atomic<bool> done{false};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failures_mutex);
        failures.push_back(what);
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        try {
            for (int round = 0; round < 2000; ++round) {
                korvex::deserialize_tape(kTag, bytes.data(), bytes.size());
            }
        } catch (const std::exception& e) {
            fail(std::string("loading: ") + e.what());
        }
        done = true;
    });
    threads.emplace_back([&] {
        const std::string path = tape_file_check::temporary_path("tape_file_threads.tape");
        try {
            while (!done) {
                korvex::save_tape(kTag, path);
                if (korvex::serialize_tape(kTag) != bytes) fail("a saved tape differs");
            }
        } catch (const std::exception& e) {
            fail(std::string("saving: ") + e.what());
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            try {
                while (!done) {
                    double g[4];
                    korvex::gradient(kTag, 4, x, g);
                    if (std::memcmp(g, expected, sizeof g) != 0) fail("a gradient differs");
                }
            } catch (const std::exception& e) {
                fail(std::string("sweeping: ") + e.what());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
