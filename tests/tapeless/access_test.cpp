// Accessors of the tapeless scalar and its index domains: what they return, and how they refuse a
// wrong mode or a direction out of bounds.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "tapeless_support.h"

namespace tapeless_test {
namespace {

// Checks one active scalar at a time by calling an accessor and comparing what it returns, or the
// object's whole state, with the expected result. Plain tests cover indexed access, the array
// forms and the identity of the domain list. Two parameterized suites run tables: one of calls
// that must be refused, one of domain merges. The direction count and the mode are settings shared
// by all scalars, so each test that changes them does so before it builds its operand.
constexpr std::uint32_t largest_index = std::numeric_limits<std::uint32_t>::max();

TEST_F(Tapeless, IndexedAccessReachesTheLastDirection) {
    adouble a = active(0.0, {1, 2, 3});
    EXPECT_EQ(a.getADValue(2), 3.0);
    a.setADValue(2, -7.0);
    EXPECT_EQ(a.getADValue(2), -7.0);
    // Comparing the whole state shows that writing direction 2 left the value and directions 0 and
    // 1 alone.
    expect_same(read(a), {0.0, true, {1, 2, -7}, {}});
}

TEST_F(Tapeless, ArrayFormsHandOutTheOwnArrayAndCopyNumDirEntries) {
    adouble a;
    const double seed[3] = {4, 5, 6};
    a.setADValue(seed);
    const double* t = a.getADValue();
    // Two calls must give the same address, which a freshly made copy would not.
    EXPECT_EQ(t, a.getADValue());
    EXPECT_EQ(std::vector<double>(t, t + 3), (std::vector<double>{4, 5, 6}));
}

TEST_F(Tapeless, WithNoDirectionsTheArrayFormsAndAssignmentsTouchNothing) {
    tanfwd::setNumDir(0);
    adouble a = active(1.5, {});
    const adouble b = active(2.5, {});
    EXPECT_NE(a.getADValue(), nullptr);
    // With a count of 0 there is no entry to copy, so a null source has to be accepted.
    a.setADValue(nullptr);
    a = b;
    EXPECT_EQ(a.getValue(), 2.5);
    a = 4.0;
    EXPECT_EQ(a.getValue(), 4.0);
}

// A call that must fail, the settings it runs under and what it must report.
struct RefusedAccess {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so each table row writes its
    // index or data inside its own lambda.
    void (*call)(adouble&);
    Mode mode;
    std::size_t num_dir;
    // The expected texts are held by address and read only when the test runs.
    const std::string* line;
    const std::string* what;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RefusedAccess& c, std::ostream* os) { *os << c.name; }

class RefusedAccessTest : public Tapeless, public testing::WithParamInterface<RefusedAccess> {};

TEST_P(RefusedAccessTest, ReportsAndChangesNothing) {
    const RefusedAccess& c = GetParam();
    // The count comes first because the operand is built with exactly that many tangents, all 2.0.
    tanfwd::setNumDir(c.num_dir);
    adouble a = active(1.5, std::vector<double>(c.num_dir, 2.0), {1, 4});
    const snapshot before = read(a);
    {
        // The case's mode is confined to this block, so the snapshots before and after the call
        // are taken under the same mode and can be compared.
        scoped_mode mode(c.mode);
        expect_failure([&] { c.call(a); }, *c.line, *c.what);
    }
    expect_same(read(a), before);
}

void get_indexed(adouble& a, std::uint32_t i) { static_cast<void>(a.getADValue(i)); }
// Writes 9.0, which differs from the 2.0 in every direction, so a write that slipped through would
// show in the snapshot.
void set_indexed(adouble& a, std::uint32_t i) { a.setADValue(i, 9.0); }

const Mode values_only = tanfwd::MODE_VALUES;
const Mode no_tangents = tanfwd::MODE_VALUES | tanfwd::MODE_INDEX_DOMAINS;
const Mode no_values = tanfwd::MODE_TANGENTS | tanfwd::MODE_INDEX_DOMAINS;

const RefusedAccess refused_accesses[] = {
    // Bounds: i = numDir fails, for every count including none.
    {"get_at_num_dir", [](adouble& a) { get_indexed(a, 3); }, all_bits, 3, &get_bounds_line,
     &bounds_error},
    {"set_at_num_dir", [](adouble& a) { set_indexed(a, 3); }, all_bits, 3, &set_bounds_line,
     &bounds_error},
    {"get_largest_index", [](adouble& a) { get_indexed(a, largest_index); }, all_bits, 3,
     &get_bounds_line, &bounds_error},
    {"get_no_directions", [](adouble& a) { get_indexed(a, 0); }, all_bits, 0, &get_bounds_line,
     &bounds_error},
    {"set_no_directions", [](adouble& a) { set_indexed(a, 0); }, all_bits, 0, &set_bounds_line,
     &bounds_error},
    // Mode: tested before the bound, so a wrong mode wins even for an index out of bounds.
    {"get_without_tangents", [](adouble& a) { get_indexed(a, 0); }, no_tangents, 3, &mode_line,
     &mode_error},
    {"get_out_of_bounds_without_tangents", [](adouble& a) { get_indexed(a, 3); }, values_only, 3,
     &mode_line, &mode_error},
    {"set_out_of_bounds_without_tangents", [](adouble& a) { set_indexed(a, largest_index); },
     no_tangents, 0, &mode_line, &mode_error},
    {"get_array_without_tangents", [](adouble& a) { static_cast<void>(a.getADValue()); },
     no_tangents, 3, &mode_line, &mode_error},
    {"set_array_without_tangents",
     [](adouble& a) {
         // Three entries match the row's count of 3, and none equals the operand's 2.0, so even a
         // partial copy would be noticed.
         const double seed[3] = {7, 8, 9};
         a.setADValue(seed);
     },
     values_only, 3, &mode_line, &mode_error},
    {"value_without_values", [](adouble& a) { static_cast<void>(a.getValue()); }, no_values, 3,
     &mode_line, &mode_error},
    {"domain_without_domains", [](adouble& a) { a.get_index_domain().push_back(7); },
     values_and_tangents, 3, &mode_line, &mode_error},
    {"const_domain_without_domains",
     [](adouble& a) { static_cast<void>(std::as_const(a).get_index_domain()); }, no_bits, 3,
     &mode_line, &mode_error},
    {"merge_without_domains",
     [](adouble& a) {
         // Merged into the operand's {1, 4} this would give {0, 1, 2, 4}, so a merge that ran
         // despite the mode would be visible.
         a.merge_index_domain({0, 2});
     },
     values_and_tangents, 3, &mode_line, &mode_error},
};

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedAccessTest, testing::ValuesIn(refused_accesses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tapeless, IndexDomainIsTheListItself) {
    tanfwd::setMode(all_bits);
    adouble a;
    a.get_index_domain().push_back(3);
    // The const reference selects the const overload, which must refer to the same list as the
    // mutable one.
    const adouble& view = a;
    EXPECT_EQ(&view.get_index_domain(), &a.get_index_domain());
    EXPECT_EQ(view.get_index_domain(), (index_list{3}));
}

// Both lists must be ascending, since the expected result comes from std::set_union, which
// requires sorted input.
struct Merge {
    index_list own;
    index_list other;
};

void PrintTo(const Merge& c, std::ostream* os) {
    *os << testing::PrintToString(c.other) << " into " << testing::PrintToString(c.own);
}

class MergeTest : public Tapeless, public testing::WithParamInterface<Merge> {};

TEST_P(MergeTest, GivesTheAscendingUnion) {
    tanfwd::setMode(all_bits);
    const Merge& c = GetParam();
    adouble a = active(0.0, {}, c.own);
    a.merge_index_domain(c.other);
    index_list expected;
    // An index found in both lists appears once: {2, 3} and {1, 3} give {1, 2, 3}.
    std::set_union(c.own.begin(), c.own.end(), c.other.begin(), c.other.end(),
                   std::back_inserter(expected));
    EXPECT_EQ(a.get_index_domain(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeTest,
                         testing::Values(Merge{{2, 3}, {1, 3}}, Merge{{2, 3}, {}},
                                         Merge{{}, {1, 3}}, Merge{{1, 3}, {1, 3}}, Merge{{}, {}},
                                         Merge{{0, 5}, {1, 2, 3}}, Merge{{4}, {1, 2}},
                                         Merge{{1, 2}, {4, 7}},
                                         // Unsigned comparison up to the largest index.
                                         Merge{{0, largest_index}, {7, largest_index}}));

TEST_F(Tapeless, MergingTheOwnDomainChangesNothing) {
    tanfwd::setMode(all_bits);
    adouble a = active(0.0, {}, {1, 5, 9});
    // The argument is the very list being merged into, so a merge that cleared or overwrote it
    // before reading it would lose entries.
    a.merge_index_domain(a.get_index_domain());
    EXPECT_EQ(a.get_index_domain(), (index_list{1, 5, 9}));
}

}  // namespace
}  // namespace tapeless_test
