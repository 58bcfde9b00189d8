// Every error the library reports: the exception type, a message that names the call, the tape
// and what was wrong, and a library that still works afterwards.
#include <cctype>
#include <type_traits>
#include <typeindex>

#include "library_support.h"

namespace korvex_test {
namespace {

// These tags must differ from one another, since recording under a tag that another role uses
// would replace the tape that role depends on. The first three and the removed one are recorded
// again before each test, while the others start out without a tape of their own.
constexpr short tape = 81;         // 2 dependents, 3 independents, recorded with keep 0
constexpr short scalar_tape = 82;  // 1 dependent, 2 independents
constexpr short square_tape = 83;  // 2 dependents, 2 independents, for forodec
constexpr short fresh = 84;        // a tape some cases start recording
constexpr short removed = 85;      // recorded, then removed
// The expected tag of the unknown-tag cases is spelled as the literal "99", so a new value here
// needs the same change in those cases.
constexpr short unknown = 99;      // never recorded
constexpr short next_tape = 86;    // recorded after each error
constexpr short second = 87;       // a tape some cases try to start while another records

/// Arrays large enough for every call below, filled with harmless values.
struct Buffers {
    // Each row has four columns because a sweep of degree d uses d + 1 coefficients per variable,
    // and the highest degree swept by a case is 3. Three rows cover the 3 independents of the main
    // tape.
    Rows X{3, 4, 0.5};
    Rows Y{3, 4};
    Vector x = Vector(4, 0.5);
    Vector y = Vector(4);
    Vector u = Vector(4, 1.0);
    // Indexed by dependent, independent and coefficient. Three blocks are there because one case
    // claims 3 dependents although its tape has 2.
    Cube Z3{3, 3, 4};
    Codes nz{3, 3};
    Rows H{3, 3};
    std::size_t stats[korvex::stat_count] = {};
};

// One call that must fail, together with what its error must look like. ErrorReport checks the
// type and the words, and ErrorNamesTape checks the tag. The words are plain substrings, so "3
// dependents" must appear exactly like that, while the tag is matched as a whole number.
struct ErrorCase {
    std::string name;
    std::function<void(Buffers&)> call;
    std::type_index type;
    std::vector<std::string> words;  // the call and what was wrong, as the message must say them
    std::string tape;                // the tag the message must name (empty: none)
    // When set, thrown() calls trace_off after the error. Without that the recording would stay
    // open, and the next trace_on would itself fail with a recording_error, in the recovery check
    // or in a later test.
    bool ends_recording = false;     // the case leaves a recording to end
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The comparison is with the exact dynamic type of the exception, so a case that expects one of
// these fails if the library throws the base class korvex::error or a sibling type.
const std::type_index not_found = typeid(korvex::tape_not_found);
const std::type_index recording = typeid(korvex::recording_error);
const std::type_index dimension = typeid(korvex::dimension_error);
const std::type_index sweep_order = typeid(korvex::sweep_order_error);
const std::type_index argument = typeid(korvex::argument_error);

// null_row_cases further down copies these strings while it is initialised. Within one source file
// that happens in order of definition, so they must stay above that array.
const std::string main_tag = std::to_string(tape);
const std::string scalar_tag = std::to_string(scalar_tape);
const std::string square_tag = std::to_string(square_tape);

using B = Buffers&;

// The table keeps one case to a few lines.
// clang-format off
std::vector<ErrorCase> all_cases() {
    using korvex::forward;
    using korvex::reverse;
    // Sizes are passed as dependents, then independents. The table form of forward then takes
    // degree and keep, the one-dimensional form keep alone. So forward(tape, 3, 3, 1, 0, ...)
    // claims 3 dependents at degree 1 with keep 0, and as the tape has 2, the message must hold
    // both "3 dependents" and "has 2".
    return {
        // Tags that hold no tape.
        {"forward_of_unknown_tag", [](B b) { forward(unknown, 2, 3, 1, 0, b.X, b.Y); }, not_found,
         {"forward", "not"}, "99"},
        {"zero_order_forward_of_unknown_tag",
         [](B b) { forward(unknown, 2, 3, 0, b.x.data(), b.y.data()); }, not_found,
         {"forward", "not"}, "99"},
        {"reverse_of_unknown_tag", [](B b) { reverse(unknown, 2, 3, 0, b.u.data(), b.y.data()); },
         not_found, {"reverse", "not"}, "99"},
        {"gradient_of_unknown_tag",
         [](B b) { korvex::gradient(unknown, 2, b.x.data(), b.y.data()); }, not_found,
         {"gradient", "not"}, "99"},
        {"hessian_of_unknown_tag", [](B b) { korvex::hessian(unknown, 2, b.x.data(), b.H); },
         not_found, {"hessian", "not"}, "99"},
        {"forodec_of_unknown_tag", [](B b) { korvex::forodec(unknown, 2, 1.0, 0, 2, b.X); },
         not_found, {"forodec", "not"}, "99"},
        {"tapestats_of_unknown_tag", [](B b) { korvex::tapestats(unknown, b.stats); }, not_found,
         {"tapestats", "not"}, "99"},
        {"forward_of_removed_tape", [](B b) { forward(removed, 1, 2, 0, b.x.data(), b.y.data()); },
         not_found, {"forward", "not"}, std::to_string(removed)},

        // Recording in the wrong order.
        {"sweep_of_tape_being_recorded",
         [](B b) {
             // The recording is still open when forward is called, which is the error wanted.
             // Nothing has been marked as independent or dependent yet, hence the sizes 0 and 0.
             korvex::trace_on(fresh);
             forward(fresh, 0, 0, 0, b.x.data(), b.y.data());
         },
         recording, {"forward", "recorded", "trace_off"}, std::to_string(fresh), true},
        {"gradient_of_tape_being_re_recorded",
         [](B b) {
             // This tag already holds a finished tape from SetUp, so the case shows that the older
             // tape is not swept while the tag is being recorded again. SetUp records it anew
             // before the next test, so the interrupted state does not carry over.
             korvex::trace_on(scalar_tape);
             korvex::gradient(scalar_tape, 2, b.x.data(), b.y.data());
         },
         recording, {"gradient", "recorded"}, scalar_tag, true},
        {"trace_on_while_recording",
         [](B) {
             // The first call succeeds and the second must throw. The message has to name both
             // tags: 87, the one refused, is among the words, and 84, the one still recording, is
             // the case's tape. That first recording is what thrown() has to end.
             korvex::trace_on(fresh);
             korvex::trace_on(second);
         },
         recording, {"trace_on", std::to_string(second), "trace_off"}, std::to_string(fresh),
         true},
        {"trace_off_without_trace_on", [](B) { korvex::trace_off(); }, recording,
         {"trace_off", "trace_on"}, ""},

        // Sizes that do not match the tape.
        {"forward_with_too_many_dependents", [](B b) { forward(tape, 3, 3, 1, 0, b.X, b.Y); },
         dimension, {"forward", "3 dependents", "has 2"}, main_tag},
        {"forward_with_too_few_independents", [](B b) { forward(tape, 2, 2, 1, 0, b.X, b.Y); },
         dimension, {"forward", "2 independents", "has 3"}, main_tag},
        {"zero_order_forward_with_wrong_independents",
         [](B b) { forward(tape, 2, 4, 1, b.x.data(), b.y.data()); }, dimension,
         {"forward", "4 independents"}, main_tag},
        {"reverse_with_wrong_dependents",
         [](B b) { reverse(tape, 1, 3, 0, b.u.data(), b.y.data()); }, dimension,
         {"reverse", "1 dependents"}, main_tag},
        {"table_reverse_with_wrong_independents",
         [](B b) { reverse(tape, 2, 1, 0, b.u.data(), b.Y); }, dimension,
         {"reverse", "1 independents"}, main_tag},
        {"vector_reverse_with_wrong_dependents", [](B b) { reverse(tape, 3, 3, 0, b.Z3, b.nz); },
         dimension, {"reverse", "3 dependents"}, main_tag},
        {"gradient_of_several_dependents",
         [](B b) { korvex::gradient(tape, 3, b.x.data(), b.y.data()); }, dimension,
         {"gradient", "2 dependents"}, main_tag},
        {"hessian_of_several_dependents", [](B b) { korvex::hessian(tape, 3, b.x.data(), b.H); },
         dimension, {"hessian", "2 dependents"}, main_tag},
        {"gradient_with_wrong_independents",
         [](B b) { korvex::gradient(scalar_tape, 3, b.x.data(), b.y.data()); }, dimension,
         {"gradient", "3 independents"}, scalar_tag},
        {"hessian_with_wrong_independents",
         [](B b) { korvex::hessian(scalar_tape, 1, b.x.data(), b.H); }, dimension,
         {"hessian", "1 independents"}, scalar_tag},
        {"forodec_of_tape_that_is_not_square",
         [](B b) { korvex::forodec(tape, 3, 1.0, 0, 2, b.X); }, dimension,
         {"forodec", "dependents"}, main_tag},
        {"forodec_with_wrong_size", [](B b) { korvex::forodec(square_tape, 3, 1.0, 0, 2, b.X); },
         dimension, {"forodec", "3 dependents"}, square_tag},

        // Reverse sweeps without the forward sweep they need.
        {"reverse_without_forward",
         [](B b) { reverse(tape, 2, 3, 0, b.u.data(), b.y.data()); }, sweep_order,
         {"reverse", "forward"}, main_tag},
        {"reverse_after_forward_with_keep_0",
         [](B b) {
             // The forward sweep itself is valid, but keep 0 stores nothing for a reverse sweep,
             // so even degree 0 must be refused.
             forward(tape, 2, 3, 2, 0, b.X, b.Y);
             reverse(tape, 2, 3, 0, b.u.data(), b.y.data());
         },
         sweep_order, {"reverse", "forward", "keep"}, main_tag},
        {"reverse_of_degree_2_after_forward_kept_to_degree_1",
         [](B b) {
             // Keep is one more than the highest degree that can be reversed. Keep 2 on this
             // degree-3 sweep therefore allows reverse up to degree 1, and the request for degree
             // 2 must be answered with both numbers.
             forward(tape, 2, 3, 3, 2, b.X, b.Y);
             reverse(tape, 2, 3, 2, b.u.data(), b.Y);
         },
         sweep_order, {"reverse", "degree 1", "degree 2"}, main_tag},
        {"vector_reverse_of_degree_1_after_zero_order_forward",
         [](B b) {
             // The fourth argument of this form is keep, not a degree. Keep 1 allows a reverse
             // sweep of degree 0, so asking for degree 1 is one too many.
             forward(tape, 2, 3, 1, b.x.data(), b.y.data());
             reverse(tape, 2, 3, 1, b.Z3, b.nz);
         },
         sweep_order, {"reverse", "degree 0", "degree 1"}, main_tag},
        {"reverse_of_degree_2_after_forodec_of_degree_2",
         [](B b) {
             // After forodec up to degree 2, reverse is available up to degree 1, which is why the
             // message must give degree 1 as what there is and degree 2 as what was asked.
             korvex::forodec(square_tape, 2, 1.0, 0, 2, b.X);
             reverse(square_tape, 2, 2, 2, b.u.data(), b.Y);
         },
         sweep_order, {"reverse", "degree 1", "degree 2"}, square_tag},

        // Arguments out of range.
        {"forward_of_negative_degree", [](B b) { forward(tape, 2, 3, -1, 0, b.X, b.Y); },
         argument, {"forward", "degree", "-1"}, main_tag},
        {"forward_with_negative_keep", [](B b) { forward(tape, 2, 3, 1, -1, b.X, b.Y); },
         argument, {"forward", "keep", "-1"}, main_tag},
        {"zero_order_forward_with_negative_keep",
         [](B b) { forward(tape, 2, 3, -2, b.x.data(), b.y.data()); }, argument,
         {"forward", "keep", "-2"}, main_tag},
        {"table_reverse_of_negative_degree",
         [](B b) { reverse(tape, 2, 3, -1, b.u.data(), b.Y); }, argument,
         {"reverse", "degree", "-1"}, main_tag},
        {"vector_reverse_of_negative_degree", [](B b) { reverse(tape, 2, 3, -1, b.Z3, b.nz); },
         argument, {"reverse", "degree", "-1"}, main_tag},
        {"one_dimensional_reverse_of_degree_1",
         [](B b) { reverse(tape, 2, 3, 1, b.u.data(), b.y.data()); }, argument,
         {"reverse", "degree 1"}, main_tag},
        {"trace_on_with_negative_keep", [](B) { korvex::trace_on(fresh, -1); }, argument,
         {"trace_on", "keep", "-1"}, std::to_string(fresh)},
        {"trace_on_from_code_built_with_another_operation_table",
         [](B) {
             // Calling start_recording directly lets the case hand over a fingerprint one off from
             // the current one, which trace_on gives no way to do. The error must come before a
             // recording opens: the case does not set ends_recording, so an open one would make
             // the recovery check fail.
             korvex::detail::start_recording(fresh, 0,
                                             korvex::detail::inline_recording_fingerprint() + 1);
         },
         typeid(korvex::error), {"trace_on", "operation table", "rebuild"}, std::to_string(fresh)},
        // Headers that checked the table alone, before the recording's layout counted.
        {"trace_on_from_code_that_checks_only_the_operation_table",
         [](B) { korvex::detail::start_recording(fresh, 0, korvex::detail::op_table_fingerprint()); },
         typeid(korvex::error), {"trace_on", "recording layout", "rebuild"}, std::to_string(fresh)},
        {"forward_with_negative_dependents", [](B b) { forward(tape, -1, 3, 1, 0, b.X, b.Y); },
         argument, {"forward", "-1"}, main_tag},
        {"forodec_with_dnew_not_above_dold",
         [](B b) { korvex::forodec(square_tape, 2, 1.0, 2, 2, b.X); }, argument,
         {"forodec", "dnew", "dold"}, square_tag},
        {"forodec_with_negative_dold",
         [](B b) { korvex::forodec(square_tape, 2, 1.0, -1, 2, b.X); }, argument,
         {"forodec", "dold", "-1"}, square_tag},
        {"accodec_of_negative_degree",
         [](B b) { korvex::accodec(2, 1.0, -1, b.Z3, b.Z3, b.nz); }, argument,
         {"accodec", "degree", "-1"}, ""},
        {"accodec_of_negative_size", [](B b) { korvex::accodec(-1, 1.0, 1, b.Z3, b.Z3, b.nz); },
         argument, {"accodec", "-1"}, ""},

        // Null arrays where entries are to be read or written.
        {"forward_with_null_X", [](B b) { forward(tape, 2, 3, 1, 0, nullptr, b.Y); }, argument,
         {"forward", "X", "null"}, main_tag},
        {"forward_with_null_Y", [](B b) { forward(tape, 2, 3, 1, 0, b.X, nullptr); }, argument,
         {"forward", "Y", "null"}, main_tag},
        {"zero_order_forward_with_null_x",
         [](B b) { forward(tape, 2, 3, 0, nullptr, b.y.data()); }, argument,
         {"forward", "x", "null"}, main_tag},
        {"zero_order_forward_with_null_y",
         [](B b) { forward(tape, 2, 3, 0, b.x.data(), nullptr); }, argument,
         {"forward", "y", "null"}, main_tag},
        {"reverse_with_null_weights",
         [](B b) {
             // A forward sweep with keep 1 comes first so that the order of sweeps is right and
             // the null weights are the one thing left to report. Without it the case could end in
             // a sweep_order_error.
             forward(tape, 2, 3, 1, b.x.data(), b.y.data());
             reverse(tape, 2, 3, 0, nullptr, b.y.data());
         },
         argument, {"reverse", "u", "null"}, main_tag},
        {"reverse_with_null_result",
         [](B b) {
             forward(tape, 2, 3, 1, b.x.data(), b.y.data());
             // The cast picks the overload with a one-dimensional result. A bare nullptr would fit
             // double* and double** equally well and would not compile; the next case casts to
             // double** to reach the table form.
             reverse(tape, 2, 3, 0, b.u.data(), static_cast<double*>(nullptr));
         },
         argument, {"reverse", "z", "null"}, main_tag},
        {"table_reverse_with_null_result",
         [](B b) {
             forward(tape, 2, 3, 1, b.x.data(), b.y.data());
             reverse(tape, 2, 3, 0, b.u.data(), static_cast<double**>(nullptr));
         },
         argument, {"reverse", "Z", "null"}, main_tag},
        {"vector_reverse_with_null_result",
         [](B b) {
             forward(tape, 2, 3, 1, b.x.data(), b.y.data());
             // No cast is needed for the null here, because the dependence codes in the last
             // argument fit the vector overload alone.
             reverse(tape, 2, 3, 0, nullptr, b.nz);
         },
         argument, {"reverse", "Z", "null"}, main_tag},
        {"gradient_with_null_point",
         [](B b) { korvex::gradient(scalar_tape, 2, nullptr, b.y.data()); }, argument,
         {"gradient", "x", "null"}, scalar_tag},
        {"gradient_with_null_result",
         [](B b) { korvex::gradient(scalar_tape, 2, b.x.data(), nullptr); }, argument,
         {"gradient", "g", "null"}, scalar_tag},
        {"hessian_with_null_result",
         [](B b) { korvex::hessian(scalar_tape, 2, b.x.data(), nullptr); }, argument,
         {"hessian", "H", "null"}, scalar_tag},
        {"forodec_with_null_rows", [](B) { korvex::forodec(square_tape, 2, 1.0, 0, 2, nullptr); },
         argument, {"forodec", "X", "null"}, square_tag},
        {"tapestats_with_null_array", [](B) { korvex::tapestats(tape, nullptr); }, argument,
         {"tapestats", "null"}, main_tag},
        {"set_branch_check_with_a_mode_out_of_range",
         [](B) { korvex::set_branch_check(tape, static_cast<korvex::branch_check>(7)); }, argument,
         {"set_branch_check", "mode 7", "branch_check::count"}, main_tag},
        {"accodec_with_null_partials",
         [](B b) { korvex::accodec(2, 1.0, 1, nullptr, b.Z3, b.nz); }, argument,
         {"accodec", "A", "null"}, ""},
        {"accodec_with_null_totals",
         [](B b) { korvex::accodec(2, 1.0, 1, b.Z3, nullptr, b.nz); }, argument,
         {"accodec", "B", "null"}, ""},
    };
}
// clang-format on

/// The cases of calls that take a tag.
std::vector<ErrorCase> cases_with_a_tape() {
    // Leaves out the cases with an empty tape, which are the accodec ones and
    // trace_off_without_trace_on: their messages have no tag to name.
    std::vector<ErrorCase> selected;
    for (ErrorCase& c : all_cases()) {
        // Moving out of the element is fine because the vector returned by all_cases() is a
        // temporary that belongs to this loop.
        if (!c.tape.empty()) selected.push_back(std::move(c));
    }
    return selected;
}

/// Whether the message holds number as a whole number (not inside a longer one).
bool names_number(const std::string& message, const std::string& number) {
    // The bounds test lets the caller ask about the position just past the end, as happens when
    // the number closes the message. The cast matters because std::isdigit is undefined for
    // negative char values.
    const auto digit_at = [&](std::size_t i) {
        return i < message.size() && std::isdigit(static_cast<unsigned char>(message[i]));
    };
    // Looks at each occurrence in turn and accepts the first with no digit on either side. For
    // "83", the text "tape 183" is rejected because of the 1 before the match, while "183 and 83"
    // is accepted at the second match. The number must not be empty, which the callers ensure by
    // filtering or testing the tag first.
    for (std::size_t at = message.find(number); at != std::string::npos;
         at = message.find(number, at + 1)) {
        if ((at == 0 || !digit_at(at - 1)) && !digit_at(at + number.size())) return true;
    }
    return false;
}

// As many dependents as independents, which forodec needs. The decay strips the const reference
// from the element type, so the same lambda can build a vector of whatever scalar it is called
// with.
const Function square_map = make_function("square", 2, 2, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    return std::vector<T>{x[0] * x[1], x[0] - x[1]};
});
const Function scalar_map = make_function("scalar", 1, 2, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    return std::vector<T>{x[0] * x[1]};
});
// The counts differ on purpose of the cases: with 2 dependents and 3 independents a swapped size
// is noticed, and forodec has a tape that is not square to refuse.
const Function main_map = make_function("main", 2, 3, [](const auto& x) {
    using T = std::decay_t<decltype(x[0])>;
    return std::vector<T>{x[0] * x[1] + x[2], sin(x[2])};
});

/// The tapes the cases call.
void record_tapes() {
    // Recording again before each test also clears what earlier tests left behind. The recovery
    // check runs a forward sweep with keep 1 on this tape, and reverse_without_forward expects
    // that no such sweep is remembered.
    record(tape, main_map, {1.0, 2.0, 3.0});
    record(scalar_tape, scalar_map, {1.0, 2.0});
    record(square_tape, square_map, {1.0, 2.0});
    // Recorded first so that the tag really held a tape once. This tests removal, which is a
    // different path from a tag that was never used.
    record(removed, scalar_map, {1.0, 2.0});
    korvex::remove_tape(removed);
}

class ErrorFixture : public testing::TestWithParam<ErrorCase> {
  protected:
    void SetUp() override { record_tapes(); }

