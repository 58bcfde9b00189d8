// Eigen's decompositions on matrices of actives: values against the same computation on doubles,
// Jacobians of the taped function (at the recorded point and at a nearby one) and of tangents
// against closed forms of matrix calculus, and pivots recorded as comparisons, so that a point
// where a decomposition would pivot otherwise is counted by the drivers.
#include <cmath>
#include <random>
#include <string>

#include "eigen_support.h"

namespace eigen_test {
namespace {

constexpr short tag = 41;

// Two parametrisations of the matrix of a function of (A, b): every entry of a general A (row by
// row), or the lower triangle of a symmetric one (row by row, each A(i, j) with j <= i standing
// for A(j, i) too), followed by the entries of b if there is one.

template <class T>
MatrixX<T> general_matrix(const VectorX<T>& x, Eigen::Index n) {
    MatrixX<T> A(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) A(i, j) = x[i * n + j];
    }
    return A;
}

template <class T>
MatrixX<T> symmetric_matrix(const VectorX<T>& x, Eigen::Index n) {
    MatrixX<T> A(n, n);
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j <= i; ++j, ++k) {
            A(i, j) = x[k];
            A(j, i) = x[k];
        }
    }
    return A;
}

Eigen::Index triangle(Eigen::Index n) { return n * (n + 1) / 2; }

/// The derivative of a function of A by its parameters, from its derivative G(i, j) = d/dA(i, j)
/// over all entries taken as independent: for the symmetric form A(i, j) with i > j stands for
/// both A(i, j) and A(j, i).
Eigen::RowVectorXd by_parameters(const Eigen::MatrixXd& G, bool symmetric) {
    const Eigen::Index n = G.rows();
    Eigen::RowVectorXd row(symmetric ? triangle(n) : n * n);
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < (symmetric ? i + 1 : n); ++j, ++k) {
            row[k] = symmetric && i != j ? G(i, j) + G(j, i) : G(i, j);
        }
    }
    return row;
}

// A general matrix whose first column has its largest entry below the diagonal, so that partial
// pivoting swaps rows, with a condition number near 10; b; and the symmetric positive definite
// B B^T + I.
const double general_entries[16] = {0.5,  -1.2, 0.3, 2.0,  2.5, 0.4,  -0.7, 0.1,
                                    -1.0, 1.8,  0.9, -0.6, 0.2, -0.3, 2.2,  0.8};
const double b_entries[4] = {1.0, -2.0, 0.5, 3.0};

Eigen::MatrixXd general_4() {
    return Eigen::Map<const Eigen::Matrix4d>(general_entries).transpose();
}

Eigen::MatrixXd spd_4() {
    const Eigen::MatrixXd B = general_4();
    return B * B.transpose() + Eigen::MatrixXd::Identity(4, 4);
}

/// A 20 x 20 matrix of uniform entries in [-1, 1] plus 4 I: large enough for the blocked paths of
/// Eigen's LU and products, well enough conditioned for the tolerances below.
Eigen::MatrixXd general_20() {
    std::mt19937 generator(20);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::MatrixXd A(20, 20);
    for (Eigen::Index i = 0; i < 20; ++i) {
        for (Eigen::Index j = 0; j < 20; ++j) A(i, j) = uniform(generator) + (i == j ? 4.0 : 0.0);
    }
    return A;
}

Eigen::VectorXd parameters(const Eigen::MatrixXd& A, bool symmetric, const Eigen::VectorXd& b) {
    Eigen::VectorXd x(symmetric ? triangle(A.rows()) : A.size());
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < A.rows(); ++i) {
        for (Eigen::Index j = 0; j < (symmetric ? i + 1 : A.cols()); ++j) x[k++] = A(i, j);
    }
    Eigen::VectorXd all(x.size() + b.size());
    all << x, b;
    return all;
}

