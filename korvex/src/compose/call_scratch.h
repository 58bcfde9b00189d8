// Where the sweeps gather the inputs and outputs of a tape's external calls (external_calls.h).
// prepare_calls sizes it at the start of every sweep that meets calls, and each call fills what it
// reads before it reads it: no sweep relies on what another left here.
#pragma once

#include <vector>

namespace korvex {
inline namespace abi_v1 {
namespace detail {

struct CallScratch {
    std::vector<double> x, y, rows_in, rows_out, matrix;
    std::vector<const double*> in;
    std::vector<double*> out;
    std::vector<double*> into;  // the inputs' rows where a sweep adds to them
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
