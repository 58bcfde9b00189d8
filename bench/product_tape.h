// The product y = x_0 x_1 ... x_{n-1}: its inputs, the plain double loop, and its recording.
#pragma once

#include <korvex/korvex.h>

#include <cstddef>
#include <vector>

namespace bench {

/// n inputs spread around 1 + shift, so that the product of even a million of them stays near 1.
inline std::vector<double> product_point(std::size_t n, double shift) {
    std::vector<double> p(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = 1.0 + shift + 1e-4 * (static_cast<double>(i % 17) - 8.0);
    }
    return p;
}

/// The plain double loop.
inline double plain_product(const std::vector<double>& p) {
    double y = 1.0;
    for (const double factor : p) y *= factor;
    return y;
}

/// Records the product at p as the tape named tag: x_i <<= p_i and y *= x_i for each i, then
/// y >>= v. x holds the independents (one per entry of p); the value of the product is returned.
inline double record_product(short tag, std::vector<korvex::adouble>& x,
                             const std::vector<double>& p) {
    korvex::trace_on(tag);
    korvex::adouble y = 1.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        x[i] <<= p[i];
        y *= x[i];
    }
    double value = 0.0;
    y >>= value;
    korvex::trace_off();
    return value;
}

}  // namespace bench