    /// Runs the case's call, which must throw a korvex::error; returns its type and message.
    std::pair<std::type_index, std::string> thrown() {
        const ErrorCase& c = GetParam();
        Buffers buffers;
        // std::type_index has no default constructor, so a start value is needed. void matches
        // none of the expected types, so the type comparison also fails when nothing is thrown.
        std::pair<std::type_index, std::string> result{typeid(void), ""};
        try {
            c.call(buffers);
            // ADD_FAILURE notes the failure and carries on, so an open recording is still ended
            // below and the caller still gets a result.
            ADD_FAILURE() << "nothing thrown";
        } catch (const korvex::error& e) {
            // The handler takes the base class by reference, which keeps the object's real type
            // for typeid. Catching by value would slice it and report korvex::error for every
            // case.
            result = {typeid(e), e.what()};
        }
        if (c.ends_recording) korvex::trace_off();
        return result;
    }
};

// A suite of its own, because GoogleTest instantiates by suite and this one runs over all cases,
// including those without a tag.
class ErrorReport : public ErrorFixture {};

// The documented type, a message naming the call and the fault, and afterwards the library goes
// on: the tapes recorded before sweep as before, and a new tape records and sweeps.
TEST_P(ErrorReport, TypeMessageAndRecovery) {
    const ErrorCase& c = GetParam();
    const auto [type, message] = thrown();
    // The left side is made a std::string so that the characters of the names are compared, not
    // two pointers, and so that a mismatch prints both type names.
    EXPECT_EQ(std::string(type.name()), c.type.name()) << message;
    for (const std::string& word : c.words) {
        EXPECT_NE(message.find(word), std::string::npos) << "'" << word << "' not in: " << message;
    }

    Buffers b;
    const Vector point = {2.0, 5.0, 0.5};
    // Degree 0 with keep 1 is the smallest forward sweep that makes the reverse sweep on the next
    // line legal. The failed call may have left this tape with another keep or degree, so the pair
    // shows that it can be swept normally again.
    EXPECT_NO_THROW(korvex::forward(tape, 2, 3, 0, 1, b.X, b.Y));
    EXPECT_NO_THROW(korvex::reverse(tape, 2, 3, 0, b.u.data(), b.y.data()));
    // Throws if the failed call left a recording open, so this line also checks that
    // ends_recording is set where it has to be.
    record(next_tape, scalar_map, {1.0, 1.0});
    Vector g(2);
    korvex::gradient(next_tape, 2, point.data(), g.data());
    // The recorded function is x0 * x1 with gradient (x1, x0). Taped at (1, 1) and evaluated at
    // (2, 5), it must give exactly (5, 2), which also shows that the new point was used and not
    // the recorded one. The third entry of point is not read.
    EXPECT_EQ(g, (Vector{5.0, 2.0}));
}

INSTANTIATE_TEST_SUITE_P(Reported, ErrorReport, testing::ValuesIn(all_cases()),
                         case_name<ErrorCase>);

// Kept apart from ErrorReport so that it can be instantiated with the filtered list; an empty tag
// would make the whole-number search meaningless.
class ErrorNamesTape : public ErrorFixture {};

// Every call that takes a tag names the tape it was about.
TEST_P(ErrorNamesTape, MessageNamesTheTape) {
    const auto message = thrown().second;
    EXPECT_TRUE(names_number(message, GetParam().tape)) << message;
}

INSTANTIATE_TEST_SUITE_P(Reported, ErrorNamesTape, testing::ValuesIn(cases_with_a_tape()),
                         case_name<ErrorCase>);

/// Tables for the null-row cases: inputs of harmless values, outputs filled with a mark that no
/// driver writes, so that a call that swept before it refused would show.
struct RowTables {
    // The codes below use the same value as a short. outputs_untouched() compares against both, so
    // the fill values and the comparisons must change together.
    static constexpr double mark = 7.0;
    Rows in{3, 4, 0.5};
    Rows out{3, 4, mark};
    Cube in3{3, 3, 4, 0.5};
    Cube out3{3, 3, 4, mark};
    Codes nz{3, 3, 7};
    Vector x = Vector(4, 0.5);
    // Takes the results of the preparatory forward sweeps in the reverse cases. It is written
    // legitimately there and so is not among the outputs that are checked.
    Vector y = Vector(4);
    Vector w = Vector(4, 1.0);

