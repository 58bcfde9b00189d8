// The parts of korvex::function that do not depend on the recorded callable: the tag it holds and
// the driver calls behind each method.
#include "korvex/function.h"

#include <string>

#include "korvex/drivers.h"
#include "korvex/error.h"

namespace korvex {
// Ties the lifetime of a reserved tape tag to a function object and evaluates the tape through the
// drivers. A tag of 0 marks an object that owns no tape; moving from a function leaves it in that
// state, and destruction or move assignment releases a tag still held. Every evaluation first
// passes through check, then hands the tag and the stored numbers of outputs and inputs to the
// driver.
inline namespace abi_v1 {

void detail::report_empty_function(short tag, const char* what) {
    throw argument_error("function: " + std::string(what) + " (tape " + std::to_string(tag) + ")");
}

void function::begin() {
    tag_ = reserve_tag();
    try {
        set_branch_check(tag_, branch_check::raise);
    } catch (...) {
        // The reserved tag is given back before the error goes on, and tag_ becomes 0, so nothing
        // releases it a second time.
        abandon();
        throw;
    }
}

void function::abandon() noexcept {
    try {
        release_tag(tag_);
    } catch (const error&) {
        // Only a recording of the tag in progress elsewhere refuses the release: the tag then stays
        // reserved rather than be handed to someone else under that recording.
    }
    // Cleared even when the release was refused, so this object does not try again.
    tag_ = 0;
}

// The source's tag becomes 0, so that only one of the two destructors releases the tape.
function::function(function&& other) noexcept
    : tag_(std::exchange(other.tag_, short{0})),
      inputs_(std::exchange(other.inputs_, 0)),
      outputs_(std::exchange(other.outputs_, 0)) {}

function& function::operator=(function&& other) noexcept {
    // Without this test a self-move would release the very tape it is meant to keep.
    if (this != &other) {
        if (tag_ != 0) abandon();
        tag_ = std::exchange(other.tag_, short{0});
        inputs_ = std::exchange(other.inputs_, 0);
        outputs_ = std::exchange(other.outputs_, 0);
    }
    return *this;
}

function::~function() {
    if (tag_ != 0) abandon();
}

void function::check(const char* call, const std::vector<double>& x, bool one_output) const {
    // Tested before the size: a moved-from function has inputs_ 0, so an empty x would pass the
    // next test.
    if (tag_ == 0) {
        throw tape_not_found(std::string(call) + ": the function was moved from and holds no tape");
    }
    if (x.size() != static_cast<std::size_t>(inputs_)) {
        throw dimension_error(std::string(call) + ": x has " + std::to_string(x.size()) +
                              " entries, the function on tape " + std::to_string(tag_) + " has " +
                              std::to_string(inputs_) + " inputs");
    }
    if (one_output && outputs_ != 1) {
        throw dimension_error(std::string(call) + ": the function on tape " + std::to_string(tag_) +
                              " has " + std::to_string(outputs_) +
                              " outputs; it takes one (jacobian and sparse_jacobian take more)");
    }
}

std::vector<double> function::value(const std::vector<double>& x) const {
    check("function::value", x, false);
    std::vector<double> y;
    korvex::forward(tag_, outputs_, inputs_, 0, x, y);
    return y;
}

std::vector<double> function::gradient(const std::vector<double>& x) const {
    check("function::gradient", x, true);
    std::vector<double> g;
    korvex::gradient(tag_, inputs_, x, g);
    return g;
}

table2 function::jacobian(const std::vector<double>& x) const {
    check("function::jacobian", x, false);
    table2 J;
    korvex::jacobian(tag_, outputs_, inputs_, x, J);
    return J;
}

table2 function::hessian(const std::vector<double>& x) const {
    check("function::hessian", x, true);
    table2 H;
    korvex::hessian(tag_, inputs_, x, H);
    return H;
}

sparse_matrix function::sparse_jacobian(const std::vector<double>& x) const {
    check("function::sparse_jacobian", x, false);
    sparse_matrix J;
    // The driver gets a bare pointer and cannot see the length of x; the size test in check is
    // what ensures inputs_ entries.
    sparse_jac(tag_, outputs_, inputs_, x.data(), J);
    return J;
}

sparse_matrix function::sparse_hessian(const std::vector<double>& x) const {
    check("function::sparse_hessian", x, true);
    sparse_matrix H;
    sparse_hess(tag_, inputs_, x.data(), H);
    return H;
}

int function::changed_comparisons(const std::vector<double>& x) const {
    check("function::changed_comparisons", x, false);
    std::vector<double> y;
    try {
        return korvex::forward(tag_, outputs_, inputs_, 0, x, y);
    } catch (const branch_changed& changed) {
        // Tapes are set to raise on a changed branch, so the count may arrive in the exception
        // instead of as a return value; y is discarded either way.
        return changed.changed();
    }
}

}  // namespace abi_v1
}  // namespace korvex
