// korvex::mpi under mpirun: every communication call, recorded on each process and swept by the
// drivers, against the same computation recorded whole on one process (every process records the
// global computation flat, with all processes' inputs, for comparison).
#include "korvex/mpi.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "korvex/korvex.h"

namespace {

using korvex::adouble;
namespace kmpi = korvex::mpi;

int rank_of() {
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

int size_of() {
    int p = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &p);
    return p;
}

/// Entry e of process p's inputs, distinct across processes and calls.
double sample(int p, int e, int salt) {
    return 0.3 + 0.17 * p + 0.11 * e + 0.05 * std::sin(1.3 * salt + p * 0.7 + e * 2.1);
}

constexpr int n_local = 2;

/// A distributed program (x: this process's n_local inputs, y: its m outputs) and the same
/// computation for all processes at once (X: P * n_local, Y: P * m), in one process.
struct Case {
    const char* name;
    int m;
    std::function<void(const adouble* x, adouble* y)> distributed;
    std::function<void(const adouble* X, adouble* Y, int P)> flat;
};

int right(int r, int P) { return (r + 1) % P; }
int left(int r, int P) { return (r + P - 1) % P; }

std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"send_recv", 2,
                   [](const adouble* x, adouble* y) {
                       const int r = rank_of(), P = size_of();
                       adouble a[2] = {sin(x[0]) * x[1], exp(x[1])};
                       adouble b[2];
                       if (r % 2 == 0) {
                           kmpi::send(a, 2, right(r, P), 7, MPI_COMM_WORLD);
                           kmpi::recv(b, 2, left(r, P), 7, MPI_COMM_WORLD);
                       } else {
                           kmpi::recv(b, 2, left(r, P), 7, MPI_COMM_WORLD);
                           kmpi::send(a, 2, right(r, P), 7, MPI_COMM_WORLD);
                       }
                       y[0] = b[0] * x[0];
                       y[1] = b[1] * b[0] + cos(x[1]);
                   },
                   [](const adouble* X, adouble* Y, int P) {
                       for (int r = 0; r < P; ++r) {
                           const adouble* x = X + left(r, P) * n_local;
                           adouble b0 = sin(x[0]) * x[1], b1 = exp(x[1]);
                           Y[2 * r] = b0 * X[r * n_local];
                           Y[2 * r + 1] = b1 * b0 + cos(X[r * n_local + 1]);
                       }
                   }});
    all.push_back({"sendrecv", 1,
                   [](const adouble* x, adouble* y) {
                       const int r = rank_of(), P = size_of();
                       adouble a[2] = {x[0] * x[1], x[0] * x[0]};
                       adouble b[2];
                       kmpi::sendrecv(a, 2, right(r, P), 3, b, 2, left(r, P), 3, MPI_COMM_WORLD);
                       y[0] = b[0] * x[1] + b[1] * b[1];
                   },
                   [](const adouble* X, adouble* Y, int P) {
                       for (int r = 0; r < P; ++r) {
                           const adouble* x = X + left(r, P) * n_local;
                           Y[r] = x[0] * x[1] * X[r * n_local + 1] + (x[0] * x[0]) * (x[0] * x[0]);
                       }
                   }});
    all.push_back({"isend_irecv_waitall", 2,
                   [](const adouble* x, adouble* y) {
                       const int r = rank_of(), P = size_of();
                       adouble a[2] = {log(x[0] + 2.0), x[1] * x[1] * x[1]};
                       adouble b[2], c;
                       kmpi::request q[3];
                       kmpi::irecv(b, 2, left(r, P), 11, MPI_COMM_WORLD, &q[0]);
                       kmpi::irecv(&c, 1, right(r, P), 12, MPI_COMM_WORLD, &q[1]);
                       kmpi::isend(a, 2, right(r, P), 11, MPI_COMM_WORLD, &q[2]);
                       adouble d = x[0] * 3.0;
                       kmpi::request s;
                       kmpi::isend(&d, 1, left(r, P), 12, MPI_COMM_WORLD, &s);
                       kmpi::waitall(3, q);
                       kmpi::wait(&s);
                       y[0] = b[0] * b[1] * x[1];
                       y[1] = c * x[0];
                   },
                   [](const adouble* X, adouble* Y, int P) {
                       for (int r = 0; r < P; ++r) {
                           const adouble* x = X + left(r, P) * n_local;
                           const adouble* z = X + right(r, P) * n_local;
                           Y[2 * r] = log(x[0] + 2.0) * (x[1] * x[1] * x[1]) * X[r * n_local + 1];
                           Y[2 * r + 1] = z[0] * 3.0 * X[r * n_local];
                       }
                   }});
    all.push_back({"bcast", 1,
                   [](const adouble* x, adouble* y) {
                       adouble b[2] = {x[0] * x[1], x[1]};
                       kmpi::bcast(b, 2, size_of() - 1, MPI_COMM_WORLD);
                       y[0] = b[0] * x[0] + sin(b[1]) * x[1];
                   },
                   [](const adouble* X, adouble* Y, int P) {
                       const adouble* root = X + (P - 1) * n_local;
                       for (int r = 0; r < P; ++r) {
                           Y[r] = root[0] * root[1] * X[r * n_local] +
                                  sin(root[1]) * X[r * n_local + 1];
                       }
                   }});
    all.push_back({"gather", 1,
                   [](const adouble* x, adouble* y) {
                       const int P = size_of();
                       adouble s[2] = {x[0] * x[1], cos(x[0])};
                       std::vector<adouble> g(2 * P);
                       kmpi::gather(s, 2, g.data(), P - 1, MPI_COMM_WORLD);
                       if (rank_of() == P - 1) {
                           adouble t = 0.0;
                           for (int p = 0; p < P; ++p) t += (p + 1.0) * g[2 * p] * g[2 * p + 1];
                           y[0] = t;
                       } else {
                           y[0] = x[0] * 1.0;
                       }
                   },
                   [](const adouble* X, adouble* Y, int P) {
                       adouble t = 0.0;
                       for (int p = 0; p < P; ++p) {
                           t += (p + 1.0) * (X[p * n_local] * X[p * n_local + 1]) *
                                cos(X[p * n_local]);
                       }
                       for (int r = 0; r + 1 < P; ++r) Y[r] = X[r * n_local] * 1.0;
                       Y[P - 1] = t;
                   }});
    all.push_back({"scatter", 1,
                   [](const adouble* x, adouble* y) {
                       const int P = size_of();
                       std::vector<adouble> s(P);
                       for (int p = 0; p < P; ++p) s[p] = x[0] * (p + 1.0) + x[1] * x[1];
                       adouble part;
                       kmpi::scatter(s.data(), 1, &part, P - 1, MPI_COMM_WORLD);
                       y[0] = part * exp(x[1]);
                   },
                   [](const adouble* X, adouble* Y, int P) {
                       for (int r = 0; r < P; ++r) {
                           const adouble* root = X + (P - 1) * n_local;
                           Y[r] =
                               (root[0] * (r + 1.0) + root[1] * root[1]) * exp(X[r * n_local + 1]);
                       }
                   }});
    all.push_back({"allgather", 1,
                   [](const adouble* x, adouble* y) {
                       const int P = size_of();
                       adouble s = x[0] * x[1];
                       std::vector<adouble> g(P);
                       kmpi::allgather(&s, 1, g.data(), MPI_COMM_WORLD);
                       adouble t = 0.0;
                       for (int p = 0; p < P; ++p) t += (p + 2.0) * g[p] * g[p];
                       y[0] = t * x[0];
                   },
                   [](const adouble* X, adouble* Y, int P) {
                       adouble t = 0.0;
                       for (int p = 0; p < P; ++p) {
                           t += (p + 2.0) * (X[p * n_local] * X[p * n_local + 1]) *
                                (X[p * n_local] * X[p * n_local + 1]);
                       }
                       for (int r = 0; r < P; ++r) Y[r] = t * X[r * n_local];
                   }});
    struct Reduction {
        const char* name;
        MPI_Op op;
    };
    for (const Reduction reduction : {Reduction{"sum", MPI_SUM}, Reduction{"prod", MPI_PROD},
                                      Reduction{"min", MPI_MIN}, Reduction{"max", MPI_MAX}}) {
        const MPI_Op op = reduction.op;
        // The processes' entries combined in rank order, as korvex::mpi does.
        const auto combine = [op](const std::vector<adouble>& parts) {
            adouble r = parts[0];
            for (std::size_t p = 1; p < parts.size(); ++p) {
                if (op == MPI_SUM) r += parts[p];
                if (op == MPI_PROD) r *= parts[p];
                if (op == MPI_MAX) r = fmax(r, parts[p]);
                if (op == MPI_MIN) r = fmin(r, parts[p]);
            }
            return r;
        };
        const auto entry = [](const adouble* x) { return sin(x[0]) + x[1] * x[0]; };
        all.push_back({reduction.name, 2,
                       [op, entry](const adouble* x, adouble* y) {
                           adouble s[2] = {entry(x), x[1] * 1.0};
                           adouble a[2], b[2];
                           kmpi::allreduce(s, a, 2, op, MPI_COMM_WORLD);
                           b[0] = x[0] * 1.0;
                           kmpi::reduce(s, b, 2, op, size_of() - 1, MPI_COMM_WORLD);
                           y[0] = a[0] * a[1] * x[1];
                           y[1] = b[0] * x[0];
                       },
                       [combine, entry](const adouble* X, adouble* Y, int P) {
                           std::vector<adouble> first(P), second(P);
                           for (int p = 0; p < P; ++p) {
                               first[p] = entry(X + p * n_local);
                               second[p] = X[p * n_local + 1] * 1.0;
                           }
                           const adouble a0 = combine(first), a1 = combine(second);
                           for (int r = 0; r < P; ++r) {
                               Y[2 * r] = a0 * a1 * X[r * n_local + 1];
                               Y[2 * r + 1] =
                                   (r == P - 1 ? a0 : X[r * n_local] * 1.0) * X[r * n_local];
                           }
                       }});
    }
    return all;
}

