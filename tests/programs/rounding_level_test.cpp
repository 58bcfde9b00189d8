// Program runs whose numbers are fixed only up to rounding: their structure is checked exactly and
// their numbers against closed forms with rounding-level bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_checks.h"

namespace {

using namespace program_checks;

/// A program, the number typed into it, and the check of its output for that number.
struct RoundingCase {
    std::string program;
    int input;
    void (*check)(const Outcome&, int);
    unsigned seconds;  ///< a bound against hanging, not a speed requirement
};

std::vector<RoundingCase> rounding_cases() {
    std::vector<RoundingCase> cases;
    for (int order = 0; order <= 8; ++order)
        cases.push_back({"minors_demo", order, expect_minors_output, 120});
    for (int n : {0, 1, 2, 10, 1000})
        cases.push_back({"kettlewick", n, expect_kettlewick_output, 120});
    // 20000 independents: a Hessian triangle of 1.6 GB, and minutes of sweeps under sanitizers.
    cases.push_back({"kettlewick", 20000, expect_kettlewick_output, 1500});
    for (int n : {20, 50, 100}) cases.push_back({"monomial_demo", n, expect_monomial_output, 120});
    return of_built_programs(cases);
}

class RoundingLevel : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(RoundingLevel, OutputHoldsUpToRounding) {
    const RoundingCase& c = GetParam();
    Limits limits;
    limits.seconds = c.seconds;
    c.check(run(c.program, std::to_string(c.input) + "\n", limits), c.input);
}

std::string case_name(const ::testing::TestParamInfo<RoundingCase>& info) {
    return test_name(info.param.program, std::to_string(info.param.input));
}

INSTANTIATE_TEST_SUITE_P(Programs, RoundingLevel, ::testing::ValuesIn(rounding_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RoundingLevel);

}  // namespace
