// The nonlinear programs nlp_solve knows: bounds, start points, and objective and constraints
// written once with korvex's active type.
#pragma once

#include <korvex/adouble.h>

#include <vector>

namespace nlp {

/// A bound at or beyond Ipopt's default nlp_upper_bound_inf (1e19): no bound at all.
constexpr double unbounded = 2e19;

/// min f(x) subject to g_lower <= g(x) <= g_upper and x_lower <= x <= x_upper, x in R^n, g in R^m.
struct problem {
    int n = 0;                    ///< number of variables
    int m = 0;                    ///< number of constraints
    std::vector<double> x_lower;  ///< n lower bounds of the variables
    std::vector<double> x_upper;  ///< n upper bounds of the variables
    std::vector<double> g_lower;  ///< m lower bounds of the constraints
    std::vector<double> g_upper;  ///< m upper bounds of the constraints
    std::vector<double> start;    ///< the n coordinates of the starting point
    /// f at the n actives x.
    korvex::adouble (*objective)(const korvex::adouble* x, int n) = nullptr;
    /// g (m actives) at the n actives x; not called when m is 0.
    void (*constraints)(const korvex::adouble* x, int n, korvex::adouble* g) = nullptr;
};

/// sum_{i < n-1} 100 (x_{i+1} - x_i^2)^2 + (1 - x_i)^2: a tridiagonal Hessian, minimum 0 at x = 1.
inline korvex::adouble chained_rosenbrock(const korvex::adouble* x, int n) {
    korvex::adouble f = 0.0;
    for (int i = 0; i + 1 < n; ++i) {
        korvex::adouble valley = x[i + 1] - x[i] * x[i];
        korvex::adouble off_one = 1.0 - x[i];
        f += 100.0 * valley * valley + off_one * off_one;
    }
    return f;
}

/// Hock and Schittkowski's problem 71: four variables, one inequality and one equality.
inline problem hs071() {
    problem p;
    p.n = 4;
    p.m = 2;
    p.x_lower.assign(4, 1.0);
    p.x_upper.assign(4, 5.0);
    p.g_lower = {25.0, 40.0};
    p.g_upper = {unbounded, 40.0};
    p.start = {1.0, 5.0, 5.0, 1.0};
    p.objective = [](const korvex::adouble* x, int) -> korvex::adouble {
        return x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2];
    };
    p.constraints = [](const korvex::adouble* x, int, korvex::adouble* g) {
        g[0] = x[0] * x[1] * x[2] * x[3];
        g[1] = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3];
    };
    return p;
}

/// The chained Rosenbrock function of n >= 2 variables, unconstrained, from x_i = 3 as
/// luksan_vlcek1. From the classic alternating start (-1.2, 1, -1.2, ...) the Hessian is indefinite
/// along the whole chain: Ipopt's Newton steps then crawl, about 1.5 n iterations, into the local
/// minimum near x_0 = -1 (objective 3.98662...) rather than reaching 0.
inline problem rosenbrock(int n) {
    problem p;
    p.n = n;
    p.x_lower.assign(n, -unbounded);
    p.x_upper.assign(n, unbounded);
    p.start.assign(n, 3.0);
    p.objective = chained_rosenbrock;
    return p;
}

/// The chained Rosenbrock function of n >= 3 variables under n - 2 chained equality constraints
/// (Luksan and Vlcek's sparse equality-constrained test problem 5.1).
inline problem luksan_vlcek1(int n) {
    problem p;
    p.n = n;
    p.m = n - 2;
    p.x_lower.assign(n, -unbounded);
    p.x_upper.assign(n, unbounded);
    p.g_lower.assign(p.m, 0.0);
    p.g_upper.assign(p.m, 0.0);
    p.start.assign(n, 3.0);
    p.objective = chained_rosenbrock;
    p.constraints = [](const korvex::adouble* x, int n, korvex::adouble* g) {
        for (int i = 0; i + 2 < n; ++i) {
            const korvex::adouble& a = x[i];
            const korvex::adouble& b = x[i + 1];
            const korvex::adouble& c = x[i + 2];
            g[i] = 3.0 * b * b * b + 2.0 * c - 5.0 + sin(b - c) * sin(b + c) + 4.0 * b -
                   a * exp(a - b) - 3.0;
        }
    };
    return p;
}

/// A problem nlp_solve can be asked for by name.
struct catalogue_entry {
    const char* name;        ///< the name on the command line
    int min_n;               ///< the smallest size it takes; 0: a fixed size, no N
    int default_n;           ///< the size without N
    problem (*make)(int n);  ///< builds it for size n
};

/// Every problem by name.
inline const std::vector<catalogue_entry>& catalogue() {
    static const std::vector<catalogue_entry> entries = {
        {"hs071", 0, 4, [](int) { return hs071(); }},
        {"rosenbrock", 2, 1000, rosenbrock},
        {"luksan_vlcek1", 3, 1000, luksan_vlcek1},
    };
    return entries;
}

}  // namespace nlp
