// Runs the built demonstration programs on a given standard input and checks what they write.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace program_checks {

/// What one run of a program wrote and how it ended.
struct Outcome {
    std::string out;      ///< everything written to standard output
    std::string err;      ///< everything written to standard error
    bool exited = false;  ///< true: ended by exit or return from main; false: by a signal
    int status = 0;       ///< the exit status, or the number of the signal that ended it
};

std::ostream& operator<<(std::ostream& os, const Outcome& outcome);

/// Bounds put on a run: wall-clock seconds until it is killed by SIGALRM, and the size of its
/// address space in bytes (0: none).
struct Limits {
    unsigned seconds = 120;
    std::size_t address_space = 0;
};

/// True when the build has the program (its target existed when the tests were configured).
bool is_built(const std::string& program);

/// The cases of a table whose program is built; Case has a member `program`.
template <class Case>
std::vector<Case> of_built_programs(const std::vector<Case>& table) {
    std::vector<Case> kept;
    for (const Case& c : table)
        if (is_built(c.program)) kept.push_back(c);
    return kept;
}

/// A test name for a program run on an input: "kettlewick_minus5", "minors_demo_no_input".
std::string test_name(const std::string& program, const std::string& input);

/// True when the programs were built with sanitizers, which cannot run under a cap on the address
/// space and stop on huge allocations instead of throwing std::bad_alloc.
bool built_with_sanitizers();

/// Runs the built program with exactly `input` on its standard input.
Outcome run(const std::string& program, const std::string& input, const Limits& limits = {});

/// The contents of tests/programs/expected/<file>.
std::string expected_file(const std::string& file);

/// The banner and prompt that a program that reads a number writes before reading it.
std::string opening(const std::string& program);

/// Standard output is `expected` byte for byte, standard error is empty, and the program returned
/// `status`.
void expect_exact(const Outcome& outcome, const std::string& expected, int status);

/// The input was refused: standard output holds the opening and nothing more, standard error one
/// line naming the program, and the program exited with a non-zero status.
void expect_refused(const Outcome& outcome, const std::string& program);

/// minors_demo for an order of 0 to 8: the recorded and the closed-form determinant agree to the
/// six decimals printed, the first row sum is the determinant and the other ones vanish to
/// rounding.
void expect_minors_output(const Outcome& outcome, int order);

/// kettlewick for n >= 0: the dialogue, a maxlive count, and errors of function, gradient and
/// Hessian at the level of rounding (exactly 0 for n <= 1).
void expect_kettlewick_output(const Outcome& outcome, int n);

/// monomial_demo for a degree n >= 0: n + 2 check lines Y_i - r_i = d with Y_i and r_i the
/// Taylor coefficient C(n, i) 0.5^(n - i) and d at the level of rounding.
void expect_monomial_output(const Outcome& outcome, int n);

}  // namespace program_checks
