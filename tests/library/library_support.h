// Helpers shared by the taping library's tests: owning row tables, functions written once for
// doubles and actives, recording, closed-form series and finite differences.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvex/korvex.h"

// Whether this build runs under AddressSanitizer, whose heap differs where a test looks at it.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEX_TEST_ASAN 1
#endif
#endif

namespace korvex_test {

#if defined(KORVEX_TEST_ASAN)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

// Unqualified calls in the test functions find these for doubles, and korvex's overloads (by
// argument-dependent lookup) for actives, so that one template serves both.
using std::acos;
using std::acosh;
using std::asin;
using std::asinh;
using std::atan;
using std::atan2;
using std::atanh;
using std::cbrt;
using std::ceil;
using std::cos;
using std::cosh;
using std::erf;
using std::erfc;
using std::exp;
using std::exp2;
using std::expm1;
using std::fabs;
using std::floor;
using std::hypot;
using std::log;
using std::log10;
using std::log1p;
using std::log2;
using std::pow;
using std::sin;
using std::sinh;
using std::sqrt;
using std::tan;
using std::tanh;

using korvex::adouble;
using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

constexpr double eps = std::numeric_limits<double>::epsilon();

/// A table from the library's allocators, released with this object.
template <typename Table, void (*release)(Table)>
class OwnedTable {
  public:
    explicit OwnedTable(Table table) : table_(table) {}
    OwnedTable(OwnedTable&& other) noexcept : table_(std::exchange(other.table_, nullptr)) {}
    OwnedTable(const OwnedTable&) = delete;
    OwnedTable& operator=(const OwnedTable&) = delete;
    OwnedTable& operator=(OwnedTable&&) = delete;
    ~OwnedTable() { release(table_); }

    operator Table() const { return table_; }

  private:
    Table table_;
};

/// rows x cols doubles from myalloc2, every entry set to fill.
class Rows : public OwnedTable<double**, korvex::myfree2> {
  public:
    Rows(std::size_t rows, std::size_t cols, double fill = 0.0)
        : OwnedTable(korvex::myalloc2(rows, cols)) {
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) (*this)[i][j] = fill;
        }
    }
};

/// a x b x c doubles from myalloc3, every entry set to fill.
class Cube : public OwnedTable<double***, korvex::myfree3> {
  public:
    Cube(std::size_t a, std::size_t b, std::size_t c, double fill = 0.0)
        : OwnedTable(korvex::myalloc3(a, b, c)) {
        for (std::size_t i = 0; i < a; ++i) {
            for (std::size_t j = 0; j < b; ++j) {
                for (std::size_t k = 0; k < c; ++k) (*this)[i][j][k] = fill;
            }
        }
    }
};

/// A rows x cols table of dependence codes, as the vector reverse and accodec take it.
class Codes {
  public:
    Codes(std::size_t rows, std::size_t cols, short fill = 0)
        : cols_(cols), data_(rows * cols, fill), rows_(rows) {
        for (std::size_t i = 0; i < rows; ++i) rows_[i] = data_.data() + i * cols;
    }
    Codes(Codes&&) = default;  // the rows keep pointing into the moved storage
    Codes(const Codes&) = delete;
    Codes& operator=(const Codes&) = delete;
    operator short**() { return rows_.data(); }
    /// The codes row by row.
    std::vector<std::vector<short>> table() const {
        std::vector<std::vector<short>> result;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            result.emplace_back(data_.begin() + i * cols_, data_.begin() + (i + 1) * cols_);
        }
        return result;
    }

  private:
    std::size_t cols_;
    std::vector<short> data_;
    std::vector<short*> rows_;
};

using ActiveMap = std::function<std::vector<adouble>(const std::vector<adouble>&)>;
using PassiveMap = std::function<Vector(const Vector&)>;

/// A function from R^n to R^m, written once and evaluated on doubles or recorded on actives.
struct Function {
    std::string name;
    int m;
    int n;
    ActiveMap active;
    PassiveMap passive;
};

/// f is a generic callable: given a vector of doubles (or of actives) it returns the m results as
/// a vector of the same element type.
template <typename F>
Function make_function(std::string name, int m, int n, F f) {
    return Function{std::move(name), m, n, [f](const std::vector<adouble>& x) { return f(x); },
                    [f](const Vector& x) { return f(x); }};
}

