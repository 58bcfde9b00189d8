// A user of the installed korvex::nlp: solves min (x0 - 1)^2 + (x1 - 2)^2 subject to x0 + x1 = 1,
// whose solution is (0, 1) with objective 2; exits with 1 otherwise.
#include <korvex/nlp.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main() {
    const korvex::nlp::result r = korvex::nlp::solve(
        2, 1, {3.0, 3.0}, {{}, {}, {1.0}, {1.0}},
        [](const std::vector<korvex::adouble>& x, std::vector<korvex::adouble>& fg) {
            fg[0] = (x[0] - 1.0) * (x[0] - 1.0) + (x[1] - 2.0) * (x[1] - 2.0);
            fg[1] = x[0] + x[1];
        });
    std::printf("korvex::nlp: %s, objective %.9f\n", r.status_text.c_str(), r.objective);
    return r.status == 0 && std::fabs(r.objective - 2.0) < 1e-8 ? 0 : 1;
}