// The solvers: x = A^{-1} b by one decomposition each.
#define SOLVER(NAME, SYMMETRIC, CALL)                \
    struct NAME {                                    \
        static constexpr bool symmetric = SYMMETRIC; \
        static const char* name() { return #NAME; }  \
        template <class M, class V>                  \
        static V solve(const M& A, const V& b) {     \
            return A.CALL.solve(b);                  \
        }                                            \
    };
SOLVER(PartialPivLU, false, partialPivLu())
SOLVER(FullPivLU, false, fullPivLu())
SOLVER(HouseholderQR, false, householderQr())
SOLVER(ColPivHouseholderQR, false, colPivHouseholderQr())
SOLVER(FullPivHouseholderQR, false, fullPivHouseholderQr())
SOLVER(CompleteOrthogonalDecomposition, false, completeOrthogonalDecomposition())
SOLVER(LLT, true, llt())
SOLVER(LDLT, true, ldlt())
#undef SOLVER

/// x = A^{-1} b for a matrix A, n = 4 or 20 (general) or 4 (symmetric), b with n entries.
template <class Solver, int N>
struct linear_solve {
    static std::string name() {
        return std::string(Solver::name()) + " solve " + std::to_string(N);
    }
    static Eigen::VectorXd point() {
        const Eigen::MatrixXd A = N == 20             ? general_20()
                                  : Solver::symmetric ? spd_4()
                                                      : general_4();
        Eigen::VectorXd b(N);
        for (int i = 0; i < N; ++i) b[i] = b_entries[i % 4] + 0.1 * i;
        return parameters(A, Solver::symmetric, b);
    }
    static Eigen::Index matrix_parameters() { return Solver::symmetric ? triangle(N) : N * N; }
    template <class T>
    static VectorX<T> f(const VectorX<T>& x) {
        const MatrixX<T> A =
            Solver::symmetric ? symmetric_matrix<T>(x, N) : general_matrix<T>(x, N);
        const VectorX<T> b = x.tail(N);
        return Solver::solve(A, b);
    }
    /// dx/db = A^{-1}; dx/dA(k, l) = -A^{-1} e_k x_l.
    static Eigen::MatrixXd jacobian(const Eigen::VectorXd& p) {
        const Eigen::MatrixXd A =
            Solver::symmetric ? symmetric_matrix<double>(p, N) : general_matrix<double>(p, N);
        const Eigen::MatrixXd inverse = A.inverse();
        const Eigen::VectorXd x = inverse * p.tail(N);
        Eigen::MatrixXd J(N, p.size());
        for (int i = 0; i < N; ++i) {
            J.row(i) << by_parameters(-inverse.row(i).transpose() * x.transpose(),
                                      Solver::symmetric),
                inverse.row(i);
        }
        return J;
    }
};

/// det(A) for a fixed-size A (Eigen's closed formulas) or a dynamic one (LU); d det / dA =
/// det(A) A^{-T}.
template <int N, bool Fixed>
struct determinant {
    static std::string name() {
        return "determinant " + std::to_string(N) + (Fixed ? " fixed" : "");
    }
    static Eigen::VectorXd point() {
        return parameters(N == 4 ? general_4() : general_20().topLeftCorner(N, N), false,
                          Eigen::VectorXd());
    }
    template <class T>
    static VectorX<T> f(const VectorX<T>& x) {
        VectorX<T> d(1);
        if constexpr (Fixed) {
            const Eigen::Matrix<T, N, N> A = general_matrix<T>(x, N);
            d[0] = A.determinant();
        } else {
            d[0] = general_matrix<T>(x, N).determinant();
        }
        return d;
    }
    static Eigen::MatrixXd jacobian(const Eigen::VectorXd& p) {
        const Eigen::MatrixXd A = general_matrix<double>(p, N);
        return by_parameters(A.determinant() * A.inverse().transpose(), false);
    }
};

/// The entries of A^{-1}, row by row; d(A^{-1})(i, j) / dA(k, l) = -A^{-1}(i, k) A^{-1}(l, j).
template <int N, bool Fixed>
struct inverse {
    static std::string name() { return "inverse " + std::to_string(N) + (Fixed ? " fixed" : ""); }
    static Eigen::VectorXd point() {
        return parameters(N == 4 ? general_4() : general_20().topLeftCorner(N, N), false,
                          Eigen::VectorXd());
    }
    template <class T>
    static VectorX<T> f(const VectorX<T>& x) {
        MatrixX<T> inv;
        if constexpr (Fixed) {
            const Eigen::Matrix<T, N, N> A = general_matrix<T>(x, N);
            inv = A.inverse();
        } else {
            inv = general_matrix<T>(x, N).inverse();
        }
        VectorX<T> y(N * N);
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) y[i * N + j] = inv(i, j);
        }
        return y;
    }
    static Eigen::MatrixXd jacobian(const Eigen::VectorXd& p) {
        const Eigen::MatrixXd B = general_matrix<double>(p, N).inverse();
        Eigen::MatrixXd J(N * N, N * N);
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j)
                J.row(i * N + j) =
                    by_parameters(-B.row(i).transpose() * B.col(j).transpose(), false);
        }
        return J;
    }
};

