// Tapes that call other tapes: every driver of the outer tape against the same function recorded
// flat, across a changed branch of the inner tape, after the inner tag is recorded again or
// removed, and the refusal of a tape that would call itself.
#include <string>
#include <thread>

#include "library_support.h"

namespace korvex_test {
namespace {

// Checks that a tape calling another tape gives what the same arithmetic gives when recorded on
// one flat tape. record_all records the inner tape, then, for a two-result and a one-result outer
// function, one tape that reaches the inner function through call_tape and one that runs it
// inline. The driver cases run the same lambda on both tags and compare values and counts of
// changed comparisons. Further tests replace or remove the inner tag, sweep from several threads,
// expand an ODE and attempt recursive calls. Tapes are found by tag, so an inner tape has to be
// recorded before its caller.
constexpr short inner_tag = 221;
constexpr short outer_tag = 222;
constexpr short flat_tag = 223;
constexpr short scalar_outer = 224;
constexpr short scalar_flat = 225;

/// G(u) = (u0 < u1 ? u0 u1 : sin u0, exp(u2) / (1 + u1^2), u0 - u2): a branch, a product and
/// transcendental and rational parts.
template <typename T>
void inner(const T* u, T* g) {
    // With actives the comparison is decided while recording, and only the arm taken goes on the
    // tape. At u = (0.36, 0.955, 0.6) that is the product, 0.3438; a later sweep with u0 >= u1
    // still follows the product and reports a changed comparison. With doubles the arm is chosen
    // afresh at each call.
    g[0] = u[0] < u[1] ? u[0] * u[1] : sin(u[0]);
    g[1] = exp(u[2]) / (1.0 + u[1] * u[1]);
    g[2] = u[0] - 2.0 * u[2];
}

// Records inner as a tape of 3 independents and 3 dependents. The point u0 matters beyond its
// values, since it fixes which arm of the comparison the tape holds. The order of the two loops
// below is the order in which sweeps and call_tape number inputs and results.
void record_inner(short tag, const Vector& u0) {
    korvex::trace_on(tag);
    std::vector<adouble> u(3), g(3);
    for (int i = 0; i < 3; ++i) u[i] <<= u0[i];
    inner(u.data(), g.data());
    for (adouble& y : g) {
        double v;
        // Marks y as a dependent; the value copied into v is not used.
        y >>= v;
    }
    korvex::trace_off();
}

/// The outer function of x (3 entries), G called twice, both calls taking the branch u0 < u1 at
/// x0 (where the inner tape was recorded); its 2 results or (scalar) one.
template <typename Call>
void record_outer(short tag, const Vector& x0, bool scalar, Call&& call) {
    // call is the one thing that differs between a nested and a flat recording. The arithmetic
    // around it is shared, so a difference between the two tapes can come only from how G is
    // reached.
    korvex::trace_on(tag);
    std::vector<adouble> x(3);
    for (int i = 0; i < 3; ++i) x[i] <<= x0[i];
    // At x0 = (0.4, 0.9, -0.3) this gives u = (0.36, 0.955, 0.6). The arguments are computed
    // values, not independents, so derivatives have to pass through the call in both directions.
    adouble u[3] = {x[0] * x[1], cos(x[2]), x[1] + x[2]}, g[3], h[3];
    call(u, g);
    // The second call takes its arguments from the results of the first, so the two calls are
    // chained. At x0, v is about (0.744, 1.793, -0.84), which keeps v0 < v1 and so agrees with the
    // arm on the inner tape.
    adouble v[3] = {g[0] + x[0], g[1] - g[2], g[2]};
    call(v, h);
    // g[0] is used here directly as well as through the second call, so its adjoint collects
    // contributions from both paths.
    std::vector<adouble> out{h[0] * x[2] + h[1], h[2] * h[2] - g[0]};
    // The gradient and Hessian drivers need a single dependent; the product of both results keeps
    // each of them in the derivatives.
    if (scalar) out = {out[0] * out[1]};
    for (adouble& o : out) {
        double value;
        o >>= value;
    }
    korvex::trace_off();
}

// The recording point for the outer tapes. Sweeps elsewhere are free to use other points, but the
// arms held by the tapes are those taken here.
const Vector x0{0.4, 0.9, -0.3};

void record_all() {
    // These are the arguments of the first call at x0, rounded: 0.4 * 0.9 = 0.36, cos(-0.3) =
    // 0.955 and 0.9 - 0.3 = 0.6. Recording at a point with u0 >= u1 would put the sine on the
    // inner tape while the flat tapes hold the product, and the comparisons would fail.
    record_inner(inner_tag, {0.36, 0.955, 0.6});
    for (bool scalar : {false, true}) {
        // The nested tape: only the call to the inner tag is recorded in place of G's operations.
        record_outer(scalar ? scalar_outer : outer_tag, x0, scalar,
                     [](adouble* u, adouble* y) { korvex::call_tape(inner_tag, 3, u, 3, y); });
        // The flat reference: inner runs on the actives themselves, so its operations land on the
        // outer tape, twice.
        record_outer(scalar ? scalar_flat : flat_tag, x0, scalar,
                     [](adouble* u, adouble* y) { inner(u, y); });
    }
}

// Lays the rows end to end so that results of different shapes can be compared as one vector. With
// lower set, row i gives its first i + 1 entries: a 3 by 3 matrix yields 6 values, in the order
// 00, 10, 11, 20, 21, 22, and n is ignored.
Vector flatten(const Rows& rows, std::size_t m, std::size_t n, bool lower = false) {
    Vector out;
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < (lower ? i + 1 : n); ++j) out.push_back(rows[i][j]);
    }
    return out;
}