/// Records f with the given inputs as independents and its outputs as dependents.
void record(short tag, const std::vector<double>& x, int m,
            const std::function<void(const adouble*, adouble*)>& f) {
    korvex::trace_on(tag);
    std::vector<adouble> xa(x.size()), ya(static_cast<std::size_t>(m));
    for (std::size_t j = 0; j < x.size(); ++j) xa[j] <<= x[j];
    f(xa.data(), ya.data());
    double out = 0.0;
    for (adouble& yi : ya) yi >>= out;
    korvex::trace_off();
}

struct Rows {
    std::vector<std::vector<double>> rows;
    std::vector<double*> pointers;
    Rows(int n, int width) : rows(n, std::vector<double>(width)), pointers(n) {
        for (int i = 0; i < n; ++i) pointers[i] = rows[i].data();
    }
};

void expect_near_relative(double expected, double actual, double relative,
                          const std::string& what) {
    EXPECT_NEAR(expected, actual, relative * std::max(1.0, std::fabs(expected))) << what;
}

/// This process's inputs x and all processes' X, with the case recorded at them on tag
/// (distributed) and flat_tag (all processes' inputs on one).
struct Recorded {
    std::vector<double> x, X;
};

Recorded record_case(const Case& c, short tag, short flat_tag) {
    const int r = rank_of(), P = size_of();
    Recorded at{std::vector<double>(n_local), std::vector<double>(n_local * P)};
    for (int e = 0; e < n_local; ++e) at.x[e] = sample(r, e, 0);
    for (int p = 0; p < P; ++p) {
        for (int e = 0; e < n_local; ++e) at.X[p * n_local + e] = sample(p, e, 0);
    }
    record(tag, at.x, c.m, c.distributed);
    record(flat_tag, at.X, c.m * P,
           [&c, P](const adouble* in, adouble* out) { c.flat(in, out, P); });
    return at;
}

