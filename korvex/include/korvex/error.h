// Exceptions thrown by the korvex taping library.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "korvex/export.h"

namespace korvex {
inline namespace abi_v1 {

/// Base of every exception the library throws. what() names the call and the tape, then what is
/// wrong and what was expected: "forward: 2 independents given, tape 1 has 3",
/// "reverse: tape 1 keeps no forward sweep; a reverse sweep of degree 0 needs ...".
class KORVEX_API error : public std::runtime_error {
  public:
    explicit error(const std::string& message) : std::runtime_error(message) {}
};

/// A driver named a tape tag that holds no recorded tape.
class KORVEX_API tape_not_found : public error {
  public:
    using error::error;
};

/// Recording was started, stopped or swept in the wrong order (e.g. a sweep of a tape still being
/// recorded).
class KORVEX_API recording_error : public error {
  public:
    using error::error;
};

/// Sizes passed to a driver do not match the tape (numbers of dependents or independents).
class KORVEX_API dimension_error : public error {
  public:
    using error::error;
};

/// A reverse sweep was asked for without the forward sweep (or keep flag) that it needs.
class KORVEX_API sweep_order_error : public error {
  public:
    using error::error;
};

/// An argument is out of range: a negative degree or size, a null array, an extent that overflows.
class KORVEX_API argument_error : public error {
  public:
    using error::error;
};

/// A tape file or byte string (load_tape, deserialize_tape) is damaged, was written by an
/// incompatible version or machine, or does not describe a tape the sweeps can run safely. The
/// message names the file and the first problem found.
class KORVEX_API format_error : public error {
  public:
    using error::error;
};

/// A driver needs a derivative that an external function on the tape does not provide (see
/// external_function in compose.h): the message names the function, the driver and what is
/// missing.
class KORVEX_API unsupported_derivative : public error {
  public:
    using error::error;
};

/// A driver evaluated a tape, set with set_branch_check(tag, branch_check::raise), at a point where
/// changed() of its recorded comparisons have another outcome than when it was recorded: the tape
/// does not describe the function there and must be recorded again at that point.
class KORVEX_API branch_changed : public error {
  public:
    branch_changed(const std::string& message, short tag, int changed, std::size_t first_position)
        : error(message), tag_(tag), changed_(changed), first_position_(first_position) {}

    /// The tape.
    short tag() const noexcept { return tag_; }
    /// How many recorded comparisons changed outcome.
    int changed() const noexcept { return changed_; }
    /// Operations before the first comparison that changed on the tape (as trace_off left it,
    /// after fusing statements: tapestats' stat_operations counts the same operations).
    std::size_t first_position() const noexcept { return first_position_; }

  private:
    short tag_;
    int changed_;
    std::size_t first_position_;
};

}  // namespace abi_v1
}  // namespace korvex
