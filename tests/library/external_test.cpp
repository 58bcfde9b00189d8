// External functions on a tape: every driver against the same function recorded flat, the
// errors for what a function does not provide, callbacks that throw, and sweeps of one tape in
// several threads calling one object.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "library_support.h"

namespace korvex_test {
namespace {

constexpr short external_tape = 201;
constexpr short flat_tape = 202;
constexpr short scalar_external = 203;
constexpr short scalar_flat = 204;

/// F(u) = (u0 sin u1 + u2^2, exp(u0 u2)): written once for doubles and actives.
template <typename T>
void inner(const T* u, T* y) {
    y[0] = u[0] * sin(u[1]) + u[2] * u[2];
    y[1] = exp(u[0] * u[2]);
}

/// F with its derivatives in closed form. Counts its evaluations; throws for u0 > 10.
class Inner : public korvex::external_function {
  public:
    explicit Inner(bool second_order = true) : second_order_(second_order) {}
    const char* name() const override { return "inner"; }
    void evaluate(int, const double* u, int, double* y) override {
        evaluations.fetch_add(1, std::memory_order_relaxed);
        if (u[0] > 10) throw std::domain_error("inner: u0 out of range");
        inner(u, y);
    }
    void tangents(int, const double* u, int, const double*, int p, const double* const* X,
                  double* const* Y) override {
        const double e = std::exp(u[0] * u[2]);
        for (int k = 0; k < p; ++k) {
            Y[0][k] =
                std::sin(u[1]) * X[0][k] + u[0] * std::cos(u[1]) * X[1][k] + 2 * u[2] * X[2][k];
            Y[1][k] = e * (u[2] * X[0][k] + u[0] * X[2][k]);
        }
    }
    void adjoints(int, const double* u, int, const double*, int q, const double* const* U,
                  double* const* Z) override {
        const double e = std::exp(u[0] * u[2]);
        for (int w = 0; w < q; ++w) {
            Z[w][0] += U[w][0] * std::sin(u[1]) + U[w][1] * e * u[2];
            Z[w][1] += U[w][0] * u[0] * std::cos(u[1]);
            Z[w][2] += U[w][0] * 2 * u[2] + U[w][1] * e * u[0];
        }
    }
    bool weighted_hessian(int, const double* u, int, const double* w, double* const* H) override {
        if (!second_order_) return false;
        const double e = std::exp(u[0] * u[2]);
        H[0][0] = w[1] * e * u[2] * u[2];
        H[1][0] = w[0] * std::cos(u[1]);
        H[1][1] = -w[0] * u[0] * std::sin(u[1]);
        H[2][0] = w[1] * e * (1 + u[0] * u[2]);
        H[2][1] = 0.0;
        H[2][2] = 2 * w[0] + w[1] * e * u[0] * u[0];
        return true;
    }
    void jacobian_pattern(int, int, std::vector<std::vector<int>>& rows) const override {
        rows = {{0, 1, 2}, {0, 2}};
    }
    std::atomic<long> evaluations{0};

  private:
    bool second_order_;
};

/// Only evaluate: every derivative is missing.
class ValuesOnly : public korvex::external_function {
  public:
    const char* name() const override { return "values_only"; }
    void evaluate(int, const double* u, int, double* y) override { inner(u, y); }
};

/// The outer function of x (4 entries): F of three combinations of x, then two results (or
/// their sum, for the scalar tapes). Calls F through `call` (external or flat).
template <typename Call>
void record_outer(short tag, const Vector& x0, bool scalar, Call&& call) {
    korvex::trace_on(tag);
    std::vector<adouble> x(4);
    for (int i = 0; i < 4; ++i) x[i] <<= x0[i];
    adouble u[3] = {x[0] * x[1], sin(x[2]) + x[3], x[1] - 0.5};
    adouble y[2];
    call(u, y);
    std::vector<adouble> out{y[0] * x[3] + y[1], y[1] / (1 + x[0] * x[0])};
    if (scalar) out = {out[0] + out[1] * out[1]};
    for (adouble& o : out) {
        double v;
        o >>= v;
    }
    korvex::trace_off();
}

struct Tapes {
    std::shared_ptr<Inner> function;
    Vector x0{0.7, -0.4, 1.3, 0.2};

