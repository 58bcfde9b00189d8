// Exceptions thrown by the korvex taping library.
#pragma once

#include <stdexcept>
#include <string>

#include "korvex/export.h"

namespace korvex {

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

/// Recording was started, stopped or swept in the wrong order (e.g. a sweep of a tape still being recorded).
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

}  // namespace korvex
