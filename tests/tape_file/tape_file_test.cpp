// Saving and loading tapes: loaded tapes sweep like their originals in every driver, files of
// another version, byte order or operation table are refused saying so, a tape that breaks an
// invariant the sweeps rely on is refused naming it, a failed load changes nothing, saving
// replaces a file whole, and korvex-check-tape reports on a file.
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>

#include <csignal>
#endif

#include "every_driver.h"
#include "tape_bytes.h"
#include "temporary_file.h"

namespace {

using tape_file_check::temporary_path;

using tape_file_check::Bytes;
using tape_file_check::read_at;
using tape_file_check::reseal;
using tape_file_check::write_at;

constexpr short kTag = 11;
constexpr short kCopyTag = 12;

/// f(x0, x1, x2) with a comparison of two actives, one with a double, an integer part, a
/// conditional assignment, an operation with an auxiliary location and a fusable pair; two
/// dependents, or their sum.
void record_example(short tag, bool summed, double x0 = 0.7, double x1 = -0.4, double x2 = 1.9) {
    korvex::trace_on(tag);
    korvex::adouble x[3];
    x[0] <<= x0;
    x[1] <<= x1;
    x[2] <<= x2;
    korvex::adouble t = x[0] < x[1] ? x[0] * x[2] : korvex::sin(x[1]) + x[2];
    korvex::adouble u = 1.5 < x[2] ? korvex::exp(x[0]) : korvex::fabs(x[1]);
    korvex::adouble s = 3.0 * x[1];
    korvex::adouble v = u + s;
    korvex::adouble r;
    korvex::condassign(r, x[0] - 0.5, t, v);
    korvex::adouble w = korvex::floor(x[2]) * korvex::atan2(x[0], x[1]) + korvex::pow(x[2], 2.5);
    double y;
    if (summed) {
        korvex::adouble total = r + w;
        total >>= y;
    } else {
        r >>= y;
        w >>= y;
    }
    korvex::trace_off();
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

/// Where the parts of a tape file are, from its header (docs/tape-format.md).
struct Layout {
    explicit Layout(const Bytes& bytes)
        : header(read_at<std::uint32_t>(bytes, 16)),
          operations(read_at<std::uint64_t>(bytes, 32)),
          arguments(read_at<std::uint64_t>(bytes, 40)),
          constants(read_at<std::uint64_t>(bytes, 48)),
          comparisons(read_at<std::uint64_t>(bytes, 56)),
          independents(read_at<std::uint64_t>(bytes, 64)),
          dependents(read_at<std::uint64_t>(bytes, 72)) {}
    std::size_t ops_at() const { return header; }
    std::size_t arguments_at() const { return ops_at() + operations; }
    std::size_t constants_at() const { return arguments_at() + 4 * arguments; }
    std::size_t values_at() const { return constants_at() + 8 * constants; }
    std::size_t dependents_at() const { return values_at() + 8 * independents; }
    std::size_t comparisons_at() const { return dependents_at() + 4 * dependents; }
    std::size_t header;
    std::size_t operations, arguments, constants, comparisons, independents, dependents;
};

/// The message of the format_error that deserializing bytes into kCopyTag throws, or "" if it
/// loads.
std::string refusal(const Bytes& bytes) {
    try {
        korvex::deserialize_tape(kCopyTag, bytes.data(), bytes.size());
    } catch (const korvex::format_error& e) {
        return e.what();
    }
    return "";
}

/// A field of a tape file set to another value, with both checksums recomputed, and what the
/// refusal must say.
struct FieldChange {
    const char* what;
    std::size_t at;
    std::uint64_t value;
    std::size_t width;  // bytes of the field, written in the machine's byte order
    const char* expected;
};

template <std::size_t Count>
void expect_refused(const Bytes& bytes, const FieldChange (&changes)[Count]) {
    for (const FieldChange& c : changes) {
        Bytes changed = bytes;
        std::memcpy(changed.data() + c.at, &c.value, c.width);
        reseal(changed);
        const std::string message = refusal(changed);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.find("deserialize_tape(12): "), 0u) << message;
    }
}

/// Every driver at the recorded point and at one where the comparisons go the other way.
std::vector<std::vector<double>> every_driver_at_two_points(short tag) {
    return {tape_file_check::every_driver(tag, {0.7, -0.4, 1.9}),
            tape_file_check::every_driver(tag, {-0.6, 0.3, 1.2})};
}

void expect_same_bits(const std::vector<std::vector<double>>& expected,
                      const std::vector<std::vector<double>>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t point = 0; point < expected.size(); ++point) {
        EXPECT_EQ(tape_file_check::first_difference(expected[point], actual[point]),
                  expected[point].size())
            << "point " << point;
    }
}