    /// Whether every output entry in a row that is still there holds the mark.
    bool outputs_untouched() {
        // Covers out, out3 and nz. The loop bounds 3, 3 and 4 repeat the sizes given to the
        // members above, so a change to one needs a change to the other.
        bool untouched = true;
        const auto check_rows = [&](double* const* rows, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                // A row nulled by the case ends the inner loop at once and is skipped; the rows
                // beside it are still compared, and those are where a partial sweep would show.
                for (std::size_t k = 0; rows[i] != nullptr && k < 4; ++k) {
                    untouched &= rows[i][k] == mark;
                }
            }
        };
        check_rows(out, 3);
        for (std::size_t i = 0; i < 3; ++i) {
            // The block pointer is tested here because check_rows reads rows[i] before anything
            // else and would dereference a null block.
            if (static_cast<double***>(out3)[i] != nullptr) check_rows(out3[i], 3);
        }
        for (std::size_t i = 0; i < 3; ++i) {
            const short* row = static_cast<short**>(nz)[i];
            for (std::size_t j = 0; row != nullptr && j < 3; ++j) untouched &= row[j] == 7;
        }
        return untouched;
    }
};

struct NullRowCase {
    std::string name;
    // The nulled row must lie within the sizes passed to the driver. With 2 dependents, for
    // example, Y[1] is the last row the call uses, so nulling Y[2] would give the driver no reason
    // to complain.
    std::function<void(RowTables&)> call;  // nulls one row pointer, then calls the driver
    std::string call_name;
    std::string row;  // as the message must name it
    std::string tape;
};
void PrintTo(const NullRowCase& c, std::ostream* os) { *os << c.name; }

