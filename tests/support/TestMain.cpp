// The main of every GoogleTest program.
#include <cstdio>
#include <exception>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ProcessFolder.h"

int main(int argc, char** argv)
{
    try {
        kastelo::test::SetUpTestProgram();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The test program's own folder cannot be made: %s\n", e.what());
        return 1;
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
