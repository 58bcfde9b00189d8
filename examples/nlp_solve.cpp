// Solves a nonlinear program with Ipopt, every derivative taken from korvex tapes.
#include <IpIpoptApplication.hpp>
#include <IpSolveStatistics.hpp>
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "nlp/problems.h"
#include "nlp/taped_nlp.h"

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
    "(out of memory, a korvex error, an iterate off the tapes' recorded branches, Ipopt not\n"
    "starting).\n";

/// Watches what Ipopt's derivative checker prints and notes whether it reported errors; when
/// Ipopt's own log is silenced, shows the checker's report on standard output.
class checker_report : public Ipopt::Journal {
  public:
    explicit checker_report(bool show)
        : Ipopt::Journal("derivative checker", Ipopt::J_NONE), show_(show) {
        SetPrintLevel(Ipopt::J_NLP, Ipopt::J_WARNING);
    }

    /// Whether the checker printed its summary of errors.
    bool found_errors() const { return found_errors_; }

  protected:
    void PrintImpl(Ipopt::EJournalCategory, Ipopt::EJournalLevel, const char* text) override {
        if (std::strstr(text, "Derivative checker detected") != nullptr) found_errors_ = true;
        if (show_) std::fputs(text, stdout);
    }

    void PrintfImpl(Ipopt::EJournalCategory category, Ipopt::EJournalLevel level,
                    const char* format, va_list arguments) override {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, arguments);
        PrintImpl(category, level, text);
    }

    void FlushBufferImpl() override { std::fflush(stdout); }

  private:
    bool show_;
    bool found_errors_ = false;
};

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
        throw usage_error{std::string(entry.name) + " needs N an integer from " +
                          std::to_string(entry.min_n) + " to " + std::to_string(max_size) +
                          ", got '" + text + "'"};
    }
    return static_cast<int>(n);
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
        } else if (arg.size() > 1 && arg[0] == '-') {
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

const char* status_name(Ipopt::ApplicationReturnStatus status) {
    switch (status) {
        case Ipopt::Solve_Succeeded:
            return "Solve_Succeeded";
        case Ipopt::Solved_To_Acceptable_Level:
            return "Solved_To_Acceptable_Level";
        case Ipopt::Infeasible_Problem_Detected:
            return "Infeasible_Problem_Detected";
        case Ipopt::Search_Direction_Becomes_Too_Small:
            return "Search_Direction_Becomes_Too_Small";
        case Ipopt::Diverging_Iterates:
            return "Diverging_Iterates";
        case Ipopt::User_Requested_Stop:
            return "User_Requested_Stop";
        case Ipopt::Feasible_Point_Found:
            return "Feasible_Point_Found";
        case Ipopt::Maximum_Iterations_Exceeded:
            return "Maximum_Iterations_Exceeded";
        case Ipopt::Restoration_Failed:
            return "Restoration_Failed";
        case Ipopt::Error_In_Step_Computation:
            return "Error_In_Step_Computation";
        case Ipopt::Maximum_CpuTime_Exceeded:
            return "Maximum_CpuTime_Exceeded";
        case Ipopt::Not_Enough_Degrees_Of_Freedom:
            return "Not_Enough_Degrees_Of_Freedom";
        case Ipopt::Invalid_Problem_Definition:
            return "Invalid_Problem_Definition";
        case Ipopt::Invalid_Option:
            return "Invalid_Option";
        case Ipopt::Invalid_Number_Detected:
            return "Invalid_Number_Detected";
        case Ipopt::Unrecoverable_Exception:
            return "Unrecoverable_Exception";
        case Ipopt::NonIpopt_Exception_Thrown:
            return "NonIpopt_Exception_Thrown";
        case Ipopt::Insufficient_Memory:
            return "Insufficient_Memory";
        case Ipopt::Internal_Error:
            return "Internal_Error";
    }
    return "unknown status";
}

}  // namespace

int main(int argc, char** argv) try {
    const request r = parse_command_line(argc, argv);
    if (r.help) {
        std::cout << usage;
        return 0;
    }
    const auto started = std::chrono::steady_clock::now();

    // Record the tapes once and compute the patterns Ipopt asks for.
    nlp::problem problem = r.entry->make(r.n);
    const int n = problem.n, m = problem.m;
    nlp::korvex_clock clock;
    Ipopt::SmartPtr<nlp::taped_nlp> program =
        new nlp::taped_nlp(std::move(problem), !r.limited_memory, clock);

    // Configure Ipopt: quiet unless asked, and the exact Hessian unless told to approximate it.
    Ipopt::SmartPtr<Ipopt::IpoptApplication> app = IpoptApplicationFactory();
    Ipopt::SmartPtr<Ipopt::OptionsList> options = app->Options();
    if (!r.verbose) {
        options->SetIntegerValue("print_level", 0);
        options->SetStringValue("sb", "yes");
    }
    if (r.limited_memory) options->SetStringValue("hessian_approximation", "limited-memory");
    if (r.derivative_test) {
        options->SetStringValue("derivative_test",
                                r.limited_memory ? "first-order" : "second-order");
        // Ipopt checks at a random point up to this far from the start. Its default, 10, puts the
        // quartic Rosenbrock terms where forward differences are good to only about 1e-4, the
        // checker's own tolerance, so it would flag exact derivatives.
        options->SetNumericValue("point_perturbation_radius", 1.0);
    }
    if (app->Initialize("") != Ipopt::Solve_Succeeded) {
        std::cerr << "nlp_solve: Ipopt did not start\n";
        return 4;
    }
    Ipopt::SmartPtr<checker_report> checker = new checker_report(!r.verbose);
    if (r.derivative_test) app->Jnlst()->AddJournal(Ipopt::GetRawPtr(checker));

    // Solve, every callback answered from the tapes.
    const Ipopt::ApplicationReturnStatus status = app->OptimizeTNLP(program);
    const double total_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!program->failure().empty()) {
        std::cerr << "nlp_solve: " << program->failure() << '\n';
        return 4;
    }

    // Report the outcome, the sizes of the derivatives and where the time went.
    std::printf("problem: %s, %d variables, %d constraints\n", r.entry->name, n, m);
    std::printf("status: %s\n", status_name(status));
    if (program->finalized()) std::printf("objective: %.15g\n", program->final_objective());
    if (Ipopt::IsValid(app->Statistics())) {
        std::printf("iterations: %d\n", app->Statistics()->IterationCount());
    }
    std::printf("jacobian: %d x %d, %zu nonzeros, %d colors\n", m, n, program->jacobian_nonzeros(),
                program->jacobian_colors());
    if (r.limited_memory) {
        std::printf(
            "hessian: not evaluated, Ipopt approximates it (limited-memory quasi-Newton)\n");
    } else {
        std::printf(
            "hessian: %d x %d, %zu nonzeros in the lower triangle, %d + %d colors "
            "(objective + constraints)\n",
            n, n, program->hessian_nonzeros(), program->objective_hessian_colors(),
            program->constraint_hessian_colors());
    }
    std::printf("korvex time: %.4f s of %.4f s total (%.1f %%)\n", clock.total(), total_seconds,
                100.0 * clock.total() / total_seconds);
    std::printf("  recording and patterns: %.4f s\n", clock.setup_seconds);
    for (int k = 0; k < nlp::callback_count; ++k) {
        std::printf("  %-11s %6ld calls %9.4f s\n", nlp::callback_names[k], clock.calls[k],
                    clock.seconds[k]);
    }
    if (checker->found_errors()) return 3;
    return status == Ipopt::Solve_Succeeded ? 0 : 1;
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
