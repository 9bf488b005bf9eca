// The main of every GoogleTest program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ProcessFolder.h"

int main(int argc, char** argv)
{
    if (!kastelo::test::SetUpTestProgram()) return 1;
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
