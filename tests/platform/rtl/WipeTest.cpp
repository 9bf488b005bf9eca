/*
 * Checks that the secure containers and the wipe helpers overwrite the memory they give up with
 * kWipeByte. Heap blocks that have been released are judged through TWipeProbe, which counts them
 * by size and reports unwiped ones; memory that stays in place is read back through raw pointers
 * taken before the wipe.
 */
#include "platform/rtl/Wipe.h"

#include <gtest/gtest.h>

#include "tests/support/WipeProbe.h"

using namespace kastelo;
using kastelo::test::TWipeProbe;

namespace
{

TEST(Wipe, SecureBytesWipeOnReleaseAndGrowth)
{
    TWipeProbe probe;
    {
        SecureBytes b(100, 0xAB);
        b.resize(1000); // reallocation releases the old block
        EXPECT_EQ(probe.CountOfSize(100), 1u);
    }
    // Growing from 100 to 1000 asks for exactly 1000 bytes, and the end of the scope releases that
    // second block.
    EXPECT_EQ(probe.CountOfSize(1000), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);

    SecureBytes s(16, 0xCD);
    const uint8_t* p = s.data();
    // Shrinking keeps the block, so p still points into it: bytes 4 to 15 are wiped and byte 3
    // keeps 0xCD.
    SecureResize(s, 4);
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(p[i], kWipeByte);
    EXPECT_EQ(p[3], 0xCD);
}

TEST(Wipe, SecureStringWipesHeapAndInlineBuffers)
{
    TWipeProbe probe;
    std::string longText(64, 's');
    {
        SecureString s(longText);
        EXPECT_EQ(s.View(), longText);
    }
    ASSERT_EQ(probe.Blocks().size(), 1u);
    // 64 characters and the terminating null need 65 bytes; the capacity may be larger.
    EXPECT_GE(probe.Blocks()[0].Size, 65u);
    EXPECT_EQ(probe.Unwiped(), 0u);

    // Short strings live inside the object: the destructor and a move wipe them in place.
    alignas(SecureString) unsigned char storage[sizeof(SecureString)];
    auto* s = new (storage) SecureString("pin1234");
    const char* inlineBuf = s->data();
    s->~SecureString();
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(static_cast<uint8_t>(inlineBuf[i]), kWipeByte);

    SecureString a("abc");
    const char* aBuf = a.data();
    SecureString b(std::move(a));
    EXPECT_EQ(b.View(), "abc");
    EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(static_cast<uint8_t>(aBuf[1]), kWipeByte);

    SecureString c("longer value");
    const char* cBuf = c.data();
    c = "xy";
    EXPECT_EQ(c.View(), "xy");
    ASSERT_EQ(c.data(), cBuf); // both fit the inline buffer
    EXPECT_EQ(static_cast<uint8_t>(cBuf[5]), kWipeByte);
}

TEST(Wipe, WipeStringAndVector)
{
    std::string s = "visible secret";
    const char* p = s.data();
    WipeString(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(static_cast<uint8_t>(p[3]), kWipeByte);
    std::vector<uint32_t> v{1, 2, 3};
    const uint32_t* q = v.data();
    WipeVector(v);
    // Wiping goes over bytes, so a 4-byte element reads as kWipeByte four times.
    EXPECT_EQ(q[2], 0x55555555u);
}

} // namespace
