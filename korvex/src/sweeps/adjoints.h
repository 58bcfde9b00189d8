// The adjoints of the reverse sweeps, with the one hand-over between sweeps that they allow: a
// sweep that leaves every adjoint zero says so, and the first-order sweep after it with one weight
// vector takes them as they are instead of clearing them. Any other use of the storage drops that
// promise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "internal_assert.h"

namespace korvex {
inline namespace abi_v1 {
namespace detail {

class Adjoints {
  public:
    /// entries zeros for a sweep that adds into them: the ones a sweep left zero (see
    /// leave_zeroed), if there are enough, else cleared now. Until leave_zeroed, nothing is
    /// promised of them.
    double* zeroed(std::size_t entries) {
        if (zeroed_ && values_.size() >= entries) {
            KORVEX_ASSERT(all_zero());
        } else {
            values_.assign(entries, 0.0);
        }
        zeroed_ = false;
        return values_.data();
    }

    /// Storage for entries adjoints that the caller writes before it reads them; nothing is
    /// promised of them after.
    double* scratch(std::size_t entries) {
        zeroed_ = false;
        if (values_.size() < entries) values_.resize(entries);
        return values_.data();
    }

    /// The caller made every entry (at least entries of them) zero: the next zeroed takes them.
    void leave_zeroed(std::size_t entries) {
        KORVEX_ASSERT(values_.size() >= entries);
        values_.resize(entries);
        zeroed_ = true;
    }

    /// Keeps the promise for a new tape of entries locations (a recording that replaces the
    /// tape): only the entries beyond the old ones are cleared.
    void keep_zeroed_for(std::size_t entries) {
        if (zeroed_) values_.resize(entries);
    }

    void forget() { zeroed_ = false; }
    bool are_zeroed() const { return zeroed_; }

    /// What the last sweep left (the reverse drivers read its results here).
    const double* data() const { return values_.data(); }
    std::size_t bytes() const { return values_.capacity() * sizeof(double); }

  private:
    bool all_zero() const {
        return std::all_of(values_.begin(), values_.end(), [](double x) { return x == 0.0; });
    }

    std::vector<double> values_;
    bool zeroed_ = false;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
