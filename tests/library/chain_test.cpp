// Chains of statements, each reading the result of one before it. The value and gradient sweeps
// hand that result (the value forward, the adjoint backward) to the next operation in a register;
// whatever comes between, or reads it too, they must give what the point drivers give, which keep
// every result in memory, bit for bit, and what the tangent sweep gives, up to rounding.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "library_support.h"

namespace {

using namespace korvex_test;

bool same_bits(double a, double b) {
    static_assert(sizeof a == sizeof(std::uint64_t), "doubles of 64 bits");
    return std::memcmp(&a, &b, sizeof a) == 0;
}

constexpr int inputs = 7;

/// One chain, written once for doubles and actives: x(k) is input k, an independent declared
/// where it is first read when recording (each is read once, in order), so that independents
/// fall between the chain's statements.
struct Chain {
    const char* name;
    std::function<double(const std::function<double(int)>&)> passive;
    std::function<adouble(const std::function<adouble(int)>&)> active;
};

void PrintTo(const Chain& c, std::ostream* out) { *out << c.name; }

template <typename F>
Chain chain(const char* name, F f) {
    return Chain{name, [f](const std::function<double(int)>& x) { return f(x); },
                 [f](const std::function<adouble(int)>& x) { return f(x); }};
}

/// y = 2 u, an external call, with its adjoint.
class Twice : public korvex::external_function {
  public:
    const char* name() const override { return "twice"; }
    void evaluate(int, const double* u, int, double* y) override { y[0] = 2.0 * u[0]; }
    void adjoints(int, const double*, int, const double*, int q, const double* const* U,
                  double* const* Z) override {
        for (int r = 0; r < q; ++r) Z[r][0] += U[r][0] * 2.0;
    }
};

/// u * 2, through the call while recording with calls, else as a statement.
bool through_call = false;
double twice(double u) { return 2.0 * u; }
adouble twice(const adouble& u) {
    if (!through_call) return 2.0 * u;
    adouble y;
    korvex::call_external(std::make_shared<Twice>(), 1, &u, 1, &y);
    return y;
}

const std::vector<Chain>& chains() {
    static const std::vector<Chain> all{
        chain("independents between",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) y *= x(k);
                  return y;
              }),
        chain("scaled sum",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T z = 0.5 * x(0);
                  for (int k = 1; k < inputs; ++k) z += (0.25 + k) * x(k);
                  return z;
              }),
        chain("read twice",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) y = y * y * 0.5 + x(k);
                  return y;
              }),
        chain("read twice and later again",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) {
                      const T t = y + 0.7 * y;
                      y = t * y * x(k) + 0.3 * y;
                  }
                  return y;
              }),
        chain("read as second argument",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) {
                      const T a = x(k);
                      y = a - y;
                      y = a * y;
                      y = 1.5 - y;
                      y = -y;
                  }
                  return y;
              }),
        chain("comparisons between",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) {
                      const T a = x(k);
                      y = y * a;
                      if (y > 0.5 * a) {
                          y = y - a;
                      } else {
                          y = y + a;
                      }
                  }
                  return y;
              }),
        chain("other operations between",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) {
                      const T t = y * x(k);
                      y = sin(t) + t;
                      y = y / 1.5 - exp(y * 0.25);
                  }
                  return y;
              }),
        chain("adjoints from several later operations",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) {
                      const T a = x(k);
                      const T t = y * a;
                      const T u = t * a + y;
                      y = (u - t) * t + u * y;
                  }
                  return y;
              }),
        chain("calls between",
              [](const auto& x) {
                  using T = decltype(x(0));
                  T y = x(0);
                  for (int k = 1; k < inputs; ++k) {
                      const T a = x(k);
                      y = twice(y * a) + a;
                      y = y - twice(y);
                  }
                  return y;
              }),
    };
    return all;
}

/// Records c at x0 on tag, with twice through calls or not.
void record_chain(short tag, const Chain& c, const Vector& x0, bool calls) {
    through_call = calls;
    korvex::trace_on(tag);
    std::vector<adouble> x(x0.size());
    adouble y = c.active([&](int k) {
        x[static_cast<std::size_t>(k)] <<= x0[static_cast<std::size_t>(k)];
        return x[static_cast<std::size_t>(k)];
    });
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    through_call = false;
}

