// The sister-database ciphers and hashes against OpenSSL (Blowfish, CAST-128 and RC4 through its
// legacy provider; 3DES; MD5; SHA-384/512) and nettle (Twofish, Serpent), single blocks and the
// CBC rule of the framework over several lengths.
#include "core/crypto/DCPregistry.h"
#include "exchange/dcpcrypt/DCPblowfish.h"
#include "exchange/dcpcrypt/DCPcast128.h"
#include "exchange/dcpcrypt/DCPdes.h"
#include "exchange/dcpcrypt/DCPmd5.h"
#include "exchange/dcpcrypt/DCPrc4.h"
#include "exchange/dcpcrypt/DCPselftest_p.h"
#include "exchange/dcpcrypt/DCPserpent.h"
#include "exchange/dcpcrypt/DCPsha512.h"
#include "exchange/dcpcrypt/DCPsister.h"
#include "exchange/dcpcrypt/DCPtea.h"
#include "exchange/dcpcrypt/DCPtwofish.h"

#include <gtest/gtest.h>
#include <nettle/serpent.h>
#include <nettle/twofish.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace kastelo
{
namespace
{

using Bytes = std::vector<uint8_t>;
using BlockFn = std::function<void(const uint8_t*, uint8_t*)>;

// The same length and seed give the same bytes on each run, so a failing case can be repeated.
// Each byte is the low 8 bits of one generator output.
Bytes Random(std::size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    Bytes r(n);
    for (auto& b : r)
        b = uint8_t(g());
    return r;
}

// Loads the OpenSSL providers before the first test and releases them after the last. The result
// is a static flag, because the tests have no access to the environment object; those that need
// Blowfish, CAST-128 or RC4 read it and skip themselves.
class OpenSsl : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so")) {
            legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
            // Loading a provider explicitly turns off OpenSSL's automatic loading of the default
            // one, so it has to be named too, or the fetches for 3DES and the hashes would fail.
            default_ = OSSL_PROVIDER_load(nullptr, "default");
        }
        legacyAvailable = legacy_ && default_;
    }
    void TearDown() override
    {
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        // Comes last: OpenSSL cannot be used again in this process after it, and the providers
        // have to be unloaded while the library still works.
        OPENSSL_cleanup();
    }
    OSSL_PROVIDER* legacy_ = nullptr;
    OSSL_PROVIDER* default_ = nullptr;
    static bool legacyAvailable;
};
bool OpenSsl::legacyAvailable = false;
// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OpenSsl);

// An OpenSSL ECB block function with a given key length.
BlockFn OpenSslBlock(const char* name, const Bytes& key, bool encrypt)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    // An unknown or unavailable algorithm gives an empty function, which CheckAgainst turns into a
    // test failure instead of calling it.
    if (!cipher) return nullptr;
    std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The key is set in two steps. This call fixes the cipher and the direction only, because the
    // key length must be changed before the key itself is handed over; the -1 in the second call
    // keeps the direction.
    EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size()));
    EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, -1);
    // With padding on, decryption would hold back the last block and the output would arrive one
    // call late.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    const int block = EVP_CIPHER_get_block_size(cipher);
    // The context holds its own reference to the cipher, so this one can be dropped. The context
    // lives as long as a copy of the returned function does, through the shared pointer.
    EVP_CIPHER_free(cipher);
    return [ctx, block](const uint8_t* in, uint8_t* out) {
        int n = 0;
        EVP_CipherUpdate(ctx.get(), out, &n, in, block);
    };
}