TEST(EveryCall, ForwardAndReverseOfDegreeZeroToThreeMatchTheFlatRecording) {
    const int r = rank_of(), P = size_of();
    const short tag = 1, flat_tag = 2;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const int m = c.m;
        const Recorded at = record_case(c, tag, flat_tag);
        const std::vector<double>&x = at.x, &X = at.X;
        // Outside a recording the calls move the values alone.
        {
            std::vector<adouble> xa(x.begin(), x.end()), ya(m), Xa(X.begin(), X.end()), Ya(m * P);
            c.distributed(xa.data(), ya.data());
            c.flat(Xa.data(), Ya.data(), P);
            for (int i = 0; i < m; ++i) {
                expect_near_relative(Ya[r * m + i].getValue(), ya[i].getValue(), 1e-13,
                                     "values outside a recording");
            }
        }
        for (int d = 0; d <= 3; ++d) {
            Rows Xd(n_local, d + 1), Yd(m, d + 1), XF(n_local * P, d + 1), YF(m * P, d + 1);
            for (int p = 0; p < P; ++p) {
                for (int e = 0; e < n_local; ++e) {
                    for (int k = 0; k <= d; ++k) {
                        const double v = k == 0 ? X[p * n_local + e] : sample(p, e, 10 + k);
                        XF.rows[p * n_local + e][k] = v;
                        if (p == r) Xd.rows[e][k] = v;
                    }
                }
            }
            // Unkept first (the sweeps in registers), then kept for the reverse sweep.
            Rows Yr(m, d + 1);
            korvex::forward(tag, m, n_local, d, 0, Xd.pointers.data(), Yr.pointers.data());
            korvex::forward(tag, m, n_local, d, d + 1, Xd.pointers.data(), Yd.pointers.data());
            korvex::forward(flat_tag, m * P, n_local * P, d, d + 1, XF.pointers.data(),
                            YF.pointers.data());
            for (int i = 0; i < m; ++i) {
                for (int k = 0; k <= d; ++k) {
                    expect_near_relative(YF.rows[r * m + i][k], Yd.rows[i][k], 1e-13,
                                         "forward degree " + std::to_string(d));
                    expect_near_relative(YF.rows[r * m + i][k], Yr.rows[i][k], 1e-13,
                                         "unkept forward degree " + std::to_string(d));
                }
            }
            std::vector<double> u(m), uF(m * P);
            for (int p = 0; p < P; ++p) {
                for (int i = 0; i < m; ++i) {
                    uF[p * m + i] = 1.0 + 0.5 * p - 0.25 * i;
                    if (p == r) u[i] = uF[p * m + i];
                }
            }
            Rows Z(n_local, d + 1), ZF(n_local * P, d + 1);
            korvex::reverse(tag, m, n_local, d, u.data(), Z.pointers.data());
            korvex::reverse(flat_tag, m * P, n_local * P, d, uF.data(), ZF.pointers.data());
            for (int j = 0; j < n_local; ++j) {
                for (int k = 0; k <= d; ++k) {
                    expect_near_relative(ZF.rows[r * n_local + j][k], Z.rows[j][k], 1e-13,
                                         "reverse degree " + std::to_string(d));
                }
            }
        }
        // The first-order drivers, with directions and weights of the whole function.
        std::vector<double> v(n_local), vF(n_local * P), Jv(m), JvF(m * P);
        for (int p = 0; p < P; ++p) {
            for (int e = 0; e < n_local; ++e) {
                vF[p * n_local + e] = 0.5 - 0.3 * e + 0.1 * p;
                if (p == r) v[e] = vF[p * n_local + e];
            }
        }
        korvex::jac_vec(tag, m, n_local, x.data(), v.data(), Jv.data());
        korvex::jac_vec(flat_tag, m * P, n_local * P, X.data(), vF.data(), JvF.data());
        for (int i = 0; i < m; ++i) expect_near_relative(JvF[r * m + i], Jv[i], 1e-13, "jac_vec");
        std::vector<double> w(m), wF(m * P), uJ(n_local), uJF(n_local * P), Hv(n_local),
            HvF(n_local * P);
        for (int p = 0; p < P; ++p) {
            for (int i = 0; i < m; ++i) {
                wF[p * m + i] = 0.75 + 0.2 * i - 0.1 * p;
                if (p == r) w[i] = wF[p * m + i];
            }
        }
        korvex::vec_jac(tag, m, n_local, x.data(), w.data(), uJ.data());
        korvex::vec_jac(flat_tag, m * P, n_local * P, X.data(), wF.data(), uJF.data());
        korvex::lagrange_hess_vec(tag, m, n_local, x.data(), w.data(), v.data(), Hv.data());
        korvex::lagrange_hess_vec(flat_tag, m * P, n_local * P, X.data(), wF.data(), vF.data(),
                                  HvF.data());
        for (int j = 0; j < n_local; ++j) {
            expect_near_relative(uJF[r * n_local + j], uJ[j], 1e-13, "vec_jac");
            expect_near_relative(HvF[r * n_local + j], Hv[j], 1e-13, "lagrange_hess_vec");
        }
    }
}

/// Expects own (rows x columns, the lower triangle only with lower) to be the block of flat
/// whose rows start at row and columns at column.
void expect_block(const Rows& flat, int row, int column, const Rows& own, int rows, int columns,
                  bool lower, const std::string& what) {
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < (lower ? i + 1 : columns); ++j) {
            expect_near_relative(flat.rows[row + i][column + j], own.rows[i][j], 1e-13,
                                 what + " entry " + std::to_string(i) + ", " + std::to_string(j));
        }
    }
}

