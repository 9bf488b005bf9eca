/*
 * Checks the SHA-1 and SHA-256 classes against published digests and against OpenSSL. Tests mostly
 * reach a hash through its class object, which creates an instance that is then driven in the
 * order Init, Update, Final. The HashTest cases run once on the hardware path and once on the
 * portable one; the HashClass and HashRegistry cases cover constants, errors without Init,
 * restarting, and lookup by id or name.
 */
#include "core/crypto/DCPregistry.h"
#include "core/crypto/DCPsha1.h"
#include "core/crypto/DCPsha256.h"
#include "tests/core/crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace kastelo::test
{
namespace
{

// Pairs a hash class with the OpenSSL digest that must agree with it. Both are held as functions
// and called inside a test, so building the table at start-up needs neither object.
struct HashKind {
    const char* Name;
    const TDCP_hashclass& (*Class)();
    const EVP_MD* (*Md)();
};

const HashKind kKinds[] = {
    {"SHA1", &HashClassOf<TDCP_sha1>, &EVP_sha1},
    {"SHA256", &HashClassOf<TDCP_sha256>, &EVP_sha256},
};

Bytes Digest(const TDCP_hashclass& C, const uint8_t* Data, std::size_t Size, std::size_t Chunk = 0)
{
    std::unique_ptr<TDCP_hash> h = C.Create();
    h->Init();
    if (Chunk == 0) {
        h->Update(Data, uint32_t(Size));
    } else {
        // Uneven pieces: Chunk, Chunk+1, Chunk+2, ...
        std::size_t pos = 0, step = Chunk;
        while (pos < Size) {
            // The last piece is cut to what is left: 20 bytes with Chunk 7 go in as 7, 8 and 5.
            // The growing step moves the piece borders about within the 64-byte hash blocks.
            std::size_t n = std::min(step++, Size - pos);
            h->Update(Data + pos, uint32_t(n));
            pos += n;
        }
    }
    // HashSize counts bits, so 160 gives 20 bytes and 256 gives 32.
    Bytes d(std::size_t(C.HashSize() / 8));
    h->Final(d.data());
    return d;
}

class HashTest : public CryptoPathTest
{
};

// Guards the rest of the suite: if the scope had no effect, both runs would test the same code and
// still pass.
TEST_P(HashTest, UsesTheChosenPath)
{
    TDCP_sha1 a;
    TDCP_sha256 b;
    a.Init();
    b.Init();
    EXPECT_EQ(a.UsesHardware(), hardware_);
    EXPECT_EQ(b.UsesHardware(), hardware_);
}

TEST_P(HashTest, PublishedExamples)
{
    struct Case {
        const TDCP_hashclass& C;
        std::string Message;
        const char* Expected;
    };
    const std::string million(1000000, 'a');
    // These 56 bytes leave no room in the 64-byte block for the end mark and the 8-byte length, so
    // the padding spills into a second block.
    const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Case cases[] = {
        {HashClassOf<TDCP_sha1>(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashClassOf<TDCP_sha1>(), m448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {HashClassOf<TDCP_sha1>(), million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {HashClassOf<TDCP_sha1>(), "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {HashClassOf<TDCP_sha256>(), "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashClassOf<TDCP_sha256>(), m448,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {HashClassOf<TDCP_sha256>(), million,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {HashClassOf<TDCP_sha256>(), "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TDCP_hash> h = c.C.Create();
        h->Init();
        h->UpdateStr(c.Message);
        Bytes d(std::size_t(c.C.HashSize() / 8));
        h->Final(d.data());
        EXPECT_EQ(ToHex(d), c.Expected) << c.C.Algorithm() << " of " << c.Message.size() << " bytes";
    }
}

TEST_P(HashTest, MatchesOpenSSLForEveryLengthAndSplit)
{
    // Lengths up to 300 cross the padding border (55 to 56 bytes) and the block border (64 bytes)
    // in several successive blocks.
    const Bytes data = RandomBytes(300, 7);
    for (const auto& k : kKinds) {
        for (std::size_t len = 0; len <= 300; ++len) {
            Bytes expected = EvpDigest(k.Md(), data.data(), len);
            ASSERT_EQ(Digest(k.Class(), data.data(), len), expected) << k.Name << " len " << len;
            for (std::size_t chunk : {1, 7, 63})
                ASSERT_EQ(Digest(k.Class(), data.data(), len, chunk), expected)
                    << k.Name << " len " << len << " chunk " << chunk;
        }
    }
}

TEST_P(HashTest, MatchesOpenSSLOnALargeBuffer)
{
    // 16384 whole blocks and a tail of 13 bytes. The second check feeds pieces of 4093, 4094 and
    // so on, so many blocks are put together from two calls.
    const Bytes data = RandomBytes((1 << 20) + 13, 11);
    for (const auto& k : kKinds) {
        EXPECT_EQ(Digest(k.Class(), data.data(), data.size()), EvpDigest(k.Md(), data.data(), data.size()))
            << k.Name;
        EXPECT_EQ(Digest(k.Class(), data.data(), data.size(), 4093),
                  EvpDigest(k.Md(), data.data(), data.size()))
            << k.Name;
    }
}

TEST_P(HashTest, SelfTestsPass)
{
    EXPECT_TRUE(TDCP_sha1::ClassSelfTest());
    EXPECT_TRUE(TDCP_sha256::ClassSelfTest());
    TDCP_sha256 h;
    EXPECT_TRUE(h.SelfTest());
}

INSTANTIATE_TEST_SUITE_P(Paths, HashTest, testing::Values(CryptoPath::Hardware, CryptoPath::Portable),
                         PathName);

TEST(HashClass, ClassLevelValues)
{
    EXPECT_EQ(HashClassOf<TDCP_sha1>().Id(), 2);
    EXPECT_EQ(HashClassOf<TDCP_sha1>().Algorithm(), "SHA1");
    EXPECT_EQ(HashClassOf<TDCP_sha1>().HashSize(), 160);
    EXPECT_EQ(HashClassOf<TDCP_sha256>().Id(), 28);
    EXPECT_EQ(HashClassOf<TDCP_sha256>().Algorithm(), "SHA256");
    EXPECT_EQ(HashClassOf<TDCP_sha256>().HashSize(), 256);
    static_assert(TDCP_sha1::ClassId == 2 && TDCP_sha256::ClassHashSize == 256);
    TDCP_sha1 h;
    EXPECT_EQ(h.Id(), 2);
    EXPECT_EQ(h.Algorithm(), "SHA1");
    EXPECT_EQ(h.HashSize(), 160);
    // Addresses are compared, so HashClassOf has to give the same object on each call; the
    // registry tests rest on this too.
    EXPECT_EQ(&h.ClassType(), &HashClassOf<TDCP_sha1>());
}

TEST(HashClass, UseWithoutInitRaises)
{
    for (const auto& k : kKinds) {
        std::unique_ptr<TDCP_hash> h = k.Class().Create();
        // Room for the larger digest, the 32 bytes of SHA-256.
        uint8_t d[32];
        try {
            h->Update("x", 1);
            // Reached only if no exception came; without this line a missing check would go
            // unnoticed.
            ADD_FAILURE() << "Update without Init";
        } catch (const EDCP_hash& e) {
            EXPECT_EQ(e.Message(), "Hash not initialized");
        }
        EXPECT_THROW(h->Final(d), EDCP_hash);
        EXPECT_THROW(h->UpdateStr("abc"), EDCP_hash);
        // Final ends the hash: a second Final needs Init again.
        h->Init();
        h->UpdateStr("abc");
        h->Final(d);
        EXPECT_FALSE(h->Initialized());
        EXPECT_THROW(h->Final(d), EDCP_hash);
        // Burn ends it too.
        h->Init();
        h->Burn();
        EXPECT_THROW(h->Update("x", 1), EDCP_hash);
    }
}

TEST(HashClass, InitRestartsAHashInProgress)
{
    TDCP_sha1 h;
    h.Init();
    h.UpdateStr("something else entirely");
    // The second Init must drop both the buffered bytes and the length count of the first message,
    // or the digest would not be that of "abc".
    h.Init();
    h.UpdateStr("abc");
    Bytes d(20);
    h.Final(d.data());
    EXPECT_EQ(ToHex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashRegistry, BuiltInHashesAreKnown)
{
    EXPECT_EQ(FindDCPHash(2), &HashClassOf<TDCP_sha1>());
    EXPECT_EQ(FindDCPHash(28), &HashClassOf<TDCP_sha256>());
    // Lookup by name ignores case, as the class calls itself "SHA256".
    EXPECT_EQ(FindDCPHash("sha256"), &HashClassOf<TDCP_sha256>());
    EXPECT_EQ(FindDCPHash(12345), nullptr);
    EXPECT_EQ(FindDCPHash("nothing"), nullptr);
}

} // namespace
} // namespace kastelo::test
