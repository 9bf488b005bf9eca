// The main of every GoogleTest program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ProcessFolder.h"

int main(int argc, char** argv)
{
    kastelo::test::SetUpTestProgram();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
