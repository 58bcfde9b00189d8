// The programs whose whole output is fixed, compared byte for byte with tests/programs/expected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_checks.h"

namespace {

using namespace program_checks;

struct ExactCase {
    std::string program;
    std::string input;     ///< standard input, exactly
    std::string expected;  ///< file under tests/programs/expected
    // The exit status the run must end with. The programs here that read a number are listed with
    // 1, which is not a refusal: expect_exact also requires an empty standard error.
    int status;
};

std::vector<ExactCase> exact_cases() {
    std::vector<ExactCase> cases = {
        {"polar_jacobian", "", "polar_jacobian.txt", 0},
        {"polar_tangent", "", "polar_tangent.txt", 0},
        {"minors_demo", "0\n", "minors_demo_0.txt", 1},
        {"minors_demo", "1\n", "minors_demo_1.txt", 1},
        {"minors_demo", "2\n", "minors_demo_2.txt", 1},
        {"kinetics_demo", "1\n", "kinetics_demo_1.txt", 1},
        {"monomial_demo", "3\n", "monomial_demo_3.txt", 1},
        {"monomial_demo", "0\n", "monomial_demo_0.txt", 1},
        {"monomial_demo", "1\n", "monomial_demo_1.txt", 1},
        {"monomial_demo", "-1\n", "monomial_demo_-1.txt", 1},
        {"monomial_demo", "-2\n", "monomial_demo_-2.txt", 1},
    };
    // From degree 2 on, entry (0, 1) is -1: x_1 reaches the first component from B_1 on.
    for (int degree = 2; degree <= 30; ++degree)
        cases.push_back(
            {"kinetics_demo", std::to_string(degree) + "\n", "kinetics_demo_2_to_30.txt", 1});
    // Programs missing from the build are dropped because run() looks up the path with at(), which
    // throws for an unknown name. The list can therefore end up empty.
    return of_built_programs(cases);
}

class ExactOutput : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactOutput, MatchesExpectedFile) {
    const ExactCase& c = GetParam();
    expect_exact(run(c.program, c.input), expected_file(c.expected), c.status);
}

// GoogleTest needs unique names within a suite. test_name spells out the sign and drops the
// newline, so -1 gives monomial_demo_minus1 and 1 gives monomial_demo_1.
std::string case_name(const ::testing::TestParamInfo<ExactCase>& info) {
    return test_name(info.param.program, info.param.input);
}

INSTANTIATE_TEST_SUITE_P(Programs, ExactOutput, ::testing::ValuesIn(exact_cases()), case_name);
// Without this, GoogleTest reports a failure when the filtered list is empty and the suite has no
// tests.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ExactOutput);

}  // namespace
