// What the drivers hand their derivative sweeps and read back from them: directions or weight
// vectors a driver writes before each sweep (seeds, unit), and the results a tangent sweep along
// unit directions leaves (results). Every user writes what it reads first: nothing is handed from
// one call to the next.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

struct DriverSeeds {
    std::vector<double> seeds;    // directions or weight vectors, set by callers
    std::vector<int> unit;        // unit directions of the independents, set by callers
    std::vector<double> results;  // the dependents' tangents of unit_tangents

    std::size_t bytes() const {
        return (seeds.capacity() + results.capacity()) * sizeof(double) +
               unit.capacity() * sizeof(int);
    }
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