TEST(EveryCall, JacobianLagrangeHessianAndVectorReverseAreTheOwnBlocksOfTheFlatOnes) {
    const int r = rank_of(), P = size_of();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const int m = c.m;
        const Recorded at = record_case(c, 1, 2);
        // d y_r / d x_r: the other processes' inputs held fixed.
        Rows J(m, n_local), JF(m * P, n_local * P);
        korvex::jacobian(1, m, n_local, at.x.data(), J.pointers.data());
        korvex::jacobian(2, m * P, n_local * P, at.X.data(), JF.pointers.data());
        expect_block(JF, r * m, r * n_local, J, m, n_local, false, "jacobian");
        // The block of x_r in the Hessian of the sum over processes of their weighted outputs.
        std::vector<double> w(m), wF(m * P);
        for (int p = 0; p < P; ++p) {
            for (int i = 0; i < m; ++i) {
                wF[p * m + i] = 0.75 + 0.2 * i - 0.1 * p;
                if (p == r) w[i] = wF[p * m + i];
            }
        }
        Rows H(n_local, n_local), HF(n_local * P, n_local * P);
        korvex::lagrange_hessian(1, m, n_local, at.x.data(), w.data(), H.pointers.data());
        korvex::lagrange_hessian(2, m * P, n_local * P, at.X.data(), wF.data(), HF.pointers.data());
        expect_block(HF, r * n_local, r * n_local, H, n_local, n_local, true, "lagrange_hessian");
        // The vector reverse of degree 2 after forward along all processes' directions: dependent
        // i's own block, as jacobian, along that path.
        const int d = 2;
        Rows Xd(n_local, d + 1), Yd(m, d + 1), XF(n_local * P, d + 1), YF(m * P, d + 1);
        for (int p = 0; p < P; ++p) {
            for (int e = 0; e < n_local; ++e) {
                XF.rows[p * n_local + e] = {at.X[p * n_local + e], sample(p, e, 20),
                                            sample(p, e, 21)};
                if (p == r) Xd.rows[e] = XF.rows[p * n_local + e];
            }
        }
        korvex::forward(1, m, n_local, d, d + 1, Xd.pointers.data(), Yd.pointers.data());
        korvex::forward(2, m * P, n_local * P, d, d + 1, XF.pointers.data(), YF.pointers.data());
        std::vector<Rows> Z, ZF;  // each Rows points into itself: made in place
        Z.reserve(m);
        ZF.reserve(m * P);
        std::vector<double**> Zt, ZFt;
        for (int i = 0; i < m; ++i) Zt.push_back(Z.emplace_back(n_local, d + 1).pointers.data());
        for (int i = 0; i < m * P; ++i) {
            ZFt.push_back(ZF.emplace_back(n_local * P, d + 1).pointers.data());
        }
        korvex::reverse(1, m, n_local, d, Zt.data(), nullptr);
        korvex::reverse(2, m * P, n_local * P, d, ZFt.data(), nullptr);
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n_local; ++j) {
                for (int k = 0; k <= d; ++k) {
                    expect_near_relative(ZF[r * m + i].rows[r * n_local + j][k], Z[i].rows[j][k],
                                         1e-13, "vector reverse");
                }
            }
        }
    }
}

/// x' = F(x) = A x for the chain A with -2.5 on the diagonal and 1 beside it, its entries spread
/// over the processes, the neighbours' entries exchanged by sendrecv.
TEST(LinearOde, TaylorCoefficientsOfDegreeTenEqualTheOneProcessOnes) {
    const int r = rank_of(), P = size_of();
    const int local = 3, global = local * P, degree = 10;
    const double tau = 0.5;
    const auto rhs = [](const std::vector<adouble>& x, const adouble& lh, const adouble& rh,
                        std::vector<adouble>& y) {
        const std::size_t n = x.size();
        for (std::size_t i = 0; i < n; ++i) {
            const adouble& l = i == 0 ? lh : x[i - 1];
            const adouble& rr = i + 1 == n ? rh : x[i + 1];
            y[i] = -2.5 * x[i] + l + rr;
        }
    };
    const auto record_ode = [&](short tag, int n, bool distributed) {
        korvex::trace_on(tag);
        std::vector<adouble> x(n), y(n);
        for (int i = 0; i < n; ++i) x[i] <<= 1.0 + 0.1 * ((distributed ? r * local : 0) + i);
        adouble lh = 0.0, rh = 0.0;
        if (distributed) {
            const int lower = r > 0 ? r - 1 : MPI_PROC_NULL;
            const int upper = r + 1 < P ? r + 1 : MPI_PROC_NULL;
            kmpi::sendrecv(&x.front(), 1, lower, 1, &rh, 1, upper, 1, MPI_COMM_WORLD);
            kmpi::sendrecv(&x.back(), 1, upper, 2, &lh, 1, lower, 2, MPI_COMM_WORLD);
        }
        rhs(x, lh, rh, y);
        double out = 0.0;
        for (adouble& yi : y) yi >>= out;
        korvex::trace_off();
    };
    record_ode(8, local, true);
    record_ode(9, global, false);
    Rows X(local, degree + 1), XF(global, degree + 1);
    for (int i = 0; i < global; ++i) {
        XF.rows[i][0] = std::cos(0.4 * i);
        if (i / local == r) X.rows[i % local][0] = XF.rows[i][0];
    }
    korvex::forodec(8, local, tau, 0, degree, X.pointers.data());
    korvex::forodec(9, global, tau, 0, degree, XF.pointers.data());
    for (int i = 0; i < local; ++i) {
        for (int k = 0; k <= degree; ++k) {
            const double expected = XF.rows[r * local + i][k];
            EXPECT_NEAR(expected, X.rows[i][k], 1e-13 * std::fabs(expected) + 1e-300)
                << "entry " << i << ", degree " << k;
        }
    }
}

TEST(BranchCounts, MinAndMaxReductionsCountTheEntriesWhoseWinnerChanges) {
    const int r = rank_of(), P = size_of();
    for (const bool maximum : {true, false}) {
        SCOPED_TRACE(maximum ? "MPI_MAX" : "MPI_MIN");
        // Each process's entry beats the ones before it: the last process's wins.
        const double sign = maximum ? 1.0 : -1.0;
        korvex::trace_on(10);
        adouble x, top, y;
        x <<= sign * (0.5 + r);
        kmpi::allreduce(&x, &top, 1, maximum ? MPI_MAX : MPI_MIN, MPI_COMM_WORLD);
        y = top * x;
        double out = 0.0;
        y >>= out;
        korvex::trace_off();
        EXPECT_DOUBLE_EQ((P - 0.5) * (0.5 + r), out);
        const double same = sign * (0.5 + r);
        EXPECT_EQ(0, korvex::forward(10, 1, 1, 1, &same, &out));
        // Process 0's entry now wins: every comparison of the rank-order reduction changes.
        const double moved = r == 0 ? sign * 100.0 : same;
        EXPECT_EQ(P - 1, korvex::forward(10, 1, 1, 1, &moved, &out));
        EXPECT_DOUBLE_EQ(100.0 * (r == 0 ? 100.0 : 0.5 + r), out);
        // The derivative goes through the winner: d(sum_p top x_p)/dx_0 = sum_p x_p + top.
        double g = 0.0;
        korvex::gradient(10, 1, &moved, &g);
        double sum = sign * 100.0;
        for (int p = 1; p < P; ++p) sum += sign * (0.5 + p);
        EXPECT_DOUBLE_EQ(r == 0 ? sum + sign * 100.0 : sign * 100.0, g);
    }
}

