// Paths for the files the tests write: one per process, so that test runs of several build trees
// on one machine (CI steps, colleagues' builds) never read each other's half-written files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tape_file_check {

inline std::string temporary_path(const std::string& name) {
    return ::testing::TempDir() + std::to_string(static_cast<long>(::getpid())) + "." + name;
}

}  // namespace tape_file_check