void expect_same_results(short expected_tag, short actual_tag) {
    expect_same_bits(every_driver_at_two_points(expected_tag),
                     every_driver_at_two_points(actual_tag));
}

TEST(TapeFile, LoadedTapeGivesEveryDriversResultsBitwise) {
    for (const bool summed : {false, true}) {
        record_example(kTag, summed);
        const std::string path = temporary_path("example.tape");
        korvex::save_tape(kTag, path);
        korvex::load_tape(kCopyTag, path);
        expect_same_results(kTag, kCopyTag);
        // The second point changes two comparisons: the loaded tape counts them too.
        std::vector<double> y(summed ? 1 : 2);
        const double changed_point[] = {-0.6, 0.3, 1.2};
        EXPECT_EQ(korvex::forward(kCopyTag, summed ? 1 : 2, 3, 0, changed_point, y.data()), 2);
        EXPECT_EQ(read_file(path), korvex::serialize_tape(kCopyTag));
    }
}

// Squares, made by a product and in place, read one location each: the loaded tape has them
// where they were and gives every driver's results bit for bit.
TEST(TapeFile, SquaresComeBackAsTheyWereRecorded) {
    korvex::trace_on(kTag);
    korvex::adouble x[3];
    x[0] <<= 0.7;
    x[1] <<= -0.4;
    x[2] <<= 1.9;
    korvex::adouble s = x[0] * x[0];
    s *= s;
    korvex::adouble d = x[1] - x[2];
    d *= d;
    korvex::adouble y = korvex::sin(s) * d + x[2] * x[2] * x[1];
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    const std::string path = temporary_path("squares.tape");
    korvex::save_tape(kTag, path);
    korvex::load_tape(kCopyTag, path);
    expect_same_results(kTag, kCopyTag);
    EXPECT_EQ(read_file(path), korvex::serialize_tape(kCopyTag));
}

TEST(TapeFile, TheBranchSettingBelongsToTheTagNotTheFile) {
    record_example(kTag, false);
    const Bytes bytes = korvex::serialize_tape(kTag);
    korvex::set_branch_check(kTag, korvex::branch_check::raise);
    EXPECT_EQ(korvex::serialize_tape(kTag), bytes);  // the setting is not saved
    const double changed_point[] = {-0.6, 0.3, 1.2};
    double y[2];
    const auto message_of = [&](short tag) -> std::string {
        try {
            korvex::forward(tag, 2, 3, 0, changed_point, y);
        } catch (const korvex::branch_changed& e) {
            EXPECT_EQ(e.changed(), 2);
            return std::string(e.what()).substr(std::string(e.what()).find(':'));
        }
        return "";
    };
    const std::string expected = message_of(kTag);
    ASSERT_NE(expected, "");
    korvex::deserialize_tape(kCopyTag, bytes.data(), bytes.size());
    EXPECT_EQ(korvex::forward(kCopyTag, 2, 3, 0, changed_point, y), 2);  // kCopyTag counts
    korvex::set_branch_check(kCopyTag, korvex::branch_check::raise);
    EXPECT_EQ(message_of(kCopyTag), expected);
    korvex::deserialize_tape(kCopyTag, bytes.data(), bytes.size());  // a new tape, same tag
    EXPECT_EQ(message_of(kCopyTag), expected);
    korvex::set_branch_check(kTag, korvex::branch_check::count);
    korvex::set_branch_check(kCopyTag, korvex::branch_check::count);
}

TEST(TapeFile, LaterMinorVersionsLoadSkippingWhatTheyAdded) {
    record_example(kTag, false);
    const Bytes bytes = korvex::serialize_tape(kTag);
    const Layout layout(bytes);
    // Version 1.3 with 8 more header bytes and 5 bytes of extension after the streams.
    Bytes later(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(layout.header - 4));
    later.insert(later.end(), 8, 0xAB);
    later.insert(later.end(), 4, 0);  // the header checksum
    later.insert(later.end(), bytes.begin() + static_cast<std::ptrdiff_t>(layout.header),
                 bytes.end() - 4);
    later.insert(later.end(), 5, 0xCD);
    later.insert(later.end(), 4, 0);
    write_at<std::uint16_t>(later, 14, 3);
    write_at<std::uint32_t>(later, 16, static_cast<std::uint32_t>(layout.header + 8));
    write_at<std::uint64_t>(later, 104, 5);
    reseal(later);
    EXPECT_EQ(refusal(later), "");
    expect_same_results(kTag, kCopyTag);
}

