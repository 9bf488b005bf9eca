#include "core/ssl/SslUtils.h"

#include <gtest/gtest.h>

#include <cstring>

#include <openssl/crypto.h>

namespace kastelo::test
{
namespace
{

// OpenSSL allocated before the wiping allocator could be installed: loading fails, so the
// session refuses to connect, and random bytes still come from the system.
TEST(LoadOpenSSL, RefusedWhenOpenSSLAllocatedFirst)
{
    OPENSSL_free(OPENSSL_malloc(16));
    EXPECT_FALSE(LoadOpenSSL());
    EXPECT_FALSE(LoadOpenSSL());
    EXPECT_FALSE(BindOpenSSLExtras());
    EXPECT_FALSE(OpenSSLExtrasBound());
    unsigned char a[16] = {}, b[16] = {};
    GetRandomBytes(a, sizeof a);
    GetRandomBytes(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

} // namespace
} // namespace kastelo::test
