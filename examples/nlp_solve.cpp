// Solves a nonlinear program with Ipopt through korvex::nlp::solve, every derivative taken from a
// korvex tape.
#include <korvex/nlp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "nlp/problems.h"

namespace {

/// The largest N taken: the tapes and Ipopt's factorisation of a larger problem outgrow memory.
constexpr int max_size = 10000000;

const char* const usage =
    "usage: nlp_solve [OPTIONS] PROBLEM [N]\n"
    "Solves a nonlinear program with Ipopt; korvex tapes give every derivative.\n"
    "\n"
    "PROBLEM:\n"
    "  hs071            Hock-Schittkowski 71: 4 variables, 2 constraints (takes no N)\n"
    "  rosenbrock N     chained Rosenbrock in N >= 2 variables, unconstrained (default 1000)\n"
    "  luksan_vlcek1 N  chained Rosenbrock under N - 2 equality constraints, N >= 3 (default "
    "1000)\n"
    "N is at most 10000000.\n"
    "\n"
    "OPTIONS:\n"
    "  --limited-memory   let Ipopt approximate the Hessian by limited-memory quasi-Newton\n"
    "                     updates instead of taking the exact sparse Hessian from korvex\n"
    "  --derivative-test  run Ipopt's derivative checker at the start point (second order; first\n"
    "                     order with --limited-memory) and print its report, then solve\n"
    "  --verbose          show Ipopt's banner and iteration log\n"
    "  --help             print this text\n"
    "\n"
    "Exit status: 0 solved (Ipopt's Solve_Succeeded), 1 any other final status of Ipopt,\n"
    "2 a bad command line, 3 the derivative checker found errors, 4 a failure of the program\n"
    "(out of memory, a korvex error, a failed evaluation of the tape, Ipopt not starting).\n";

/// What the command line asks for.
struct request {
    const nlp::catalogue_entry* entry = nullptr;
    int n = 0;
    bool limited_memory = false;
    bool derivative_test = false;
    bool verbose = false;
    bool help = false;
};

/// A command line nlp_solve cannot run, and the line that says why on standard error.
struct usage_error {
    std::string message;
};

const nlp::catalogue_entry& find_problem(const std::string& name) {
    for (const nlp::catalogue_entry& entry : nlp::catalogue()) {
        if (name == entry.name) return entry;
    }
    std::string known;
    for (const nlp::catalogue_entry& entry : nlp::catalogue()) {
        known += (known.empty() ? "" : ", ") + std::string(entry.name);
    }
    throw usage_error{"unknown problem '" + name + "'; known: " + known};
}

int parse_size(const nlp::catalogue_entry& entry, const std::string& text) {
    if (entry.min_n == 0) {
        throw usage_error{std::string(entry.name) + " has a fixed size and takes no N, got '" +
                          text + "'"};
    }
    // Digits only: strtol would also take a sign, leading blanks and a prefix that ends in junk.
    const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    const long long n = digits_only && text.size() <= 9 ? std::stoll(text) : -1;
    if (n < entry.min_n || n > max_size) {
        throw usage_error{std::string(entry.name) + ": N must be a positive integer from " +
                          std::to_string(entry.min_n) + " to " + std::to_string(max_size) +
                          ", got '" + text + "'"};
    }
    return static_cast<int>(n);
}

/// Whether arg reads as a negative number ("-5", "-0.5"): after the problem, a size out of range
/// rather than an option.
bool is_number(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.');
}

request parse_command_line(int argc, char** argv) {
    request r;
    std::string problem_name;
    std::string size_text;
    int operands = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--help") {
            r.help = true;
        } else if (arg == "--limited-memory") {
            r.limited_memory = true;
        } else if (arg == "--derivative-test") {
            r.derivative_test = true;
        } else if (arg == "--verbose") {
            r.verbose = true;
        } else if (arg.size() > 1 && arg[0] == '-' && !(operands == 1 && is_number(arg))) {
            throw usage_error{"unknown option '" + arg + "'; see nlp_solve --help"};
        } else if (operands == 0) {
            problem_name = arg;
            ++operands;
        } else if (operands == 1) {
            size_text = arg;
            ++operands;
        } else {
            throw usage_error{"unexpected argument '" + arg +
                              "'; usage: nlp_solve [OPTIONS] PROBLEM [N]"};
        }
    }
    if (r.help) return r;
    if (operands == 0)
        throw usage_error{"no problem given; usage: nlp_solve [OPTIONS] PROBLEM [N]"};
    r.entry = &find_problem(problem_name);
    r.n = operands == 2 ? parse_size(*r.entry, size_text) : r.entry->default_n;
    return r;
}

}  // namespace