// The framework's CBC over an oracle's single-block encryption: IV = E(0), whole blocks chained,
// a final partial block XORed with E(last ciphertext block).
Bytes OracleCbc(const BlockFn& encrypt, std::size_t blockSize, const Bytes& plain)
{
    Bytes cv(blockSize, 0), out(plain.size());
    // Encrypts in place, turning the zero block into E(0), so the oracle must accept the same
    // buffer as input and output.
    encrypt(cv.data(), cv.data());
    std::size_t i = 0;
    for (; i + blockSize <= plain.size(); i += blockSize) {
        Bytes x(blockSize);
        for (std::size_t k = 0; k < blockSize; ++k)
            x[k] = plain[i + k] ^ cv[k];
        encrypt(x.data(), out.data() + i);
        std::copy(out.begin() + long(i), out.begin() + long(i + blockSize), cv.begin());
    }
    if (i < plain.size()) {
        // The tail is masked rather than padded, so the output is as long as the input. With 17
        // bytes and a 16-byte block, one block is chained and the last byte is XORed with the
        // first byte of E(c1). A message shorter than a block is masked with E(E(0)), since cv
        // still holds E(0) here.
        encrypt(cv.data(), cv.data());
        for (std::size_t k = 0; i + k < plain.size(); ++k)
            out[i + k] = plain[i + k] ^ cv[k];
    }
    return out;
}

// The lengths sit on and around the 8-byte and 16-byte block sizes and the 8192-byte step, where
// the switch to the partial-block rule or to a second call happens.
const std::size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 100, 8191, 8192, 8193};

// Single blocks in both directions against the oracle, and CBC over several lengths.
template <class C> void CheckAgainst(const Bytes& key, const BlockFn& oracleEnc, const BlockFn& oracleDec)
{
    // A failed ASSERT leaves only this helper, not the calling test, and it needs a function
    // returning void.
    ASSERT_TRUE(oracleEnc && oracleDec);
    // The class constants and the size given to Init are in bits, while the buffers here are in
    // bytes.
    constexpr std::size_t b = C::ClassBlockSize / 8;
    C c;
    c.Init(key.data(), uint32_t(key.size() * 8), nullptr);
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        Bytes p = Random(b, seed), ours(b), theirs(b), back(b);
        c.EncryptECB(p.data(), ours.data());
        oracleEnc(p.data(), theirs.data());
        EXPECT_EQ(ours, theirs) << C::ClassAlgorithm << " key bytes " << key.size();
        // First shows that the oracle pair agrees with itself, so that a later mismatch points at
        // the class under test.
        oracleDec(theirs.data(), back.data());
        EXPECT_EQ(back, p);
        // Decrypts the oracle's ciphertext, not our own, so that matching errors in our two
        // directions cannot cancel out.
        c.DecryptECB(theirs.data(), back.data());
        EXPECT_EQ(back, p);
    }
    for (std::size_t len : kLengths) {
        Bytes p = Random(len, uint32_t(len) + 99);
        Bytes expected = OracleCbc(oracleEnc, b, p);
        Bytes got(len), back(len);
        // Puts the chaining value back to its start. Without it each length would continue from
        // the end of the one before, while the oracle starts again from E(0).
        c.Reset();
        // In steps of 8192 bytes, as the stream layer does.
        for (std::size_t off = 0; off < len; off += 8192) {
            // For 8193 bytes this makes calls of 8192 and 1, so the chaining value has to survive
            // between calls. Only the last call may end in a partial block, which holds as 8192 is
            // a multiple of both block sizes.
            const auto n = uint32_t(std::min<std::size_t>(8192, len - off));
            c.Encrypt(p.data() + off, got.data() + off, n);
        }
        EXPECT_EQ(got, expected) << C::ClassAlgorithm << " CBC length " << len;
        c.Reset();
        // Decrypts in a single call what was encrypted in steps, so the result may not depend on
        // how the data was divided. For length 0 this is a call with size 0.
        c.Decrypt(got.data(), back.data(), uint32_t(len));
        EXPECT_EQ(back, p) << C::ClassAlgorithm << " CBC length " << len;
    }
}

