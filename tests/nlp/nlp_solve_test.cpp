// nlp_solve on its problems: the optima Ipopt reaches on korvex derivatives, the sizes of those
// derivatives, Ipopt's derivative checker on them, and the refusal of bad command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Each test starts the built nlp_solve program as a child process, waits for it to end, and judges
// it by its exit status and the text it wrote. run() does this and returns an outcome; field() and
// objective() then pick single "key: value" lines out of the captured standard output. Three
// parameterized suites send their command lines along that path, and a few plain tests look at
// messages, the iteration log and the help text. The tests share no state, since each run has its
// own process and its own temporary files.
extern char** environ;

namespace {

/// The words after the program's name on a command line.
using arguments = std::vector<std::string>;

/// What one run of nlp_solve wrote and how it ended.
struct outcome {
    std::string out;
    std::string err;
    // Also stays -1 when the child could not be started; no test expects -1.
    int status = -1;  ///< exit status; -1 if it did not exit normally
};

// A file that cannot be opened reads as an empty string, so a lost output shows up as a failed
// expectation on the text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs nlp_solve with the given arguments, its output streams caught in temporary files.
outcome run(const arguments& words_after_name) {
    // mkstemp writes the name it chose over the X's, so these must be writable arrays; afterwards
    // they hold the real paths that are read and removed below.
    char out_path[] = "/tmp/nlp_solve_out_XXXXXX";
    char err_path[] = "/tmp/nlp_solve_err_XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections take place in the child only; the test's own output streams stay as they
    // are.
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    std::vector<std::string> words{NLP_SOLVE_PATH};
    words.insert(words.end(), words_after_name.begin(), words_after_name.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete by now: a later
    // insertion could move the strings and leave argv dangling.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_t child = 0;
    outcome result;
    if (posix_spawn(&child, NLP_SOLVE_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int wait_status = 0;
        // The files are read only after the child has ended, so its output is complete; the wait
        // also reaps the process.
        waitpid(child, &wait_status, 0);
        if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    // Reading by path starts at the beginning of the file. out_fd shares its offset with the
    // child's stream and would stand at the end of what the child wrote.
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::remove(out_path);
    std::remove(err_path);
    return result;
}

/// The text after "key: " on the line that starts with it; empty if there is no such line.
std::string field(const std::string& out, const std::string& key) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match only at the start of the line. For the key
        // "status", the line "status: Solve_Succeeded" matches and the text from position 6 + 2 =
        // 8 on is returned.
        if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
}

// A missing line gives NaN, which fails both the nearness and the finiteness check in SolveTest
// instead of passing for an optimum of 0.
double objective(const outcome& o) {
    const std::string text = field(o.out, "objective");
    return text.empty() ? NAN : std::strtod(text.c_str(), nullptr);
}

std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << "exit status " << o.status << "\n--- stdout\n" << o.out << "--- stderr\n" << o.err;
}

/// A solve and where it must end.
struct solve_case {
    arguments command_line;
    std::string status;    ///< Ipopt's final status
    double optimum;        ///< the objective it must reach; NaN: any (a local solution)
    double tolerance;      ///< how close
    std::string jacobian;  ///< the "jacobian:" line up to its colour count
    std::string hessian;   ///< the "hessian:" line up to its colour count
};

// GoogleTest takes only letters, digits and underscores in a test name, so every other character
// becomes an underscore: {"hs071", "--limited-memory"} gives "hs071___limited_memory".
std::string case_name(const arguments& command_line) {
    std::string name;
    for (const std::string& word : command_line) {
        for (char c : word) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        name += '_';
    }
    // Drops the underscore after the last word. The command line must have at least one word, as
    // pop_back on an empty string is undefined.
    name.pop_back();
    return name;
}

class SolveTest : public ::testing::TestWithParam<solve_case> {};

TEST_P(SolveTest, ReachesTheOptimumOnPatternsOfTheRightSize) {
    const solve_case& c = GetParam();
    const outcome o = run(c.command_line);
    EXPECT_EQ(o.status, c.status == "Solve_Succeeded" ? 0 : 1) << o;
    EXPECT_EQ(field(o.out, "status"), c.status) << o;
    if (std::isnan(c.optimum)) {
        EXPECT_TRUE(std::isfinite(objective(o))) << o;
    } else {
        EXPECT_NEAR(objective(o), c.optimum, c.tolerance) << o;
    }
    // Only the start of the line is compared, which leaves the colour count after it free to
    // change. A missing line fails, as field() then returns an empty string.
    EXPECT_EQ(field(o.out, "jacobian").rfind(c.jacobian, 0), 0u) << o;
    EXPECT_EQ(field(o.out, "hessian").rfind(c.hessian, 0), 0u) << o;
    EXPECT_FALSE(field(o.out, "iterations").empty()) << o;
    // Position 6 demands exactly six characters before " s of ", as in "0.1234 s of ", so the
    // printed width of the time is checked too.
    EXPECT_EQ(field(o.out, "korvex time").find(" s of "), 6u) << o;
    EXPECT_EQ(o.err, "");
}

const char* const approximated = "not evaluated, Ipopt approximates it";

// The sizes follow from the structure. HS071 is dense: 2 * 4 = 8 Jacobian entries and 4 * 5 / 2 =
// 10 in the lower triangle. The two chained problems have a diagonal and one subdiagonal, 2n - 1
// entries, so 199 for n = 100; luksan_vlcek1 has n - 2 constraints of three entries each, so 998 *
// 3 = 2994 for n = 1000.
INSTANTIATE_TEST_SUITE_P(
    Problems, SolveTest,
    ::testing::Values(solve_case{{"hs071"},
                                 "Solve_Succeeded",
                                 17.0140173,
                                 1e-6,
                                 "2 x 4, 8 nonzeros",
                                 "4 x 4, 10 nonzeros in the lower triangle"},
                      // The global minimum 0, not the local one near x_0 = -1 (3.98662...) that the
                      // chain has from four variables on.
                      solve_case{{"rosenbrock", "2"},
                                 "Solve_Succeeded",
                                 0.0,
                                 1e-10,
                                 "0 x 2, 0 nonzeros",
                                 "2 x 2, 3 nonzeros in the lower triangle"},
                      solve_case{{"rosenbrock", "100"},
                                 "Solve_Succeeded",
                                 0.0,
                                 1e-10,
                                 "0 x 100, 0 nonzeros",
                                 "100 x 100, 199 nonzeros in the lower triangle"},
                      solve_case{{"rosenbrock", "10000"},
                                 "Solve_Succeeded",
                                 0.0,
                                 1e-10,
                                 "0 x 10000, 0 nonzeros",
                                 "10000 x 10000, 19999 nonzeros in the lower triangle"},
                      solve_case{{"luksan_vlcek1", "1000"},
                                 "Solve_Succeeded",
                                 0.0,
                                 1e-10,
                                 "998 x 1000, 2994 nonzeros",
                                 "1000 x 1000, 1999 nonzeros in the lower triangle"},
                      solve_case{{"luksan_vlcek1", "10000"},
                                 "Solve_Succeeded",
                                 0.0,
                                 1e-10,
                                 "9998 x 10000, 29994 nonzeros",
                                 "10000 x 10000, 19999 nonzeros in the lower triangle"},
                      // The constraints are not convex: without the exact Hessian Ipopt settles at
                      // another point that satisfies the optimality conditions.
                      solve_case{{"--limited-memory", "luksan_vlcek1", "1000"},
                                 "Solve_Succeeded",
                                 NAN,
                                 0.0,
                                 "998 x 1000, 2994 nonzeros",
                                 approximated},
                      solve_case{{"hs071", "--limited-memory"},
                                 "Solve_Succeeded",
                                 17.0140173,
                                 1e-6,
                                 "2 x 4, 8 nonzeros",
                                 approximated}),
    [](const ::testing::TestParamInfo<solve_case>& info) {
        return case_name(info.param.command_line);
    });

class DerivativeCheckTest : public ::testing::TestWithParam<arguments> {};

TEST_P(DerivativeCheckTest, FindsNoErrors) {
    arguments command_line{"--derivative-test"};
    command_line.insert(command_line.end(), GetParam().begin(), GetParam().end());
    const outcome o = run(command_line);
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_NE(o.out.find("Starting derivative checker for first derivatives."), std::string::npos)
        << o;
    // Looks at the first word only, so a parameter must not be empty and must put this option
    // first, as the list below does.
    const bool limited_memory = GetParam().front() == "--limited-memory";
    // Comparing two truth values checks both directions: second derivatives must be tested with
    // the exact Hessian and must not be when Ipopt approximates it.
    EXPECT_EQ(
        o.out.find("Starting derivative checker for second derivatives.") != std::string::npos,
        !limited_memory)
        << o;
    EXPECT_NE(o.out.find("No errors detected by derivative checker."), std::string::npos) << o;
    EXPECT_EQ(o.out.find("Derivative checker detected"), std::string::npos) << o;
    EXPECT_EQ(field(o.out, "status"), "Solve_Succeeded") << o;
}

INSTANTIATE_TEST_SUITE_P(SmallInstances, DerivativeCheckTest,
                         ::testing::Values(arguments{"hs071"}, arguments{"rosenbrock", "12"},
                                           arguments{"luksan_vlcek1", "12"},
                                           arguments{"--limited-memory", "luksan_vlcek1", "12"}),
                         [](const ::testing::TestParamInfo<arguments>& info) {
                             return case_name(info.param);
                         });

class BadCommandLineTest : public ::testing::TestWithParam<arguments> {};

TEST_P(BadCommandLineTest, OneLineOnStandardErrorAndStatus2) {
    const outcome o = run(GetParam());
    EXPECT_EQ(o.status, 2) << o;
    EXPECT_EQ(o.out, "") << o;
    EXPECT_EQ(o.err.rfind("nlp_solve: ", 0), 0u) << o;
    // The first newline must be the last character, which means exactly one line. With empty
    // output both sides would be npos and agree, but the prefix check above fails in that case.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o;
}

// Several sizes are ones a lenient parser such as strtol would let through: "+5" and " 5" as 5,
// "12x" as 12, "1e3" as 1. The smallest size depends on the problem: 1 is refused for rosenbrock,
// 2 for luksan_vlcek1. 99999999999 does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Refused, BadCommandLineTest,
    ::testing::Values(arguments{}, arguments{"hs72"}, arguments{"--verbose"},
                      arguments{"hs071", "4"}, arguments{"rosenbrock", "0"},
                      arguments{"rosenbrock", "1"}, arguments{"luksan_vlcek1", "2"},
                      arguments{"rosenbrock", "-5"}, arguments{"rosenbrock", "+5"},
                      arguments{"rosenbrock", ""}, arguments{"rosenbrock", "12x"},
                      arguments{"rosenbrock", "1e3"}, arguments{"rosenbrock", " 5"},
                      arguments{"rosenbrock", "10000001"}, arguments{"rosenbrock", "99999999999"},
                      arguments{"rosenbrock", "10", "10"}, arguments{"--frobnicate", "hs071"},
                      arguments{"hs071", "-x"}),
    [](const ::testing::TestParamInfo<arguments>& info) {
        // case_name needs at least one word, hence the fixed name for the empty command line. The
        // index keeps names unique: "-5", "+5" and " 5" would all become "rosenbrock__5".
        return info.param.empty()
                   ? std::string("no_arguments")
                   : "case" + std::to_string(info.index) + "_" + case_name(info.param);
    });

// A size that is negative or not a number is a bad N, not an unknown option.
TEST(BadSizeTest, SaysWhatNMustBe) {
    for (const char* size : {"-5", "-0.5", "0", "x"}) {
        const outcome o = run({"rosenbrock", size});
        EXPECT_EQ(o.status, 2) << o;
        EXPECT_NE(o.err.find("N must be a positive integer"), std::string::npos) << o;
        // The message must quote the word as it was typed, so "-0.5" has to appear whole and not
        // as a parsed number.
        EXPECT_NE(o.err.find(std::string("got '") + size + "'"), std::string::npos) << o;
    }
}

TEST(VerboseTest, ShowsIpoptsIterationLogOnlyWhenAsked) {
    // The spacing is part of the match, so this has to agree with the column header of Ipopt's log
    // character by character.
    const std::string log_header = "iter    objective    inf_pr";
    const outcome quiet = run({"hs071"});
    const outcome verbose = run({"--verbose", "hs071"});
    EXPECT_EQ(quiet.out.find(log_header), std::string::npos) << quiet;
    EXPECT_NE(verbose.out.find(log_header), std::string::npos) << verbose;
    EXPECT_EQ(field(verbose.out, "status"), "Solve_Succeeded") << verbose;
    EXPECT_EQ(verbose.status, 0) << verbose;
}

TEST(HelpTest, PrintsUsageAndSucceeds) {
    // Help that was asked for goes to standard output with status 0, whereas a refused command
    // line writes to standard error only and ends with 2.
    const outcome o = run({"--help"});
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.out.rfind("usage: nlp_solve", 0), 0u) << o;
    for (const char* problem : {"hs071", "rosenbrock", "luksan_vlcek1"}) {
        EXPECT_NE(o.out.find(problem), std::string::npos) << problem;
    }
    EXPECT_EQ(o.err, "");
}

}  // namespace
