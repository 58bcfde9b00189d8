// What Eigen's generic code asks of a scalar, for both active types: signed absolute values and
// the maxima built on them, the traits and limits, the classification functions (recorded as
// comparisons on a tape), mixing with doubles, and printing.
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <type_traits>

#include "eigen_support.h"

namespace eigen_test {
namespace {

constexpr short tag = 42;
constexpr double inf = std::numeric_limits<double>::infinity();
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

template <class T>
void expect_traits() {
    using Traits = Eigen::NumTraits<T>;
    static_assert(std::is_same_v<typename Traits::Real, T>);
    static_assert(std::is_same_v<typename Traits::Literal, double>);
    static_assert(Traits::IsSigned && !Traits::IsInteger && !Traits::IsComplex);
    static_assert(Traits::RequireInitialization);
    static_assert(std::numeric_limits<T>::is_signed && std::numeric_limits<T>::is_specialized);
    EXPECT_EQ(Traits::epsilon().getValue(), std::numeric_limits<double>::epsilon());
    EXPECT_EQ(Traits::dummy_precision().getValue(), Eigen::NumTraits<double>::dummy_precision());
    EXPECT_EQ(Traits::highest().getValue(), std::numeric_limits<double>::max());
    EXPECT_EQ(Traits::lowest().getValue(), std::numeric_limits<double>::lowest());
    EXPECT_EQ(Traits::digits10(), Eigen::NumTraits<double>::digits10());
    EXPECT_EQ((std::numeric_limits<T>::min)().getValue(), (std::numeric_limits<double>::min)());
    EXPECT_EQ(std::numeric_limits<T>::infinity().getValue(), inf);
    EXPECT_TRUE(std::isnan(std::numeric_limits<T>::quiet_NaN().getValue()));
}

TEST(Traits, SayTheActivesAreSignedRealsWithThePrecisionOfDouble) {
    expect_traits<korvex::adouble>();
    expect_traits<tanfwd::adouble>();
    expect_traits<tanfwd::fixed<3>>();
    static_assert(std::is_same_v<Eigen::NumTraits<korvex::adub>::Real, korvex::adouble>);
}

// |x| at x = -2.5 by numext::abs (the function Eigen's abs, norms and pivoting use), and the
// largest absolute entry of (-3, 1) by cwiseAbs().maxCoeff(): 2.5 and 3, with derivatives -1 and
// (-1, 0).
template <class T>
VectorX<T> absolute_values(const VectorX<T>& x) {
    VectorX<T> y(3);
    y[0] = Eigen::numext::abs(x[0]);
    Eigen::Index at = -1;
    y[1] = x.tail(2).cwiseAbs().maxCoeff(&at);
    y[2] = static_cast<double>(at);
    return y;
}

TEST(Absolute, ValueIsSignedAndDerivativeIsTheSign) {
    Eigen::VectorXd p(3);
    p << -2.5, -3.0, 1.0;
    Eigen::MatrixXd J(3, 3);
    J << -1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0;
    const Eigen::Vector3d values(2.5, 3.0, 0.0);

    const int m = record(
        tag, [](const auto& x) { return absolute_values(x); }, p);
    const derivatives taped = from_tape(tag, m, p);
    expect_close(taped.values, values, 0.0, "taped values");
    expect_close(taped.jacobian, J, 0.0, "taped jacobian");

    const derivatives tangents = from_tangents([](const auto& x) { return absolute_values(x); }, p);
    expect_close(tangents.values, values, 0.0, "tangent values");
    expect_close(tangents.jacobian, J, 0.0, "tangent jacobian");
    const derivatives fixed = from_fixed<3>([](const auto& x) { return absolute_values(x); }, p);
    expect_close(fixed.values, values, 0.0, "fixed values");
    expect_close(fixed.jacobian, J, 0.0, "fixed jacobian");

    // Where 1 outweighs -0.5 the maximum is another entry: the comparison that chose it differs.
    Eigen::VectorXd other(3);
    other << -2.5, -0.5, 1.0;
    EXPECT_GT(from_tape(tag, m, other).forward_changed, 0);
    korvex::remove_tape(tag);
}

TEST(Absolute, OfAnExpressionIsAnAdouble) {
    korvex::adouble a = 1.0;
    korvex::adouble b = 3.5;
    const korvex::adouble d = Eigen::numext::abs(a - b);
    EXPECT_EQ(d.getValue(), 2.5);
    EXPECT_EQ(korvex::adouble(Eigen::numext::abs2(a - b)).getValue(), 6.25);
    EXPECT_EQ(korvex::adouble(Eigen::numext::sqrt(a * b)).getValue(), std::sqrt(3.5));
    EXPECT_EQ(korvex::adouble(Eigen::numext::real(a - b)).getValue(), -2.5);
    EXPECT_EQ(korvex::adouble(Eigen::numext::imag(a - b)).getValue(), 0.0);
    EXPECT_EQ(korvex::adouble(Eigen::numext::conj(a - b)).getValue(), -2.5);
}

// isfinite, isinf and isnan answer as for the double, and a tape records them as comparisons:
// recorded at 1, the tape counts a change at every non-finite point.
template <class T>
VectorX<T> classified(const VectorX<T>& x) {
    VectorX<T> y(4);
    y[0] = x[0];
    y[1] = Eigen::numext::isfinite(x[0]) ? 1.0 : 0.0;
    y[2] = Eigen::numext::isinf(x[0]) ? 1.0 : 0.0;
    y[3] = Eigen::numext::isnan(x[0]) ? 1.0 : 0.0;
    return y;
}

TEST(Classification, AnswersAsForDoublesAndIsRecorded) {
    for (const double v : {1.0, -0.0, inf, -inf, not_a_number}) {
        Eigen::VectorXd p(1);
        p << v;
        const Eigen::Vector4d expected(0.0, std::isfinite(v), std::isinf(v), std::isnan(v));
        const int m = record(
            tag, [](const auto& x) { return classified(x); }, p);
        const derivatives taped = from_tape(tag, m, p);
        EXPECT_EQ(taped.forward_changed, 0) << v;
        const derivatives tangents = from_tangents([](const auto& x) { return classified(x); }, p);
        const derivatives fixed = from_fixed<1>([](const auto& x) { return classified(x); }, p);
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(taped.values[i], expected[i]) << v << " answer " << i;
            EXPECT_EQ(tangents.values[i], expected[i]) << v << " answer " << i;
            EXPECT_EQ(fixed.values[i], expected[i]) << v << " answer " << i;
        }
    }
    Eigen::VectorXd p(1);
    p << 1.0;
    const int m = record(
        tag, [](const auto& x) { return classified(x); }, p);
    for (const double v : {inf, -inf, not_a_number}) {
        Eigen::VectorXd q(1);
        q << v;
        EXPECT_GT(from_tape(tag, m, q).forward_changed, 0) << v;
    }
    korvex::remove_tape(tag);
}

// Coefficient-wise operations with a matrix or a scalar of doubles, and a product after a cast:
// y = (2 A + D) .* D + A * D, whose derivative by A(i, j) is known entry by entry.
template <class T>
VectorX<T> mixed(const VectorX<T>& x) {
    Eigen::Matrix2d D;
    D << 1.0, -2.0, 0.5, 3.0;
    Eigen::Matrix<T, 2, 2> A;
    A << x[0], x[1], x[2], x[3];
    const Eigen::Matrix<T, 2, 2> Y =
        (A * 2.0 + D).cwiseProduct(D) + A * D.cast<T>() - 1.0 * Eigen::Matrix<T, 2, 2>::Identity();
    return Eigen::Map<const VectorX<T>>(Y.data(), 4);
}

TEST(Mixing, DoublesJoinActivesCoefficientWise) {
    Eigen::Matrix2d D;
    D << 1.0, -2.0, 0.5, 3.0;
    Eigen::VectorXd p(4);
    p << 0.3, -1.1, 2.0, 0.7;
    // Y is stored column by column: Y(r, c) is output r + 2 c; A(i, j) is input 2 i + j.
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(4, 4);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            J(r + 2 * c, 2 * r + c) += 2.0 * D(r, c);
            for (int k = 0; k < 2; ++k) J(r + 2 * c, 2 * r + k) += D(k, c);
        }
    }
    const int m = record(
        tag, [](const auto& x) { return mixed(x); }, p);
    const derivatives taped = from_tape(tag, m, p);
    expect_close(taped.values, mixed<double>(p), 1e-15, "taped values");
    expect_close(taped.jacobian, J, 1e-15, "taped jacobian");
    const derivatives tangents = from_tangents([](const auto& x) { return mixed(x); }, p);
    expect_close(tangents.values, mixed<double>(p), 1e-15, "tangent values");
    expect_close(tangents.jacobian, J, 1e-15, "tangent jacobian");
    const derivatives fixed = from_fixed<4>([](const auto& x) { return mixed(x); }, p);
    expect_close(fixed.values, mixed<double>(p), 1e-15, "fixed values");
    expect_close(fixed.jacobian, J, 1e-15, "fixed jacobian");
    korvex::remove_tape(tag);
}

// Eigen prints a matrix through operator<< of its scalar, with widths from NumTraits: a matrix of
// actives prints as the matrix of their values.
TEST(Printing, AMatrixOfActivesPrintsAsItsDoubles) {
    Eigen::Matrix3d D;
    D << 1.0, -2.25, 1e-7, 3.0 / 7.0, 12345.678, -0.0, inf, 2.0, not_a_number;
    std::ostringstream want;
    want << D << '\n' << std::setprecision(17) << D;
    const auto printed = [&](const auto& M) {
        std::ostringstream out;
        out << M << '\n' << std::setprecision(17) << M;
        return out.str();
    };
    EXPECT_EQ(printed(D.cast<korvex::adouble>().eval()), want.str());
    EXPECT_EQ(printed(D.cast<tanfwd::adouble>().eval()), want.str());
    EXPECT_EQ(printed(D.cast<tanfwd::fixed<2>>().eval()), want.str());
}

}  // namespace
}  // namespace eigen_test