// What one driver run produces: its output laid out flat, and the driver's return value, which
// tells whether comparisons came out differently than when recorded.
struct Result {
    Vector values;
    int changed = 0;
};

// The flat tape supplies want. The count of changed comparisons must agree exactly in both modes,
// so a nested tape has to report the changes inside its inner calls too.
void expect_close(const Result& got, const Result& want, bool bitwise, const std::string& what) {
    EXPECT_EQ(got.changed, want.changed) << what;
    // ASSERT leaves this helper when the sizes differ, which keeps the loop below from indexing
    // past the end of want.
    ASSERT_EQ(got.values.size(), want.values.size()) << what;
    for (std::size_t i = 0; i < got.values.size(); ++i) {
        if (bitwise) {
            EXPECT_EQ(got.values[i], want.values[i]) << what << " entry " << i;
        } else {
            // The tolerance is absolute up to magnitude 1 and relative above it: 1e-13 for a value
            // of 0.01, 5e-12 for one of 50. Reverse sweeps may add adjoints in another order on a
            // nested tape, so the last bits can differ.
            EXPECT_NEAR(got.values[i], want.values[i],
                        1e-13 * std::max(1.0, std::fabs(want.values[i])))
                << what << " entry " << i;
        }
    }
}

using Driver = std::function<Result(short tag, const Vector& x)>;
// One driver wrapped so that it can be run on either tag. scalar selects the pair of one-result
// tapes, which the lambda must match in the number of dependents it passes.
struct DriverCase {
    std::string name;
    bool scalar;
    bool bitwise;  // forward sweeps compute what the flat tape computes, in the same order
    Driver run;
};

