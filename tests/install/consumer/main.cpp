// Uses the installed korvex package the way a user's program would: records a function on a tape
// and asks for its gradient, then differentiates a second function with the tapeless scalar and
// with the fixed-width one.
// Exits with 1 when a derivative differs from its closed form, or when the library that runs is
// not the version of the installed headers.
#include <cmath>
#include <cstdio>
#include <string>

#include "korvex/korvex.h"
#include "korvex/version.h"
#include "tapeless/adouble.h"
#include "tapeless/fixed.h"

namespace {

int failures = 0;

void expect_near(const char* what, double got, double want) {
    const bool ok = std::fabs(got - want) <= 1e-12 * (1.0 + std::fabs(want));
    std::printf("%-28s %.15g (expected %.15g)%s\n", what, got, want, ok ? "" : "  MISMATCH");
    if (!ok) ++failures;
}

// f(x0, x1) = x0 * x1 + sin(x0), recorded on tape 1 at (x0, x1); its gradient from the tape.
void taped_gradient(double x0, double x1) {
    double fx = 0.0;
    {
        korvex::adouble a;
        korvex::adouble b;
        korvex::adouble f;
        korvex::trace_on(1);
        a <<= x0;
        b <<= x1;
        f = a * b + sin(a);
        f >>= fx;
        korvex::trace_off();
    }
    const double point[2] = {x0, x1};
    double g[2] = {0.0, 0.0};
    korvex::gradient(1, 2, point, g);
    korvex::remove_tape(1);

    expect_near("taped f", fx, x0 * x1 + std::sin(x0));
    expect_near("taped df/dx0", g[0], x1 + std::cos(x0));
    expect_near("taped df/dx1", g[1], x0);
}

// r = sqrt(x * x + y * y) and phi = atan(y / x) at (x, y), with two directions seeded by the
// identity: direction j of each result is its derivative by input j. Scalar is tanfwd::adouble
// or tanfwd::fixed<2>.
template <class Scalar>
void tapeless_jacobian(const std::string& type, double xv, double yv) {
    tanfwd::setNumDir(2);  // before any tapeless scalar exists
    Scalar x;
    Scalar y;
    x = xv;
    y = yv;
    x.setADValue(0, 1.0);
    y.setADValue(1, 1.0);

    Scalar r;
    Scalar phi;
    r = sqrt(x * x + y * y);
    phi = atan(y / x);

    const double rho2 = xv * xv + yv * yv;
    expect_near((type + " r").c_str(), r.getValue(), std::sqrt(rho2));
    expect_near((type + " dr/dx").c_str(), r.getADValue(0), xv / std::sqrt(rho2));
    expect_near((type + " dr/dy").c_str(), r.getADValue(1), yv / std::sqrt(rho2));
    expect_near((type + " dphi/dx").c_str(), phi.getADValue(0), -yv / rho2);
    expect_near((type + " dphi/dy").c_str(), phi.getADValue(1), xv / rho2);
}

// The headers' version macros and the library's own account of its version must agree.
void same_version() {
    const korvex::version_info runs = korvex::library_version();
    const bool ok = runs.major == KORVEX_VERSION_MAJOR && runs.minor == KORVEX_VERSION_MINOR &&
                    runs.patch == KORVEX_VERSION_PATCH;
    std::printf("%-28s %s (headers %s)%s\n", "library version", korvex::library_version_string(),
                KORVEX_VERSION_STRING, ok ? "" : "  MISMATCH");
    if (!ok) ++failures;
}

}  // namespace

int main() {
    same_version();
    taped_gradient(1.5, 0.5);
    tapeless_jacobian<tanfwd::adouble>("tapeless", 3.0, 4.0);
    tapeless_jacobian<tanfwd::fixed<2>>("fixed<2>", 3.0, 4.0);
    std::printf("%s\n", failures == 0 ? "consumer: all derivatives agree" : "consumer: mismatches");
    return failures == 0 ? 0 : 1;
}
