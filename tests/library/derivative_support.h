// What the tests of the Jacobian, Hessian-product and sparse drivers share: vector functions
// written as loops, and tables of calls the library must refuse.
#pragma once

#include <type_traits>
#include <typeindex>

#include "library_support.h"

/// A generic function of x for make_function: body appends the results to y, and may read n, the
/// number of independents.
#define RESULTS_OF_X(body)                                         \
    [](const auto& x) {                                            \
        using T = std::decay_t<decltype(x[0])>;                    \
        std::vector<T> y;                                          \
        [[maybe_unused]] const int n = static_cast<int>(x.size()); \
        body;                                                      \
        return y;                                                  \
    }

namespace korvex_test {

/// A call the library must refuse: the exception it throws and words its message must hold (the
/// call, the tape and what was wrong).
struct Refusal {
    std::string name;
    std::function<void()> call;
    std::type_index type;
    std::string words;
};
inline void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

/// Runs the refused call and checks the exception it throws.
inline void expect_refused(const Refusal& refusal) {
    try {
        refusal.call();
        ADD_FAILURE() << "no exception";
    } catch (const korvex::error& e) {
        EXPECT_EQ(std::type_index(typeid(e)), refusal.type);
        EXPECT_NE(std::string(e.what()).find(refusal.words), std::string::npos) << e.what();
    }
}

}  // namespace korvex_test