/// Records the sum of `count` independents, each 1 + rank, after `communicate` moved them.
void record_sum(short tag, int count, const std::function<void(adouble*, int)>& communicate) {
    korvex::trace_on(tag);
    std::vector<adouble> v(count);
    for (adouble& e : v) e <<= 1.0 + rank_of();
    communicate(v.data(), count);
    adouble s = 0.0;
    for (adouble& e : v) s += e;
    double out = 0.0;
    s >>= out;
    korvex::trace_off();
}

TEST(Errors, AMessageOfAnotherSizeThanTheTapeExpectsThrows) {
    const int r = rank_of(), P = size_of();
    if (P < 2) GTEST_SKIP() << "needs two processes";
    // Tapes 11 and 12 exchange 2 and 3 values; process 0 sweeps one, process 1 the other.
    const auto exchange = [r](adouble* v, int count) {
        if (r == 0) kmpi::send(v, count, 1, 9, MPI_COMM_WORLD);
        if (r == 1) kmpi::recv(v, count, 0, 9, MPI_COMM_WORLD);
    };
    record_sum(11, 2, exchange);
    record_sum(12, 3, exchange);
    const std::vector<double> ones(3, 1.0);
    double y = 0.0;
    if (r == 0) {
        // The send itself completes; the receiver's notice makes the sender's next wait on it, the
        // reverse sweep's for the adjoints, throw rather than wait until the timeout.
        EXPECT_NO_THROW(korvex::forward(11, 1, 2, 1, ones.data(), &y));
        const double u = 1.0;
        std::vector<double> z(2);
        EXPECT_THROW(korvex::reverse(11, 1, 2, 0, &u, z.data()), kmpi::communication_error);
    } else if (r == 1) {
        EXPECT_THROW(korvex::forward(12, 1, 3, 0, ones.data(), &y), kmpi::communication_error);
    }
    MPI_Barrier(MPI_COMM_WORLD);
}

TEST(Errors, ACollectiveOfAnotherSizeThrowsOnEveryProcess) {
    const int r = rank_of(), P = size_of();
    if (P < 2) GTEST_SKIP() << "needs two processes";
    // Tapes 14 and 15 broadcast 2 and 3 values; process 0 sweeps one, the others the other.
    const auto broadcast = [](adouble* v, int count) { kmpi::bcast(v, count, 0, MPI_COMM_WORLD); };
    record_sum(14, 2, broadcast);
    record_sum(15, 3, broadcast);
    const std::vector<double> ones(3, 1.0);
    double y = 0.0;
    if (r == 0) {
        EXPECT_THROW(korvex::forward(14, 1, 2, 0, ones.data(), &y), kmpi::communication_error);
    } else {
        EXPECT_THROW(korvex::forward(15, 1, 3, 0, ones.data(), &y), kmpi::communication_error);
    }
    // Both tapes still work where all processes sweep the same one.
    EXPECT_NO_THROW(korvex::forward(15, 1, 3, 0, ones.data(), &y));
    EXPECT_DOUBLE_EQ(3.0, y);
}

TEST(Errors, ProcessesCallingDifferentWholeDriversAllThrow) {
    const int r = rank_of(), P = size_of();
    if (P < 2) GTEST_SKIP() << "needs two processes";
    const auto sum = [](adouble* v, int) {
        adouble s;
        kmpi::allreduce(v, &s, 1, MPI_SUM, MPI_COMM_WORLD);
        v[0] = s * v[0];
    };
    record_sum(16, 1, sum);
    const double at = 1.0 + r;
    double e = 0.0, *row = &e;
    if (r == 0) {
        EXPECT_THROW(korvex::jacobian(16, 1, 1, &at, &row), korvex::argument_error);
    } else {
        EXPECT_THROW(korvex::hessian(16, 1, &at, &row), korvex::argument_error);
    }
    // The tape still serves the same driver on every process: d(s x_r)/dx_r = s + x_r.
    korvex::jacobian(16, 1, 1, &at, &row);
    EXPECT_DOUBLE_EQ(P * (P + 1) / 2.0 + at, e);
}

TEST(Errors, WholeDriversNeedOneOrderOfTheProcesses) {
    const int r = rank_of(), P = size_of();
    // A duplicate of the communicator numbers the processes alike; a split in reverse order not.
    MPI_Comm same, reversed;
    MPI_Comm_dup(MPI_COMM_WORLD, &same);
    MPI_Comm_split(MPI_COMM_WORLD, 0, P - r, &reversed);
    const double at = 1.0 + r;
    for (MPI_Comm other : {same, reversed}) {
        korvex::trace_on(17);
        adouble x, a, b;
        x <<= at;
        kmpi::allreduce(&x, &a, 1, MPI_SUM, MPI_COMM_WORLD);
        kmpi::allreduce(&x, &b, 1, MPI_SUM, other);
        adouble y = a + b;
        double value = 0.0;
        y >>= value;
        korvex::trace_off();
        double J = 0.0, *row = &J;
        if (other == same || P == 1) {
            korvex::jacobian(17, 1, 1, &at, &row);
            EXPECT_DOUBLE_EQ(2.0, J);
        } else {
            EXPECT_THROW(korvex::jacobian(17, 1, 1, &at, &row), korvex::unsupported_derivative);
        }
    }
    MPI_Comm_free(&same);
    MPI_Comm_free(&reversed);
}

// Run alone by their own ctest entries, which expect the abort's message: process 0 calls a
// driver that its peers never call.
void driver_on_process_zero(const std::function<void(const double* at)>& driver) {
    const int r = rank_of(), P = size_of();
    korvex::trace_on(13);
    adouble x, s;
    x <<= 1.0 + r;
    kmpi::allreduce(&x, &s, 1, MPI_SUM, MPI_COMM_WORLD);
    double out = 0.0;
    s >>= out;
    korvex::trace_off();
    kmpi::set_timeout(2.0);
    const double at = 1.0 + r;
    if (r == 0 && P > 1) driver(&at);
}

TEST(Errors, DISABLED_ADriverOnSomeProcessesAbortsWithAMessage) {
    driver_on_process_zero([](const double* at) {
        double g = 0.0;
        korvex::gradient(13, 1, at, &g);
    });
}

TEST(Errors, DISABLED_AJacobianOnSomeProcessesAbortsWithAMessage) {
    driver_on_process_zero([](const double* at) {
        double J = 0.0, *row = &J;
        korvex::jacobian(13, 1, 1, at, &row);
    });
}