/// log det A of a symmetric positive definite A from the Cholesky factor (2 sum log L(i, i)) or
/// from LDLT (sum log D(i)); d log det / dA = A^{-1}.
template <bool Pivoting>
struct log_determinant {
    static std::string name() { return Pivoting ? "LDLT log det" : "LLT log det"; }
    static Eigen::VectorXd point() { return parameters(spd_4(), true, Eigen::VectorXd()); }
    template <class T>
    static VectorX<T> f(const VectorX<T>& x) {
        const MatrixX<T> A = symmetric_matrix<T>(x, 4);
        VectorX<T> y(1);
        if constexpr (Pivoting) {
            y[0] = A.ldlt().vectorD().array().log().sum();
        } else {
            y[0] = 2.0 * A.llt().matrixL().toDenseMatrix().diagonal().array().log().sum();
        }
        return y;
    }
    static Eigen::MatrixXd jacobian(const Eigen::VectorXd& p) {
        return by_parameters(symmetric_matrix<double>(p, 4).inverse(), true);
    }
};

/// The eigenvalues (ascending) of a symmetric A with distinct ones; d lambda_k / dA = v_k v_k^T
/// for the unit eigenvector v_k.
struct eigenvalues {
    static std::string name() { return "SelfAdjointEigenSolver eigenvalues"; }
    static Eigen::VectorXd point() { return parameters(spd_4(), true, Eigen::VectorXd()); }
    template <class T>
    static VectorX<T> f(const VectorX<T>& x) {
        const Eigen::SelfAdjointEigenSolver<MatrixX<T>> solver(symmetric_matrix<T>(x, 4));
        return solver.eigenvalues();
    }
    static Eigen::MatrixXd jacobian(const Eigen::VectorXd& p) {
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(symmetric_matrix<double>(p, 4));
        Eigen::MatrixXd J(4, p.size());
        for (int k = 0; k < 4; ++k) {
            const Eigen::VectorXd v = solver.eigenvectors().col(k);
            J.row(k) = by_parameters(v * v.transpose(), true);
        }
        return J;
    }
};

template <class Case>
class Decompositions : public testing::Test {};

using Cases =
    testing::Types<linear_solve<PartialPivLU, 4>, linear_solve<PartialPivLU, 20>,
                   linear_solve<FullPivLU, 4>, linear_solve<HouseholderQR, 4>,
                   linear_solve<ColPivHouseholderQR, 4>, linear_solve<FullPivHouseholderQR, 4>,
                   linear_solve<CompleteOrthogonalDecomposition, 4>, linear_solve<LLT, 4>,
                   linear_solve<LDLT, 4>, linear_solve<HouseholderQR, 20>, determinant<3, true>,
                   determinant<4, true>, determinant<6, false>, inverse<3, true>, inverse<4, true>,
                   inverse<5, false>, log_determinant<false>, log_determinant<true>, eigenvalues>;
struct CaseNames {
    template <class Case>
    static std::string GetName(int) {
        std::string name = Case::name();
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    }
};
TYPED_TEST_SUITE(Decompositions, Cases, CaseNames);

// Both sides are computed in floating point from matrices whose condition numbers are below 100:
// the differences are a few hundred roundings at most, far below 1e-10 of the largest entry.
constexpr double tolerance = 1e-10;

/// A point near p, on the same pivots: each parameter moved by at most 1e-3 of its size.
Eigen::VectorXd nearby(const Eigen::VectorXd& p) {
    Eigen::VectorXd q = p;
    for (Eigen::Index i = 0; i < p.size(); ++i) {
        q[i] += 1e-3 * std::sin(1.0 + static_cast<double>(i)) * (1.0 + std::fabs(p[i]));
    }
    return q;
}

