/*
 * Runs a check over a range of numbered random graphs and turns its mismatches into test failures
 * that can be replayed. The command line is parsed into one shared settings object, which must be
 * filled before the tests run because the case loop reads it. For each index the loop generates a
 * graph, hands it to the check with a fresh report, then adds that report's counts to the run's
 * totals. The comparisons stay silent on success and pass a located message to the report on a
 * mismatch.
 */
#include "case_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

namespace differential {

namespace {

// Two sweeps computing the same derivative (forward and reverse, one triangle of the Hessian and
// the other, ...) perform different sequences of roundings on the same numbers. Each partial along
// the graph is formed with a relative error of a few eps, and the result accumulates up to a few
// hundred of them (graphs of up to about 60 operations, Taylor recurrences of degree up to 7); it
// is an error relative to the sizes of the terms summed, which the scale passed in stands for.
// 1e-10 is 4.5e5 eps: a wide margin over that, yet a wrong rule, sign or coefficient shows up as a
// difference of the order of the scale itself.
constexpr double kAgree = 1e-10;
// Messages kept for one case, and failing cases reported before a test gives up.
constexpr int kMessagesPerCase = 12;
constexpr int kFailingCases = 5;

// Seventeen significant digits identify a double uniquely, so two values that differ in the last
// bit print differently. The longest such text has 24 characters and fits the buffer.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Negative indices are left out without a gap: {"x", 2, -1, 5} gives "x [2] [5]".
std::string place(const Where& where) {
    std::string text = where.what;
    for (int index : {where.i, where.j, where.k}) {
        if (index >= 0) text += " [" + std::to_string(index) + "]";
    }
    return text;
}

// A leading minus is refused because strtoull would wrap it, turning "-1" into 2^64 - 1. The whole
// text must be consumed, so "12x" fails too.
bool read_number(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *end == '\0';
}

const char kUsage[] =
    "usage: differential_test [GoogleTest flags] [--cases N] [--seed S] [--case K]\n"
    "  --cases N  run cases 0 .. N-1 of every check (default 2000)\n"
    "  --seed S   the run's seed (default 1)\n"
    "  --case K   run only case K of the seed, e.g. one that a failure named\n";

}  // namespace

Settings& settings() {
    static Settings s;
    return s;
}

bool parse_arguments(int argc, char** argv) {
    Settings& s = settings();
    for (int i = 1; i < argc; i += 2) {  // options and their values
        std::uint64_t value = 0;
        const bool known = std::strcmp(argv[i], "--cases") == 0 ||
                           std::strcmp(argv[i], "--seed") == 0 ||
                           std::strcmp(argv[i], "--case") == 0;
        // The order of the tests matters: argv[i + 1] is read only once i + 1 is known to be below
        // argc.
        if (!known || i + 1 >= argc || !read_number(argv[i + 1], value)) {
            std::fprintf(stderr, "differential_test: bad argument '%s'\n%s", argv[i], kUsage);
            return false;
        }
        if (std::strcmp(argv[i], "--cases") == 0)
            s.cases = value;
        else if (std::strcmp(argv[i], "--seed") == 0)
            s.seed = value;
        else
            s.only = static_cast<std::int64_t>(value);
    }
    return true;
}

// Messages 1 to 12 are kept, the 13th adds the closing note, and later ones are only counted.
// failed() looks at this text, so a failure must leave some in it.
void Report::fail(const std::string& message) {
    if (++failure_count_ <= kMessagesPerCase)
        failures_ += "  " + message + "\n";
    else if (failure_count_ == kMessagesPerCase + 1)
        failures_ += "  (more mismatches not shown)\n";
}

// NaNs are settled first, since their payloads may differ; after that memcmp tells +0 from -0,
// which == would not.
void Report::same_bits(double expected, double actual, const Where& where) {
    if (std::isnan(expected) && std::isnan(actual)) return;
    if (std::memcmp(&expected, &actual, sizeof expected) == 0) return;
    fail(place(where) + ": expected " + number(expected) + ", got " + number(actual) +
         " (not the same bits)");
}

// The == lets +0 match -0; two NaNs are unequal here and are accepted by same_bits.
void Report::same_number(double expected, double actual, const Where& where) {
    if (expected == actual) return;
    same_bits(expected, actual, where);
}

// The bound is relative to the largest of the three sizes: with scale 100 and values near 1 it is
// 1e-8. A NaN difference fails the <= test, so a pair of NaNs needs the test after it.
void Report::agree(double expected, double actual, double scale, const Where& where) {
    const double bound = kAgree * std::max({scale, std::fabs(expected), std::fabs(actual)});
    if (std::fabs(expected - actual) <= bound) return;
    if (std::isnan(expected) && std::isnan(actual)) return;
    fail(place(where) + ": " + number(expected) + " vs " + number(actual) + ", difference " +
         number(std::fabs(expected - actual)) + " > " + number(bound));
}

// The loops follow the shape of expected, so actual and scale must be at least as large. The
// caller's where.i moves to the third index, behind row and column.
void Report::agree(const std::vector<std::vector<double>>& expected,
                   const std::vector<std::vector<double>>& actual,
                   const std::vector<std::vector<double>>& scale, const Where& where) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (std::size_t j = 0; j < expected[i].size(); ++j) {
            agree(expected[i][j], actual[i][j], scale[i][j],
                  {where.what, static_cast<int>(i), static_cast<int>(j), where.i});
        }
    }
}

