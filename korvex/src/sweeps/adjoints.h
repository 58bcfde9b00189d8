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
        if (zeroed_entries_ >= entries) {
            KORVEX_ASSERT(all_zero(entries));
        } else {
            values_.assign(entries, 0.0);
        }
        zeroed_entries_ = 0;
        return values_.data();
    }

    /// Storage for entries adjoints that the caller writes before it reads them; nothing is
    /// promised of them after.
    double* scratch(std::size_t entries) {
        zeroed_entries_ = 0;
        if (values_.size() < entries) values_.resize(entries);
        return values_.data();
    }

    /// The caller made the first entries adjoints zero: the next zeroed of as many or fewer takes
    /// them.
    void leave_zeroed(std::size_t entries) {
        KORVEX_ASSERT(values_.size() >= entries && all_zero(entries));
        zeroed_entries_ = entries;
    }

    /// Whether the first entries adjoints are zero, as a sweep left them.
    bool zeroed_for(std::size_t entries) const { return zeroed_entries_ >= entries; }

    /// Keeps the promise for a new tape of entries locations (a recording that replaces the
    /// tape): only the entries beyond the zero ones are cleared.
    void keep_zeroed_for(std::size_t entries) {
        if (zeroed_entries_ == 0) return;
        values_.resize(zeroed_entries_);
        values_.resize(entries);
        zeroed_entries_ = entries;
    }

    void forget() { zeroed_entries_ = 0; }

    /// What the last sweep left (the reverse drivers read its results here).
    const double* data() const { return values_.data(); }
    std::size_t bytes() const { return values_.capacity() * sizeof(double); }

  private:
    bool all_zero(std::size_t entries) const {
        return std::all_of(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(entries),
                           [](double x) { return x == 0.0; });
    }

    std::vector<double> values_;
    /// The first zeroed_entries_ adjoints are zero (0: nothing is promised).
    std::size_t zeroed_entries_ = 0;
};

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