TEST(TapeFile, IncompatibleFilesAreRefusedSayingWhy) {
    record_example(kTag, false);
    const Bytes bytes = korvex::serialize_tape(kTag);
    const std::uint32_t swapped = 0x04030201u;
    const FieldChange cases[] = {
        {"a later major version", 12, 2, 2, "format version 2.0; this library reads version 1.x"},
        {"the other byte order", 8, swapped, 4, "big-endian machine; this one is little-endian"},
        {"another operation table", 24, 0x1234, 8, "written with another operation table"},
        {"another magic", 0, 0x4c4c4f48, 4, "not a korvex tape"},
    };
    expect_refused(bytes, cases);
}

TEST(TapeFile, BrokenInvariantsAreRefusedNamingTheFirst) {
    record_example(kTag, false);
    const Bytes bytes = korvex::serialize_tape(kTag);
    const Layout layout(bytes);
    ASSERT_GE(layout.comparisons, 2u);
    // Three independents (locations 0 to 2), then sin(x1) at location 3 with its auxiliary at
    // 4, read by the add after it: the first argument entries are sin's and the add's.
    const auto op = [&](std::size_t i) {
        return static_cast<unsigned>(bytes[layout.ops_at() + i]);
    };
    ASSERT_EQ(op(0), 0u);
    ASSERT_EQ(op(3), 17u);
    ASSERT_EQ(op(4), 2u);
    const std::size_t position_of_1 = layout.comparisons_at() + 26 + 8;
    const FieldChange cases[] = {
        {"an unknown operation", layout.ops_at() + 3, 200, 1,
         "operation 3 has the unknown code 200"},
        {"an operand written later", layout.arguments_at(), 7, 4,
         "operation 3 (sin) reads location 7, which no operation before it wrote"},
        {"an auxiliary read as an operand", layout.arguments_at() + 4, 4, 4,
         "operation 4 (add) reads location 4, which no operation before it wrote as its result"},
        {"an operand beyond every location", layout.arguments_at(), 0xFFFFFFF0u, 4,
         "reads location 4294967280"},
        {"a dependent beyond every location", layout.dependents_at(), 100000, 4,
         "dependent 0 is location 100000"},
        {"comparisons out of order", position_of_1, 0, 8, "comparison 1 is out of order"},
        {"a comparison after the end", layout.comparisons_at() + 8, 1000, 8,
         "comparison 0 is placed after operation 1000"},
        {"a comparison of a later location", layout.comparisons_at() + 16, 50, 4,
         "comparison 0 reads a location that no operation before it wrote"},
        {"an unknown relation", layout.comparisons_at() + 24, 9, 1, "unknown relation"},
        {"an outcome neither true nor false", layout.comparisons_at() + 25, 2, 1,
         "unknown relation or outcome"},
        {"a location count that does not add up", 80, 1, 8, "locations"},
        {"fewer recorded operations than on the tape", 96, 1, 8, "fewer than the"},
        {"an independent count that does not add up", 64, 2, 8, "damaged"},
        {"a huge operation count", 32, ~std::uint64_t{0}, 8, "sizes beyond any file"},
    };
    expect_refused(bytes, cases);
    // Two arguments fewer and a constant more: the sizes add up, the operations do not.
    Bytes shifted = bytes;
    write_at<std::uint64_t>(shifted, 40, layout.arguments - 2);
    write_at<std::uint64_t>(shifted, 48, layout.constants + 1);
    reseal(shifted);
    EXPECT_NE(refusal(shifted).find("reads past the end of the argument stream"), std::string::npos)
        << refusal(shifted);
    // The same changes without the checksums recomputed are found damaged before anything else.
    Bytes damaged = bytes;
    damaged[layout.ops_at() + 3] ^= 1;
    EXPECT_NE(refusal(damaged).find("checksum of the streams does not match"), std::string::npos);
    damaged = bytes;
    damaged[40] ^= 1;
    EXPECT_NE(refusal(damaged).find("header's checksum does not match"), std::string::npos);
    damaged.assign(bytes.begin(), bytes.end() - 1);
    EXPECT_NE(refusal(damaged).find("truncated"), std::string::npos);
}

/// The message of the argument_error that f throws, or "" if it throws none.
template <typename F>
std::string argument_error_of(F f) {
    try {
        f();
    } catch (const korvex::argument_error& e) {
        return e.what();
    }
    return "";
}

/// y = x^2 with no derivatives: enough to put a call on a tape.
class Square : public korvex::external_function {
  public:
    const char* name() const override { return "square"; }
    void evaluate(int, const double* x, int, double* y) override { y[0] = x[0] * x[0]; }
};

