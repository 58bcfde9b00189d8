// Helpers of the Eigen tests: a function written once on Eigen vectors of any scalar, and its
// values and Jacobian by a tape (korvex::adouble) or by tangents (tanfwd::adouble).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex/eigen.h"
#include "korvex/korvex.h"

namespace eigen_test {

template <class T>
using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
template <class T>
using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;

/// Values and Jacobian of a function at a point, with the counts of changed comparisons that the
/// drivers returned there (0 for tangents, which follow the branch of the point itself).
struct derivatives {
    Eigen::VectorXd values;
    Eigen::MatrixXd jacobian;
    int forward_changed = 0;
    int jacobian_changed = 0;
};

/// Records f at x on tag; its dependents are f's outputs in order.
template <class F>
int record(short tag, const F& f, const Eigen::VectorXd& x) {
    korvex::trace_on(tag);
    VectorX<korvex::adouble> ax(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) ax[i] <<= x[i];
    VectorX<korvex::adouble> ay = f(ax);
    for (Eigen::Index i = 0; i < ay.size(); ++i) {
        double v = 0.0;
        ay[i] >>= v;
    }
    korvex::trace_off();
    return static_cast<int>(ay.size());
}

/// Values (forward_values) and Jacobian (jacobian) of the tape at x.
inline derivatives from_tape(short tag, int m, const Eigen::VectorXd& x) {
    const int n = static_cast<int>(x.size());
    derivatives d;
    d.values.resize(m);
    d.forward_changed = korvex::forward_values(tag, m, n, x.data(), d.values.data());
    korvex::table2 J;
    d.jacobian_changed =
        korvex::jacobian(tag, m, n, std::vector<double>(x.data(), x.data() + n), J);
    d.jacobian.resize(m, n);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) d.jacobian(i, j) = J[i][j];
    }
    return d;
}

/// Values and Jacobian of f at x by tangents along the n unit directions.
template <class F>
derivatives from_tangents(const F& f, const Eigen::VectorXd& x) {
    const Eigen::Index n = x.size();
    tanfwd::setNumDir(static_cast<std::size_t>(n));
    derivatives d;
    VectorX<tanfwd::adouble> ax(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        ax[i] = x[i];
        for (Eigen::Index j = 0; j < n; ++j) {
            ax[i].setADValue(static_cast<std::uint32_t>(j), i == j ? 1.0 : 0.0);
        }
    }
    const VectorX<tanfwd::adouble> ay = f(ax);
    d.values.resize(ay.size());
    d.jacobian.resize(ay.size(), n);
    for (Eigen::Index i = 0; i < ay.size(); ++i) {
        d.values[i] = ay[i].getValue();
        for (Eigen::Index j = 0; j < n; ++j) {
            d.jacobian(i, j) = ay[i].getADValue(static_cast<std::uint32_t>(j));
        }
    }
    return d;
}

/// The same by tanfwd::fixed<K>, for f of K inputs.
template <std::size_t K, class F>
derivatives from_fixed(const F& f, const Eigen::VectorXd& x) {
    EXPECT_EQ(static_cast<std::size_t>(x.size()), K);
    VectorX<tanfwd::fixed<K>> ax(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        ax[i] = x[i];
        ax[i].setADValue(static_cast<std::uint32_t>(i), 1.0);
    }
    const VectorX<tanfwd::fixed<K>> ay = f(ax);
    derivatives d;
    d.values.resize(ay.size());
    d.jacobian.resize(ay.size(), x.size());
    for (Eigen::Index i = 0; i < ay.size(); ++i) {
        d.values[i] = ay[i].getValue();
        for (Eigen::Index j = 0; j < x.size(); ++j) {
            d.jacobian(i, j) = ay[i].getADValue(static_cast<std::uint32_t>(j));
        }
    }
    return d;
}

/// Expects every entry of actual within tolerance * (1 + the largest magnitude of expected).
inline void expect_close(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected,
                         double tolerance, const std::string& what) {
    ASSERT_EQ(actual.rows(), expected.rows()) << what;
    ASSERT_EQ(actual.cols(), expected.cols()) << what;
    const double bound = tolerance * (1.0 + expected.cwiseAbs().maxCoeff());
    for (Eigen::Index i = 0; i < expected.rows(); ++i) {
        for (Eigen::Index j = 0; j < expected.cols(); ++j) {
            EXPECT_NEAR(actual(i, j), expected(i, j), bound)
                << what << " entry (" << i << ", " << j << ")";
        }
    }
}

}  // namespace eigen_test