TEST(Errors, DISABLED_AHessianOnSomeProcessesAbortsWithAMessage) {
    driver_on_process_zero([](const double* at) {
        double H = 0.0, *row = &H;
        korvex::hessian(13, 1, at, &row);
    });
}

/// The 1-D heat equation u_t = u_xx on `cells` cells with fixed ends, K explicit steps, with a
/// small quadratic source so that the Hessian varies: the distributed version exchanges one halo
/// cell with each neighbour per step. Returns the final state.
template <typename Exchange>
std::vector<adouble> heat_steps(std::vector<adouble> u, int steps, double lambda,
                                Exchange&& exchange) {
    const std::size_t n = u.size();
    std::vector<adouble> next(n);
    adouble left_halo, right_halo;
    for (int step = 0; step < steps; ++step) {
        exchange(u, left_halo, right_halo);
        for (std::size_t i = 0; i < n; ++i) {
            const adouble& l = i == 0 ? left_halo : u[i - 1];
            const adouble& rr = i + 1 == n ? right_halo : u[i + 1];
            next[i] = u[i] + lambda * (l - 2.0 * u[i] + rr) + 0.01 * u[i] * u[i];
        }
        std::swap(u, next);
    }
    return u;
}

constexpr int heat_cells = 6, heat_step_count = 5;  // cells per process

/// The initial state of all processes' cells.
std::vector<double> heat_start() {
    std::vector<double> u0(heat_cells * size_of());
    for (std::size_t i = 0; i < u0.size(); ++i) u0[i] = std::sin(0.3 * i) + 0.1 * i;
    return u0;
}

/// Records on tag the heat steps from u0 (this process's cells, halos by sendrecv and
/// isend/irecv alternately, with distributed; else all cells, flat), and declares as dependents
/// what `result` makes of the final state (told whether it is distributed).
void record_heat(
    short tag, bool distributed, const std::vector<double>& u0,
    const std::function<std::vector<adouble>(const std::vector<adouble>&, bool)>& result) {
    const int r = rank_of(), P = size_of();
    korvex::trace_on(tag);
    const int count = distributed ? heat_cells : heat_cells * P;
    const int first = distributed ? r * heat_cells : 0;
    std::vector<adouble> u(count);
    for (int i = 0; i < count; ++i) u[i] <<= u0[first + i];
    int step = 0;
    const int lower = r > 0 ? r - 1 : MPI_PROC_NULL, upper = r + 1 < P ? r + 1 : MPI_PROC_NULL;
    const auto exchange = [&](const std::vector<adouble>& v, adouble& lh, adouble& rh) {
        lh = 0.0;
        rh = 0.0;
        if (!distributed) return;
        if (step++ % 2 == 0) {
            kmpi::sendrecv(&v.front(), 1, lower, 1, &rh, 1, upper, 1, MPI_COMM_WORLD);
            kmpi::sendrecv(&v.back(), 1, upper, 2, &lh, 1, lower, 2, MPI_COMM_WORLD);
        } else {
            kmpi::request q[4];
            kmpi::irecv(&lh, 1, lower, 5, MPI_COMM_WORLD, &q[0]);
            kmpi::irecv(&rh, 1, upper, 6, MPI_COMM_WORLD, &q[1]);
            kmpi::isend(&v.back(), 1, upper, 5, MPI_COMM_WORLD, &q[2]);
            kmpi::isend(&v.front(), 1, lower, 6, MPI_COMM_WORLD, &q[3]);
            kmpi::waitall(4, q);
        }
    };
    std::vector<adouble> y = result(heat_steps(u, heat_step_count, 0.2, exchange), distributed);
    double value = 0.0;
    for (adouble& e : y) e >>= value;
    korvex::trace_off();
}

/// J = sum u^2 at the end: each process's share of the allreduce result (so that the sum over
/// processes is J), or J itself on one process.
std::vector<adouble> heat_energy(const std::vector<adouble>& u, bool distributed) {
    adouble part = 0.0;
    for (const adouble& v : u) part += v * v;
    if (!distributed) return {part};
    adouble J;
    kmpi::allreduce(&part, &J, 1, MPI_SUM, MPI_COMM_WORLD);
    return {J / static_cast<double>(size_of())};
}

TEST(HeatEquation, GradientAndHessVecEqualTheOneProcessRecording) {
    const int r = rank_of(), P = size_of();
    const int local = heat_cells, global = heat_cells * P;
    const std::vector<double> u0 = heat_start();
    record_heat(3, true, u0, heat_energy);
    record_heat(4, false, u0, heat_energy);
    double value = 0.0, flat_value = 0.0;
    korvex::forward(3, 1, local, 0, u0.data() + r * local, &value);
    korvex::forward(4, 1, global, 0, u0.data(), &flat_value);
    EXPECT_NEAR(flat_value, value * P, 1e-13 * std::fabs(flat_value));

    std::vector<double> x(u0.begin() + r * local, u0.begin() + (r + 1) * local);
    std::vector<double> g(local), gflat(global);
    korvex::gradient(3, local, x.data(), g.data());
    korvex::gradient(4, global, u0.data(), gflat.data());
    std::vector<double> v(global), Hv(local), Hvflat(global);
    for (int i = 0; i < global; ++i) v[i] = std::cos(0.7 * i);
    korvex::hess_vec(3, local, x.data(), v.data() + r * local, Hv.data());
    korvex::hess_vec(4, global, u0.data(), v.data(), Hvflat.data());
    // Two directions at once: the columns of V.
    Rows V(local, 2), HV(local, 2), VF(global, 2), HVF(global, 2);
    for (int i = 0; i < global; ++i) {
        VF.rows[i] = {std::cos(0.7 * i), std::sin(1.1 * i)};
        if (i / local == r) V.rows[i % local] = VF.rows[i];
    }
    korvex::hess_mat(3, local, 2, x.data(), V.pointers.data(), HV.pointers.data());
    korvex::hess_mat(4, global, 2, u0.data(), VF.pointers.data(), HVF.pointers.data());
    for (int i = 0; i < local; ++i) {
        EXPECT_NEAR(gflat[r * local + i], g[i], 1e-13 * std::fabs(gflat[r * local + i]));
        EXPECT_NEAR(Hvflat[r * local + i], Hv[i], 1e-13 * std::fabs(Hvflat[r * local + i]));
        for (int k = 0; k < 2; ++k) {
            const double expected = HVF.rows[r * local + i][k];
            EXPECT_NEAR(expected, HV.rows[i][k], 1e-13 * std::fabs(expected)) << "hess_mat";
        }
    }
}

