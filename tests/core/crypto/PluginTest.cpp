// A 64-bit block cipher plugged into the framework from outside: the block function is OpenSSL's
// DES-EDE3 in ECB, so the 64-bit chaining layer can be checked against OpenSSL's own modes.
#include "core/crypto/DCPbase64.h"
#include "core/crypto/DCPblockciphers.h"
#include "core/crypto/DCPregistry.h"
#include "core/crypto/DCPsha1.h"
#include "tests/core/crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace kastelo::test
{
namespace
{

// Shows what a block cipher supplies to the framework: the static class values, ClassType,
// InitKey, Burn and the two single-block calls. The chaining modes, the default IV and InitStr
// come from the base and reach the key only through these.
class TTestDes3 : public TDCP_blockcipher64
{
public:
    static constexpr int ClassId = 9024;
    static constexpr const char* ClassAlgorithm = "TestDES3";
    static constexpr int ClassMaxKeySize = 192;
    static bool ClassSelfTest() { return true; }

    // Burn is called here because a virtual call from a base destructor no longer reaches this
    // class, and the key would stay in memory.
    ~TTestDes3() override { Burn(); }
    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TTestDes3>(); }
    void InitKey(const void* Key, uint32_t SizeInBits) override
    {
        // Clearing first pads a short key with zeros: 160 bits fill 20 bytes and the last four
        // stay 0. Sizes above 192 bits are refused before InitKey is called, which keeps the copy
        // inside the 24 bytes.
        std::memset(fKey, 0, sizeof fKey);
        std::memcpy(fKey, Key, SizeInBits / 8);
        ++fKeyed;
    }
    void Burn() override
    {
        std::memset(fKey, 0, sizeof fKey);
        TDCP_blockcipher64::Burn();
    }
    void EncryptECB(const void* In, void* Out) override { Block(In, Out, true); }
    void DecryptECB(const void* In, void* Out) override { Block(In, Out, false); }

    // Counts InitKey calls, so a test can see that a refused key size never got this far.
    int fKeyed = 0;

private:
    void Block(const void* In, void* Out, bool Enc)
    {
        // fKey has no value until InitKey or Burn runs, so the check must come before the key is
        // read. The block is copied in first and the result copied out last, which lets In and Out
        // be the same buffer.
        CheckInitialized();
        Bytes in(static_cast<const uint8_t*>(In), static_cast<const uint8_t*>(In) + 8);
        Bytes out = Evp(EVP_des_ede3_ecb(), Enc, Bytes(fKey, fKey + 24), {}, in);
        std::memcpy(Out, out.data(), 8);
    }
    uint8_t fKey[24];
};

TEST(BlockCipherPlugIn, SixtyFourBitModesMatchOpenSSL)
{
    const Bytes key = RandomBytes(24, 1), iv = RandomBytes(8, 2);
    struct Mode {
        TDCP_ciphermode M;
        const EVP_CIPHER* (*Evp)();
    } modes[] = {
        {cmCFB8bit, &EVP_des_ede3_cfb8}, {cmCFBblock, &EVP_des_ede3_cfb64}, {cmOFB, &EVP_des_ede3_ofb}};
    TTestDes3 c;
    for (const auto& m : modes)
        for (std::size_t len = 0; len <= 40; ++len) {
            Bytes plain = RandomBytes(len, uint32_t(len)), out(len);
            c.Init(key.data(), 192, iv.data());
            c.SetCipherMode(m.M);
            c.Encrypt(plain.data(), out.data(), uint32_t(len));
            ASSERT_EQ(out, Evp(m.Evp(), true, key, iv, plain)) << int(m.M) << " len " << len;
            // Returns to the IV given to Init; decryption would otherwise start from the chaining
            // value that encryption left.
            c.Reset();
            c.Decrypt(out.data(), out.data(), uint32_t(len));
            ASSERT_EQ(out, plain);
        }
    // Steps of 8 only, since Evp works without padding and throws on a partial CBC block. The next
    // test covers the tail.
    for (std::size_t len = 0; len <= 40; len += 8) {
        Bytes plain = RandomBytes(len, uint32_t(len)), out(len);
        c.Init(key.data(), 192, iv.data());
        c.EncryptCBC(plain.data(), out.data(), uint32_t(len));
        ASSERT_EQ(out, Evp(EVP_des_ede3_cbc(), true, key, iv, plain)) << len;
        c.Reset();
        c.DecryptCBC(out.data(), out.data(), uint32_t(len));
        ASSERT_EQ(out, plain);
    }
}

TEST(BlockCipherPlugIn, SixtyFourBitCounterAndTails)
{
    // The low byte starts at ff, so the first increment has to carry: the three blocks use 01ff,
    // 0200 and 0201.
    const Bytes key = RandomBytes(24, 3), iv = Hex("00000000000001ff");
    TTestDes3 c;
    Bytes plain = RandomBytes(21, 4), out(21);
    c.Init(key.data(), 192, iv.data());
    c.EncryptCTR(plain.data(), out.data(), 21);
    const Bytes counters[] = {Hex("00000000000001ff"), Hex("0000000000000200"), Hex("0000000000000201")};
    // The 21 bytes are two whole blocks and five bytes of a third, whose last three key-stream
    // bytes go unused.
    for (std::size_t b = 0; b < 3; ++b) {
        Bytes ks = Evp(EVP_des_ede3_ecb(), true, key, {}, counters[b]);
        for (std::size_t i = 0; i < 8 && b * 8 + i < 21; ++i)
            EXPECT_EQ(out[b * 8 + i], uint8_t(plain[b * 8 + i] ^ ks[i]));
    }
    // CBC tail: last cipher block enciphered once more and XORed.
    c.Init(key.data(), 192, iv.data());
    c.EncryptCBC(plain.data(), out.data(), 21);
    Bytes whole = Evp(EVP_des_ede3_cbc(), true, key, iv, Bytes(plain.begin(), plain.begin() + 16));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), whole);
    // The second half of whole is the last cipher block, which is the chaining value at byte 16;
    // its encipherment covers the five tail bytes.
    Bytes ks = Evp(EVP_des_ede3_ecb(), true, key, {}, Bytes(whole.begin() + 8, whole.end()));
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(out[16 + i], uint8_t(plain[16 + i] ^ ks[i]));
}

