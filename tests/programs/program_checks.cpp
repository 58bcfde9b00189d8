// Running the demonstration programs as child processes, and the checks of their output.
#include "program_checks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace program_checks {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

/// Program name to executable, from "name=path|name=path|..." as the build writes it.
const std::map<std::string, std::string>& executables() {
    static const std::map<std::string, std::string> paths = [] {
        std::map<std::string, std::string> parsed;
        std::istringstream entries(KORVEX_PROGRAM_PATHS);
        std::string entry;
        while (std::getline(entries, entry, '|')) {
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos)
                parsed[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        return parsed;
    }();
    return paths;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File temporary_file() {
    File file(std::tmpfile(), &std::fclose);
    if (!file) throw std::runtime_error("tmpfile failed");
    return file;
}

std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

/// The lines of a text that ends with a newline, without their newlines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

/// The number a whole text spells in the stream's default notation; NaN (and a failure) otherwise.
double number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') {
        ADD_FAILURE() << "not a number: \"" << text << "\"";
        return std::nan("");
    }
    return value;
}

void expect_clean_exit(const Outcome& outcome, int status) {
    EXPECT_TRUE(outcome.exited) << outcome;
    EXPECT_EQ(outcome.status, status) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
}

/// Checks that the output opens with the program's dialogue and returns the lines after it.
std::vector<std::string> lines_after_opening(const Outcome& outcome, const std::string& program) {
    const std::string head = opening(program);
    EXPECT_EQ(outcome.out.substr(0, head.size()), head) << outcome;
    EXPECT_TRUE(!outcome.out.empty() && outcome.out.back() == '\n') << outcome;
    return lines_of(outcome.out.substr(std::min(head.size(), outcome.out.size())));
}

/// The numbers of a monomial_demo check line "Y - r = d (should be 0)", which must have exactly
/// that form.
std::vector<std::string> check_line_numbers(const std::string& line) {
    std::istringstream words(line);
    std::string y, minus, r, equals, d;
    words >> y >> minus >> r >> equals >> d;
    EXPECT_EQ(line, y + " - " + r + " = " + d + " (should be 0)");
    return {y, r, d};
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
    if (outcome.exited)
        os << "exit status " << outcome.status;
    else
        os << "ended by signal " << outcome.status
           << (outcome.status == SIGALRM ? " (timed out)" : "");
    return os << "\n--- standard output:\n"
              << outcome.out << "\n--- standard error:\n"
              << outcome.err;
}

bool is_built(const std::string& program) { return executables().count(program) != 0; }

std::string test_name(const std::string& program, const std::string& input) {
    std::string name = program + "_";
    for (char c : input) {
        if (c == '-') name += "minus";
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    }
    return input.empty() ? name + "no_input" : name;
}

bool built_with_sanitizers() { return KORVEX_PROGRAMS_SANITIZED != 0; }

Outcome run(const std::string& program, const std::string& input, const Limits& limits) {
    const std::string& path = executables().at(program);
    File in = temporary_file();
    File out = temporary_file();
    File err = temporary_file();
    std::fwrite(input.data(), 1, input.size(), in.get());
    std::fflush(in.get());
    std::rewind(in.get());

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        dup2(fileno(in.get()), STDIN_FILENO);
        dup2(fileno(out.get()), STDOUT_FILENO);
        dup2(fileno(err.get()), STDERR_FILENO);
        if (limits.address_space > 0) {
            const rlimit cap{limits.address_space, limits.address_space};
            setrlimit(RLIMIT_AS, &cap);
        }
        alarm(limits.seconds);  // kept across exec: a program that hangs is ended by SIGALRM
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) throw std::runtime_error("waitpid failed");
    Outcome outcome;
    outcome.out = contents(out.get());
    outcome.err = contents(err.get());
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return outcome;
}