void Report::near_difference(const std::vector<double>& derivative, const Difference& difference,
                             const std::vector<double>& scale, const Where& where) {
    for (std::size_t c = 0; c < derivative.size(); ++c) {
        if (!difference.resolved[c]) {
            ++unresolved_;
            continue;
        }
        ++compared_;
        const double error = std::fabs(derivative[c] - difference.estimate[c]);
        const double tolerance = difference.tolerance[c] + kAgree * scale[c];
        // Written as a test for success, so that a NaN error counts as a mismatch.
        if (error <= tolerance) continue;
        fail(place({where.what, where.i, where.j, static_cast<int>(c)}) + ": derivative " +
             number(derivative[c]) + ", central differences " + number(difference.estimate[c]) +
             " +- " + number(tolerance));
    }
}

void for_each_case(Family family, const std::function<void(const Graph&, Report&)>& check) {
    const Settings& s = settings();
    // A single requested case is the range [K, K + 1), whatever the number of cases is set to.
    const std::uint64_t first = s.only >= 0 ? static_cast<std::uint64_t>(s.only) : 0;
    const std::uint64_t end = s.only >= 0 ? first + 1 : s.cases;
    // This is null outside a running test, and the failure message dereferences it, so the loop
    // has to be called from a test body.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    int failing = 0;
    long compared = 0, unresolved = 0, ill_conditioned = 0, unstable_power = 0;
    std::uint64_t run = 0;
    for (std::uint64_t index = first; index < end && failing < kFailingCases; ++index, ++run) {
        const Graph g = generate(s.seed, index, family);
        Report report;
        try {
            check(g, report);
        } catch (const std::exception& e) {
            // The exception becomes a mismatch of this case, so it is reported with its graph and
            // replay command and the loop goes on.
            report.fail(std::string("exception: ") + e.what());
        }
        // Added before the pass check, so failing cases count in the totals as well.
        compared += report.compared_differences();
        unresolved += report.unresolved_differences();
        ill_conditioned += report.ill_conditioned();
        unstable_power += report.unstable_power();
        if (!report.failed()) continue;
        ++failing;
        ADD_FAILURE() << "case " << index << " of seed " << s.seed
                      << " failed; replay it alone with\n"
                      << "  differential_test --seed " << s.seed << " --case " << index
                      << " --gtest_filter=" << test->test_suite_name() << "." << test->name()
                      << "\n"
                      << report.failures() << describe(g);
    }
    if (failing == kFailingCases)
        std::printf("[ differential ] stopped after %d failing cases\n", failing);
    std::printf(
        "[ differential ] %llu cases of seed %llu; %ld derivatives compared with central "
        "differences, %ld not resolved by them and skipped; %ld comparisons skipped as badly "
        "conditioned, %ld left out near an ill-conditioned power\n",
        static_cast<unsigned long long>(run), static_cast<unsigned long long>(s.seed), compared,
        unresolved, ill_conditioned, unstable_power);
}

// The seed depends only on the graph's seed and index, so a replayed case draws the same numbers.
// A second call within a case starts the stream again.
Random check_random(const Graph& g) { return Random(case_seed(g.seed, g.index, 1)); }

}  // namespace differential