TEST(BlockCipherPlugIn, FrameworkDrivesKeyingAndDefaults)
{
    TTestDes3 c;
    EXPECT_EQ(c.BlockSize(), 64);
    EXPECT_EQ(CipherClassOf<TTestDes3>().BlockSize(), 64);
    // 200 bits exceed the maximum of 192. The key passed is only a short literal, so the size has
    // to be refused before any key byte is read.
    EXPECT_THROW(c.Init("k", 200, nullptr), EDCP_cipher);
    EXPECT_EQ(c.fKeyed, 0);
    // InitStr: SHA-1 digest (160 bits) as the key, default IV E_K(0).
    c.InitStr("pass", HashClassOf<TDCP_sha1>());
    EXPECT_EQ(c.fKeyed, 1);
    Bytes digest = EvpDigest(EVP_sha1(), reinterpret_cast<const uint8_t*>("pass"), 4);
    // Repeats the zero padding of InitKey: 20 digest bytes grow to 24.
    digest.resize(24, 0);
    Bytes cv(8);
    c.GetIV(cv.data());
    EXPECT_EQ(cv, Evp(EVP_des_ede3_ecb(), true, digest, {}, Bytes(8, 0)));
}

// Another class with the id of TTestDes3.
class TClash : public TTestDes3
{
public:
    // Only the name changes. ClassId 9024 is inherited, so the clash is on the id alone.
    static constexpr const char* ClassAlgorithm = "OtherName";
    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TClash>(); }
};

