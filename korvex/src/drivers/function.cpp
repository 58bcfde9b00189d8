// The parts of korvex::function that do not depend on the recorded callable, out of line: the tag
// it holds and the checks of each method's arguments.
#include "korvex/function.h"

#include <string>

#include "korvex/error.h"

namespace korvex {
inline namespace abi_v1 {

void detail::report_empty_function(short tag, const char* what) {
    throw argument_error("function: " + std::string(what) + " (tape " + std::to_string(tag) + ")");
}

void function::begin() {
    tag_ = reserve_tag();
    try {
        set_branch_check(tag_, branch_check::raise);
    } catch (...) {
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
    tag_ = 0;
}

function::function(function&& other) noexcept
    : tag_(std::exchange(other.tag_, short{0})),
      inputs_(std::exchange(other.inputs_, 0)),
      outputs_(std::exchange(other.outputs_, 0)) {}

function& function::operator=(function&& other) noexcept {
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

void function::check(const char* call, std::size_t size, bool one_output) const {
    if (tag_ == 0) {
        throw tape_not_found(std::string(call) + ": the function was moved from and holds no tape");
    }
    if (size != static_cast<std::size_t>(inputs_)) {
        throw dimension_error(std::string(call) + ": x has " + std::to_string(size) +
                              " entries, the function on tape " + std::to_string(tag_) + " has " +
                              std::to_string(inputs_) + " inputs");
    }
    if (one_output && outputs_ != 1) {
        throw dimension_error(std::string(call) + ": the function on tape " + std::to_string(tag_) +
                              " has " + std::to_string(outputs_) +
                              " outputs; it takes one (jacobian and sparse_jacobian take more)");
    }
}

}  // namespace abi_v1
}  // namespace korvex