/// The final state of each process's cells (as many dependents as independents: the Jacobian by
/// tangent sweeps), or its two end cells (fewer: by reverse sweeps).
std::vector<adouble> heat_state(const std::vector<adouble>& u, bool) { return u; }

std::vector<adouble> heat_ends(const std::vector<adouble>& u, bool distributed) {
    std::vector<adouble> ends;
    const std::size_t parts = distributed ? 1 : static_cast<std::size_t>(size_of());
    for (std::size_t p = 0; p < parts; ++p) {
        ends.push_back(u[p * heat_cells]);
        ends.push_back(u[p * heat_cells + heat_cells - 1]);
    }
    return ends;
}

TEST(HeatEquation, JacobianAndHessianAreTheOwnBlocksOfTheOneProcessOnes) {
    const int r = rank_of(), P = size_of();
    const int local = heat_cells, global = heat_cells * P;
    const std::vector<double> u0 = heat_start();
    const std::vector<double> x(u0.begin() + r * local, u0.begin() + (r + 1) * local);
    struct Dependents {
        const char* name;
        int m;  // per process
        std::vector<adouble> (*result)(const std::vector<adouble>&, bool);
    };
    for (const Dependents& d :
         {Dependents{"state", local, heat_state}, Dependents{"ends", 2, heat_ends},
          Dependents{"energy share", 1, heat_energy}}) {
        SCOPED_TRACE(d.name);
        record_heat(3, true, u0, d.result);
        record_heat(4, false, u0, d.result);
        const int flat_m = d.m > 1 ? d.m * P : 1;  // the energy is one value on one process
        Rows J(d.m, local), JF(flat_m, global);
        korvex::jacobian(3, d.m, local, x.data(), J.pointers.data());
        korvex::jacobian(4, flat_m, global, u0.data(), JF.pointers.data());
        if (d.m > 1) {
            expect_block(JF, r * d.m, r * local, J, d.m, local, false, "jacobian");
            continue;
        }
        // The flat tape's dependent is J, each process's the share J / P of it.
        for (int j = 0; j < local; ++j) {
            expect_near_relative(JF.rows[0][r * local + j] / P, J.rows[0][j], 1e-13, "jacobian");
        }
        // hessian's function is the sum of the shares, J: the block of x_r in J's Hessian.
        Rows H(local, local), HF(global, global);
        korvex::hessian(3, local, x.data(), H.pointers.data());
        korvex::hessian(4, global, u0.data(), HF.pointers.data());
        expect_block(HF, r * local, r * local, H, local, local, true, "hessian");
    }
}

TEST(AllreduceResult, JacobianIsItsDerivativeAndHessianThatOfItsSumOverProcesses) {
    const int r = rank_of(), P = size_of();
    // y = the product over processes of x_q^2, every process's dependent.
    korvex::trace_on(7);
    adouble x, square, y;
    x <<= 1.0 + 0.25 * r;
    square = x * x;
    kmpi::allreduce(&square, &y, 1, MPI_PROD, MPI_COMM_WORLD);
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    const double at = 1.0 + 0.25 * r;
    double J = 0.0, H = 0.0, g = 0.0, *Jrow = &J, *Hrow = &H;
    korvex::jacobian(7, 1, 1, &at, &Jrow);
    korvex::hessian(7, 1, &at, &Hrow);
    korvex::gradient(7, 1, &at, &g);
    expect_near_relative(2.0 * value / at, J, 1e-14, "dy/dx_r");
    expect_near_relative(P * 2.0 * value / at, g, 1e-14, "d(P y)/dx_r");
    expect_near_relative(P * 2.0 * value / (at * at), H, 1e-14, "d2(P y)/dx_r2");
}

TEST(AllreduceResult, AKinkOnOneProcessMakesEveryProcessTakeColumns) {
    const int r = rank_of(), P = size_of();
    const int on_kink = P > 1 ? 1 : 0;
    // y = sum over processes of fabs(x_0 - a_q) + x_0 x_1, with process on_kink's x_0 at a_q: one
    // dependent of two independents per process, so rows but for the kink, where jacobian takes
    // the tangent along +e_j; the processes must agree on columns.
    const auto a = [on_kink](int q) { return q == on_kink ? 0.5 : -1.0; };
    const auto point = [](int q, int e) { return e == 0 ? 0.5 : 0.2 + 0.1 * q; };
    const auto part = [&a](const adouble* x, int q) { return fabs(x[0] - a(q)) + x[0] * x[1]; };
    const std::vector<double> x = {point(r, 0), point(r, 1)};
    std::vector<double> X;
    for (int q = 0; q < P; ++q) X.insert(X.end(), {point(q, 0), point(q, 1)});
    record(10, x, 1, [&](const adouble* in, adouble* out) {
        const adouble mine = part(in, r);
        kmpi::allreduce(&mine, out, 1, MPI_SUM, MPI_COMM_WORLD);
    });
    record(11, X, 1, [&](const adouble* in, adouble* out) {
        out[0] = 0.0;
        for (int q = 0; q < P; ++q) out[0] += part(in + 2 * q, q);
    });
    Rows J(1, 2), JF(1, 2 * P);
    korvex::jacobian(10, 1, 2, x.data(), J.pointers.data());
    korvex::jacobian(11, 1, 2 * P, X.data(), JF.pointers.data());
    expect_block(JF, 0, 2 * r, J, 1, 2, false, "jacobian");
    if (r == on_kink) {
        EXPECT_DOUBLE_EQ(1.0 + x[1], J.rows[0][0]);  // fabs' right derivative
    }
}