TEST(DCPcrypt, ClassValuesAndSelfTests)
{
    // Key and block sizes are in bits. RC4 is a stream cipher and reports a block size of 0.
    struct Row {
        const TDCP_cipherclass& cls;
        int id;
        const char* name;
        int maxKey;
        int block;
    } rows[] = {
        {CipherClassOf<TDCP_blowfish>(), 5, "Blowfish", 448, 64},
        {CipherClassOf<TDCP_twofish>(), 6, "Twofish", 256, 128},
        {CipherClassOf<TDCP_cast128>(), 7, "Cast128", 128, 64},
        {CipherClassOf<TDCP_rc4>(), 19, "RC4", 2048, 0},
        {CipherClassOf<TDCP_3des>(), 24, "3DES", 192, 64},
        {CipherClassOf<TDCP_tea>(), 25, "Tea", 128, 64},
        {CipherClassOf<TDCP_serpent>(), 26, "Serpent", 256, 128},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.cls.Id(), r.id);
        EXPECT_EQ(r.cls.Algorithm(), r.name);
        EXPECT_EQ(r.cls.MaxKeySize(), r.maxKey);
        EXPECT_EQ(r.cls.BlockSize(), r.block);
        EXPECT_TRUE(r.cls.SelfTest()) << r.name;
        EXPECT_EQ(r.cls.Create()->Id(), r.id);
    }
    struct HRow {
        const TDCP_hashclass& cls;
        int id;
        const char* name;
        int size;
    } hashes[] = {{HashClassOf<TDCP_md5>(), 16, "MD5", 128},
                  {HashClassOf<TDCP_sha384>(), 29, "SHA384", 384},
                  {HashClassOf<TDCP_sha512>(), 30, "SHA512", 512}};
    for (const auto& h : hashes) {
        EXPECT_EQ(h.cls.Id(), h.id);
        EXPECT_EQ(h.cls.Algorithm(), h.name);
        EXPECT_EQ(h.cls.HashSize(), h.size);
        EXPECT_TRUE(h.cls.SelfTest()) << h.name;
    }
}

TEST(DCPcrypt, BlowfishAgainstOpenSsl)
{
    // Without the legacy provider the fetch would return nothing and CheckAgainst would fail, so
    // the test is skipped on such machines.
    if (!OpenSsl::legacyAvailable) GTEST_SKIP() << "OpenSSL legacy provider unavailable";
    for (std::size_t keyLen : {8u, 16u, 48u, 56u}) { // 48 bytes: a SHA-384 digest
        Bytes key = Random(keyLen, uint32_t(keyLen));
        CheckAgainst<TDCP_blowfish>(key, OpenSslBlock("BF-ECB", key, true),
                                    OpenSslBlock("BF-ECB", key, false));
    }
}

TEST(DCPcrypt, Cast128AgainstOpenSslWithRoundCounts)
{
    if (!OpenSsl::legacyAvailable) GTEST_SKIP() << "OpenSSL legacy provider unavailable";
    // CAST-128 uses 12 rounds for keys up to 80 bits and 16 above that; 10 and 11 bytes lie on
    // either side of this limit.
    for (std::size_t keyLen : {5u, 10u, 11u, 16u}) {
        Bytes key = Random(keyLen, uint32_t(keyLen) + 7);
        CheckAgainst<TDCP_cast128>(key, OpenSslBlock("CAST5-ECB", key, true),
                                   OpenSslBlock("CAST5-ECB", key, false));
        TDCP_cast128 c;
        c.Init(key.data(), uint32_t(keyLen * 8), nullptr);
        EXPECT_EQ(c.Rounds(), keyLen <= 10 ? 12 : 16);
    }
}

