// nlp::solve: checks the program, configures Ipopt and runs it on the tape of fg, again from where
// fg was recorded anew if the structure of its derivatives changed there.
#include <IpIpoptApplication.hpp>
#include <IpSolveStatistics.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "taped_program.h"

namespace korvex {
// Turns a program given as fg, bounds and a start point into Ipopt runs and collects the outcome
// in one result. Arguments and options are checked first, and whatever is wrong with them is
// thrown. Failures of fg itself are written into the result instead. One Ipopt application serves
// all runs, while each run gets a newly recorded taped_program that works on the shared checked
// problem and adds to the same statistics. After a run, the state left in that program decides
// between failing, restarting from another point and copying out the solution.
inline namespace abi_v1 {
namespace nlp {
namespace {

/// How many times a solve starts again where fg took a branch with other derivative structures;
/// beyond that it fails, rather than cycle between branches.
constexpr int max_restarts = 20;

// For bad values; a wrong number of entries throws dimension_error instead.
[[noreturn]] void refuse(const std::string& what) { throw argument_error("nlp::solve: " + what); }

/// One side of the bounds: empty becomes no bound on each of size entries.
std::vector<double> filled(const std::vector<double>& given, int size, double none,
                           const char* name) {
    if (given.empty()) return std::vector<double>(static_cast<std::size_t>(size), none);
    // The cast relies on size not being negative, which checked_problem makes sure of before it
    // calls this.
    if (given.size() != static_cast<std::size_t>(size)) {
        throw dimension_error("nlp::solve: " + std::string(name) + " has " +
                              std::to_string(given.size()) + " entries; " + std::to_string(size) +
                              " or none expected");
    }
    // NaN has to be caught here: check_order compares with >, which is false for NaN, so it would
    // let one through.
    for (std::size_t k = 0; k < given.size(); ++k) {
        if (std::isnan(given[k])) {
            refuse(std::string(name) + "[" + std::to_string(k) +
                   "] is NaN; use +-infinity for "
                   "no bound");
        }
    }
    return given;
}

// Both sides must already have the same length, because upper is indexed by the size of lower;
// filled guarantees that.
void check_order(const std::vector<double>& lower, const std::vector<double>& upper,
                 const char* name) {
    for (std::size_t k = 0; k < lower.size(); ++k) {
        // Equal bounds pass: 2 and 2 fix a variable or make an equality constraint, while 3 and 2
        // are refused.
        if (lower[k] > upper[k]) {
            refuse(std::string(name) + "_lower[" + std::to_string(k) +
                   "] = " + std::to_string(lower[k]) + " is above " + name + "_upper[" +
                   std::to_string(k) + "] = " + std::to_string(upper[k]));
        }
    }
}

detail::problem checked_problem(int n, int m, const std::vector<double>& x0, const bounds& b,
                                const fg_function& fg, const options& o) {
    // The signs of n and m are checked before anything casts them to std::size_t, where -1 would
    // become a huge size.
    if (n < 1) refuse("n = " + std::to_string(n) + "; a program needs at least one variable");
    if (m < 0) refuse("m = " + std::to_string(m) + " must not be negative");
    if (x0.size() != static_cast<std::size_t>(n)) {
        throw dimension_error("nlp::solve: x0 has " + std::to_string(x0.size()) +
                              " entries, n = " + std::to_string(n));
    }
    for (std::size_t j = 0; j < x0.size(); ++j) {
        // Refuses infinities as well as NaN, since fg is first recorded at this point.
        if (!std::isfinite(x0[j])) refuse("x0[" + std::to_string(j) + "] is not finite");
    }
    if (!fg) refuse("fg is empty");
    constexpr double inf = std::numeric_limits<double>::infinity();
    detail::problem p;
    p.n = n;
    p.m = m;
    p.limits.x_lower = filled(b.x_lower, n, -inf, "x_lower");
    p.limits.x_upper = filled(b.x_upper, n, inf, "x_upper");
    p.limits.g_lower = filled(b.g_lower, m, -inf, "g_lower");
    p.limits.g_upper = filled(b.g_upper, m, inf, "g_upper");
    check_order(p.limits.x_lower, p.limits.x_upper, "x");
    check_order(p.limits.g_lower, p.limits.g_upper, "g");
    p.fg = fg;
    p.exact_hessian = o.exact_hessian;
    p.retape = o.retape;
    return p;
}

/// Sets one of Ipopt's options from its text, as the type Ipopt declares it with.
void set_option(Ipopt::IpoptApplication& app, const std::string& name, const std::string& value) {
    // GetOption gives a null pointer for a name Ipopt has not registered, so a misspelt option is
    // refused rather than ignored.
    const Ipopt::SmartPtr<const Ipopt::RegisteredOption> option = app.RegOptions()->GetOption(name);
    if (!Ipopt::IsValid(option)) refuse("Ipopt has no option '" + name + "'");
    Ipopt::OptionsList& list = *app.Options();
    const char* const text = value.c_str();
    char* end = nullptr;
    // strtod and strtol set errno on overflow but never reset it, so a value left from an earlier
    // call would look like a failure here.
    errno = 0;
    bool accepted = false;
    switch (option->Type()) {
        case Ipopt::OT_Number: {
            const double number = std::strtod(text, &end);
            // The empty text needs its own test: nothing is parsed, end stays at the start, and
            // the '\0' there would pass for a complete number. Trailing characters as in "1e-8x"
            // and overflow as in "1e999" are refused too. The value reaches the list only when all
            // this holds, and the list then applies the option's own range.
            accepted = !value.empty() && *end == '\0' && errno == 0 &&
                       list.SetNumericValue(name, number, true, true);
            break;
        }
        case Ipopt::OT_Integer: {
            const long number = std::strtol(text, &end, 10);
            // The text "10.5" fails because strtol stops at the point. The range test comes before
            // the cast, since long can be wider than int: 3000000000 may parse without an error
            // and still not fit.
            accepted = !value.empty() && *end == '\0' && errno == 0 && number >= INT_MIN &&
                       number <= INT_MAX &&
                       list.SetIntegerValue(name, static_cast<Ipopt::Index>(number), true, true);
            break;
        }
        case Ipopt::OT_String:
        case Ipopt::OT_Unknown:
            accepted = list.SetStringValue(name, value, true, true);
            break;
    }
    if (!accepted) refuse("Ipopt refuses '" + value + "' for its option '" + name + "'");
}

// The order matters: the entries of o.ipopt are set last and may overwrite earlier ones, so a
// "max_iter" there wins over o.max_iter.
void configure(Ipopt::IpoptApplication& app, const options& o) {
    set_option(app, "print_level", std::to_string(o.print_level));
    // Quiet means quiet: Ipopt prints its banner at every print level otherwise.
    if (o.print_level == 0) set_option(app, "sb", "yes");
    char tolerance[32];
    // Seventeen significant digits bring back the same double when parsed. For 1e-8 this writes
    // "1e-08", where std::to_string would give "0.000000".
    std::snprintf(tolerance, sizeof tolerance, "%.17g", o.tol);
    set_option(app, "tol", tolerance);
    set_option(app, "max_iter", std::to_string(o.max_iter));
    // With this setting Ipopt approximates the Hessian from gradients; taped_program skips the
    // Hessian's structure under the same flag.
    if (!o.exact_hessian) set_option(app, "hessian_approximation", "limited-memory");
    for (const auto& [name, value] : o.ipopt) set_option(app, name, value);
}

/// Keeps what Ipopt's derivative checker prints.
class checker_journal : public Ipopt::Journal {
  public:
    explicit checker_journal(std::string& text)
        : Ipopt::Journal("korvex derivative checker", Ipopt::J_NONE), text_(text) {
        // The journal starts at J_NONE, and just the J_NLP category is raised to warnings, which
        // keeps the iteration log out of the text.
        SetPrintLevel(Ipopt::J_NLP, Ipopt::J_WARNING);
    }

  protected:
    void PrintImpl(Ipopt::EJournalCategory, Ipopt::EJournalLevel, const char* text) override {
        text_ += text;
    }
    void PrintfImpl(Ipopt::EJournalCategory category, Ipopt::EJournalLevel level,
                    const char* format, va_list arguments) override {
        // vsnprintf cuts a message after 1023 characters and always ends it with '\0'.
        char text[1024];
        std::vsnprintf(text, sizeof text, format, arguments);
        PrintImpl(category, level, text);
    }
    // Nothing is buffered, as each message is appended to the string at once.
    void FlushBufferImpl() override {}

  private:
    std::string& text_;
};

bool checks_derivatives(const options& o) {
    for (const auto& [name, value] : o.ipopt) {
        if (name == "derivative_test" && value != "none") return true;
    }
    return false;
}

// The return after the switch serves a value that matches none of the cases.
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

/// Makes r say that the solve failed, in one line, at x.
void fail(result& r, std::string text, const std::vector<double>& x) {
    // Leaves g, the multipliers, the objective, the iterations and the statistics as they are.
    r.status = evaluation_failed;
    r.status_text = std::move(text);
    r.x = x;
}

}  // namespace

result solve(int n, int m, const std::vector<double>& x0, const bounds& b, const fg_function& fg,
             const options& o) {
    // Each taped_program keeps a reference to p, so p must live until the last run is over.
    const detail::problem p = checked_problem(n, m, x0, b, fg, o);
    // Made before the application, so that it outlives the journal that writes into it.
    result r;
    const Ipopt::SmartPtr<Ipopt::IpoptApplication> app = IpoptApplicationFactory();
    // The options go in before Initialize, so that Ipopt starts with them.
    configure(*app, o);
    const Ipopt::ApplicationReturnStatus started = app->Initialize("");
    if (started != Ipopt::Solve_Succeeded) {
        throw error("nlp::solve: Ipopt did not start (" + std::string(status_name(started)) + ")");
    }
    if (checks_derivatives(o)) {
        app->Jnlst()->AddJournal(
            Ipopt::SmartPtr<Ipopt::Journal>(new checker_journal(r.derivative_check)));
    }
    std::vector<double> start = x0;
    // Counts restarts, not runs: the first run has restarts == 0, so with max_restarts = 20 up to
    // 21 runs take place.
    for (int restarts = 0;; ++restarts) {
        Ipopt::SmartPtr<detail::taped_program> program;
        try {
            // A new program is needed for each run, because Ipopt asks for the sparsity structure
            // once and keeps it for the whole run.
            program = new detail::taped_program(p, start, r.stats);
        } catch (const std::exception& error) {
            fail(r,
                 "fg failed while being recorded at the start point: " + std::string(error.what()),
                 start);
            break;
        } catch (...) {
            fail(r, "fg threw an exception that is not a std::exception at the start point", start);
            break;
        }
        const Ipopt::ApplicationReturnStatus status = app->OptimizeTNLP(program);
        // Iterations add up over all runs; the statistics may be null if Ipopt gave up before
        // iterating.
        if (Ipopt::IsValid(app->Statistics())) r.iterations += app->Statistics()->IterationCount();
        // Looked at before Ipopt's status, which would only tell that a callback failed or asked
        // to stop, not why.
        if (!program->failure().empty()) {
            fail(r, program->failure(), program->last_point());
            break;
        }
        if (program->restart_requested()) {
            if (restarts == max_restarts) {
                fail(r,
                     "fg took branches with other derivative structures " +
                         std::to_string(max_restarts + 1) + " times; the solve gives up",
                     program->restart_point());
                break;
            }
            // The next run begins at the iterate where the structure changed, so the progress in x
            // is kept, but Ipopt's multipliers are not.
            start = program->restart_point();
            continue;
        }
        // Any other ending of Ipopt, such as Maximum_Iterations_Exceeded, is passed on as a status
        // and not thrown.
        r.status = status;
        r.status_text = status_name(status);
        const detail::solution& s = program->reported();
        // Ipopt can return without calling finalize_solution; then only x is filled in, with the
        // last point evaluated, or the start point if there was none.
        if (s.reported) {
            r.x = s.x;
            r.g = s.g;
            r.lambda = s.lambda;
            r.z_lower = s.z_lower;
            r.z_upper = s.z_upper;
            r.objective = s.objective;
        } else {
            r.x = program->last_point();
        }
        break;
    }
    return r;
}

}  // namespace nlp
}  // namespace abi_v1
}  // namespace korvex