    explicit Tapes(std::shared_ptr<Inner> f = std::make_shared<Inner>()) : function(std::move(f)) {
        for (bool scalar : {false, true}) {
            record_outer(
                scalar ? scalar_external : external_tape, x0, scalar,
                [this](adouble* u, adouble* y) { korvex::call_external(function, 3, u, 2, y); });
            record_outer(scalar ? scalar_flat : flat_tape, x0, scalar,
                         [](adouble* u, adouble* y) { inner(u, y); });
        }
    }
};

void expect_close(const Vector& got, const Vector& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-13 * std::max(1.0, std::fabs(want[i])))
            << what << " entry " << i;
    }
}

Vector flatten(const Rows& rows, std::size_t m, std::size_t n, bool lower = false) {
    Vector out;
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < (lower ? i + 1 : n); ++j) out.push_back(rows[i][j]);
    }
    return out;
}

/// Every driver of the vector and the scalar tape against the flat recordings at a new point.
TEST(ExternalFunction, EveryDriverMatchesTheFlatRecording) {
    Tapes tapes;
    const Vector x{0.9, -0.6, 0.4, 0.35};
    const Vector v{0.3, -1.1, 0.8, 0.5};
    const Vector u{1.5, -0.7};
    using Driver = std::function<Vector(short tag)>;
    const std::vector<std::pair<std::string, Driver>> vector_drivers = {
        {"forward values",
         [&](short tag) {
             Vector y(2);
             korvex::forward(tag, 2, 4, 0, x.data(), y.data());
             return y;
         }},
        {"forward degree 1",
         [&](short tag) {
             Rows X(4, 2), Y(2, 2);
             for (int j = 0; j < 4; ++j) X[j][0] = x[j], X[j][1] = v[j];
             korvex::forward(tag, 2, 4, 1, 0, X, Y);
             return flatten(Y, 2, 2);
         }},
        {"forward degree 1 kept, reverse degree 1",
         [&](short tag) {
             Rows X(4, 2), Y(2, 2), Z(4, 2);
             for (int j = 0; j < 4; ++j) X[j][0] = x[j], X[j][1] = v[j];
             korvex::forward(tag, 2, 4, 1, 2, X, Y);
             korvex::reverse(tag, 2, 4, 1, u.data(), Z);
             return flatten(Z, 4, 2);
         }},
        {"vector reverse degree 0",
         [&](short tag) {
             Vector y(2);
             korvex::forward(tag, 2, 4, 1, x.data(), y.data());
             Cube Z(2, 4, 1);
             Codes nz(2, 4);
             korvex::reverse(tag, 2, 4, 0, Z, nz);
             Vector out;
             for (int i = 0; i < 2; ++i)
                 for (int j = 0; j < 4; ++j) out.push_back(Z[i][j][0]);
             return out;
         }},
        {"jacobian",
         [&](short tag) {
             Rows J(2, 4);
             korvex::jacobian(tag, 2, 4, x.data(), J);
             return flatten(J, 2, 4);
         }},
        {"jac_vec",
         [&](short tag) {
             Vector Jv(2);
             korvex::jac_vec(tag, 2, 4, x.data(), v.data(), Jv.data());
             return Jv;
         }},
        {"vec_jac",
         [&](short tag) {
             Vector uJ(4);
             korvex::vec_jac(tag, 2, 4, x.data(), u.data(), uJ.data());
             return uJ;
         }},
        {"lagrange_hessian",
         [&](short tag) {
             Rows H(4, 4);
             korvex::lagrange_hessian(tag, 2, 4, x.data(), u.data(), H);
             return flatten(H, 4, 4, true);
         }},
        {"lagrange_hess_vec",
         [&](short tag) {
             Vector Hv(4);
             korvex::lagrange_hess_vec(tag, 2, 4, x.data(), u.data(), v.data(), Hv.data());
             return Hv;
         }},
        {"sparse_jac",
         [&](short tag) {
             korvex::sparse_matrix J;
             korvex::sparse_jac(tag, 2, 4, x.data(), J);
             return J.value;
         }},
    };
    for (const auto& [name, driver] : vector_drivers) {
        expect_close(driver(external_tape), driver(flat_tape), name);
    }
    const std::vector<std::pair<std::string, Driver>> scalar_drivers = {
        {"gradient",
         [&](short tag) {
             Vector g(4);
             korvex::gradient(tag, 4, x.data(), g.data());
             return g;
         }},
        {"hessian",
         [&](short tag) {
             Rows H(4, 4);
             korvex::hessian(tag, 4, x.data(), H);
             return flatten(H, 4, 4, true);
         }},
        {"hess_vec",
         [&](short tag) {
             Vector Hv(4);
             korvex::hess_vec(tag, 4, x.data(), v.data(), Hv.data());
             return Hv;
         }},
        {"sparse_hess",
         [&](short tag) {
             korvex::sparse_matrix H;
             korvex::sparse_hess(tag, 4, x.data(), H);
             Rows dense(4, 4);
             for (std::size_t e = 0; e < H.value.size(); ++e)
                 dense[H.row[e]][H.col[e]] = H.value[e];
             return flatten(dense, 4, 4, true);
         }},
    };
    for (const auto& [name, driver] : scalar_drivers) {
        expect_close(driver(scalar_external), driver(scalar_flat), name);
    }
}