// A file holds operations and values: a tape that calls an external function or another tape is
// refused by save and serialize, naming the call, and a file whose operation claims to be such a
// call is refused on load, since it carries no call to make.
TEST(TapeFile, TapesThatCallOtherCodeAreNeitherSavedNorLoaded) {
    record_example(kTag, false);
    const Bytes bytes = korvex::serialize_tape(kTag);
    const auto record_caller = [&](auto call) {
        korvex::adouble x, y;
        korvex::trace_on(kCopyTag);
        x <<= 0.5;
        call(x, y);
        double value = 0.0;
        y >>= value;
        korvex::trace_off();
    };
    record_caller([](const korvex::adouble& x, korvex::adouble& y) {
        korvex::call_external(std::make_shared<Square>(), 1, &x, 1, &y);
    });
    const std::string path = temporary_path("caller.tape");
    std::filesystem::remove(path);
    EXPECT_NE(argument_error_of([&] { korvex::serialize_tape(kCopyTag); }).find("'square'"),
              std::string::npos);
    EXPECT_NE(argument_error_of([&] { korvex::save_tape(kCopyTag, path); }).find("'square'"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        korvex::adouble a, b;
        korvex::trace_on(kTag);
        a <<= 0.5;
        b = sin(a);
        double value = 0.0;
        b >>= value;
        korvex::trace_off();
    }
    record_caller([](const korvex::adouble& x, korvex::adouble& y) {
        korvex::call_tape(kTag, 1, &x, 1, &y);
    });
    EXPECT_NE(argument_error_of([&] { korvex::serialize_tape(kCopyTag); }).find("nested tape"),
              std::string::npos);
    Bytes forged = bytes;
    forged[Layout(bytes).ops_at() + 3] = static_cast<unsigned char>(korvex::detail::Op::external);
    reseal(forged);
    EXPECT_NE(refusal(forged).find("operation 3 calls code outside the tape"), std::string::npos)
        << refusal(forged);
}

TEST(TapeFile, AFailedLoadLeavesTheTagAsItWas) {
    record_example(kTag, false);
    const Bytes bytes = korvex::serialize_tape(kTag);
    korvex::deserialize_tape(kCopyTag, bytes.data(), bytes.size());
    const auto before = every_driver_at_two_points(kCopyTag);
    Bytes damaged = bytes;
    damaged[Layout(bytes).ops_at() + 4] = 250;
    reseal(damaged);
    EXPECT_THROW(korvex::deserialize_tape(kCopyTag, damaged.data(), damaged.size()),
                 korvex::format_error);
    const std::string path = temporary_path("damaged.tape");
    write_file(path, damaged);
    EXPECT_THROW(korvex::load_tape(kCopyTag, path), korvex::format_error);
    EXPECT_EQ(korvex::serialize_tape(kCopyTag), bytes);
    expect_same_bits(before, every_driver_at_two_points(kCopyTag));
    // A tag without a tape stays without one.
    korvex::remove_tape(kCopyTag);
    EXPECT_THROW(korvex::load_tape(kCopyTag, path), korvex::format_error);
    EXPECT_THROW(korvex::serialize_tape(kCopyTag), korvex::tape_not_found);
}

TEST(TapeFile, LoadErrorsNameTheFile) {
    const std::string missing = temporary_path("no such tape.tape");
    std::remove(missing.c_str());
    const std::string text = temporary_path("text.tape");
    write_file(text, Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
    const std::string empty = temporary_path("empty.tape");
    write_file(empty, Bytes{});
    const struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {missing, "cannot read"},
        {text, "not a korvex tape"},
        {empty, "not a korvex tape: only 0 bytes"},
        {::testing::TempDir(), "cannot read"},
    };
    for (const auto& c : cases) {
        try {
            korvex::load_tape(kCopyTag, c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const korvex::format_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.find("load_tape(12, \"" + c.path + "\"): "), 0u) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        }
    }
    EXPECT_THROW(korvex::deserialize_tape(kCopyTag, nullptr, 4), korvex::argument_error);
}

TEST(TapeFile, LibraryTagsTakeALoadedTapeOnlyWhenReserved) {
    record_example(kTag, false);
    const Bytes bytes = korvex::serialize_tape(kTag);
    const short reserved = korvex::reserve_tag();
    const short unreserved = reserved == -1 ? short{-2} : short{-1};
    try {
        korvex::deserialize_tape(unreserved, bytes.data(), bytes.size());
        ADD_FAILURE() << "loaded under an unreserved library tag";
    } catch (const korvex::recording_error& e) {
        EXPECT_NE(std::string(e.what()).find("is not reserved"), std::string::npos) << e.what();
    }
    EXPECT_THROW(korvex::serialize_tape(unreserved), korvex::tape_not_found);
    korvex::deserialize_tape(reserved, bytes.data(), bytes.size());
    expect_same_results(kTag, reserved);
    korvex::release_tag(reserved);
    EXPECT_THROW(korvex::serialize_tape(reserved), korvex::tape_not_found);
}

/// A directory of that name in the temporary directory, empty.
std::string empty_directory(const std::string& name) {
    const std::string dir = temporary_path(name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    return dir;
}

/// Names of the files in dir.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TapeFile, SavingReplacesTheFileWholeOrLeavesItAlone) {
    const std::string dir = empty_directory("tape_file_save");
    const std::string path = dir + "/model.tape";
    record_example(kTag, false);
    korvex::save_tape(kTag, path);
    record_example(kTag, true);
    korvex::save_tape(kTag, path);  // replaces the file
    EXPECT_EQ(read_file(path), korvex::serialize_tape(kTag));
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"model.tape"});

    // A directory under the name cannot be replaced: the error names it, nothing is left behind.
    std::filesystem::create_directory(dir + "/taken");
    try {
        korvex::save_tape(kTag, dir + "/taken");
        ADD_FAILURE() << "saved over a directory";
    } catch (const korvex::error& e) {
        EXPECT_NE(std::string(e.what()).find("save_tape(11, \"" + dir + "/taken\")"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"model.tape", "taken"}));
    try {
        korvex::save_tape(kTag, dir + "/missing/model.tape");
        ADD_FAILURE() << "saved into a missing directory";
    } catch (const korvex::error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot create"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(dir + "/missing/model.tape"), std::string::npos);
    }
    EXPECT_THROW(korvex::save_tape(999, path), korvex::tape_not_found);
    korvex::trace_on(kTag);
    EXPECT_THROW(korvex::serialize_tape(kTag), korvex::recording_error);
    korvex::trace_abort();
    std::filesystem::remove_all(dir);
}

