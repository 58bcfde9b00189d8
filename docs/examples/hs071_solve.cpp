// HS071 with korvex::nlp::solve, the guide's example of the optimiser call; exits with 1 unless it
// reaches the published optimum 17.0140173.
#include <cmath>
#include <cstdio>
#include <vector>

#include "korvex/nlp.h"

int main() {
    using korvex::adouble;
    // min x0 x3 (x0 + x1 + x2) + x2  s.t.  x0 x1 x2 x3 >= 25,  sum of x_i^2 = 40,  1 <= x <= 5
    auto fg = [](const std::vector<adouble>& x, std::vector<adouble>& fg) {
        fg[0] = x[0] * x[3] * (x[0] + x[1] + x[2]) + x[2];
        fg[1] = x[0] * x[1] * x[2] * x[3];
        fg[2] = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3];
    };
    const double none = INFINITY;
    korvex::nlp::bounds b;
    b.x_lower = {1, 1, 1, 1};
    b.x_upper = {5, 5, 5, 5};
    b.g_lower = {25, 40};
    b.g_upper = {none, 40};
    const korvex::nlp::result r = korvex::nlp::solve(4, 2, {1, 5, 5, 1}, b, fg);
    std::printf("%s: f = %.7f at (%.4f, %.4f, %.4f, %.4f) after %d iterations\n",
                r.status_text.c_str(), r.objective, r.x[0], r.x[1], r.x[2], r.x[3], r.iterations);
    return r.status == 0 && std::fabs(r.objective - 17.0140173) < 1e-6 ? 0 : 1;
}