// Builds the list anew at each call. The lambdas outlive this function, so they capture v, u and d
// by value; a reference would dangle once the vector is returned.
std::vector<DriverCase> driver_cases() {
    const Vector v{0.3, -1.1, 0.8};
    const Vector u{1.5, -0.7};
    std::vector<DriverCase> cases;
    for (int d = 0; d <= 3; ++d) {
        cases.push_back({"forward of degree " + std::to_string(d), false, true,
                         [d, v](short tag, const Vector& x) {
                             // Column k of X and Y holds the Taylor coefficient of degree k, so
                             // degree d needs d + 1 columns.
                             Rows X(3, d + 1), Y(2, d + 1);
                             for (int j = 0; j < 3; ++j) {
                                 X[j][0] = x[j];
                                 if (d > 0) X[j][1] = v[j];
                                 // Coefficients of degree 2 and up are nonzero and differ by row
                                 // and degree, for example 0.1 * 3 * 3 = 0.9 for j = 2, k = 3, so
                                 // a swapped row or degree shows in the result.
                                 for (int k = 2; k <= d; ++k) X[j][k] = 0.1 * k * (j + 1);
                             }
                             Result r;
                             r.changed = korvex::forward(tag, 2, 3, d, 0, X, Y);
                             r.values = flatten(Y, 2, d + 1);
                             return r;
                         }});
        cases.push_back({"forward kept and reverse of degree " + std::to_string(d), false, false,
                         [d, v, u](short tag, const Vector& x) {
                             Rows X(3, d + 1), Y(2, d + 1), Z(3, d + 1);
                             for (int j = 0; j < 3; ++j) {
                                 X[j][0] = x[j];
                                 if (d > 0) X[j][1] = v[j];
                                 for (int k = 2; k <= d; ++k) X[j][k] = 0.1 * k * (j + 1);
                             }
                             Result r;
                             // The keep argument d + 1 makes the forward sweep store what a
                             // reverse sweep of degree d reads. The reverse call has to follow on
                             // the same tag, with no other sweep of that tag between them.
                             r.changed = korvex::forward(tag, 2, 3, d, d + 1, X, Y);
                             korvex::reverse(tag, 2, 3, d, u.data(), Z);
                             r.values = flatten(Z, 3, d + 1);
                             return r;
                         }});
    }
    cases.push_back({"vector reverse of degree 2 with dependence codes", false, false,
                     [v](short tag, const Vector& x) {
                         Rows X(3, 3), Y(2, 3);
                         for (int j = 0; j < 3; ++j) X[j][0] = x[j], X[j][1] = v[j], X[j][2] = 0.2;
                         Result r;
                         r.changed = korvex::forward(tag, 2, 3, 2, 3, X, Y);
                         Cube Z(2, 3, 3);
                         Codes nz(2, 3);
                         korvex::reverse(tag, 2, 3, 2, Z, nz);
                         for (int i = 0; i < 2; ++i) {
                             for (int j = 0; j < 3; ++j) {
                                 // Each pair (i, j) contributes its three coefficients and then
                                 // its dependence code, 24 values in all. The codes are whole
                                 // numbers, so the tolerance of expect_close lets none of them
                                 // differ.
                                 for (int k = 0; k < 3; ++k) r.values.push_back(Z[i][j][k]);
                                 r.values.push_back(nz[i][j]);
                             }
                         }
                         return r;
                     }});
    cases.push_back({"jacobian", false, false, [](short tag, const Vector& x) {
                         Rows J(2, 3);
                         Result r;
                         r.changed = korvex::jacobian(tag, 2, 3, x.data(), J);
                         r.values = flatten(J, 2, 3);
                         return r;
                     }});
    cases.push_back({"jac_vec", false, false, [v](short tag, const Vector& x) {
                         Result r;
                         // The driver writes through a raw pointer, so the vector needs its full
                         // size beforehand.
                         r.values.resize(2);
                         r.changed =
                             korvex::jac_vec(tag, 2, 3, x.data(), v.data(), r.values.data());
                         return r;
                     }});
    cases.push_back({"vec_jac", false, false, [u](short tag, const Vector& x) {
                         Result r;
                         r.values.resize(3);
                         r.changed =
                             korvex::vec_jac(tag, 2, 3, x.data(), u.data(), r.values.data());
                         return r;
                     }});
    cases.push_back({"lagrange_hessian", false, false, [u](short tag, const Vector& x) {
                         Rows H(3, 3);
                         Result r;
                         r.changed = korvex::lagrange_hessian(tag, 2, 3, x.data(), u.data(), H);
                         // Only the lower triangle is compared, here and for the hessian driver.
                         r.values = flatten(H, 3, 3, true);
                         return r;
                     }});
    cases.push_back({"lagrange_hess_vec", false, false, [u, v](short tag, const Vector& x) {
                         Result r;
                         r.values.resize(3);
                         r.changed = korvex::lagrange_hess_vec(tag, 2, 3, x.data(), u.data(),
                                                               v.data(), r.values.data());
                         return r;
                     }});
    cases.push_back({"sparse_jac", false, false, [](short tag, const Vector& x) {
                         korvex::sparse_matrix J;
                         Result r;
                         r.changed = korvex::sparse_jac(tag, 2, 3, x.data(), J);
                         // Values alone are taken, so this also requires both tapes to list their
                         // nonzeros in the same order and number.
                         r.values = J.value;
                         return r;
                     }});
    cases.push_back({"gradient", true, false, [](short tag, const Vector& x) {
                         Result r;
                         r.values.resize(3);
                         r.changed = korvex::gradient(tag, 3, x.data(), r.values.data());
                         return r;
                     }});
    cases.push_back({"hessian", true, false, [](short tag, const Vector& x) {
                         Rows H(3, 3);
                         Result r;
                         r.changed = korvex::hessian(tag, 3, x.data(), H);
                         r.values = flatten(H, 3, 3, true);
                         return r;
                     }});
    cases.push_back({"hess_mat", true, false, [v](short tag, const Vector& x) {
                         Rows V(3, 2), HV(3, 2);
                         // Two directions at once: column 0 is v and column 1 is (1, 0, -1).
                         for (int j = 0; j < 3; ++j) V[j][0] = v[j], V[j][1] = 1.0 - j;
                         Result r;
                         r.changed = korvex::hess_mat(tag, 3, 2, x.data(), V, HV);
                         r.values = flatten(HV, 3, 2);
                         return r;
                     }});
    cases.push_back(
        {"sparse_hess on the dense pattern", true, false, [](short tag, const Vector& x) {
             korvex::sparse_matrix H;
             Result r;
             r.changed = korvex::sparse_hess(tag, 3, x.data(), H);
             Rows dense(3, 3);
             // Scattering by row and column puts each value at its own position, so the comparison
             // does not depend on the order in which the entries are listed.
             for (std::size_t e = 0; e < H.value.size(); ++e)
                 dense[H.row[e]][H.col[e]] = H.value[e];
             r.values = flatten(dense, 3, 3, true);
             return r;
         }});
    return cases;
}