using T = RowTables&;
// Gives the raw pointer table, so that a case can overwrite one row pointer. It has to be the same
// table the driver receives through the conversion, or the null would not reach the call.
double** rows(Rows& table) { return table; }
double*** blocks(Cube& table) { return table; }

// clang-format off
const NullRowCase null_row_cases[] = {
    {"hessian_H", [](T t) { rows(t.out)[1] = nullptr; korvex::hessian(scalar_tape, 2, t.x.data(), t.out); },
     "hessian", "H[1]", scalar_tag},
    {"forward_X", [](T t) { rows(t.in)[2] = nullptr; korvex::forward(tape, 2, 3, 1, 0, t.in, t.out); },
     "forward", "X[2]", main_tag},
    {"forward_Y", [](T t) { rows(t.out)[1] = nullptr; korvex::forward(tape, 2, 3, 1, 1, t.in, t.out); },
     "forward", "Y[1]", main_tag},
    {"jacobian_J", [](T t) { rows(t.out)[1] = nullptr; korvex::jacobian(tape, 2, 3, t.x.data(), t.out); },
     "jacobian", "J[1]", main_tag},
    {"lagrange_hessian_H",
     [](T t) { rows(t.out)[2] = nullptr; korvex::lagrange_hessian(tape, 2, 3, t.x.data(), t.w.data(), t.out); },
     "lagrange_hessian", "H[2]", main_tag},
    {"hess_mat_V",
     [](T t) { rows(t.in)[1] = nullptr; korvex::hess_mat(scalar_tape, 2, 2, t.x.data(), t.in, t.out); },
     "hess_mat", "V[1]", scalar_tag},
    {"hess_mat_HV",
     [](T t) { rows(t.out)[0] = nullptr; korvex::hess_mat(scalar_tape, 2, 2, t.x.data(), t.in, t.out); },
     "hess_mat", "HV[0]", scalar_tag},
    {"forodec_X", [](T t) { rows(t.out)[1] = nullptr; korvex::forodec(square_tape, 2, 1.0, 0, 2, t.out); },
     "forodec", "X[1]", square_tag},
    {"reverse_Z",
     [](T t) {
         // This sweep writes its values to y and leaves out untouched, so it can run first without
         // disturbing the marks. It also has to come first for reverse to get past its check of
         // the sweep order.
         korvex::forward(tape, 2, 3, 1, t.x.data(), t.y.data());
         // In this form Z has one row per independent, so index 2 is the last of the 3 rows.
         rows(t.out)[2] = nullptr;
         korvex::reverse(tape, 2, 3, 0, t.w.data(), t.out);
     },
     "reverse", "Z[2]", main_tag},
    {"vector_reverse_Z_block",
     [](T t) {
         korvex::forward(tape, 2, 3, 1, t.x.data(), t.y.data());
         // Blocks go by dependent, so index 1 is the second of 2. The message must name the block
         // as Z[1], with a single index.
         blocks(t.out3)[1] = nullptr;
         korvex::reverse(tape, 2, 3, 0, t.out3, t.nz);
     },
     "reverse", "Z[1]", main_tag},
    {"vector_reverse_Z_row",
     [](T t) {
         korvex::forward(tape, 2, 3, 1, t.x.data(), t.y.data());
         // First dependent, last of the 3 independents. A check that looked at block pointers
         // alone would miss this one, so the message must carry both indices.
         blocks(t.out3)[0][2] = nullptr;
         korvex::reverse(tape, 2, 3, 0, t.out3, t.nz);
     },
     "reverse", "Z[0][2]", main_tag},
    {"vector_reverse_nz",
     [](T t) {
         korvex::forward(tape, 2, 3, 1, t.x.data(), t.y.data());
         static_cast<short**>(t.nz)[1] = nullptr;
         korvex::reverse(tape, 2, 3, 0, t.out3, t.nz);
     },
     "reverse", "nz[1]", main_tag},
    {"accodec_A_block", [](T t) { blocks(t.in3)[1] = nullptr; korvex::accodec(2, 1.0, 1, t.in3, t.out3, t.nz); },
     "accodec", "A[1]", ""},
    {"accodec_A_row", [](T t) { blocks(t.in3)[0][1] = nullptr; korvex::accodec(2, 1.0, 1, t.in3, t.out3, t.nz); },
     "accodec", "A[0][1]", ""},
    {"accodec_B_row", [](T t) { blocks(t.out3)[1][0] = nullptr; korvex::accodec(2, 1.0, 1, t.in3, t.out3, t.nz); },
     "accodec", "B[1][0]", ""},
    {"accodec_nz", [](T t) { static_cast<short**>(t.nz)[1] = nullptr; korvex::accodec(2, 1.0, 1, t.in3, t.out3, t.nz); },
     "accodec", "nz[1]", ""},
};
// clang-format on

