// The functions of the decomposition tests: each a function of the entries of a matrix (and of a
// right-hand side) through one of Eigen's decompositions, its point, and its Jacobian in closed
// form from matrix calculus, computed on doubles.
#pragma once

#include <cmath>
#include <random>
#include <string>

#include "eigen_support.h"

namespace eigen_test {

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

inline Eigen::Index triangle(Eigen::Index n) { return n * (n + 1) / 2; }

/// The derivative of a function of A by its parameters, from its derivative G(i, j) = d/dA(i, j)
/// over all entries taken as independent: for the symmetric form A(i, j) with i > j stands for
/// both A(i, j) and A(j, i).
inline Eigen::RowVectorXd by_parameters(const Eigen::MatrixXd& G, bool symmetric) {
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
inline constexpr double general_entries[16] = {0.5,  -1.2, 0.3, 2.0,  2.5, 0.4,  -0.7, 0.1,
                                               -1.0, 1.8,  0.9, -0.6, 0.2, -0.3, 2.2,  0.8};
inline constexpr double b_entries[4] = {1.0, -2.0, 0.5, 3.0};

inline Eigen::MatrixXd general_4() {
    return Eigen::Map<const Eigen::Matrix4d>(general_entries).transpose();
}

inline Eigen::MatrixXd spd_4() {
    const Eigen::MatrixXd B = general_4();
    return B * B.transpose() + Eigen::MatrixXd::Identity(4, 4);
}

/// A 20 x 20 matrix of uniform entries in [-1, 1] plus 4 I: large enough for the blocked paths of
/// Eigen's LU and products, well enough conditioned for the tolerances below.
inline Eigen::MatrixXd general_20() {
    std::mt19937 generator(20);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::MatrixXd A(20, 20);
    for (Eigen::Index i = 0; i < 20; ++i) {
        for (Eigen::Index j = 0; j < 20; ++j) A(i, j) = uniform(generator) + (i == j ? 4.0 : 0.0);
    }
    return A;
}

inline Eigen::VectorXd parameters(const Eigen::MatrixXd& A, bool symmetric,
                                  const Eigen::VectorXd& b) {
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

// Both sides are computed in floating point from matrices whose condition numbers are below 100:
// the differences are a few hundred roundings at most, far below 1e-10 of the largest entry.
inline constexpr double tolerance = 1e-10;

}  // namespace eigen_test