TYPED_TEST(Decompositions, TapeMatchesDoublesAndClosedFormAtTheRecordedAndANearbyPoint) {
    using Case = TypeParam;
    const Eigen::VectorXd p = Case::point();
    const auto f = [](const auto& x) { return Case::f(x); };
    const int m = record(tag, f, p);
    for (const Eigen::VectorXd& at : {p, nearby(p)}) {
        const derivatives d = from_tape(tag, m, at);
        EXPECT_EQ(d.forward_changed, 0);
        EXPECT_EQ(d.jacobian_changed, 0);
        expect_close(d.values, Case::template f<double>(at), tolerance, "values");
        expect_close(d.jacobian, Case::jacobian(at), tolerance, "jacobian");
    }
    korvex::remove_tape(tag);
}

TYPED_TEST(Decompositions, TangentsMatchDoublesAndClosedForm) {
    using Case = TypeParam;
    const Eigen::VectorXd p = Case::point();
    const derivatives d = from_tangents([](const auto& x) { return Case::f(x); }, p);
    expect_close(d.values, Case::template f<double>(p), tolerance, "values");
    expect_close(d.jacobian, Case::jacobian(p), tolerance, "jacobian");
}

// The pivots a decomposition of actives picks are those of the same decomposition of doubles: by
// magnitude, also where the largest entries are negative (a signed comparison would pick others).
template <class T>
void expect_pivots_of_doubles(const Eigen::MatrixXd& A, const Eigen::MatrixXd& S) {
    const MatrixX<T> a = A.cast<T>();
    const MatrixX<T> s = S.cast<T>();
    EXPECT_EQ(a.partialPivLu().permutationP().indices(), A.partialPivLu().permutationP().indices());
    EXPECT_EQ(a.fullPivLu().permutationP().indices(), A.fullPivLu().permutationP().indices());
    EXPECT_EQ(a.fullPivLu().permutationQ().indices(), A.fullPivLu().permutationQ().indices());
    EXPECT_EQ(a.colPivHouseholderQr().colsPermutation().indices(),
              A.colPivHouseholderQr().colsPermutation().indices());
    EXPECT_EQ(s.ldlt().transpositionsP().indices(), S.ldlt().transpositionsP().indices());
}

TEST(Pivots, AreThoseOfTheDecompositionOfDoubles) {
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        expect_pivots_of_doubles<korvex::adouble>(sign * general_4(), sign * spd_4());
        expect_pivots_of_doubles<tanfwd::adouble>(sign * general_4(), sign * spd_4());
        expect_pivots_of_doubles<tanfwd::fixed<2>>(sign * general_4(), sign * spd_4());
    }
}

// tanfwd::fixed<K> with K the number of inputs, on a selection of the cases above.
template <class Case>
class FixedWidth : public testing::Test {};

template <class Case, std::size_t K>
struct of_width {
    using type = Case;
    static constexpr std::size_t inputs = K;
};
using FixedCases =
    testing::Types<of_width<linear_solve<PartialPivLU, 4>, 20>,
                   of_width<linear_solve<ColPivHouseholderQR, 4>, 20>,
                   of_width<linear_solve<LDLT, 4>, 14>, of_width<determinant<4, true>, 16>,
                   of_width<inverse<3, true>, 9>, of_width<eigenvalues, 10>>;
struct FixedCaseNames {
    template <class Width>
    static std::string GetName(int) {
        return CaseNames::GetName<typename Width::type>(0);
    }
};
TYPED_TEST_SUITE(FixedWidth, FixedCases, FixedCaseNames);

TYPED_TEST(FixedWidth, TangentsMatchDoublesAndClosedForm) {
    using Case = typename TypeParam::type;
    const Eigen::VectorXd p = Case::point();
    const derivatives d =
        from_fixed<TypeParam::inputs>([](const auto& x) { return Case::f(x); }, p);
    expect_close(d.values, Case::template f<double>(p), tolerance, "values");
    expect_close(d.jacobian, Case::jacobian(p), tolerance, "jacobian");
}

// Pivoting. Each case records a decomposition at a matrix and evaluates the tape at another where
// the decomposition picks another pivot: the drivers must count changed comparisons there, and
// none at a matrix near the first.
struct PivotCase {
    std::string name;
    VectorX<korvex::adouble> (*f)(const VectorX<korvex::adouble>&);
    Eigen::MatrixXd recorded;
    Eigen::MatrixXd other;
};
void PrintTo(const PivotCase& c, std::ostream* os) { *os << c.name; }

template <class Solver>
VectorX<korvex::adouble> solve_general(const VectorX<korvex::adouble>& x) {
    return Solver::solve(general_matrix(x, 4), VectorX<korvex::adouble>::Ones(4).eval());
}
template <class Solver>
VectorX<korvex::adouble> solve_symmetric(const VectorX<korvex::adouble>& x) {
    return Solver::solve(symmetric_matrix(x, 4), VectorX<korvex::adouble>::Ones(4).eval());
}

