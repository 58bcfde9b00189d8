// Eigen's decompositions on a tape: values against the same computation on doubles and Jacobians
// against closed forms, at the recorded point and at a nearby one; pivots recorded as comparisons,
// so that a point where a decomposition would pivot otherwise is counted by the drivers and
// refused by a korvex::function; and the pivots of every active type those of doubles.
#include <cmath>
#include <string>
#include <vector>

#include "decomposition_cases.h"

namespace eigen_test {
namespace {

constexpr short tag = 41;

template <class Case>
class Taped : public testing::Test {};
TYPED_TEST_SUITE(Taped, Cases, CaseNames);

/// A point near p, on the same pivots: each parameter moved by at most 1e-3 of its size.
Eigen::VectorXd nearby(const Eigen::VectorXd& p) {
    Eigen::VectorXd q = p;
    for (Eigen::Index i = 0; i < p.size(); ++i) {
        q[i] += 1e-3 * std::sin(1.0 + static_cast<double>(i)) * (1.0 + std::fabs(p[i]));
    }
    return q;
}

TYPED_TEST(Taped, MatchesDoublesAndClosedFormAtTheRecordedAndANearbyPoint) {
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