/// Every driver, at the recorded point and at one where the inner tape's comparison changes.
TEST(NestedTape, EveryDriverMatchesTheFlatRecording) {
    record_all();
    // At x0 the first call takes u0 < u1; at the second point it does not.
    for (const Vector& x : {Vector{0.5, 0.8, -0.2}, Vector{1.4, 0.9, -0.3}}) {
        for (const DriverCase& c : driver_cases()) {
            // The same lambda runs on both tags, so inputs and layout agree by construction.
            const short nested = c.scalar ? scalar_outer : outer_tag;
            const short flat = c.scalar ? scalar_flat : flat_tag;
            expect_close(c.run(nested, x), c.run(flat, x), c.bitwise,
                         c.name + " at x0 = " + std::to_string(x[0]));
        }
    }
    Vector y(2);
    // Matching counts alone would also hold if both tapes reported 0. This shows that the change
    // is seen: at this point u0 = 1.4 * 0.9 = 1.26 is not below cos(-0.3) = 0.955.
    EXPECT_GT(korvex::forward(outer_tag, 2, 3, 0, Vector{1.4, 0.9, -0.3}.data(), y.data()), 0);
}

TEST(NestedTape, PatternsAreTheFlatOnes) {
    record_all();
    // Patterns are compared by index vectors, so the order of the entries has to agree as well as
    // their positions.
    korvex::sparse_matrix nested, flat;
    korvex::jac_pattern(outer_tag, 2, 3, nested);
    korvex::jac_pattern(flat_tag, 2, 3, flat);
    EXPECT_EQ(nested.row, flat.row);
    EXPECT_EQ(nested.col, flat.col);
    korvex::hess_pattern(scalar_outer, 3, nested);
    korvex::hess_pattern(scalar_flat, 3, flat);
    EXPECT_EQ(nested.row, flat.row);
    EXPECT_EQ(nested.col, flat.col);
}

