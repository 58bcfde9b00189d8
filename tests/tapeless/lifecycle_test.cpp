// Construction, destruction, assignment and the class-wide settings of the tapeless scalar.
#include <cstdint>
#include <limits>

#include "tapeless_support.h"

namespace tapeless_test {
namespace {

TEST(TapelessStart, ValuesAndTangentsOneDirectionAndNoLiveScalar) {
    // Every fixture puts the settings back, so outside one they are those the process began with.
    EXPECT_EQ(adouble::mode(), values_and_tangents);
    EXPECT_EQ(adouble::num_dir(), 1u);
    EXPECT_EQ(refcounter::live_count(), 0u);
}

TEST_F(Tapeless, DefaultConstructionGivesZeroEmptyDomainAndCountsTheInstance) {
    tanfwd::setMode(all_bits);
    const std::size_t before = refcounter::live_count();
    {
        adouble a;
        EXPECT_EQ(refcounter::live_count(), before + 1);
        EXPECT_EQ(bits_of(a.getValue()), bits_of(0.0));
        EXPECT_NE(a.getADValue(), nullptr);
        EXPECT_TRUE(a.get_index_domain().empty());
        adouble many[4];
        EXPECT_EQ(refcounter::live_count(), before + 5);
    }
    EXPECT_EQ(refcounter::live_count(), before);
}

TEST_F(Tapeless, WithoutTangentsNoArrayIsMade) {
    tanfwd::setMode(tanfwd::MODE_VALUES);
    adouble a;
    tanfwd::setMode(all_bits);
    EXPECT_EQ(a.getADValue(), nullptr);
}

TEST_F(Tapeless, TemporariesOfAnExpressionAreGoneAtItsEnd) {
    const adouble x = active(2.0, {1, 0, 0});
    const std::size_t before = refcounter::live_count();
    const double v = sqrt(x * x + x / x).getValue();
    EXPECT_EQ(v, std::sqrt(5.0));
    EXPECT_EQ(refcounter::live_count(), before);
}

TEST_F(Tapeless, ArrayIsFreedAfterTheModeLostTangents) {
    // Nothing to observe here but the count; the leak checkers running the tests see the array.
    const std::size_t before = refcounter::live_count();
    {
        adouble a;
        tanfwd::setMode(tanfwd::MODE_VALUES);
    }
    EXPECT_EQ(refcounter::live_count(), before);
}

class FailedConstruction : public Tapeless, public testing::WithParamInterface<std::size_t> {};

TEST_P(FailedConstruction, PropagatesBadAllocAndLeavesTheCountAlone) {
    // Counts whose byte size overflows: array new refuses them before asking for memory, so the
    // leak checkers (which abort on merely huge requests) can run this test too.
    tanfwd::setNumDir(GetParam());
    const std::size_t before = refcounter::live_count();
    EXPECT_THROW(adouble a, std::bad_alloc);
    EXPECT_EQ(refcounter::live_count(), before);
}

INSTANTIATE_TEST_SUITE_P(OverflowingCounts, FailedConstruction,
                         testing::Values(std::numeric_limits<std::size_t>::max() / sizeof(double) +
                                             1,
                                         std::numeric_limits<std::size_t>::max()));

TEST_F(Tapeless, CopyConstructionGivesANewCountedScalarWithItsOwnArray) {
    tanfwd::setMode(all_bits);
    const adouble s = active(-1.5, {1, 2, 3}, {2, 4});
    const std::size_t before = refcounter::live_count();
    const adouble c(s);
    EXPECT_EQ(refcounter::live_count(), before + 1);
    EXPECT_NE(c.getADValue(), s.getADValue());
    expect_same(read(c), read(s));
}

// The assignments do, in every mode, exactly the parts whose bits are set, into the storage the
// target already has.
class AssignmentInMode : public Tapeless, public testing::WithParamInterface<Mode> {
  protected:
    static bool has(Mode bit) { return (GetParam() & bit) != 0; }

    // A target whose domain is longer than the source's, to see it replaced and not merged.
    const adouble source = active(-1.0, {1, 2, 3}, {2, 4});
    adouble target = active(5.0, {7, 8, 9}, {0, 3, 5, 9});
    const snapshot old = read(target);
    const double* const array = target.getADValue();
};

TEST_P(AssignmentInMode, FromAnotherScalarCopiesTheSelectedParts) {
    {
        scoped_mode mode(GetParam());
        target = source;
    }
    const snapshot s = read(source);
    expect_same(read(target), {has(tanfwd::MODE_VALUES) ? s.value : old.value, true,
                               has(tanfwd::MODE_TANGENTS) ? s.tangents : old.tangents,
                               has(tanfwd::MODE_INDEX_DOMAINS) ? s.domain : old.domain});
    EXPECT_EQ(target.getADValue(), array);
}

TEST_P(AssignmentInMode, FromADoubleMakesTheSelectedPartsConstant) {
    {
        scoped_mode mode(GetParam());
        target = 2.5;
    }
    expect_same(read(target),
                {has(tanfwd::MODE_VALUES) ? 2.5 : old.value, true,
                 has(tanfwd::MODE_TANGENTS) ? std::vector<double>{0, 0, 0} : old.tangents,
                 has(tanfwd::MODE_INDEX_DOMAINS) ? index_list{} : old.domain});
    EXPECT_EQ(target.getADValue(), array);
}

TEST_P(AssignmentInMode, ToItselfChangesNothing) {
    const adouble& same = target;
    {
        scoped_mode mode(GetParam());
        target = same;
    }
    expect_same(read(target), old);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, AssignmentInMode, testing::ValuesIn(every_mode()),
                         [](const auto& info) { return mode_name(info.param); });

TEST_F(Tapeless, SetNumDirWithNoLiveScalarIsSilent) {
    testing::internal::CaptureStderr();
    tanfwd::setNumDir(5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(adouble::num_dir(), 5u);
}

TEST_F(Tapeless, SetNumDirWithLiveScalarsWarnsWithTheirNumber) {
    const adouble a;
    const adouble b;
    ASSERT_EQ(refcounter::live_count(), 2u);
    testing::internal::CaptureStderr();
    tanfwd::setNumDir(7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KORVEX Warning: Tapeless: Setting numDir will not change the number of\n"
              " directional derivative in existing adoubles and may lead to erronious results\n"
              " or memory corruption\n"
              " Number of currently existing adoubles = 2\n");
    EXPECT_EQ(adouble::num_dir(), 7u);
    // Put the count back while a and b live, so that they are not used with a wrong count.
    testing::internal::CaptureStderr();
    tanfwd::setNumDir(3);
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tapeless_test