class NullRow : public testing::TestWithParam<NullRowCase> {
  protected:
    void SetUp() override { record_tapes(); }
};

// A null row pointer in any row table a driver reads or writes is an argument_error naming the
// call, the tape and the row, raised before the driver sweeps: no output entry is written.
TEST_P(NullRow, IsAnArgumentErrorBeforeAnySweep) {
    const NullRowCase& c = GetParam();
    RowTables tables;
    try {
        c.call(tables);
        ADD_FAILURE() << "nothing thrown";
    } catch (const korvex::argument_error& e) {
        const std::string message = e.what();
        // rfind with position 0 can match at the very start alone, so this asks whether the
        // message begins with the name of the call. Result 0 means yes, and npos means no.
        EXPECT_EQ(message.rfind(c.call_name, 0), 0u) << message;
        EXPECT_NE(message.find(c.row + " is null"), std::string::npos) << message;
        if (!c.tape.empty()) {
            EXPECT_TRUE(names_number(message, c.tape)) << message;
        }
    }
    // Placed after the try block so that it runs whether or not the call threw. It tells a check
    // made up front from one made when the sweep arrives at the null row, with earlier rows
    // already written.
    EXPECT_TRUE(tables.outputs_untouched());
}

INSTANTIATE_TEST_SUITE_P(Tables, NullRow, testing::ValuesIn(null_row_cases),
                         case_name<NullRowCase>);

}  // namespace
}  // namespace korvex_test
