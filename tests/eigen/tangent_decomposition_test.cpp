// Eigen's decompositions by the tapeless scalars, tanfwd::adouble and tanfwd::fixed<K>: values
// against the same computation on doubles, Jacobians against closed forms of matrix calculus.
#include <cstddef>
#include <string>

#include "decomposition_cases.h"

namespace eigen_test {
namespace {

template <class Case>
class Tangents : public testing::Test {};
TYPED_TEST_SUITE(Tangents, Cases, CaseNames);

TYPED_TEST(Tangents, MatchDoublesAndClosedForm) {
    using Case = TypeParam;
    const Eigen::VectorXd p = Case::point();
    const derivatives d = from_tangents([](const auto& x) { return Case::f(x); }, p);
    expect_close(d.values, Case::template f<double>(p), tolerance, "values");
    expect_close(d.jacobian, Case::jacobian(p), tolerance, "jacobian");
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

}  // namespace
}  // namespace eigen_test