/// m with rows i and j swapped, or columns where columns is set.
Eigen::MatrixXd swapped(Eigen::MatrixXd m, int i, int j, bool columns = false) {
    if (columns) {
        m.col(i).swap(m.col(j));
    } else {
        m.row(i).swap(m.row(j));
    }
    return m;
}

Eigen::MatrixXd with_entry(Eigen::MatrixXd m, int i, int j, double v) {
    m(i, j) = v;
    return m;
}

class Pivoting : public testing::TestWithParam<PivotCase> {};

TEST_P(Pivoting, APointWithAnotherPivotIsCounted) {
    const PivotCase& c = GetParam();
    const bool symmetric = c.name.rfind("LDLT", 0) == 0;
    const Eigen::VectorXd p = parameters(c.recorded, symmetric, Eigen::VectorXd());
    const int m = record(
        tag, [&](const VectorX<korvex::adouble>& x) { return c.f(x); }, p);

    EXPECT_EQ(from_tape(tag, m, nearby(p)).forward_changed, 0);
    const derivatives d = from_tape(tag, m, parameters(c.other, symmetric, Eigen::VectorXd()));
    EXPECT_GT(d.forward_changed, 0);
    EXPECT_GT(d.jacobian_changed, 0);
    korvex::remove_tape(tag);
}

std::vector<PivotCase> pivot_cases() {
    const Eigen::MatrixXd A = general_4();
    const Eigen::MatrixXd S = spd_4();
    return {
        // Row 1 holds the largest entry of column 0; with rows 0 and 1 swapped it is row 0.
        {"PartialPivLU first pivot", &solve_general<PartialPivLU>, A, swapped(A, 0, 1)},
        // The largest entry of A is A(1, 0) = 2.5; 3 at (3, 3) takes its place.
        {"FullPivLU first pivot", &solve_general<FullPivLU>, A, with_entry(A, 3, 3, 3.0)},
        // The column of largest norm comes first; swapping columns changes which one that is.
        {"ColPivHouseholderQR column order", &solve_general<ColPivHouseholderQR>, A,
         swapped(A, 0, 2, true)},
        // The sign of the reflector follows the sign of the first entry.
        {"HouseholderQR reflector sign", &solve_general<HouseholderQR>, A,
         with_entry(A, 0, 0, -0.5)},
        // LDLT takes the largest diagonal entry first.
        {"LDLT diagonal pivot", &solve_symmetric<LDLT>, S, with_entry(S, 0, 0, 40.0)},
    };
}

INSTANTIATE_TEST_SUITE_P(Eigen, Pivoting, testing::ValuesIn(pivot_cases()),
                         [](const testing::TestParamInfo<PivotCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (ch == ' ') ch = '_';
                             }
                             return name;
                         });

// A korvex::function whose body is an Eigen decomposition: log |det A| by full pivoting LU, whose
// gradient is A^{-T}, and a refusal at a matrix where the first pivot is another entry.
TEST(Function, OfAnEigenDecompositionRefusesAnotherPivot) {
    const auto log_abs_det = [](const std::vector<korvex::adouble>& x) {
        const Eigen::Map<const MatrixX<korvex::adouble>> A(x.data(), 4, 4);
        return korvex::adouble(log(abs(A.fullPivLu().determinant())));
    };
    const Eigen::MatrixXd A = general_4();
    const std::vector<double> a(A.data(), A.data() + 16);
    const korvex::function f(log_abs_det, a);

    const std::vector<double> g = f.gradient(a);
    const Eigen::MatrixXd expected = A.inverse().transpose();
    expect_close(Eigen::Map<const Eigen::MatrixXd>(g.data(), 4, 4), expected, tolerance,
                 "gradient");

    Eigen::MatrixXd B = A;
    B(3, 3) = 3.0;  // larger than A(1, 0) = 2.5, the first pivot at A
    EXPECT_GT(f.changed_comparisons(std::vector<double>(B.data(), B.data() + 16)), 0);
    EXPECT_THROW(f.gradient(std::vector<double>(B.data(), B.data() + 16)), korvex::branch_changed);
}

}  // namespace
}  // namespace eigen_test