/// The patterns follow the function's declared structure: the Jacobian's is the flat one (the
/// declaration is exact), the Hessian's covers the flat one.
TEST(ExternalFunction, PatternsFollowTheDeclaredStructure) {
    Tapes tapes;
    korvex::sparse_matrix external, flat;
    korvex::jac_pattern(external_tape, 2, 4, external);
    korvex::jac_pattern(flat_tape, 2, 4, flat);
    EXPECT_EQ(external.row, flat.row);
    EXPECT_EQ(external.col, flat.col);
    korvex::hess_pattern(scalar_external, 4, external);
    korvex::hess_pattern(scalar_flat, 4, flat);
    for (std::size_t e = 0; e < flat.row.size(); ++e) {
        bool found = false;
        for (std::size_t f = 0; f < external.row.size(); ++f) {
            found |= external.row[f] == flat.row[e] && external.col[f] == flat.col[e];
        }
        EXPECT_TRUE(found) << flat.row[e] << ", " << flat.col[e];
    }
    // Dependence codes: transcendental through the call wherever the flat tape has a path.
    Vector y(2);
    Cube Z(2, 4, 1);
    Codes nz(2, 4), flat_nz(2, 4);
    korvex::forward(external_tape, 2, 4, 1, tapes.x0.data(), y.data());
    korvex::reverse(external_tape, 2, 4, 0, Z, nz);
    korvex::forward(flat_tape, 2, 4, 1, tapes.x0.data(), y.data());
    korvex::reverse(flat_tape, 2, 4, 0, Z, flat_nz);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(nz[i][j], flat_nz[i][j] > 0 ? 4 : 0) << i << ", " << j;
    }
}

/// What a function does not provide is an unsupported_derivative naming it, the driver and what
/// is missing; the tape stays usable for what it does provide.
TEST(ExternalFunction, MissingDerivativesAreErrors) {
    Tapes tapes(std::make_shared<Inner>(false));
    constexpr short values_only = 205;
    record_outer(values_only, tapes.x0, true, [](adouble* u, adouble* y) {
        korvex::call_external(std::make_shared<ValuesOnly>(), 3, u, 2, y);
    });
    const Vector x{0.9, -0.6, 0.4, 0.35};
    Rows H(4, 4), X(4, 3, 0.5), Y(1, 3), Y2(2, 3);
    Vector g(4);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"gradient without adjoints",
         [&] { korvex::gradient(values_only, 4, x.data(), g.data()); },
         {"gradient", "values_only", "adjoints"}},
        {"jac_vec without tangents",
         [&] {
             Vector y(1);
             korvex::jac_vec(values_only, 1, 4, x.data(), x.data(), y.data());
         },
         {"jac_vec", "values_only", "tangents"}},
        {"hessian without weighted_hessian",
         [&] { korvex::hessian(scalar_external, 4, x.data(), H); },
         {"hessian", "inner", "second derivatives"}},
        {"forward of degree 2",
         [&] { korvex::forward(external_tape, 2, 4, 2, 0, X, Y2); },
         {"forward", "inner", "degree 2"}},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error: " << c.name;
        } catch (const korvex::unsupported_derivative& e) {
            for (const std::string& word : c.words) {
                EXPECT_NE(std::string(e.what()).find(word), std::string::npos)
                    << c.name << ": " << e.what();
            }
        }
    }
    Vector y(1), flat_y(1);
    korvex::forward(values_only, 1, 4, 0, x.data(), y.data());
    korvex::forward(scalar_flat, 1, 4, 0, x.data(), flat_y.data());
    EXPECT_EQ(y[0], flat_y[0]);
    Vector flat_g(4);
    korvex::gradient(scalar_external, 4, x.data(), g.data());
    korvex::gradient(scalar_flat, 4, x.data(), flat_g.data());
    expect_close(g, flat_g, "gradient after the errors");
}

