// Helpers shared by the tests of the tapeless scalar: a fixture that owns the class-wide
// settings, scalars built from plain numbers, snapshots, and the check of the failure path.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "tapeless/adouble.h"

namespace tapeless_test {

using tanfwd::adouble;
using tanfwd::index_list;
using tanfwd::Mode;
using tanfwd::refcounter;

constexpr Mode no_bits = Mode{};
constexpr Mode values_and_tangents = tanfwd::MODE_VALUES | tanfwd::MODE_TANGENTS;
constexpr Mode all_bits = values_and_tangents | tanfwd::MODE_INDEX_DOMAINS;

inline const std::string mode_line =
    "KORVEX error: Tapeless: Incorrect mode, call setMode(enum Mode mode)\n";
inline const std::string mode_error = "incorrect function call, errorcode=1";
inline const std::string get_bounds_line =
    "Derivative array accessed out of bounds while \"getADValue(...)\"!!!\n";
inline const std::string set_bounds_line =
    "Derivative array accessed out of bounds while \"setADValue(...)\"!!!\n";
inline const std::string bounds_error = "incorrect function call, errorcode=-1";

/// The 64 bits of d, to tell NaNs and signed zeros apart.
inline std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

inline double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

/// The positive default quiet NaN that the sqrt rule must produce, bit for bit.
inline const double quiet_nan = from_bits(0x7FF8000000000000u);
/// In expected tables: any NaN will do (its sign bit set keeps it apart from quiet_nan).
inline const double any_nan = from_bits(0xFFF8000000000001u);
constexpr double infinity = std::numeric_limits<double>::infinity();

/// Expects actual to be expected: bit for bit for NaNs (except any_nan), infinities and zeros,
/// within 4 ulps otherwise (a few roundings apart from an independent formula).
inline void expect_double(double actual, double expected) {
    if (bits_of(expected) == bits_of(any_nan)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else if (std::isnan(expected) || std::isinf(expected) || expected == 0.0) {
        EXPECT_EQ(bits_of(actual), bits_of(expected)) << actual << " instead of " << expected;
    } else {
        EXPECT_NEAR(actual, expected,
                    4 * std::numeric_limits<double>::epsilon() * std::fabs(expected));
    }
}

/// Sets the class-wide mode for the lifetime of the object.
class scoped_mode {
  public:
    explicit scoped_mode(Mode mode) : previous(adouble::mode()) { tanfwd::setMode(mode); }
    ~scoped_mode() { tanfwd::setMode(previous); }
    scoped_mode(const scoped_mode&) = delete;
    scoped_mode& operator=(const scoped_mode&) = delete;

  private:
    Mode previous;
};

/// Everything an active scalar holds, read with every mode bit set.
struct snapshot {
    double value;
    bool has_tangents;
    std::vector<double> tangents;
    index_list domain;
};

inline snapshot read(const adouble& a) {
    scoped_mode all(all_bits);
    const double* t = a.getADValue();
    snapshot s{a.getValue(), t != nullptr, {}, a.get_index_domain()};
    if (t != nullptr) s.tangents.assign(t, t + adouble::num_dir());
    return s;
}

inline void expect_same(const snapshot& actual, const snapshot& expected) {
    expect_double(actual.value, expected.value);
    EXPECT_EQ(actual.has_tangents, expected.has_tangents);
    ASSERT_EQ(actual.tangents.size(), expected.tangents.size());
    for (std::size_t k = 0; k < expected.tangents.size(); ++k) {
        SCOPED_TRACE("direction " + std::to_string(k));
        expect_double(actual.tangents[k], expected.tangents[k]);
    }
    EXPECT_EQ(actual.domain, expected.domain);
}

/// A scalar with value v, derivatives t (one per direction) and the given domain, built with
/// every mode bit set whatever the current mode.
inline adouble active(double v, const std::vector<double>& t, const index_list& domain = {}) {
    scoped_mode all(all_bits);
    adouble a;
    a = v;
    for (std::uint32_t k = 0; k < t.size(); ++k) a.setADValue(k, t[k]);
    a.get_index_domain() = domain;
    return a;
}

/// Runs call, which must fail: exactly line on stderr, then a std::logic_error (not a class
/// derived from it) whose text is what, ": " and the line, and the live count as it was before the
/// call.
inline void expect_failure(const std::function<void()>& call, const std::string& line,
                           const std::string& what) {
    const std::size_t live = refcounter::live_count();
    std::string thrown = "(nothing thrown)";
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (const std::logic_error& e) {
        thrown = typeid(e) == typeid(std::logic_error) ? e.what() : "(a class derived from it)";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    // what() carries the error code and then the line itself, without its newline.
    EXPECT_EQ(thrown, what + ": " + line.substr(0, line.size() - 1));
    EXPECT_EQ(refcounter::live_count(), live);
}

inline void expect_mode_failure(const std::function<void()>& call) {
    expect_failure(call, mode_line, mode_error);
}

/// Starts each test with values and tangents on and three directions; puts back the settings it
/// found and checks that the test left no active scalar alive. This is done by the constructor
/// and destructor, so that scalars held by derived fixtures are built under these settings.
class Tapeless : public testing::Test {
  protected:
    Tapeless()
        : saved_mode(adouble::mode()),
          saved_num_dir(adouble::num_dir()),
          live_at_start(refcounter::live_count()) {
        tanfwd::setMode(values_and_tangents);
        tanfwd::setNumDir(3);
    }
    ~Tapeless() override {
        EXPECT_EQ(refcounter::live_count(), live_at_start);
        tanfwd::setMode(saved_mode);
        tanfwd::setNumDir(saved_num_dir);
    }

  private:
    const Mode saved_mode;
    const std::size_t saved_num_dir;
    const std::size_t live_at_start;
};

/// Readable test names for modes, e.g. "V_T" or "none".
inline std::string mode_name(Mode mode) {
    std::string name;
    const auto add = [&](Mode bit, const char* letter) {
        if ((mode & bit) == 0) return;
        if (!name.empty()) name += '_';
        name += letter;
    };
    add(tanfwd::MODE_VALUES, "V");
    add(tanfwd::MODE_TANGENTS, "T");
    add(tanfwd::MODE_INDEX_DOMAINS, "I");
    return name.empty() ? "none" : name;
}

/// The eight modes.
inline std::vector<Mode> every_mode() {
    std::vector<Mode> modes;
    for (std::uint32_t m = 0; m < 8; ++m) modes.push_back(static_cast<Mode>(m));
    return modes;
}

}  // namespace tapeless_test