TEST(ZeroFactors, ASweepRepeatedWithZeroFactorsOnOneProcessIsRepeatedOnAll) {
    const int r = rank_of();
    // sqrt(x) c summed over the processes: at x = c = 0 (on process 0 alone) the plain sweeps
    // give 0 * inf, which only the sweep repeated with zero factors makes the derivative 0.
    const double at[2] = {r == 0 ? 0.0 : 1.0 + r, r == 0 ? 0.0 : 0.5 * r};
    korvex::trace_on(8);
    adouble x, c, part, sum;
    x <<= at[0];
    c <<= at[1];
    part = sqrt(x) * c;
    kmpi::allreduce(&part, &sum, 1, MPI_SUM, MPI_COMM_WORLD);
    double value = 0.0;
    sum >>= value;
    korvex::trace_off();
    const double P = size_of();
    const double expected_g[2] = {r == 0 ? 0.0 : P * at[1] / (2 * std::sqrt(at[0])),
                                  P * std::sqrt(at[0])};
    double g[2], Jv = 0.0, Hv[2];
    const double v[2] = {1.0, 0.0};
    korvex::gradient(8, 2, at, g);
    korvex::jac_vec(8, 1, 2, at, v, &Jv);
    korvex::hess_vec(8, 2, at, v, Hv);
    // Along v every process moves its x alone: the sum's tangent is that of each sqrt(x) c.
    double Jv_expected = 0.0;
    const double Jv_own = expected_g[0] / P;
    MPI_Allreduce(&Jv_own, &Jv_expected, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    for (int j = 0; j < 2; ++j) expect_near_relative(expected_g[j], g[j], 1e-14, "gradient");
    expect_near_relative(Jv_expected, Jv, 1e-14, "jac_vec");
    // d2(P sqrt(x) c)/dx2 = -P c / (4 x^1.5), d2/dc dx = P / (2 sqrt(x)): at 0 the first has the
    // factor c = 0, the second is infinite.
    const double expected_Hv[2] = {r == 0 ? 0.0 : -P * at[1] / (4 * std::pow(at[0], 1.5)),
                                   P / (2 * std::sqrt(at[0]))};
    for (int j = 0; j < 2; ++j) {
        if (std::isinf(expected_Hv[j])) {
            EXPECT_EQ(expected_Hv[j], Hv[j]) << "hess_vec";
        } else {
            expect_near_relative(expected_Hv[j], Hv[j], 1e-14, "hess_vec");
        }
    }
}

TEST(HessMat, BlocksOfDirectionsAreTheSameOnProcessesWithTapesOfOtherSizes) {
    const int r = rank_of();
    // Process 0's tape keeps 1.2 * 10^5 values alive, so that fewer of the 48 directions fit its
    // sweeps' storage (64 MiB, 16 bytes per direction and location) at once than the others'
    // small tapes allow: the blocks must agree anyway.
    const double at[2] = {0.5 + 0.1 * r, 1.5 - 0.2 * r};
    korvex::trace_on(9);
    adouble x[2], part, sum;
    x[0] <<= at[0];
    x[1] <<= at[1];
    part = sin(x[0]) * x[1] * x[1];
    if (r == 0) {
        std::vector<adouble> many(120000);
        for (std::size_t i = 0; i < many.size(); ++i) many[i] = x[0] * (1e-9 * i);
        adouble total = 0.0;
        for (const adouble& e : many) total += e;
        part += total * x[1];
    }
    kmpi::allreduce(&part, &sum, 1, MPI_SUM, MPI_COMM_WORLD);
    double value = 0.0;
    sum >>= value;
    korvex::trace_off();
    const int p = 48;
    Rows V(2, p), HV(2, p);
    for (int k = 0; k < p; ++k) {
        V.rows[0][k] = std::cos(0.3 * k + r);
        V.rows[1][k] = std::sin(0.7 * k - r);
    }
    korvex::hess_mat(9, 2, p, at, V.pointers.data(), HV.pointers.data());
    // Against hess_vec, one direction at a time: the first and last of process 0's blocks.
    for (const int k : {0, 40, 41, p - 1}) {
        const double v[2] = {V.rows[0][k], V.rows[1][k]};
        double Hv[2];
        korvex::hess_vec(9, 2, at, v, Hv);
        for (int j = 0; j < 2; ++j) expect_near_relative(Hv[j], HV.rows[j][k], 1e-13, "hess_mat");
    }
}

TEST(Errors, WildcardsAreRefusedWhileRecordingAndSparseDriversOnCommunicatingTapes) {
    const int r = rank_of(), P = size_of();
    adouble b;
    korvex::trace_on(5);
    EXPECT_THROW(kmpi::recv(&b, 1, MPI_ANY_SOURCE, 1, MPI_COMM_WORLD), korvex::argument_error);
    EXPECT_THROW(kmpi::recv(&b, 1, 0, MPI_ANY_TAG, MPI_COMM_WORLD), korvex::argument_error);
    kmpi::request q;
    EXPECT_THROW(kmpi::irecv(&b, 1, MPI_ANY_SOURCE, 1, MPI_COMM_WORLD, &q), korvex::argument_error);
    adouble x, y;
    x <<= 1.0 + r;
    EXPECT_THROW(kmpi::allreduce(&x, &y, 1, MPI_LAND, MPI_COMM_WORLD), korvex::argument_error);
    kmpi::allreduce(&x, &y, 1, MPI_SUM, MPI_COMM_WORLD);
    double out = 0.0;
    y >>= out;
    korvex::trace_off();
    EXPECT_DOUBLE_EQ(P * (P + 1) / 2.0, out);
    const double at = 1.0 + r;
    // The sparse drivers number no processes: they refuse the tape.
    korvex::sparse_matrix S;
    EXPECT_THROW(korvex::sparse_jac(5, 1, 1, &at, S), korvex::unsupported_derivative);
    EXPECT_THROW(korvex::hess_pattern(5, 1, S), korvex::unsupported_derivative);
    double y0 = 0.0, z = 0.0, *zrow = &z, **Z = &zrow;
    short code = 0, *nz = &code;
    korvex::forward(5, 1, 1, 1, &at, &y0);
    EXPECT_THROW(korvex::reverse(5, 1, 1, 0, &Z, &nz), korvex::unsupported_derivative);
    korvex::trace_on(6);
    adouble a, c;
    a <<= 1.0;
    EXPECT_THROW(korvex::call_tape(5, 1, &a, 1, &c), korvex::recording_error);
    korvex::trace_off();
    // The library stays usable: the gradient of the sum over processes of the sum is P.
    double g = 0.0;
    korvex::gradient(5, 1, &at, &g);
    EXPECT_DOUBLE_EQ(static_cast<double>(P), g);
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    kmpi::set_timeout(60.0);
    const int failed = RUN_ALL_TESTS();
    int any = 0;
    MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Finalize();
    return any;
}
