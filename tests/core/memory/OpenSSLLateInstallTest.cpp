// Installing the wiping allocator after OpenSSL has allocated fails, and at program start that
// ends the process with exit code 1 after showing the message.
#include "core/memory/WipeMem.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>

namespace kastelo::test
{
namespace
{

void UseOpenSSL()
{
    OPENSSL_free(OPENSSL_malloc(16));
}

TEST(OpenSSLLateInstall, RefusedOnceOpenSSLHasAllocated)
{
    UseOpenSSL();
    EXPECT_FALSE(InstallOpenSSLWipingAllocator());
    EXPECT_FALSE(OpenSSLUsesWipingAllocator());
}

TEST(OpenSSLLateInstallDeathTest, EndsTheProgramWithTheMessage)
{
    UseOpenSSL();
    EXPECT_EXIT(InstallWipeHooks(), testing::ExitedWithCode(1),
                "Error: Unable to install the wiping allocator: OpenSSL was used before it\\.");
}

void ShowFailure(const std::string& Message)
{
    std::fprintf(stderr, "shown [%s]\n", Message.c_str());
}

TEST(OpenSSLLateInstallDeathTest, FailureGoesThroughTheInstalledHandler)
{
    UseOpenSSL();
    EXPECT_EXIT(
        {
            SetWipeHooksFailureHandler(&ShowFailure);
            InstallWipeHooks();
        },
        testing::ExitedWithCode(1), "shown \\[Unable to install the wiping allocator");
}

} // namespace
} // namespace kastelo::test