/// The outer tape keeps the inner tape it was recorded with.
TEST(NestedTape, InnerTagRecordedAgainOrRemovedLeavesTheOuterTape) {
    record_all();
    const Vector x{0.5, 0.8, -0.2};
    Vector before(3), flat(3);
    korvex::gradient(scalar_outer, 3, x.data(), before.data());
    // Another function under the inner tag: the outer tape still calls the first one.
    korvex::trace_on(inner_tag);
    // The replacement also has 3 inputs and 3 results. A lookup by tag at sweep time would
    // therefore pass a size check, and only the cubes' different derivatives would reveal it.
    std::vector<adouble> u(3);
    for (adouble& a : u) a <<= 1.0;
    for (adouble& a : u) {
        adouble b = a * a * a;
        double v;
        b >>= v;
    }
    korvex::trace_off();
    Vector after(3);
    korvex::gradient(scalar_outer, 3, x.data(), after.data());
    // Exact equality is right here: the same tape is swept at the same point, so no rounding may
    // differ.
    EXPECT_EQ(after, before);
    korvex::remove_tape(inner_tag);
    korvex::gradient(scalar_outer, 3, x.data(), after.data());
    EXPECT_EQ(after, before);
    // The flat gradient guards against before and after agreeing on a wrong value.
    korvex::gradient(scalar_flat, 3, x.data(), flat.data());
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(after[j], flat[j], 1e-13 * std::fabs(flat[j]));
}

/// Threads sweeping one outer tape at once each get their own storage for the inner sweeps, and
/// the inner tag's own kept sweep is left alone.
TEST(NestedTape, SweepsInSeveralThreadsAndTheInnerTagsKeptSweep) {
    record_all();
    const Vector u{0.36, 0.955, 0.6}, w{1.0, -2.0, 0.5};
    Vector g(3), z_before(3), z_after(3);
    // Keeps a forward sweep on the inner tag itself (keep is 1), which the reverse call below and
    // the one at the end of the test both read.
    korvex::forward(inner_tag, 3, 3, 1, u.data(), g.data());
    korvex::reverse(inner_tag, 3, 3, 0, w.data(), z_before.data());
    constexpr int threads = 4;
    // One row per thread, sized before the threads start, so no two threads write to the same
    // vector.
    std::vector<Vector> got(threads, Vector(3)), want(threads, Vector(3));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        pool.emplace_back([&, t] {
            // Each thread has its own point, from 0.5 to 0.53 in x0, so storage shared between the
            // inner sweeps would mix different numbers.
            const Vector x{0.5 + 0.01 * t, 0.8, -0.2};
            for (int round = 0; round < 50; ++round) {
                korvex::gradient(scalar_outer, 3, x.data(), got[t].data());
            }
            korvex::gradient(scalar_flat, 3, x.data(), want[t].data());
        });
    }
    // got and want may be read only after every thread has been joined.
    for (std::thread& thread : pool) thread.join();
    for (int t = 0; t < threads; ++t) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(got[t][j], want[t][j], 1e-13 * std::max(1.0, std::fabs(want[t][j])));
        }
    }
    const Vector x{0.5, 0.8, -0.2};
    Vector h(3);
    // Runs the inner tape once more on the main thread, the one that kept the sweep on the inner
    // tag.
    korvex::gradient(scalar_outer, 3, x.data(), h.data());
    // The reverse sweep on the inner tag still reads the forward sweep kept before.
    korvex::reverse(inner_tag, 3, 3, 0, w.data(), z_after.data());
    EXPECT_EQ(z_after, z_before);
}

