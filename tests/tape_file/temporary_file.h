// Paths for the files the tests write: one set per process, so that test runs of several build
// trees on one machine (CI steps, colleagues' builds) never read each other's half-written files.
// The process's files are removed when its tests end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tape_file_check {

inline std::string process_prefix() { return std::to_string(static_cast<long>(::getpid())) + "."; }

inline std::string temporary_path(const std::string& name) {
    return ::testing::TempDir() + process_prefix() + name;
}

/// Removes what temporary_path named in this process, after the last test.
class TemporaryFiles : public ::testing::Environment {
  public:
    void TearDown() override {
        std::error_code ignored;
        const std::string prefix = process_prefix();
        for (const auto& entry :
             std::filesystem::directory_iterator(::testing::TempDir(), ignored)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                std::filesystem::remove_all(entry.path(), ignored);
            }
        }
    }
};

inline ::testing::Environment* const temporary_files =
    ::testing::AddGlobalTestEnvironment(new TemporaryFiles);

}  // namespace tape_file_check