int main(int argc, char** argv) try {
    const request r = parse_command_line(argc, argv);
    if (r.help) {
        std::cout << usage;
        return 0;
    }
    const auto started = std::chrono::steady_clock::now();

    // The problem as one function of x writing the objective and the constraints.
    const nlp::problem problem = r.entry->make(r.n);
    const int n = problem.n, m = problem.m;
    const korvex::nlp::fg_function fg = [&problem](const std::vector<korvex::adouble>& x,
                                                   std::vector<korvex::adouble>& y) {
        y[0] = problem.objective(x.data(), problem.n);
        if (problem.m > 0) problem.constraints(x.data(), problem.n, y.data() + 1);
    };
    const korvex::nlp::bounds limits{problem.x_lower, problem.x_upper, problem.g_lower,
                                     problem.g_upper};

    // Quiet unless asked, and the exact Hessian unless told to approximate it.
    korvex::nlp::options options;
    options.exact_hessian = !r.limited_memory;
    options.print_level = r.verbose ? 5 : 0;
    if (r.derivative_test) {
        options.ipopt.emplace_back("derivative_test",
                                   r.limited_memory ? "first-order" : "second-order");
        // Ipopt checks at a random point up to this far from the start. Its default, 10, puts the
        // quartic Rosenbrock terms where forward differences are good to only about 1e-4, the
        // checker's own tolerance, so it would flag exact derivatives.
        options.ipopt.emplace_back("point_perturbation_radius", "1");
    }
    const korvex::nlp::result result = korvex::nlp::solve(n, m, problem.start, limits, fg, options);
    const double total_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (result.status == korvex::nlp::evaluation_failed) {
        std::cerr << "nlp_solve: " << result.status_text << '\n';
        return 4;
    }
    // Ipopt's own log shows the checker's report when verbose.
    if (!r.verbose) std::fputs(result.derivative_check.c_str(), stdout);

    // Report the outcome, the sizes of the derivatives and where the time went.
    const korvex::nlp::statistics& stats = result.stats;
    std::printf("problem: %s, %d variables, %d constraints\n", r.entry->name, n, m);
    std::printf("status: %s\n", result.status_text.c_str());
    std::printf("objective: %.15g\n", result.objective);
    std::printf("iterations: %d\n", result.iterations);
    std::printf("jacobian: %d x %d, %d nonzeros, %d colors\n", m, n, stats.jacobian_nonzeros,
                stats.jacobian_colors);
    if (r.limited_memory) {
        std::printf(
            "hessian: not evaluated, Ipopt approximates it (limited-memory quasi-Newton)\n");
    } else {
        std::printf("hessian: %d x %d, %d nonzeros in the lower triangle, %d colors\n", n, n,
                    stats.hessian_nonzeros, stats.hessian_colors);
    }
    std::printf("korvex time: %.4f s of %.4f s total (%.1f %%)\n", stats.seconds(), total_seconds,
                100.0 * stats.seconds() / total_seconds);
    std::printf("  recording and patterns: %.4f s\n", stats.recording_seconds);
    for (int k = 0; k < korvex::nlp::statistics::callback_count; ++k) {
        std::printf("  %-11s %6ld calls %9.4f s\n", korvex::nlp::statistics::callback_names[k],
                    stats.evaluations[k], stats.evaluation_seconds[k]);
    }
    if (result.derivative_check.find("Derivative checker detected") != std::string::npos) return 3;
    return result.status == 0 ? 0 : 1;
} catch (const usage_error& bad) {
    std::cerr << "nlp_solve: " << bad.message << '\n';
    return 2;
} catch (const std::bad_alloc&) {
    std::cerr << "nlp_solve: out of memory: the tapes or Ipopt's matrices do not fit\n";
    return 4;
} catch (const std::exception& failure) {
    std::cerr << "nlp_solve: " << failure.what() << '\n';
    return 4;
}
