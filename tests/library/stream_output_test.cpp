// operator<< of the active types writes what writing the double writes, under every stream
// setting: precision, notation, sign, width and fill, hexadecimal floats, wide streams.
#include <gtest/gtest.h>

#include <iomanip>
#include <ios>
#include <limits>
#include <sstream>
#include <string>

#include "korvex/korvex.h"
#include "tapeless/adouble.h"
#include "tapeless/fixed.h"

namespace {

/// A stream setting: applied to a fresh stream before one value is written.
struct Setting {
    const char* name;
    // Taking std::ios_base lets one captureless lambda serve narrow and wide streams alike. The
    // fill character depends on the character type and is not reachable from here, so written()
    // sets it separately.
    void (*apply)(std::ios_base& out);
};

const Setting settings[] = {
    {"default", [](std::ios_base&) {}},
    {"precision 17", [](std::ios_base& out) { out.precision(17); }},
    {"precision 3 fixed",
     [](std::ios_base& out) {
         out.precision(3);
         out.setf(std::ios_base::fixed, std::ios_base::floatfield);
     }},
    {"scientific uppercase showpos",
     [](std::ios_base& out) {
         out.setf(std::ios_base::scientific, std::ios_base::floatfield);
         out.setf(std::ios_base::uppercase | std::ios_base::showpos);
     }},
    {"hexfloat",
     [](std::ios_base& out) {
         // Both floatfield bits set together select hexadecimal output, as std::hexfloat does.
         out.setf(std::ios_base::fixed | std::ios_base::scientific, std::ios_base::floatfield);
     }},
    {"showpoint width 12 left",
     [](std::ios_base& out) {
         out.setf(std::ios_base::showpoint);
         out.setf(std::ios_base::left, std::ios_base::adjustfield);
         // A width lasts for one formatted output only, so the value written right after apply
         // consumes it.
         out.width(12);
     }},
    {"width 15 internal",
     [](std::ios_base& out) {
         // Internal adjustment pads between sign and digits: with fill '*', -2.5 becomes '-',
         // eleven stars, then 2.5.
         out.setf(std::ios_base::internal, std::ios_base::adjustfield);
         out.width(15);
     }},
};

// The set includes a signed zero, a subnormal, infinities and NaN. Results are compared as text,
// so -0.0 is told from 0.0 and NaN can match itself.
const double values[] = {0.0,
                         -0.0,
                         1.0,
                         -2.5,
                         1.0 / 3.0,
                         6.02214076e23,
                         -1e-310,
                         1e300,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()};

// Writes value to a fresh stream, so no setting leaks from one call to the next. The closing bar
// catches a width left over after the value: it would be padded. For 1.0 under the width 12
// setting the text is 1.00000, five fill characters, then the bar.
template <class Char, class T>
std::basic_string<Char> written(const Setting& setting, const T& value, Char fill) {
    std::basic_ostringstream<Char> out;
    out.fill(fill);
    setting.apply(out);
    out << value << Char('|');
    return out.str();
}

template <class Char>
void expect_as_double(Char fill) {
    for (const Setting& setting : settings) {
        for (const double v : values) {
            // std::to_string prints six decimals, so -1e-310 and -0.0 both read -0.000000 in a
            // failure trace.
            SCOPED_TRACE(std::string(setting.name) + ", value " + std::to_string(v));
            const std::basic_string<Char> want = written(setting, v, fill);
            const korvex::adouble a = v;
            const korvex::adouble one = 1.0;
            EXPECT_EQ(written(setting, a, fill), want);
            EXPECT_EQ(written(setting, a * one, fill), want);  // an expression's temporary
            const tanfwd::adouble t = v;
            EXPECT_EQ(written(setting, t, fill), want);
            const tanfwd::fixed<2> f = v;
            EXPECT_EQ(written(setting, f, fill), want);
        }
    }
}

TEST(StreamOutput, WritesTheValueAsTheDoubleWould) { expect_as_double<char>('*'); }

TEST(StreamOutput, WideStreamsToo) { expect_as_double<wchar_t>(L'*'); }

// Writing while recording records nothing: the tape is the one recorded without writing.
TEST(StreamOutput, RecordsNothing) {
    constexpr short tag = 61;
    std::size_t stats[2][korvex::stat_count] = {};
    // The first pass records without writing and the second with it; both use one tag, so each
    // pass copies its statistics out before the tape is recorded again.
    for (int write = 0; write < 2; ++write) {
        korvex::adouble x;
        korvex::adouble y;
        double fy = 0.0;
        korvex::trace_on(tag);
        x <<= 2.0;
        y = x * x;
        if (write == 1) {
            std::ostringstream out;
            out << x << ' ' << y;
            EXPECT_EQ(out.str(), "2 4");
        }
        y >>= fy;
        korvex::trace_off();
        korvex::tapestats(tag, stats[write]);
    }
    for (const korvex::tape_stat s :
         {korvex::stat_operations, korvex::stat_locations, korvex::stat_constants,
          korvex::stat_comparisons, korvex::stat_recorded_operations}) {
        EXPECT_EQ(stats[0][s], stats[1][s]) << "statistic " << s;
    }
    korvex::remove_tape(tag);
}

}  // namespace
