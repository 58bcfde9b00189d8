// The differential tests' entry point: GoogleTest's flags, then the run's own (see case_runner.h).
#include <gtest/gtest.h>

#include "case_runner.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!differential::parse_arguments(argc, argv)) return 2;
    return RUN_ALL_TESTS();
}