#if defined(__unix__)
// A file size limit stands in for a full disk: writes past it fail (EFBIG) as they would there.
TEST(TapeFile, AFailedWriteLeavesTheOldFileAndNoOther) {
    const std::string dir = empty_directory("tape_file_full");
    const std::string path = dir + "/model.tape";
    record_example(kTag, false);
    korvex::save_tape(kTag, path);
    const Bytes old = read_file(path);
    korvex::trace_on(kTag);
    korvex::adouble x, y;
    x <<= 0.5;
    y = x;
    for (int i = 0; i < 5000; ++i) y = korvex::sin(y) * x;
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    ASSERT_GT(korvex::serialize_tape(kTag).size(), 20000u);

    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const struct rlimit small = {16384, limit.rlim_max};
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        korvex::save_tape(kTag, path);
    } catch (const korvex::error& e) {
        message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_NE(message.find("save_tape(11, \"" + path + "\"): cannot write \"" + path + "\": "),
              std::string::npos)
        << message;
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"model.tape"});
    std::filesystem::remove_all(dir);
}
#endif

/// Runs korvex-check-tape on path; its exit status, and what it printed in output.
int check_tape(const std::string& path, std::string& output) {
    const std::string printed = temporary_path("check_tape_output.txt");
    const std::string command =
        std::string("\"") + KORVEX_CHECK_TAPE + "\" \"" + path + "\" > \"" + printed + "\" 2>&1";
    const int status = std::system(command.c_str());
    const Bytes text = read_file(printed);
    output.assign(text.begin(), text.end());
    return status;
}

TEST(TapeFile, CheckToolReportsWhatAFileHoldsOrItsFirstProblem) {
    record_example(kTag, false);
    const std::string path = temporary_path("checked.tape");
    korvex::save_tape(kTag, path);
    std::string output;
    EXPECT_EQ(check_tape(path, output), 0) << output;
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(kTag, stats);
    EXPECT_NE(output.find("3 independents and 2 dependents: " +
                          std::to_string(stats[korvex::stat_operations]) + " operations"),
              std::string::npos)
        << output;
    Bytes damaged = read_file(path);
    damaged[Layout(damaged).ops_at() + 3] = 222;
    reseal(damaged);
    write_file(path, damaged);
    EXPECT_NE(check_tape(path, output), 0);
    EXPECT_NE(output.find("operation 3 has the unknown code 222"), std::string::npos) << output;
}

}  // namespace