/// An exception from a callback reaches the caller of the driver; the tape and the workspace
/// serve the next call.
TEST(ExternalFunction, ThrowingCallbackLeavesTheTapeUsable) {
    Tapes tapes;
    const Vector bad{20.0, 1.0, 0.4, 0.35};  // u0 = x0 x1 = 20 > 10
    const Vector x{0.9, -0.6, 0.4, 0.35};
    Vector g(4), flat_g(4);
    EXPECT_THROW(korvex::gradient(scalar_external, 4, bad.data(), g.data()), std::domain_error);
    Vector y(2);
    EXPECT_THROW(korvex::forward(external_tape, 2, 4, 0, bad.data(), y.data()), std::domain_error);
    korvex::gradient(scalar_external, 4, x.data(), g.data());
    korvex::gradient(scalar_flat, 4, x.data(), flat_g.data());
    expect_close(g, flat_g, "gradient after the throw");
}

/// One object called from the sweeps of several threads at once: the results are those of one
/// thread, and every call was made.
TEST(ExternalFunction, SweepsInSeveralThreadsShareTheObject) {
    Tapes tapes;
    constexpr int threads = 4, rounds = 200;
    std::vector<Vector> got(threads);
    const long before = tapes.function->evaluations.load();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Vector x{0.9 + 0.01 * t, -0.6, 0.4, 0.35}, g(4);
            for (int r = 0; r < rounds; ++r)
                korvex::gradient(scalar_external, 4, x.data(), g.data());
            got[t] = g;
        });
    }
    for (std::thread& thread : pool) thread.join();
    EXPECT_EQ(tapes.function->evaluations.load() - before, threads * rounds);
    for (int t = 0; t < threads; ++t) {
        Vector x{0.9 + 0.01 * t, -0.6, 0.4, 0.35}, flat(4);
        korvex::gradient(scalar_flat, 4, x.data(), flat.data());
        expect_close(got[t], flat, "thread " + std::to_string(t));
    }
}