/// A generic function of x, for make_function, whose one result is the expression.
#define SCALAR_OF_X(expression)                 \
    [](const auto& x) {                         \
        using T = std::decay_t<decltype(x[0])>; \
        return std::vector<T>{expression};      \
    }

/// Records f on tape tag with its independents at x; returns the dependents' recorded values.
inline Vector record(short tag, const Function& f, const Vector& x, int keep = 0) {
    korvex::trace_on(tag, keep);
    std::vector<adouble> ax(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) ax[j] <<= x[j];
    std::vector<adouble> ay = f.active(ax);
    Vector y(ay.size());
    for (std::size_t i = 0; i < ay.size(); ++i) ay[i] >>= y[i];
    korvex::trace_off();
    return y;
}

/// The process's resident memory in KiB, from /proc/self/status.
inline std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    ADD_FAILURE() << "no VmRSS in /proc/self/status";
    return 0;
}

/// sum_i u_i v_i
inline double dot(const Vector& u, const Vector& v) {
    double sum = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) sum += u[i] * v[i];
    return sum;
}

/// The weighted sum u . f(x) of a function's results.
inline std::function<double(const Vector&)> weighted(const Function& f, const Vector& u) {
    return [f, u](const Vector& x) { return dot(u, f.passive(x)); };
}

/// (f(x + h e_j) - f(x - h e_j)) / (2 h)
inline double central_difference(const std::function<double(const Vector&)>& f, Vector x,
                                 std::size_t j, double h) {
    const double centre = x[j];
    x[j] = centre + h;
    const double up = f(x);
    x[j] = centre - h;
    const double down = f(x);
    return (up - down) / (2 * h);
}

/// The central-difference gradient of f at x with step h.
inline Vector central_gradient(const std::function<double(const Vector&)>& f, const Vector& x,
                               double h) {
    Vector g(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) g[j] = central_difference(f, x, j, h);
    return g;
}

/// A Taylor series given coefficient by coefficient.
using Series = std::function<double(int)>;

/// The series of a polynomial: its listed coefficients, then zeros.
inline Series polynomial(Vector coefficients) {
    return [c = std::move(coefficients)](int k) {
        return static_cast<std::size_t>(k) < c.size() ? c[k] : 0.0;
    };
}

/// k!
inline double factorial(int k) {
    double product = 1.0;
    for (int j = 2; j <= k; ++j) product *= j;
    return product;
}

/// The binomial coefficient (p choose k) for real p: coefficient k of (1 + t)^p.
inline double binomial(double p, int k) {
    double product = 1.0;
    for (int j = 0; j < k; ++j) product *= (p - j) / (j + 1);
    return product;
}

/// sin(a + b t) (phase 0) and cos(a + b t) (phase 1): coefficient k is b^k / k! sin(a + (k +
/// phase) pi / 2), the sine at a quarter turn read off exactly.
inline Series sine_series(double a, double b, int phase) {
    return [a, b, phase](int k) {
        const double quarter_turns[] = {std::sin(a), std::cos(a), -std::sin(a), -std::cos(a)};
        return std::pow(b, k) / factorial(k) * quarter_turns[(k + phase) % 4];
    };
}

/// Rows of coefficients 0 .. d of each series, as forward takes them.
inline Rows series_rows(const std::vector<Series>& paths, int d) {
    Rows rows(paths.size(), static_cast<std::size_t>(d) + 1);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (int k = 0; k <= d; ++k) rows[i][k] = paths[i](k);
    }
    return rows;
}

/// The straight path x + t v, as rows for a forward sweep of degree d.
inline Rows line_rows(const Vector& x, const Vector& v, int d) {
    std::vector<Series> paths;
    for (std::size_t j = 0; j < x.size(); ++j) paths.push_back(polynomial({x[j], v[j]}));
    return series_rows(paths, d);
}

/// The unit vector e_i of length n.
inline Vector unit(std::size_t n, std::size_t i) {
    Vector e(n, 0.0);
    e[i] = 1.0;
    return e;
}

/// Names a parameterised test after its case.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace korvex_test