/// The Taylor series of an ODE x' = F(x) whose right-hand side calls a tape, by forodec, equals
/// that of F recorded flat bit for bit: its sweeps add a degree at a time.
TEST(NestedTape, OdeTaylorSeriesMatchesTheFlatRecording) {
    constexpr short rhs_inner = 229, rhs_outer = 230, rhs_flat = 231;
    const auto rhs = [](const adouble* x, adouble* y) {
        y[0] = x[1] * sin(x[0]);
        y[1] = -x[0] / (1.0 + x[1] * x[1]);
    };
    const auto record_square = [](short tag, const auto& body) {
        korvex::trace_on(tag);
        adouble x[2], y[2];
        // The recording point differs from the start of the series below. That is harmless, since
        // the right-hand side has no comparison and its operations are the same everywhere.
        x[0] <<= 0.7;
        x[1] <<= -0.2;
        body(x, y);
        double v;
        y[0] >>= v;
        y[1] >>= v;
        korvex::trace_off();
    };
    // Must come first, because recording rhs_outer calls this tape.
    record_square(rhs_inner, rhs);
    record_square(rhs_outer, [](const adouble* x, adouble* y) {
        // Adding 0.0 and multiplying by 1.0 makes the arguments computed values. The flat
        // recording repeats both operations, so the two tapes carry out the same arithmetic and
        // can be compared exactly.
        adouble u[2] = {x[0] + 0.0, x[1] * 1.0};
        korvex::call_tape(rhs_inner, 2, u, 2, y);
    });
    record_square(rhs_flat, [&rhs](const adouble* x, adouble* y) {
        adouble u[2] = {x[0] + 0.0, x[1] * 1.0};
        rhs(u, y);
    });
    constexpr int degree = 6;
    Rows nested(2, degree + 1), flat(2, degree + 1);
    // Column 0 holds the starting values; forodec fills columns 1 to 6 from them.
    nested[0][0] = flat[0][0] = 0.3;
    nested[1][0] = flat[1][0] = 0.8;
    korvex::forodec(rhs_outer, 2, 0.5, 0, degree, nested);
    korvex::forodec(rhs_flat, 2, 0.5, 0, degree, flat);
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k <= degree; ++k) EXPECT_EQ(nested[i][k], flat[i][k]) << i << ", " << k;
    }
}

/// A tape that would call itself, directly or through another, is refused while recording.
TEST(NestedTape, RecursiveCallsAreRefused) {
    constexpr short a = 226, b = 227;
    // A finished tape under a has to exist, as the calls below name it as the callee.
    record_inner(a, {0.1, 0.2, 0.3});
    const auto record_calling = [](short tag, short callee) {
        korvex::trace_on(tag);
        std::vector<adouble> u(3), g(3);
        for (adouble& x : u) x <<= 0.5;
        try {
            korvex::call_tape(callee, 3, u.data(), 3, g.data());
        } catch (...) {
            // Ends the open recording before the error leaves the lambda; otherwise the next
            // trace_on would find it still active.
            korvex::trace_abort();
            throw;
        }
        for (adouble& y : g) {
            double v;
            y >>= v;
        }
        korvex::trace_off();
    };
    EXPECT_THROW(record_calling(a, a), korvex::recording_error);
    // This call has to succeed, so the aborted recording just before must have left the earlier
    // tape a in place.
    record_calling(b, a);  // b calls a
    try {
        record_calling(a, b);  // a would call itself through b
        ADD_FAILURE() << "no error";
    } catch (const korvex::recording_error& e) {
        // The message names the callee given to call_tape, 227, although the cycle closes one
        // level deeper.
        EXPECT_NE(std::string(e.what()).find("call_tape(227)"), std::string::npos) << e.what();
    }
    // A wrong size is a dimension_error naming the inner tape.
    const auto wrong_size = [] {
        korvex::trace_on(228);
        std::vector<adouble> u(2), g(3);
        for (adouble& x : u) x <<= 0.5;
        try {
            // Tape 226 was recorded with 3 independents and is given 2.
            korvex::call_tape(226, 2, u.data(), 3, g.data());
        } catch (...) {
            korvex::trace_abort();
            throw;
        }
    };
    EXPECT_THROW(wrong_size(), korvex::dimension_error);
    // Outside a recording call_tape evaluates.
    std::vector<adouble> u(3), g(3);
    const double at[3] = {0.2, 0.5, 0.3};  // the branch recorded: u0 < u1
    for (int i = 0; i < 3; ++i) u[i] = at[i];
    // The point has 0.2 < 0.5, the arm tape a was recorded on, so its first result is the product
    // 0.1, as in the direct evaluation with doubles.
    korvex::call_tape(a, 3, u.data(), 3, g.data());
    double want[3];
    inner(at, want);
    EXPECT_EQ(g[0].getValue(), want[0]);
    EXPECT_EQ(g[1].getValue(), want[1]);
}

}  // namespace
}  // namespace korvex_test