/// What the library can check of a function and of the call is refused with an argument_error
/// naming the function, and the recording goes on as if the call had not been made. (What a
/// callback writes into the arrays it is given cannot be checked: see external_function.)
TEST(ExternalFunction, WrongSizesAreRefusedAndTheRecordingGoesOn) {
    class Pattern : public korvex::external_function {
      public:
        explicit Pattern(std::vector<std::vector<int>> rows) : rows_(std::move(rows)) {}
        const char* name() const override { return "bad_pattern"; }
        void evaluate(int, const double* x, int, double* y) override { y[0] = y[1] = x[0]; }
        void jacobian_pattern(int, int, std::vector<std::vector<int>>& rows) const override {
            rows = rows_;
        }

      private:
        std::vector<std::vector<int>> rows_;
    };
    constexpr short tag = 208;
    korvex::trace_on(tag);
    adouble x[2], y[2];
    x[0] <<= 1.5;
    x[1] <<= 2.5;
    struct Case {
        std::function<void()> call;
        std::string words;
    };
    const std::vector<Case> cases = {
        {[&] {
             korvex::call_external(std::make_shared<Pattern>(std::vector<std::vector<int>>{{0}}), 2,
                                   x, 2, y);
         },
         "jacobian_pattern gave 1 rows; m = 2"},
        {[&] {
             korvex::call_external(
                 std::make_shared<Pattern>(std::vector<std::vector<int>>{{0}, {2}}), 2, x, 2, y);
         },
         "names input 2"},
        {[&] { korvex::call_external(std::make_shared<ValuesOnly>(), 2, x, 0, y); }, "m = 0"},
        {[&] { korvex::call_external(std::make_shared<ValuesOnly>(), -1, x, 2, y); }, "n = -1"},
        {[&] { korvex::call_external(nullptr, 2, x, 2, y); }, "null"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error: " << c.words;
        } catch (const korvex::argument_error& e) {
            EXPECT_NE(std::string(e.what()).find("call_external"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
        }
    }
    adouble z = x[0] * x[1];
    double value;
    z >>= value;
    korvex::trace_off();
    std::size_t stats[korvex::stat_count];
    korvex::tapestats(tag, stats);
    EXPECT_EQ(stats[korvex::stat_operations], 3u);  // two independents and the product
    const double at[2] = {2.0, 3.0};
    double g[2];
    korvex::gradient(tag, 2, at, g);
    EXPECT_EQ(g[0], 3.0);
    EXPECT_EQ(g[1], 2.0);
}

/// A tape recorded with keep = 1 is ready for a reverse sweep through its calls at once, at the
/// recorded point.
TEST(ExternalFunction, ReverseRightAfterRecordingWithKeep) {
    constexpr short kept_external = 209, kept_flat = 210;
    const Vector x0{0.7, -0.4, 1.3, 0.2};
    for (const short tag : {kept_external, kept_flat}) {
        korvex::trace_on(tag, 1);
        std::vector<adouble> x(4);
        for (int i = 0; i < 4; ++i) x[i] <<= x0[i];
        adouble u[3] = {x[0] * x[1], sin(x[2]) + x[3], x[1] - 0.5}, y[2];
        if (tag == kept_external) {
            korvex::call_external(std::make_shared<Inner>(), 3, u, 2, y);
        } else {
            inner(u, y);
        }
        adouble out = y[0] * y[1];
        double value;
        out >>= value;
        korvex::trace_off();
    }
    const double weight = 1.0;
    Vector got(4), want(4);
    korvex::reverse(kept_external, 1, 4, 0, &weight, got.data());
    korvex::reverse(kept_flat, 1, 4, 0, &weight, want.data());
    expect_close(got, want, "reverse after trace_on with keep 1");
}

/// y_i = x_i x_{i+1} (indices modulo n, m = n): a call wider than any elementary operation.
template <typename T>
void neighbour_products(int n, const T* x, T* y) {
    for (int i = 0; i < n; ++i) y[i] = x[i] * x[(i + 1) % n];
}

class NeighbourProducts : public korvex::external_function {
  public:
    const char* name() const override { return "neighbour_products"; }
    void evaluate(int n, const double* x, int, double* y) override { neighbour_products(n, x, y); }
    void tangents(int n, const double* x, int, const double*, int p, const double* const* X,
                  double* const* Y) override {
        for (int i = 0; i < n; ++i) {
            const int j = (i + 1) % n;
            for (int k = 0; k < p; ++k) Y[i][k] = X[i][k] * x[j] + x[i] * X[j][k];
        }
    }
    void adjoints(int n, const double* x, int, const double*, int q, const double* const* U,
                  double* const* Z) override {
        for (int w = 0; w < q; ++w) {
            for (int i = 0; i < n; ++i) {
                const int j = (i + 1) % n;
                Z[w][i] += U[w][i] * x[j];
                Z[w][j] += U[w][i] * x[i];
            }
        }
    }
};

/// Wide calls, each followed by many operations, in recordings with and without kept values: a
/// call takes more of the streams than any operation, so the operations after it must not count
/// on the room the recording had before it (it keeps one bound for all streams). Against the
/// same function recorded flat, by a reverse sweep right after recording and by gradient at a new
/// point.
TEST(ExternalFunction, WideCallsLeaveTheOperationsAfterThemRoom) {
    constexpr short chain_external = 211, chain_flat = 212;
    constexpr int width = 3000;
    const Vector x0{0.7, -0.4, 1.3, 0.2}, x1{0.65, -0.3, 1.1, 0.25};
    const auto function = std::make_shared<NeighbourProducts>();
    for (const int keep : {0, 1}) {
        for (const short tag : {chain_external, chain_flat}) {
            korvex::trace_on(tag, keep);
            std::vector<adouble> x(4);
            for (int i = 0; i < 4; ++i) x[i] <<= x0[i];
            std::vector<adouble> u(width), y(width);
            adouble s = 0.0;
            for (int round = 0; round < 3; ++round) {
                // Copies of the independents: the call comes right after them on the tape.
                for (int i = 0; i < width; ++i) u[i] = round == 0 ? x[i % 4] : y[i] * 0.5;
                if (tag == chain_external) {
                    korvex::call_external(function, width, u.data(), width, y.data());
                } else {
                    neighbour_products(width, u.data(), y.data());
                }
                for (int i = 0; i + 1 < width; ++i) s += y[i] * y[i + 1];
            }
            double value;
            s >>= value;
            korvex::trace_off();
        }
        const std::string what = "keep " + std::to_string(keep);
        if (keep == 1) {
            const double weight = 1.0;
            Vector got(4), want(4);
            korvex::reverse(chain_external, 1, 4, 0, &weight, got.data());
            korvex::reverse(chain_flat, 1, 4, 0, &weight, want.data());
            expect_close(got, want, "reverse after recording, " + what);
        }
        Vector got(4), want(4);
        korvex::gradient(chain_external, 4, x1.data(), got.data());
        korvex::gradient(chain_flat, 4, x1.data(), want.data());
        expect_close(got, want, "gradient at a new point, " + what);
    }
}

/// The drivers at many points sweep elementary operations only: a tape with a call is refused,
/// naming the driver, and the one-point drivers still serve it.
TEST(ExternalFunction, PointDriversRefuseTapesWithCalls) {
    Tapes tapes;
    Rows X(2, 4, 0.5), Y(2, 2), G(2, 4);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"forward_points", [&] { korvex::forward_points(external_tape, 2, 4, 2, X, Y); }},
        {"gradient_points", [&] { korvex::gradient_points(scalar_external, 4, 2, X, G); }},
    };
    for (const auto& [name, call] : cases) {
        try {
            call();
            ADD_FAILURE() << "no error: " << name;
        } catch (const korvex::argument_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("calls other code"), std::string::npos)
                << e.what();
        }
    }
    Vector g(4);
    korvex::gradient(scalar_external, 4, X[0], g.data());
}