class Chains : public ::testing::TestWithParam<Chain> {};

Vector point(double shift) {
    Vector x(inputs);
    for (int k = 0; k < inputs; ++k) x[static_cast<std::size_t>(k)] = 0.7 + 0.05 * k + shift;
    return x;
}

/// At points other than the recorded one: the value against the plain code and the point driver,
/// the gradient against the point driver and the tangents.
TEST_P(Chains, GiveWhatSweepsFromMemoryGive) {
    const Chain& c = GetParam();
    const short tag = 41;
    record_chain(tag, c, point(0.0), false);
    const std::vector<Vector> points{point(0.003), point(-0.002), point(0.001)};
    Rows X(points.size(), inputs), Y(points.size(), 1), G(points.size(), inputs);
    for (std::size_t p = 0; p < points.size(); ++p) {
        for (int k = 0; k < inputs; ++k) X[p][k] = points[p][static_cast<std::size_t>(k)];
    }
    ASSERT_EQ(0, korvex::forward_points(tag, 1, inputs, 3, X, Y));
    ASSERT_EQ(0, korvex::gradient_points(tag, inputs, 3, X, G));
    for (std::size_t p = 0; p < points.size(); ++p) {
        const Vector& x = points[p];
        double y = 0.0;
        ASSERT_EQ(0, korvex::forward(tag, 1, inputs, 0, x.data(), &y));
        const double plain = c.passive([&](int k) { return x[static_cast<std::size_t>(k)]; });
        EXPECT_PRED2(same_bits, plain, y) << c.name << ", point " << p;
        EXPECT_PRED2(same_bits, Y[p][0], y) << c.name << ", point " << p;
        Vector g(inputs);
        ASSERT_EQ(0, korvex::gradient(tag, inputs, x.data(), g.data()));
        for (int k = 0; k < inputs; ++k) {
            EXPECT_PRED2(same_bits, G[p][k], g[static_cast<std::size_t>(k)])
                << c.name << ", point " << p << ", input " << k;
            Vector v(inputs, 0.0);
            v[static_cast<std::size_t>(k)] = 1.0;
            double tangent = 0.0;
            ASSERT_EQ(0, korvex::jac_vec(tag, 1, inputs, x.data(), v.data(), &tangent));
            // The tangent sweep sums the same products in another order.
            EXPECT_NEAR(tangent, g[static_cast<std::size_t>(k)], 1e-12 * (1.0 + std::fabs(tangent)))
                << c.name << ", point " << p << ", input " << k;
        }
    }
}

/// With twice as a call between the chain's statements (and the walks without their fast path),
/// the value and gradient equal those of the flat recording, bit for bit: the call's adjoint
/// multiplies by 2 as the statement does.
TEST_P(Chains, ThroughCallsGiveWhatTheFlatRecordingGives) {
    const Chain& c = GetParam();
    const short flat = 42, called = 43;
    record_chain(flat, c, point(0.0), false);
    record_chain(called, c, point(0.0), true);
    for (const double shift : {0.003, -0.002}) {
        const Vector x = point(shift);
        double y_flat = 0.0, y_called = 0.0;
        ASSERT_EQ(0, korvex::forward(flat, 1, inputs, 0, x.data(), &y_flat));
        ASSERT_EQ(0, korvex::forward(called, 1, inputs, 0, x.data(), &y_called));
        EXPECT_PRED2(same_bits, y_flat, y_called) << c.name;
        Vector g_flat(inputs), g_called(inputs);
        ASSERT_EQ(0, korvex::gradient(flat, inputs, x.data(), g_flat.data()));
        ASSERT_EQ(0, korvex::gradient(called, inputs, x.data(), g_called.data()));
        for (int k = 0; k < inputs; ++k) {
            EXPECT_PRED2(same_bits, g_flat[static_cast<std::size_t>(k)],
                         g_called[static_cast<std::size_t>(k)])
                << c.name << ", input " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Statements, Chains, ::testing::ValuesIn(chains()),
                         [](const ::testing::TestParamInfo<Chain>& info) {
                             std::string name;
                             for (const char* s = info.param.name; *s != '\0'; ++s) {
                                 if (std::isalnum(static_cast<unsigned char>(*s))) name += *s;
                             }
                             return name;
                         });

}  // namespace