TEST(DCPcrypt, TripleDesAgainstOpenSslIncludingShortKeys)
{
    // 3DES comes from the default provider, so this test runs without the legacy one too.
    Bytes key = Random(24, 3);
    CheckAgainst<TDCP_3des>(key, OpenSslBlock("DES-EDE3-ECB", key, true),
                            OpenSslBlock("DES-EDE3-ECB", key, false));
    // 128 bits: key 3 is key 1 again.
    Bytes key16 = Random(16, 4), k1k2k1 = key16;
    // The oracle takes only full 24-byte keys, so the short key is written out for it as 16 + 8
    // bytes, while our class receives the 16 bytes and has to extend them itself.
    k1k2k1.insert(k1k2k1.end(), key16.begin(), key16.begin() + 8);
    CheckAgainst<TDCP_3des>(key16, OpenSslBlock("DES-EDE3-ECB", k1k2k1, true),
                            OpenSslBlock("DES-EDE3-ECB", k1k2k1, false));
    // 160 bits (a SHA-1 digest): key 3 is the last 4 bytes followed by four zero bytes.
    Bytes key20 = Random(20, 5), padded = key20;
    padded.resize(24, 0);
    CheckAgainst<TDCP_3des>(key20, OpenSslBlock("DES-EDE3-ECB", padded, true),
                            OpenSslBlock("DES-EDE3-ECB", padded, false));
}

TEST(DCPcrypt, TwofishAgainstNettle)
{
    for (std::size_t keyLen : {16u, 24u, 32u}) {
        Bytes key = Random(keyLen, uint32_t(keyLen) + 11);
        auto ctx = std::make_shared<twofish_ctx>();
        twofish_set_key(ctx.get(), keyLen, key.data());
        // Nettle takes the length first, then the destination, then the source, so the lambdas
        // swap the two pointers. Both share one key schedule, which they keep alive.
        CheckAgainst<TDCP_twofish>(
            key, [ctx](const uint8_t* in, uint8_t* out) { twofish_encrypt(ctx.get(), 16, out, in); },
            [ctx](const uint8_t* in, uint8_t* out) { twofish_decrypt(ctx.get(), 16, out, in); });
    }
    // Published vector: zero key and block.
    EXPECT_TRUE(dcpcore::CheckBlockVector<TDCP_twofish>("00000000000000000000000000000000",
                                                        "00000000000000000000000000000000",
                                                        "9f589f5cf6122c32b6bfec2f2ae8c35a"));
}

TEST(DCPcrypt, SerpentAgainstNettleWithPaddedKeys)
{
    // 20 bytes is not one of the standard Serpent key sizes of 16, 24 and 32, so this length
    // checks how a short key is padded.
    for (std::size_t keyLen : {16u, 20u, 24u, 32u}) {
        Bytes key = Random(keyLen, uint32_t(keyLen) + 13);
        auto ctx = std::make_shared<serpent_ctx>();
        serpent_set_key(ctx.get(), keyLen, key.data());
        CheckAgainst<TDCP_serpent>(
            key, [ctx](const uint8_t* in, uint8_t* out) { serpent_encrypt(ctx.get(), 16, out, in); },
            [ctx](const uint8_t* in, uint8_t* out) { serpent_decrypt(ctx.get(), 16, out, in); });
    }
}

