// The programs that read a number, on input outside what they work with: each either behaves as
// described for that input or refuses it with one line on standard error, and never crashes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "program_checks.h"

namespace {

using namespace program_checks;

enum class Expect {
    refusal,      ///< one line on standard error, a non-zero status, nothing after the prompt
    as_for_zero,  ///< the run described for 0
};

struct BadInput {
    std::string program;
    std::string input;
    Expect expect;
    bool needs_memory_cap;   ///< the run asks for more memory than the cap allows
    std::string label = {};  ///< the case's name; else made from the input's letters and digits
};

/// Input that does not start with an integer, which every program refuses: the name of each
/// case and its bytes.
const std::pair<const char*, std::string> not_integers[] = {
    {"no_input", ""},
    {"letters", "abc\n"},
    {"lone_minus", "-\n"},
    {"utf8", "\xc3\xa9t\xc3\xa9\n"},
    {"nul", std::string("\0\n", 2)},
    {"random_bytes", std::string("\x8f\xff\x01\x7f\xc0\x00\x9b", 7)},
};

std::vector<BadInput> bad_inputs() {
    const Expect refusal = Expect::refusal;
    const Expect zero = Expect::as_for_zero;
    std::vector<BadInput> cases;
    for (const char* program : {"minors_demo", "kinetics_demo", "kettlewick", "monomial_demo"}) {
        for (const auto& [label, input] : not_integers) {
            cases.push_back({program, input, refusal, false, label});
        }
    }
    const std::vector<BadInput> numbers = {
        {"minors_demo", "-5\n", refusal, false},
        {"minors_demo", "0\n", zero, false},
        {"minors_demo", "31\n", refusal, false},  // 2^31 does not fit in the int column mask
        {"minors_demo", "99999999999\n", refusal, false},
        {"minors_demo", "12\n", refusal, true},  // a tape of billions of operations
        {"kinetics_demo", "-5\n", refusal, false},
        {"kinetics_demo", "0\n", refusal, false},
        {"kinetics_demo", "2147483647\n", refusal, true},
        {"kinetics_demo", "99999999999\n", refusal, false},
        {"kettlewick", "-5\n", refusal, false},
        {"kettlewick", "0\n", zero, false},
        {"kettlewick", "2147483647\n", refusal, true},
        {"kettlewick", "99999999999\n", refusal, false},
        {"monomial_demo", "-5\n", refusal, false},
        {"monomial_demo", "0\n", zero, false},
        {"monomial_demo", "2147483644\n", refusal, false},  // n + 4 does not fit in int
        {"monomial_demo", "2147483643\n", refusal, true},
        {"monomial_demo", "99999999999\n", refusal, false},
    };
    cases.insert(cases.end(), numbers.begin(), numbers.end());
    return of_built_programs(cases);
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, DescribedRunOrOneLineRefusal) {
    const BadInput& c = GetParam();
    Limits limits;
    if (c.needs_memory_cap) {
        if (built_with_sanitizers()) GTEST_SKIP() << "sanitizers cannot run under a cap on memory";
        limits.address_space = std::size_t{512} << 20;
    }
    const Outcome outcome = run(c.program, c.input, limits);
    if (c.expect == Expect::refusal)
        expect_refused(outcome, c.program);
    else if (c.program == "kettlewick")
        expect_kettlewick_output(outcome, 0);
    else
        expect_exact(outcome, expected_file(c.program + "_0.txt"), 1);
}

std::string case_name(const ::testing::TestParamInfo<BadInput>& info) {
    if (!info.param.label.empty()) return info.param.program + "_" + info.param.label;
    return test_name(info.param.program, info.param.input);
}

INSTANTIATE_TEST_SUITE_P(Programs, BadInputTest, ::testing::ValuesIn(bad_inputs()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BadInputTest);

}  // namespace
