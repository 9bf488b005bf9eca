#include "core/memory/WipeMem.h"
#include "core/ssl/SslUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace kastelo::test
{
namespace
{

std::atomic<int> gCalls{0};
std::atomic<std::size_t> gBytes{0};

void CountingSource(void* buffer, std::size_t count)
{
    ++gCalls;
    gBytes += count;
    std::memset(buffer, 0xA5, count);
}

// One test: the extras flag is process-wide and never cleared, so before and after live together.
TEST(GetRandomBytes, SystemSourceBeforeBindingOpenSSLAfter)
{
    ASSERT_TRUE(LoadOpenSSL());
    EXPECT_TRUE(OpenSSLUsesWipingAllocator());
    EXPECT_TRUE(LoadOpenSSL()); // later calls give the first result
    ASSERT_FALSE(OpenSSLExtrasBound());
    SetSystemRandomSourceForTest(CountingSource);

    unsigned char buf[32];
    GetRandomBytes(buf, sizeof buf);
    EXPECT_EQ(gCalls.load(), 1);
    EXPECT_EQ(buf[0], 0xA5);

    ASSERT_TRUE(BindOpenSSLExtras());
    EXPECT_TRUE(OpenSSLExtrasBound());
    EXPECT_EQ(gCalls.load(), 2); // the seed
    EXPECT_EQ(gBytes.load(), sizeof buf + kRandomSeedBytes);

    unsigned char a[64], b[64];
    GetRandomBytes(a, sizeof a);
    GetRandomBytes(b, sizeof b);
    EXPECT_EQ(gCalls.load(), 2); // OpenSSL's generator now
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    bool allA5 = true;
    for (unsigned char c : a)
        allA5 = allA5 && c == 0xA5;
    EXPECT_FALSE(allA5);
    EXPECT_TRUE(BindOpenSSLExtras()); // later calls return the flag without seeding again
    EXPECT_EQ(gCalls.load(), 2);

    SetSystemRandomSourceForTest(nullptr);
    unsigned char s1[32], s2[32];
    SystemRandomBytes(s1, sizeof s1);
    SystemRandomBytes(s2, sizeof s2);
    EXPECT_NE(std::memcmp(s1, s2, sizeof s1), 0);
    GetRandomBytes(nullptr, 0);
}

} // namespace
} // namespace kastelo::test
