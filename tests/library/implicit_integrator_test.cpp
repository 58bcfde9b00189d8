// The worked example of the guide's section on tapes that call other code: an implicit Euler
// integrator whose Newton solve is an external function, differentiated by loop_gradient. The
// guide shows the part between the markers verbatim.
#include "library_support.h"

namespace korvex_test {
namespace {

// guide excerpt begins
/// One implicit Euler step of y' = f(y, p) = (-p0 y0^3 + y1, -y0 - p1 y1): the state y that
/// solves G(y) = y - x - h f(y, p) = 0 for the state x before the step, found by Newton's method.
/// Inputs (x0, x1, p0, p1), outputs (y0, y1). Its derivatives follow from G(y(x, p), x, p) = 0:
/// y' = A^{-1} [I, h f_p] with A = I - h f_y, so tangents solve with A and adjoints with A^T.
class ImplicitStep : public korvex::external_function {
  public:
    explicit ImplicitStep(double h) : h_(h) {}
    const char* name() const override { return "implicit_step"; }

    void evaluate(int, const double* in, int, double* y) override {
        y[0] = in[0];
        y[1] = in[1];
        for (int iteration = 0; iteration < 50; ++iteration) {
            const double g0 = y[0] - in[0] - h_ * (-in[2] * y[0] * y[0] * y[0] + y[1]);
            const double g1 = y[1] - in[1] - h_ * (-y[0] - in[3] * y[1]);
            double d0 = 0, d1 = 0;
            solve(in, y, false, g0, g1, d0, d1);
            y[0] -= d0;
            y[1] -= d1;
            if (std::fabs(d0) + std::fabs(d1) <= 1e-15 * (1 + std::fabs(y[0]) + std::fabs(y[1])))
                break;
        }
    }

    void tangents(int, const double* in, int, const double* y, int p, const double* const* X,
                  double* const* Y) override {
        for (int k = 0; k < p; ++k) {
            // G's partials in x are -I, in p -h f_p: the right-hand side is dx + h f_p dp.
            const double r0 = X[0][k] - h_ * y[0] * y[0] * y[0] * X[2][k];
            const double r1 = X[1][k] - h_ * y[1] * X[3][k];
            solve(in, y, false, r0, r1, Y[0][k], Y[1][k]);
        }
    }

    void adjoints(int, const double* in, int, const double* y, int q, const double* const* U,
                  double* const* Z) override {
        for (int w = 0; w < q; ++w) {
            double v0 = 0, v1 = 0;  // v = A^{-T} u
            solve(in, y, true, U[w][0], U[w][1], v0, v1);
            Z[w][0] += v0;
            Z[w][1] += v1;
            Z[w][2] -= h_ * y[0] * y[0] * y[0] * v0;
            Z[w][3] -= h_ * y[1] * v1;
        }
    }

  private:
    /// (s0, s1) = A^{-1} (r0, r1), or A^{-T} (r0, r1), for A = I - h f_y at y.
    void solve(const double* in, const double* y, bool transposed, double r0, double r1, double& s0,
               double& s1) const {
        const double a00 = 1 + h_ * 3 * in[2] * y[0] * y[0], a11 = 1 + h_ * in[3];
        const double a01 = transposed ? h_ : -h_, a10 = transposed ? -h_ : h_;
        const double det = a00 * a11 - a01 * a10;
        s0 = (a11 * r0 - a01 * r1) / det;
        s1 = (a00 * r1 - a10 * r0) / det;
    }

    double h_;
};

/// The step tape (state, then parameters; the new state) and the objective J = y0^2 + y1^2.
void record_integrator(short step_tag, short objective_tag, double h) {
    auto step = std::make_shared<ImplicitStep>(h);
    double value = 0;
    korvex::trace_on(step_tag);
    adouble in[4], out[2];
    for (adouble& a : in) a <<= 0.5;
    korvex::call_external(step, 4, in, 2, out);
    for (adouble& y : out) y >>= value;
    korvex::trace_off();

    korvex::trace_on(objective_tag);
    adouble x[4];
    for (adouble& a : x) a <<= 0.5;
    adouble J = x[0] * x[0] + x[1] * x[1];
    J >>= value;
    korvex::trace_off();
}

/// J after `steps` steps from x0 with parameters p, and its gradient, storing 20 states at most.
double integrator_gradient(short step_tag, short objective_tag, long steps, const double* x0,
                           const double* p, double* gx0, double* gp) {
    double J = 0;
    korvex::loop_gradient(step_tag, objective_tag, 2, 2, steps, 20, x0, p, &J, gx0, gp);
    return J;
}
// guide excerpt ends

/// J by the integrator in doubles.
double integrate(long steps, const Vector& x0, const Vector& p, double h) {
    ImplicitStep step(h);
    double in[4] = {x0[0], x0[1], p[0], p[1]}, y[2];
    for (long k = 0; k < steps; ++k) {
        step.evaluate(4, in, 2, y);
        in[0] = y[0];
        in[1] = y[1];
    }
    return in[0] * in[0] + in[1] * in[1];
}

TEST(ImplicitIntegrator, GradientMatchesDifferencesAndTheFlatRecording) {
    constexpr short step_tag = 211, objective_tag = 212, flat_tag = 213;
    const double h = 0.01;
    const long steps = 2000;
    record_integrator(step_tag, objective_tag, h);
    const Vector x0{1.2, -0.3}, p{0.8, 0.4};
    Vector gx0(2), gp(2);
    const double J = integrator_gradient(step_tag, objective_tag, steps, x0.data(), p.data(),
                                         gx0.data(), gp.data());
    EXPECT_NEAR(J, integrate(steps, x0, p, h), 1e-13);

    // Central differences: the Newton solves converge to 1e-15, so steps of 1e-5 leave errors
    // near 1e-10 from truncation and rounding together.
    const Vector input{x0[0], x0[1], p[0], p[1]};
    const Vector gradient{gx0[0], gx0[1], gp[0], gp[1]};
    for (int j = 0; j < 4; ++j) {
        Vector plus = input, minus = input;
        plus[j] += 1e-5;
        minus[j] -= 1e-5;
        const double difference =
            (integrate(steps, {plus[0], plus[1]}, {plus[2], plus[3]}, h) -
             integrate(steps, {minus[0], minus[1]}, {minus[2], minus[3]}, h)) /
            2e-5;
        EXPECT_NEAR(gradient[j], difference, 1e-8) << "entry " << j;
    }

    // The whole loop on one tape, one external operation per step.
    auto step = std::make_shared<ImplicitStep>(h);
    korvex::trace_on(flat_tag);
    std::vector<adouble> x(4);
    for (int j = 0; j < 4; ++j) x[j] <<= input[j];
    for (long k = 0; k < steps; ++k) {
        adouble in[4] = {x[0], x[1], x[2], x[3]}, out[2];
        korvex::call_external(step, 4, in, 2, out);
        x[0] = out[0];
        x[1] = out[1];
    }
    adouble flat_J = x[0] * x[0] + x[1] * x[1];
    double value;
    flat_J >>= value;
    korvex::trace_off();
    Vector flat(4);
    korvex::gradient(flat_tag, 4, input.data(), flat.data());
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(gradient[j], flat[j], 1e-12 * std::max(1.0, std::fabs(flat[j])))
            << "entry " << j;
    }
}

}  // namespace
}  // namespace korvex_test