TEST(BlockCipherPlugIn, RegistersAndRefusesClashes)
{
    RegisterDCPCipher(CipherClassOf<TTestDes3>());
    RegisterDCPCipher(CipherClassOf<TTestDes3>()); // again: no-op
    EXPECT_EQ(FindDCPCipher(9024), &CipherClassOf<TTestDes3>());
    EXPECT_EQ(FindDCPCipher("testdes3"), &CipherClassOf<TTestDes3>());
    auto created = FindDCPCipher("TestDES3")->Create();
    EXPECT_EQ(created->Algorithm(), "TestDES3");

    // The refusal must also leave the list as it was: the count below finds one entry with this
    // id, not two.
    EXPECT_THROW(RegisterDCPCipher(CipherClassOf<TClash>()), Exception); // same id 9024
    int count = 0;
    for (const TDCP_cipherclass* k : DCPCiphers())
        count += k->Id() == 9024;
    EXPECT_EQ(count, 1);
}

} // namespace
} // namespace kastelo::test

namespace kastelo::test
{
namespace
{

// A stream cipher on the plain cipher class: XOR with the key bytes repeated.
class TTestXorStream : public TDCP_cipher
{
public:
    static constexpr int ClassId = 9019;
    static constexpr const char* ClassAlgorithm = "TestXor";
    static constexpr int ClassMaxKeySize = 128;
    static bool ClassSelfTest() { return true; }

    ~TTestXorStream() override { Burn(); }
    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TTestXorStream>(); }
    void Init(const void* Key, uint32_t SizeInBits, const void* InitVector) override
    {
        // The base call comes first because it throws on a size above 128 bits before the key is
        // copied. The size is then rounded up to whole bytes, so 100 bits would take 13.
        TDCP_cipher::Init(Key, SizeInBits, InitVector);
        fKey.assign(static_cast<const uint8_t*>(Key),
                    static_cast<const uint8_t*>(Key) + (SizeInBits + 7) / 8);
        fPos = 0;
    }
    void Burn() override
    {
        // Overwritten before clear, which only sets the size to 0 and would leave the old key
        // bytes in the buffer.
        fKey.assign(fKey.size(), 0);
        fKey.clear();
        TDCP_cipher::Burn();
    }
    void Reset() override
    {
        CheckInitialized();
        fPos = 0;
    }
    void Encrypt(const void* In, void* Out, uint32_t Size) override
    {
        CheckInitialized();
        // fPos runs on from call to call, so a message may be split over several calls. XOR undoes
        // itself, so Decrypt can share this loop provided it starts from the same fPos.
        for (uint32_t i = 0; i < Size; ++i)
            static_cast<uint8_t*>(Out)[i] =
                uint8_t(static_cast<const uint8_t*>(In)[i] ^ fKey[fPos++ % fKey.size()]);
    }
    void Decrypt(const void* In, void* Out, uint32_t Size) override { Encrypt(In, Out, Size); }

    Bytes fKey;
    std::size_t fPos = 0;
};

TEST(StreamCipherPlugIn, KeyingStringsAndErrors)
{
    TTestXorStream c;
    EXPECT_EQ(CipherClassOf<TTestXorStream>().BlockSize(), 0);
    try {
        c.Encrypt("a", nullptr, 0);
        ADD_FAILURE() << "encrypted uninitialised";
    } catch (const EDCP_cipher& e) {
        EXPECT_EQ(e.Message(), "Cipher not initialized");
    }
    const uint8_t key[32] = {};
    EXPECT_THROW(c.Init(key, 136, nullptr), EDCP_cipher); // above MaxKeySize
    // InitStr cuts a longer digest to MaxKeySize: SHA-1's 160 bits become 128.
    c.InitStr("pass", HashClassOf<TDCP_sha1>());
    // The digest has 20 bytes, of which the first 16 become the key.
    Bytes digest = EvpDigest(EVP_sha1(), reinterpret_cast<const uint8_t*>("pass"), 4);
    EXPECT_EQ(c.fKey, Bytes(digest.begin(), digest.begin() + 16));
    // EncryptString of a plain cipher: Encrypt, then Base64.
    std::string s = c.EncryptString("hello world");
    std::string raw = "hello world";
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = char(raw[i] ^ digest[i % 16]);
    EXPECT_EQ(s, Base64EncodeStr(raw));
    // Encryption left fPos at 11, the length of the text; without Reset decryption would begin at
    // the wrong key byte.
    c.Reset();
    EXPECT_EQ(c.DecryptString(s), "hello world");
    EXPECT_EQ(c.EncryptString(""), "");
}

} // namespace
} // namespace kastelo::test