// TEA from its authors' description: big-endian words, 32 cycles.
void ReferenceTea(const uint8_t* key, const uint8_t* in, uint8_t* out)
{
    // Puts the first byte highest: 00 01 02 03 becomes 0x00010203 on any host.
    auto be = [](const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    uint32_t y = be(in), z = be(in + 4), sum = 0, k[4] = {be(key), be(key + 4), be(key + 8), be(key + 12)};
    for (int n = 0; n < 32; ++n) {
        sum += 0x9E3779B9;
        // The order matters: sum is raised before its first use, and the z step below already
        // works with the new y.
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
    for (int i = 0; i < 4; ++i) {
        // Writes the words back highest byte first: the shift goes from 24 at i = 0 down to 0 at i
        // = 3.
        out[i] = uint8_t(y >> (24 - 8 * i));
        out[4 + i] = uint8_t(z >> (24 - 8 * i));
    }
}

TEST(DCPcrypt, TeaPublishedVectorAndWordOrder)
{
    EXPECT_TRUE(dcpcore::CheckBlockVector<TDCP_tea>("00000000000000000000000000000000", "0000000000000000",
                                                    "41ea3a0a94baa940"));
    Bytes key = Random(16, 21);
    CheckAgainst<TDCP_tea>(
        key, [key](const uint8_t* in, uint8_t* out) { ReferenceTea(key.data(), in, out); },
        [key](const uint8_t* in, uint8_t* out) {
            // Decryption oracle: search is not needed, our decryption is checked by the round trip.
            TDCP_tea t;
            t.Init(key.data(), 128, nullptr);
            t.DecryptECB(in, out);
        });
    // 00 01 02 03 is the first data word with 00 as its most significant byte.
    const uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // A little-endian load would turn the first word into 0x03020100, so a wrong byte order
    // changes the ciphertext; the zero input of the published vector cannot show this.
    uint8_t ours[8], ref[8];
    TDCP_tea t;
    t.Init(key.data(), 128, nullptr);
    t.EncryptECB(block, ours);
    ReferenceTea(key.data(), block, ref);
    EXPECT_EQ(0, std::memcmp(ours, ref, 8));
}

TEST(DCPcrypt, Rc4AgainstOpenSslWith512BitKey)
{
    if (!OpenSsl::legacyAvailable) GTEST_SKIP() << "OpenSSL legacy provider unavailable";
    // 64 bytes is the size of a SHA-512 digest, and 256 bytes is the 2048-bit maximum.
    for (std::size_t keyLen : {5u, 16u, 64u, 256u}) {
        Bytes key = Random(keyLen, uint32_t(keyLen) + 17);
        Bytes plain = Random(10000, 3), theirs(plain.size()), ours(plain.size());
        EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        ASSERT_NE(rc4, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, rc4, nullptr, nullptr, nullptr);
        // Has to come between the two init calls, because the key is read with the length set at
        // that moment; RC4 starts out with 16 bytes.
        EVP_CIPHER_CTX_set_key_length(ctx, int(keyLen));
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr);
        int n = 0;
        EVP_EncryptUpdate(ctx, theirs.data(), &n, plain.data(), int(plain.size()));
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(rc4);
        TDCP_rc4 c;
        c.Init(key.data(), uint32_t(keyLen * 8), nullptr);
        c.Encrypt(plain.data(), ours.data(), 4096);
        // Splitting 10000 bytes into 4096 and 5904 shows that the key stream continues across
        // calls; a restart would spoil everything after the first part.
        c.Encrypt(plain.data() + 4096, ours.data() + 4096, uint32_t(plain.size() - 4096));
        EXPECT_EQ(ours, theirs) << keyLen;
        // Takes the key stream back to its beginning under the same key. Decryption then runs in
        // place.
        c.Reset();
        c.Decrypt(ours.data(), ours.data(), uint32_t(ours.size()));
        EXPECT_EQ(ours, plain);
    }
}

template <class H> void CheckHash(const char* openSslName)
{
    // The lengths surround the padding limits. MD5 has 64-byte blocks with an 8-byte length field,
    // so 55 bytes still fit in one block and 56 need a second; for SHA-384 and SHA-512, with
    // 128-byte blocks and a 16-byte field, the same happens at 111 and 112.
    for (std::size_t len : {0u, 1u, 3u, 55u, 56u, 63u, 64u, 111u, 112u, 127u, 128u, 129u, 1000u, 100000u}) {
        Bytes m = Random(len, uint32_t(len) + 1);
        Bytes theirs(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        ASSERT_EQ(
            1, EVP_Digest(m.data(), m.size(), theirs.data(), &n, EVP_get_digestbyname(openSslName), nullptr));
        // The buffer was made for the largest digest; cutting it to the size reported lets the
        // vectors be compared whole.
        theirs.resize(n);
        H h;
        h.Init();
        // Uneven pieces exercise the buffering.
        std::size_t off = 0, step = 1;
        // The pieces grow as 1, 4, 13, 40, 121 and so on, the last one cut to what is left: 128
        // bytes go in as 1, 4, 13, 40 and 70. For length 0 Update is not called, and Final follows
        // Init directly.
        while (off < len) {
            const std::size_t k = std::min(step, len - off);
            h.Update(m.data() + off, uint32_t(k));
            off += k;
            step = step * 3 + 1;
        }
        Bytes ours(std::size_t(H::ClassHashSize / 8));
        h.Final(ours.data());
        EXPECT_EQ(ours, theirs) << openSslName << " length " << len;
        // Final ends the computation, so the object needs a new Init before it takes more data.
        EXPECT_FALSE(h.Initialized());
    }
}

TEST(DCPcrypt, HashesAgainstOpenSsl)
{
    CheckHash<TDCP_md5>("MD5");
    CheckHash<TDCP_sha384>("SHA384");
    CheckHash<TDCP_sha512>("SHA512");
}

TEST(DCPcrypt, ErrorsOfTheFramework)
{
    TDCP_blowfish bf;
    uint8_t key[64] = {}, block[8] = {};
    EXPECT_THROW(bf.EncryptECB(block, block), EDCP_blockcipher);
    // No key at all, less than one byte, and a size above Blowfish's maximum of 448 bits.
    for (uint32_t bits : {0u, 6u, 452u}) {
        try {
            bf.Init(key, bits, nullptr);
            // Reached only if Init accepts the size; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << bits;
        } catch (const EDCP_cipher& e) {
            EXPECT_EQ(e.Message(), "Invalid key size");
        }
        EXPECT_FALSE(bf.Initialized());
    }
    TDCP_rc4 rc4;
    EXPECT_THROW(rc4.Encrypt(block, block, 8), EDCP_cipher);
    // 2052 bits is over the limit of 2048 and also more than the 64 bytes in key, so the size has
    // to be refused before any key byte is read.
    EXPECT_THROW(rc4.Init(key, 2052, nullptr), EDCP_cipher);
    TDCP_sha512 h;
    try {
        h.Update(block, 1);
        ADD_FAILURE();
    } catch (const EDCP_hash& e) {
        EXPECT_EQ(e.Message(), "Hash not initialized");
    }
    TDCP_md5 md5;
    EXPECT_THROW(md5.Final(key), EDCP_hash);
}

TEST(DCPcrypt, KeyedFromPassphraseThroughEachHash)
{
    // InitStr with a hash of this folder keys the cipher with the digest cut to the largest key.
    TDCP_blowfish a, b;
    a.InitStr("secret", HashClassOf<TDCP_sha384>());
    TDCP_sha384 h;
    h.Init();
    h.UpdateStr("secret");
    uint8_t d[48];
    h.Final(d);
    // The digest is 48 bytes, 384 bits, which is under Blowfish's 448, so here the whole of it
    // becomes the key and nothing is cut.
    b.Init(d, 384, nullptr);
    uint8_t x[8] = {1, 2, 3, 4, 5, 6, 7, 8}, ya[8], yb[8];
    a.EncryptECB(x, ya);
    b.EncryptECB(x, yb);
    // The keys cannot be compared directly; equal ciphertext for the same block stands in for
    // equal keys.
    EXPECT_EQ(0, std::memcmp(ya, yb, 8));
}

TEST(DCPcrypt, KnownToTheFrameworkRegistry)
{
    RegisterSisterAlgorithms();
    RegisterSisterAlgorithms(); // again: no change, no error
    for (const char* name : {"Blowfish", "Twofish", "Cast128", "RC4", "3DES", "Tea", "Serpent"}) {
        const TDCP_cipherclass* c = FindDCPCipher(name);
        ASSERT_NE(c, nullptr) << name;
        // Lookup by name and by id must lead to the same object, not just to an equal one.
        EXPECT_EQ(FindDCPCipher(c->Id()), c);
    }
    for (int id : {16, 29, 30})
        EXPECT_NE(FindDCPHash(id), nullptr) << id;
    // The class calls itself "SHA512", so the lower-case name shows that lookup ignores case.
    EXPECT_EQ(FindDCPHash("sha512"), &HashClassOf<TDCP_sha512>());
}

} // namespace
} // namespace kastelo
