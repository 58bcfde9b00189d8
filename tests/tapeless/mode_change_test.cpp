// Changes of the mode and of numDir while scalars are alive, and the pool of derivative arrays:
// a scalar whose array is missing or shorter than numDir is refused (one stderr line, then a
// logic_error) by every operation that would run over numDir derivatives, and arrays travel
// between threads safely.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tapeless_support.h"

namespace tapeless_test {
namespace {

std::string no_array_line(const char* call, std::size_t needed) {
    return std::string("KORVEX error: Tapeless: \"") + call + "\" needs " + std::to_string(needed) +
           " derivatives of an adouble that has no derivative array (made before setMode added "
           "MODE_TANGENTS)\n";
}

std::string short_array_line(const char* call, std::size_t needed, std::size_t length) {
    return std::string("KORVEX error: Tapeless: \"") + call + "\" needs " + std::to_string(needed) +
           " derivatives of an adouble whose array has " + std::to_string(length) +
           " (made before setNumDir changed numDir)\n";
}

std::string warning(std::size_t live) {
    return "KORVEX Warning: Tapeless: Setting numDir will not change the number of\n"
           " directional derivative in existing adoubles and may lead to erronious results\n"
           " or memory corruption\n"
           " Number of currently existing adoubles = " +
           std::to_string(live) + "\n";
}

// setNumDir, with its warning whenever scalars are alive.
void set_num_dir_expecting_warning(std::size_t n) {
    const std::size_t live = refcounter::live_count();
    testing::internal::CaptureStderr();
    tanfwd::setNumDir(n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), live == 0 ? std::string() : warning(live));
}

// The case that used to crash: a scalar made without tangents, then the mode gains them.
TEST_F(Tapeless, ScalarMadeWithoutTangentsIsRefusedOnceTheModeHasThem) {
    tanfwd::setMode(tanfwd::MODE_VALUES);
    adouble x;
    x = 2.0;
    adouble y;
    tanfwd::setMode(values_and_tangents);
    const adouble z = active(1.0, {1, 2, 3});
    const std::string line = no_array_line("operator=", 3);
    expect_failure([&] { y = x; }, line, bounds_error);
    expect_failure([&] { y = z; }, line, bounds_error);  // the target has no array either
    expect_failure([&] { static_cast<void>(x * x); }, no_array_line("operator*", 3), bounds_error);
    expect_failure([&] { static_cast<void>(z + x); }, no_array_line("operator+", 3), bounds_error);
    expect_failure([&] { static_cast<void>(sin(x)); }, no_array_line("sin", 3), bounds_error);
    expect_failure([&] { static_cast<void>(x - 1.0); }, no_array_line("operator-", 3),
                   bounds_error);
    expect_failure([&] { x += z; }, no_array_line("operator+=", 3), bounds_error);
    expect_failure([&] { x = 5.0; }, line, bounds_error);
    expect_failure([&] { static_cast<void>(x.getADValue(0)); }, no_array_line("getADValue", 1),
                   bounds_error);
    expect_failure([&] { x.setADValue(2, 1.0); }, no_array_line("setADValue", 3), bounds_error);
    const double seed[3] = {1, 2, 3};
    expect_failure([&] { x.setADValue(seed); }, no_array_line("setADValue", 3), bounds_error);
    expect_failure([&] { adouble copy(x); }, line, bounds_error);
    // The array form hands out the missing array as it is; the value is untouched by the refusals.
    EXPECT_EQ(x.getADValue(), nullptr);
    EXPECT_EQ(x.getValue(), 2.0);
    // Operations that touch no derivative still work.
    EXPECT_TRUE(x > 1.0);
    tanfwd::setMode(tanfwd::MODE_VALUES);
    EXPECT_EQ((x * x).getValue(), 4.0);
    y = x;
    EXPECT_EQ(y.getValue(), 2.0);
}

TEST_F(Tapeless, ShorterArraysAfterSetNumDirAreRefused) {
    const adouble x = active(3.0, {1, 0, 0});
    adouble y = active(1.0, {0, 1, 0});
    set_num_dir_expecting_warning(4);  // numDir goes on to 4 all the same
    EXPECT_EQ(adouble::num_dir(), 4u);
    expect_failure([&] { static_cast<void>(x * x); }, short_array_line("operator*", 4, 3),
                   bounds_error);
    expect_failure([&] { static_cast<void>(atan(x)); }, short_array_line("atan", 4, 3),
                   bounds_error);
    expect_failure([&] { static_cast<void>(sqrt(x)); }, short_array_line("sqrt", 4, 3),
                   bounds_error);
    expect_failure([&] { static_cast<void>(x / y); }, short_array_line("operator/", 4, 3),
                   bounds_error);
    expect_failure([&] { y = x; }, short_array_line("operator=", 4, 3), bounds_error);
    expect_failure([&] { y *= 2.0; }, short_array_line("operator*=", 4, 3), bounds_error);
    expect_failure([&] { static_cast<void>(x.getADValue()); }, short_array_line("getADValue", 4, 3),
                   bounds_error);
    // A new scalar has 4 entries; combining it with an old one is refused too.
    const adouble z = active(2.0, {0, 0, 0, 1});
    expect_failure([&] { static_cast<void>(z + x); }, short_array_line("operator+", 4, 3),
                   bounds_error);
    // The indexed accessors test numDir first, then the array itself.
    EXPECT_EQ(x.getADValue(0), 1.0);
    expect_failure([&] { static_cast<void>(x.getADValue(3)); },
                   short_array_line("getADValue", 4, 3), bounds_error);
    expect_failure([&] { static_cast<void>(x.getADValue(4)); }, get_bounds_line, bounds_error);
    // Nothing changed, and with numDir back at 3 the old scalars work again.
    set_num_dir_expecting_warning(3);
    expect_same(read(y), {1.0, true, {0, 1, 0}, {}});
    expect_same(read(x * x), {9.0, true, {6, 0, 0}, {}});
    set_num_dir_expecting_warning(4);  // z's array is longer than 3: restore before it dies
}

TEST_F(Tapeless, LongerArraysAfterSetNumDirRunOverTheNewCount) {
    const adouble x = active(3.0, {1, 2, 0});
    set_num_dir_expecting_warning(2);
    const adouble product = x * x;
    const snapshot s = read(product);
    EXPECT_EQ(s.tangents, (std::vector<double>{6, 12}));
    set_num_dir_expecting_warning(3);
}

TEST_F(Tapeless, ScalarsOfSeveralLengthsLiveAndDieSafely) {
    // Blocks of the old length go back to the heap, the pool keeps the new length.
    std::vector<std::unique_ptr<adouble>> old;
    for (int i = 0; i < 10; ++i) old.push_back(std::make_unique<adouble>(1.0));
    set_num_dir_expecting_warning(7);
    std::vector<std::unique_ptr<adouble>> young;
    for (int i = 0; i < 10; ++i) young.push_back(std::make_unique<adouble>(2.0));
    old.clear();
    young.clear();
    set_num_dir_expecting_warning(3);
    for (int i = 0; i < 1000; ++i) {
        const adouble x = active(1.0 + i, {1, 0, 0});
        EXPECT_EQ((x * x).getADValue(0), 2.0 * (1.0 + i));
    }
}

TEST_F(Tapeless, ArraysComeBackFromThePool) {
    // The same block serves one temporary after the other.
    const adouble x = active(2.0, {1, 0, 0});
    const double* first = nullptr;
    {
        const adouble t = x * x;
        first = t.getADValue();
    }
    const adouble u = x * x;
    EXPECT_EQ(u.getADValue(), first);
}

TEST_F(Tapeless, ArraysMayDieInAnotherThread) {
    // Scalars made in one thread and destroyed in another, both ways round; the threads run one
    // after the other (the live count is not synchronised). The sanitizer runs check that no
    // block is lost or freed twice, also those left in a pool when its thread ends.
    std::vector<std::unique_ptr<adouble>> made_there;
    std::thread maker([&] {
        for (int i = 0; i < 100; ++i) {
            auto a = std::make_unique<adouble>(1.0 * i);
            a->setADValue(0, 1.0);
            *a = *a * *a + sin(*a);  // temporaries fill this thread's pool
            made_there.push_back(std::move(a));
        }
    });
    maker.join();
    for (int i = 0; i < 100; ++i) {
        const double v = 1.0 * i;
        expect_double(made_there[static_cast<std::size_t>(i)]->getADValue(0),
                      2.0 * v + std::cos(v));
    }
    made_there.clear();  // their blocks join this thread's pool

    std::vector<std::unique_ptr<adouble>> made_here;
    for (int i = 0; i < 100; ++i)
        made_here.push_back(std::make_unique<adouble>(exp(active(0.5, {1, 0, 0}))));
    std::thread destroyer([&] {
        for (const auto& a : made_here) expect_double(a->getADValue(0), std::exp(0.5));
        made_here.clear();
        const adouble y = active(1.0, {0, 1, 0});
        EXPECT_EQ((y * y).getADValue(1), 2.0);
    });
    destroyer.join();
    EXPECT_TRUE(made_here.empty());
}

}  // namespace
}  // namespace tapeless_test