/// The tape keeps the function alive; recording the tag again lets it go.
TEST(ExternalFunction, TapeKeepsTheFunctionAlive) {
    std::weak_ptr<Inner> watch;
    {
        Tapes tapes;
        watch = tapes.function;
    }
    ASSERT_FALSE(watch.expired());
    Vector y(2);
    const Vector x{0.9, -0.6, 0.4, 0.35};
    korvex::forward(external_tape, 2, 4, 0, x.data(), y.data());
    korvex::remove_tape(external_tape);
    korvex::remove_tape(scalar_external);
    EXPECT_TRUE(watch.expired());
}

/// loop_gradient evaluates each step once kept plus loop_step_evaluations times more: counted
/// by an external function inside the step.
TEST(ExternalFunction, LoopGradientMakesTheScheduledEvaluations) {
    class Decay : public korvex::external_function {
      public:
        const char* name() const override { return "decay"; }
        void evaluate(int, const double* x, int, double* y) override {
            ++evaluations;
            y[0] = x[0] - 0.01 * x[0] * x[1];
        }
        void adjoints(int, const double* x, int, const double*, int q, const double* const* U,
                      double* const* Z) override {
            for (int w = 0; w < q; ++w) {
                Z[w][0] += U[w][0] * (1 - 0.01 * x[1]);
                Z[w][1] -= U[w][0] * 0.01 * x[0];
            }
        }
        long evaluations = 0;
    };
    auto decay = std::make_shared<Decay>();
    constexpr short step = 206, objective = 207;
    {
        korvex::trace_on(step);
        adouble in[2], out[1];
        in[0] <<= 1.0;
        in[1] <<= 0.5;
        korvex::call_external(decay, 2, in, 1, out);
        double value;
        out[0] >>= value;
        korvex::trace_off();
        korvex::trace_on(objective);
        adouble x, p;
        x <<= 1.0;
        p <<= 0.5;
        adouble J = x * x;
        J >>= value;
        korvex::trace_off();
    }
    for (const auto& [steps, snapshots] : {std::pair{1L, 1}, {17L, 1}, {50L, 3}, {200L, 6}}) {
        decay->evaluations = 0;
        const double x0 = 1.0, p = 0.5;
        double J = 0, gx = 0, gp = 0;
        korvex::loop_gradient(step, objective, 1, 1, steps, snapshots, &x0, &p, &J, &gx, &gp);
        EXPECT_EQ(decay->evaluations, steps + korvex::loop_step_evaluations(steps, snapshots))
            << steps << " steps, " << snapshots << " snapshots";
        // x_k = (1 - 0.01 p)^k x0, J = x_steps^2.
        const double factor = std::pow(1 - 0.01 * p, static_cast<double>(steps));
        EXPECT_NEAR(gx, 2 * factor * factor, 1e-12);
        EXPECT_NEAR(gp, 2 * factor * factor * steps * -0.01 / (1 - 0.01 * p), 1e-12);
    }
}

}  // namespace
}  // namespace korvex_test