std::string expected_file(const std::string& file) {
    std::ifstream stream(std::string(KORVEX_EXPECTED_DIR) + "/" + file, std::ios::binary);
    if (!stream) throw std::runtime_error("no expected output file " + file);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::string opening(const std::string& program) {
    static const std::map<std::string, std::string> openings = {
        {"minors_demo",
         "COMPUTATION OF DETERMINANTS (KORVEX Documented Example)\n\norder of matrix = ? \n"},
        {"kinetics_demo",
         "MODIFIED ROBERTSON TEST PROBLEM (KORVEX Documented Example)\n\ndegree of Taylor series "
         "=?\n"},
        {"kettlewick",
         "KETTLEWICKS PRODUCT (KORVEX Documented Example)\n\nnumber of independent variables = ?  "
         "\n"},
        {"monomial_demo",
         "COMPUTATION OF N-TH POWER (KORVEX Documented Example)\n\nmonomial degree=? \n"},
    };
    return openings.at(program);
}

void expect_exact(const Outcome& outcome, const std::string& expected, int status) {
    expect_clean_exit(outcome, status);
    EXPECT_EQ(outcome.out, expected);
}

void expect_refused(const Outcome& outcome, const std::string& program) {
    ASSERT_TRUE(outcome.exited) << outcome;
    EXPECT_NE(outcome.status, 0) << outcome;
    EXPECT_EQ(outcome.out, opening(program)) << outcome;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome;
    EXPECT_EQ(outcome.err.rfind(program + ": ", 0), 0u) << outcome;
    EXPECT_TRUE(!outcome.err.empty() && outcome.err.back() == '\n') << outcome;
}

void expect_minors_output(const Outcome& outcome, int order) {
    // det(X + I) = 1 + sum of i/(i + 1), as printed with %f.
    static const char* const determinants[] = {"1.000000", "1.000000", "1.500000",
                                               "2.166667", "2.916667", "3.716667",
                                               "4.550000", "5.407143", "6.282143"};
    ASSERT_TRUE(order >= 0 && order <= 8) << "no determinant listed for order " << order;
    expect_clean_exit(outcome, 1);
    const std::vector<std::string> lines = lines_after_opening(outcome, "minors_demo");
    ASSERT_EQ(lines.size(), 4u) << outcome;
    const std::string det = determinants[order];
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], " " + det + " - " + det + " = 0.000000  (should be 0)");
    EXPECT_EQ(lines[2], " ");

    // The row sums, each followed by one blank.
    const std::string prefix = " first base? : ";
    ASSERT_EQ(lines[3].rfind(prefix, 0), 0u) << lines[3];
    std::istringstream values(lines[3].substr(prefix.size()));
    std::vector<std::string> sums;
    std::string rebuilt = prefix;
    for (std::string value; values >> value;) {
        sums.push_back(value);
        rebuilt += value + " ";
    }
    EXPECT_EQ(lines[3], rebuilt);
    ASSERT_EQ(sums.size(), static_cast<std::size_t>(order));
    double determinant = 1.0;
    for (int i = 0; i < order; ++i) determinant += i / (i + 1.0);
    for (int i = 0; i < order; ++i) {
        // Six significant digits are printed. The other sums add at most 8! products of entries
        // below 2, each off by a few rounding errors: far below 1e-9.
        const double tolerance = (i == 0) ? 5e-6 * determinant : 1e-9;
        EXPECT_NEAR(number(sums[i]), i == 0 ? determinant : 0.0, tolerance) << "row " << i;
    }
}

void expect_kettlewick_output(const Outcome& outcome, int n) {
    expect_clean_exit(outcome, 0);
    const std::vector<std::string> lines = lines_after_opening(outcome, "kettlewick");
    ASSERT_EQ(lines.size(), 4u) << outcome;
    const std::string maxlive = lines[0].substr(std::min(lines[0].size(), std::size_t{8}));
    EXPECT_EQ(lines[0], "maxlive " + maxlive);
    EXPECT_TRUE(!maxlive.empty() && maxlive.find_first_not_of("0123456789") == std::string::npos)
        << lines[0];
    // Each error line is a number, then its label.
    const char* const labels[] = {" error in function ", " error in gradient ",
                                  " consistency check "};
    std::vector<std::string> texts;
    for (int k = 0; k < 3; ++k) {
        const std::string& line = lines[k + 1];
        const std::size_t blank = std::min(line.find(' '), line.size());
        EXPECT_EQ(line.substr(blank), labels[k]);
        texts.push_back(line.substr(0, blank));
    }
    if (n <= 1) {
        // The product of at most one input, its gradient and its (unread) Hessian are exact.
        EXPECT_EQ(texts, std::vector<std::string>({"0", "0", "0"}));
        return;
    }
    // Each term is a product of up to n factors, off by n rounding errors at most: the bounds are
    // 8 n eps times the closed-form magnitude of what each measure sums. With a_i = 1/p_i,
    // g_i = v a_i and H_ij = v a_i a_j, whose sum over j < i is ((sum a)^2 - sum a^2) / 2.
    const double v = 1.0 / (n + 1.0);
    double sum_a = 0.0;
    double sum_a2 = 0.0;
    for (int i = 0; i < n; ++i) {
        const double a = (i + 2.0) / (i + 1.0);
        sum_a += a;
        sum_a2 += a * a;
    }
    const double bound = 8.0 * n * eps;
    const double function_error = number(texts[0]);
    const double gradient_error = number(texts[1]);
    const double hessian_error = number(texts[2]);
    EXPECT_LE(std::fabs(function_error), bound * v);
    EXPECT_GE(gradient_error, 0.0);
    EXPECT_LE(gradient_error, bound * v * sum_a);
    EXPECT_GE(hessian_error, 0.0);
    EXPECT_LE(hessian_error, bound * v * (sum_a * sum_a - sum_a2) / 2.0);
}

void expect_monomial_output(const Outcome& outcome, int n) {
    ASSERT_GE(n, 0);
    expect_clean_exit(outcome, 1);
    const std::vector<std::string> lines = lines_after_opening(outcome, "monomial_demo");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n) + 2) << outcome;
    double coefficient =
        std::pow(0.5, n);  // C(n, i) 0.5^(n - i), Taylor coefficient i of (0.5 + t)^n
    for (int i = 0; i < n + 2; ++i) {
        SCOPED_TRACE("degree " + std::to_string(i) + ": " + lines[i]);
        const std::vector<std::string> parts = check_line_numbers(lines[i]);
        // Six significant digits are printed; the difference is that of the unrounded values.
        EXPECT_NEAR(number(parts[0]), coefficient, 5e-6 * coefficient);
        EXPECT_NEAR(number(parts[1]), coefficient, 5e-6 * coefficient);
        EXPECT_LE(std::fabs(number(parts[2])), 16.0 * (n + 1) * eps * coefficient);
        coefficient *= 2.0 * (n - i) / (i + 1.0);
    }
}

}  // namespace program_checks
