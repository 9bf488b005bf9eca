/*
 * Checks the AES class against published examples, OpenSSL, and references built here from single
 * OpenSSL block operations for rules such as the partial last block in CBC. RijndaelTest cases run
 * on each AES path: the fixture sets a limit, and the cipher takes its path when Init sets the
 * key. A typical case calls Init, encrypts, compares, calls Reset to return to the IV, and
 * decrypts. GetIV gives the chaining value, so the state carried between calls is tested too. The
 * plain Rijndael cases cover class values, errors and path choice.
 */
#include "core/crypto/DCPbase64.h"
#include "core/crypto/DCPregistry.h"
#include "core/crypto/DCPrijndael.h"
#include "core/crypto/DCPsha1.h"
#include "core/crypto/DCPsha256.h"
#include "tests/core/crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace kastelo::test
{
namespace
{

// Builds the OpenSSL name from its parts: "cbc" with 16 key bytes gives "aes-128-cbc". A name
// OpenSSL does not know throws here, so no null cipher reaches Evp.
const EVP_CIPHER* EvpAes(const char* Mode, std::size_t KeyBytes)
{
    std::string name = "aes-" + std::to_string(KeyBytes * 8) + "-" + Mode;
    const EVP_CIPHER* c = EVP_get_cipherbyname(name.c_str());
    if (c == nullptr) throw std::runtime_error("no " + name);
    return c;
}

// The bare block operation from which the hand-written references are built. It runs without
// padding, so Block must be a whole number of 16-byte blocks.
Bytes AesEcb(const Bytes& Key, const Bytes& Block, bool Encrypt = true)
{
    return Evp(EvpAes("ecb", Key.size()), Encrypt, Key, {}, Block);
}

// Works byte by byte at equal positions, so Out may be A or B itself; several callers XOR a block
// in place this way.
void XorInto(uint8_t* Out, const uint8_t* A, const uint8_t* B, std::size_t N)
{
    for (std::size_t i = 0; i < N; ++i)
        Out[i] = uint8_t(A[i] ^ B[i]);
}

// CBC with the final partial block enciphered as one OFB step from the last chaining value,
// built from OpenSSL's ECB.
Bytes ReferenceCbc(const Bytes& Key, const Bytes& Iv, const Bytes& In, bool Encrypt)
{
    // cv holds the last cipher block, or Iv while there is none. For 20 bytes, full is 16 and the
    // last 4 bytes are a tail.
    Bytes out(In.size()), cv = Iv;
    std::size_t full = In.size() / 16 * 16;
    for (std::size_t p = 0; p < full; p += 16) {
        Bytes blk(In.begin() + long(p), In.begin() + long(p + 16));
        if (Encrypt) {
            XorInto(blk.data(), blk.data(), cv.data(), 16);
            cv = AesEcb(Key, blk);
            std::copy(cv.begin(), cv.end(), out.begin() + long(p));
        } else {
            Bytes d = AesEcb(Key, blk, false);
            XorInto(out.data() + p, d.data(), cv.data(), 16);
            // The next block needs this cipher block, not the plain text just made. Encryption
            // above keeps the cipher block as well, so cv is the same in both directions when the
            // tail is reached.
            cv = blk;
        }
    }
    if (full < In.size()) {
        // The block cipher runs forwards for both directions, as the tail is only XORed with its
        // output. An input below 16 bytes has no cipher block yet and is XORed with E(Iv).
        cv = AesEcb(Key, cv);
        XorInto(out.data() + full, In.data() + full, cv.data(), In.size() - full);
    }
    return out;
}

class RijndaelTest : public AesPathTest
{
protected:
    // Built before SetUp sets the path limit. That works because the path is taken when the key is
    // set, so each test calls Init in its own body.
    TDCP_rijndael c;
};

// Makes the other cases meaningful: if the key were set on some other path, they could pass
// without running the code named by the parameter.
TEST_P(RijndaelTest, KeyedOnTheChosenPath)
{
    uint8_t key[16] = {};
    c.Init(key, 128, nullptr);
    EXPECT_EQ(c.AesPath(), path_);
    EXPECT_EQ(c.UsesHardware(), path_ != TDCPAesPath::Portable);
}

TEST_P(RijndaelTest, Fips197Examples)
{
    struct Case {
        const char *Key, *Cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = Hex("00112233445566778899aabbccddeeff");
    for (const auto& t : cases) {
        Bytes key = Hex(t.Key), out(16);
        c.Init(key.data(), uint32_t(key.size() * 8), nullptr);
        // The number of rounds follows from the key length: 10, 12 or 14 for 16, 24 or 32 bytes.
        EXPECT_EQ(c.Rounds(), key.size() == 16 ? 10 : key.size() == 24 ? 12 : 14);
        c.EncryptECB(plain.data(), out.data());
        EXPECT_EQ(ToHex(out), t.Cipher);
        c.DecryptECB(out.data(), out.data());
        EXPECT_EQ(out, plain);
    }
}

TEST_P(RijndaelTest, SelfTestPasses)
{
    EXPECT_TRUE(TDCP_rijndael::ClassSelfTest());
    EXPECT_TRUE(c.SelfTest());
}

TEST_P(RijndaelTest, EcbMatchesOpenSSL)
{
    for (std::size_t keyBytes : {16, 24, 32}) {
        for (uint32_t seed = 0; seed < 20; ++seed) {
            // The offset of 100 keeps key and data on different seeds; with the same seed, the
            // data would begin with the key bytes.
            Bytes key = RandomBytes(keyBytes, seed), blocks = RandomBytes(16 * 9, seed + 100);
            c.Init(key.data(), uint32_t(keyBytes * 8), nullptr);
            Bytes expected = Evp(EvpAes("ecb", keyBytes), true, key, {}, blocks);
            Bytes out(16);
            for (std::size_t b = 0; b < 9; ++b) {
                c.EncryptECB(blocks.data() + 16 * b, out.data());
                ASSERT_EQ(0, std::memcmp(out.data(), expected.data() + 16 * b, 16))
                    << keyBytes << "/" << seed;
                // Deciphers in place, so a block operation that writes output before it has read
                // its input would fail here.
                c.DecryptECB(out.data(), out.data());
                ASSERT_EQ(0, std::memcmp(out.data(), blocks.data() + 16 * b, 16));
            }
        }
    }
}

// Each stream-like mode in one call against OpenSSL, for every length up to beyond three blocks
// and then in steps beyond two groups of sixteen blocks.
TEST_P(RijndaelTest, ModesMatchOpenSSLInOneCall)
{
    // Evp is the mode part of the OpenSSL name. The two member pointers let one loop run the four
    // modes by direct call, without SetCipherMode.
    struct Mode {
        const char* Name;
        const char* Evp;
        void (TDCP_blockcipher::*Enc)(const void*, void*, uint32_t);
        void (TDCP_blockcipher::*Dec)(const void*, void*, uint32_t);
    };
    const Mode modes[] = {
        {"CFB8", "cfb8", &TDCP_blockcipher::EncryptCFB8bit, &TDCP_blockcipher::DecryptCFB8bit},
        {"CFBblock", "cfb", &TDCP_blockcipher::EncryptCFBblock, &TDCP_blockcipher::DecryptCFBblock},
        {"OFB", "ofb", &TDCP_blockcipher::EncryptOFB, &TDCP_blockcipher::DecryptOFB},
        {"CTR", "ctr", &TDCP_blockcipher::EncryptCTR, &TDCP_blockcipher::DecryptCTR},
    };
    // Lengths go one by one up to 70 and then by 13, up to 590. As 13 and 16 have no common
    // factor, the long lengths also meet each tail size from 0 to 15.
    for (const auto& m : modes)
        for (std::size_t keyBytes : {16, 24, 32})
            for (std::size_t len = 0; len <= 600; len += (len < 70 ? 1 : 13)) {
                Bytes key = RandomBytes(keyBytes, uint32_t(len)), iv = RandomBytes(16, uint32_t(len + 1)),
                      plain = RandomBytes(len, uint32_t(len + 2));
                Bytes expected = Evp(EvpAes(m.Evp, keyBytes), true, key, iv, plain);
                Bytes out(len);
                c.Init(key.data(), uint32_t(keyBytes * 8), iv.data());
                (c.*m.Enc)(plain.data(), out.data(), uint32_t(len));
                ASSERT_EQ(out, expected) << m.Name << " key " << keyBytes * 8 << " len " << len;
                // Both directions must start from the same IV, and encryption has moved the
                // chaining value on.
                c.Reset();
                (c.*m.Dec)(expected.data(), out.data(), uint32_t(len));
                ASSERT_EQ(out, plain) << m.Name << " decrypt, key " << keyBytes * 8 << " len " << len;
            }
}

TEST_P(RijndaelTest, CbcMatchesOpenSSLOnWholeBlocksAndTheReferenceOnTails)
{
    for (std::size_t keyBytes : {16, 24, 32})
        for (std::size_t len = 0; len <= 200; len += (len < 70 ? 1 : 13)) {
            Bytes key = RandomBytes(keyBytes, uint32_t(len + 5)), iv = RandomBytes(16, uint32_t(len + 6)),
                  plain = RandomBytes(len, uint32_t(len + 7));
            Bytes expected = ReferenceCbc(key, iv, plain, true);
            // Where OpenSSL can do the same job, the reference itself is checked. Other lengths
            // have a tail, which OpenSSL's CBC refuses without padding.
            if (len % 16 == 0) {
                ASSERT_EQ(expected, Evp(EvpAes("cbc", keyBytes), true, key, iv, plain));
            }
            Bytes out(len), back(len);
            c.Init(key.data(), uint32_t(keyBytes * 8), iv.data());
            c.EncryptCBC(plain.data(), out.data(), uint32_t(len));
            ASSERT_EQ(out, expected) << "key " << keyBytes * 8 << " len " << len;
            c.Reset();
            c.DecryptCBC(out.data(), back.data(), uint32_t(len));
            ASSERT_EQ(back, plain) << "decrypt, key " << keyBytes * 8 << " len " << len;
            // Here back already equals plain, so this line tests the decrypting side of the
            // reference against the cipher.
            ASSERT_EQ(back, ReferenceCbc(key, iv, out, false));
        }
}

// CBC decryption at every length up to beyond two groups of sixteen blocks: whole blocks against
// OpenSSL, the final partial block as E(last cipher block) XOR in; separate and in-place buffers at
// varying alignments, and the chaining value left for the next call.
TEST_P(RijndaelTest, CbcDecryptMatchesOpenSSLAtEveryLength)
{
    for (std::size_t keyBytes : {16, 24, 32})
        for (std::size_t len = 0; len <= 16 * 36 + 15; ++len) {
            const uint32_t seed = uint32_t(len * 3 + keyBytes);
            const Bytes key = RandomBytes(keyBytes, seed), iv = RandomBytes(16, seed + 1),
                        in = RandomBytes(len, seed + 2);
            const std::size_t full = len / 16 * 16;
            // OpenSSL gets the whole blocks only. Below 16 bytes that is an empty input, and
            // expected is then filled from the tail alone.
            Bytes expected =
                Evp(EvpAes("cbc", keyBytes), false, key, iv, Bytes(in.begin(), in.begin() + long(full)));
            // The chaining value the cipher must end with: the last cipher block, or the IV if
            // there was no whole block. A tail replaces it by its encipherment. For 20 bytes, that
            // is E of the first cipher block.
            Bytes cv = full > 0 ? Bytes(in.begin() + long(full - 16), in.begin() + long(full)) : iv;
            if (full < len) {
                cv = AesEcb(key, cv);
                expected.resize(len);
                XorInto(expected.data() + full, in.data() + full, cv.data(), len - full);
            }
            // Offsets of 0 to 6 move the buffers off their usual alignment. The 16 extra bytes of
            // inplace leave at least 10 zero bytes behind the message, which the last check uses
            // to find an overrun.
            const std::size_t offset = len % 7;
            Bytes out(len + offset), inplace(len + 16), got(16);
            std::copy(in.begin(), in.end(), inplace.begin() + long(offset));

            c.Init(key.data(), uint32_t(keyBytes * 8), iv.data());
            // Only the output is shifted in this call, so input and output can have different
            // alignments; the in-place call below shifts both together.
            c.DecryptCBC(in.data(), out.data() + offset, uint32_t(len));
            ASSERT_EQ(Bytes(out.begin() + long(offset), out.end()), expected)
                << "key " << keyBytes * 8 << " len " << len;
            // Read before Reset, which would put the IV back in its place.
            c.GetIV(got.data());
            ASSERT_EQ(got, cv) << "chaining value, key " << keyBytes * 8 << " len " << len;

            c.Reset();
            // In place, the cipher text is overwritten by the plain text, yet each cipher block is
            // still needed to decipher the next one. An implementation that works on many blocks
            // at once must keep the last one before writing.
            c.DecryptCBC(inplace.data() + offset, inplace.data() + offset, uint32_t(len));
            ASSERT_EQ(Bytes(inplace.begin() + long(offset), inplace.begin() + long(offset + len)), expected)
                << "in place, key " << keyBytes * 8 << " len " << len;
            ASSERT_TRUE(std::all_of(inplace.begin() + long(offset + len), inplace.end(),
                                    [](uint8_t b) { return b == 0; }))
                << "wrote past the end, len " << len;
        }
}

// A long message deciphered in calls of whole blocks of many sizes equals OpenSSL's one call:
// the chaining value carries every group size and tail across calls.
TEST_P(RijndaelTest, CbcDecryptChainsAcrossCallsOfWholeBlocks)
{
    // Counted in blocks, 287 in all. The sizes lie on both sides of 16 and 32, and the 0 must
    // leave the chaining value unchanged.
    const std::size_t calls[] = {1, 15, 16, 17, 3, 33, 4, 64, 2, 5, 31, 32, 7, 0, 48, 9};
    std::size_t total = 0;
    for (std::size_t n : calls)
        total += 16 * n;
    for (std::size_t keyBytes : {16, 24, 32}) {
        const Bytes key = RandomBytes(keyBytes, 50), iv = RandomBytes(16, 51), in = RandomBytes(total, 52);
        const Bytes expected = Evp(EvpAes("cbc", keyBytes), false, key, iv, in);
        Bytes out(total), inplace = in;
        c.Init(key.data(), uint32_t(keyBytes * 8), iv.data());
        std::size_t pos = 0;
        for (std::size_t n : calls) {
            // Decrypt goes by the cipher mode, which is cmCBC on a new object; no call here
            // changes it.
            c.Decrypt(in.data() + pos, out.data() + pos, uint32_t(16 * n));
            pos += 16 * n;
        }
        EXPECT_EQ(out, expected) << "key " << keyBytes * 8;
        c.Reset();
        pos = 0;
        for (std::size_t n : calls) {
            c.Decrypt(inplace.data() + pos, inplace.data() + pos, uint32_t(16 * n));
            pos += 16 * n;
        }
        EXPECT_EQ(inplace, expected) << "in place, key " << keyBytes * 8;
        // Encryption undoes it, whatever path deciphered.
        c.Reset();
        // One call over the whole message, so a chain deciphered in pieces is also matched by an
        // undivided encryption.
        c.Encrypt(expected.data(), out.data(), uint32_t(total));
        EXPECT_EQ(out, in);
    }
}

TEST_P(RijndaelTest, Sp80038aExamples)
{
    const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        TDCP_ciphermode Mode;
        Bytes Iv;
        // CFB8 is checked over 18 bytes, the other modes over four whole blocks, so plain is cut
        // to this length.
        std::size_t Len;
        const char* Cipher;
    } cases[] = {
        {cmCBC, iv, 64,
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {cmCFB8bit, iv, 18, "3b79424c9c0dd436bace9e0ed4586a4f32b9"},
        {cmCFBblock, iv, 64,
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
        {cmOFB, iv, 64,
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {cmCTR, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), 64,
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    };
    // Mode numbers are printed with a failure because the table has no names. Decryption runs in
    // place on the cipher text just checked.
    for (const auto& t : cases) {
        Bytes in(plain.begin(), plain.begin() + long(t.Len)), out(t.Len);
        c.Init(key.data(), 128, t.Iv.data());
        c.SetCipherMode(t.Mode);
        c.Encrypt(in.data(), out.data(), uint32_t(t.Len));
        EXPECT_EQ(ToHex(out), t.Cipher) << int(t.Mode);
        c.Reset();
        c.Decrypt(out.data(), out.data(), uint32_t(t.Len));
        EXPECT_EQ(out, in) << int(t.Mode);
    }
}

TEST_P(RijndaelTest, InPlaceEqualsSeparateBuffers)
{
    // 597 bytes: two groups of sixteen blocks, five more blocks and a tail of 5 bytes, so one call
    // passes through long runs, single blocks and the partial block.
    const Bytes key = RandomBytes(32, 1), iv = RandomBytes(16, 2), plain = RandomBytes(16 * 37 + 5, 3);
    for (TDCP_ciphermode m : {cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR}) {
        // On the first pass the cipher has no key yet, so SetCipherMode must not demand one.
        c.SetCipherMode(m);
        Bytes sep(plain.size()), inplace = plain;
        c.Init(key.data(), 256, iv.data());
        c.Encrypt(plain.data(), sep.data(), uint32_t(plain.size()));
        // The second encryption needs the same IV as the first; otherwise the two buffers would
        // differ for that reason alone.
        c.Reset();
        c.Encrypt(inplace.data(), inplace.data(), uint32_t(inplace.size()));
        EXPECT_EQ(sep, inplace) << int(m);
        c.Reset();
        c.Decrypt(inplace.data(), inplace.data(), uint32_t(inplace.size()));
        EXPECT_EQ(inplace, plain) << int(m);
    }
}

TEST_P(RijndaelTest, CbcOverTwentyBytes)
{
    const Bytes key = RandomBytes(16, 4), iv = RandomBytes(16, 5), plain = RandomBytes(20, 6);
    Bytes out(20);
    c.Init(key.data(), 128, iv.data());
    c.EncryptCBC(plain.data(), out.data(), 20);
    Bytes first(plain.begin(), plain.begin() + 16);
    // Builds the first cipher block by hand as E(P1 XOR IV), independently of ReferenceCbc.
    XorInto(first.data(), first.data(), iv.data(), 16);
    Bytes c1 = AesEcb(key, first);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), c1);
    // The tail key stream is the encipherment of the first cipher block. Only 4 of its 16 bytes
    // are used, but the whole block becomes the chaining value.
    Bytes e = AesEcb(key, c1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(out[16 + i], uint8_t(plain[16 + i] ^ e[i]));
    // The chaining value is now E(C1), and the next call goes on from it.
    Bytes cv(16);
    c.GetIV(cv.data());
    EXPECT_EQ(cv, e);
}

TEST_P(RijndaelTest, ModesContinueFromTheChainingValue)
{
    // Two calls of 20 and 12 bytes in OFB: the second starts a new key-stream block from CV.
    const Bytes key = RandomBytes(16, 8), iv = RandomBytes(16, 9), plain = RandomBytes(32, 10);
    Bytes out(32);
    c.Init(key.data(), 128, iv.data());
    c.EncryptOFB(plain.data(), out.data(), 20);
    c.EncryptOFB(plain.data() + 20, out.data() + 20, 12);
    // The first call uses k1 and 4 bytes of k2. The other 12 bytes of k2 are dropped, so byte 20
    // is XORed with the first byte of k3, where one call over 32 bytes would go on with k2.
    Bytes k1 = AesEcb(key, iv), k2 = AesEcb(key, k1), k3 = AesEcb(key, k2);
    Bytes expected(32);
    XorInto(expected.data(), plain.data(), k1.data(), 16);
    XorInto(expected.data() + 16, plain.data() + 16, k2.data(), 4);
    XorInto(expected.data() + 20, plain.data() + 20, k3.data(), 12);
    EXPECT_EQ(out, expected);
}

// The mode table written out over OpenSSL's ECB: one call of Size bytes from chaining value Cv.
struct TReferenceModes {
    Bytes Key;
    // Moved on by each Run and left for the next, as the cipher does with its own chaining value;
    // the test compares the two after each call.
    Bytes Cv;

    Bytes E(const Bytes& B) const { return AesEcb(Key, B); }
    Bytes D(const Bytes& B) const { return AesEcb(Key, B, false); }
    // Treats Cv as one 128-bit number with its lowest byte last. A byte that wraps to 0 passes the
    // carry to the byte before it: an ending of a1ffff becomes a20000. If all 16 bytes wrap, the
    // loop runs out and Cv is zero.
    void Increment()
    {
        for (std::size_t i = 16; i-- > 0;)
            if (++Cv[i] != 0) break;
    }

    // Handles whole blocks first and then at most one partial block, changing Cv on the way.
    // Successive calls therefore act like successive calls to the cipher, and the result depends
    // on where the input was split if a part was not whole blocks.
    Bytes Run(TDCP_ciphermode Mode, bool Encrypt, const Bytes& In)
    {
        Bytes out(In.size());
        std::size_t full = In.size() / 16 * 16;
        // CFB8 spends one block operation on each byte, so it has no partial block and returns
        // before the block code.
        if (Mode == cmCFB8bit) {
            for (std::size_t i = 0; i < In.size(); ++i) {
                Bytes t = E(Cv);
                out[i] = uint8_t(In[i] ^ t[0]);
                // The 16-byte register loses its first byte and takes the cipher byte at the end:
                // the output when encrypting, the input when decrypting. Feeding back the plain
                // byte would break the match between the two directions.
                Cv.erase(Cv.begin());
                Cv.push_back(Encrypt ? out[i] : In[i]);
            }
            return out;
        }
        for (std::size_t p = 0; p < full; p += 16) {
            Bytes blk(In.begin() + long(p), In.begin() + long(p + 16)), o(16);
            switch (Mode) {
            case cmCBC:
                if (Encrypt) {
                    XorInto(blk.data(), blk.data(), Cv.data(), 16);
                    // The XOR comes before the block operation when encrypting and after it when
                    // decrypting. In both cases Cv ends as the cipher block.
                    Cv = E(blk);
                    o = Cv;
                } else {
                    Bytes d = D(blk);
                    XorInto(o.data(), d.data(), Cv.data(), 16);
                    Cv = blk;
                }
                break;
            case cmCFBblock:
                Cv = E(Cv);
                XorInto(o.data(), blk.data(), Cv.data(), 16);
                // The feedback is the cipher block in both directions, which is o when encrypting
                // and blk when decrypting.
                Cv = Encrypt ? o : blk;
                break;
            case cmOFB:
                // Cv is itself the key stream and takes in no data, so encryption and decryption
                // do the same work.
                Cv = E(Cv);
                XorInto(o.data(), blk.data(), Cv.data(), 16);
                break;
            case cmCTR: {
                Bytes t = E(Cv);
                // Raised after its encipherment, so Cv is left as the next unused counter, not the
                // last one used.
                Increment();
                XorInto(o.data(), blk.data(), t.data(), 16);
                break;
            }
            default:
                break;
            }
            std::copy(o.begin(), o.end(), out.begin() + long(p));
        }
        if (full < In.size()) {
            Bytes t;
            // A partial block uses up a whole counter in CTR. In CBC, CFBblock and OFB, the
            // enciphered chaining value becomes the new one, and the tail bytes themselves do not
            // enter it. The unused key stream is dropped in each case.
            if (Mode == cmCTR) {
                t = E(Cv);
                Increment();
            } else {
                Cv = E(Cv);
                t = Cv;
            }
            XorInto(out.data() + full, In.data() + full, t.data(), In.size() - full);
        }
        return out;
    }
};

TEST_P(RijndaelTest, SuccessiveCallsFollowTheModeTable)
{
    // Calls of uneven sizes, partial blocks included: each call goes on from the chaining value
    // that the previous one left, and a partial block starts a fresh block next time.
    const std::size_t sizes[] = {20, 5, 16, 33, 1, 47, 0, 64, 15, 300, 256, 517, 48};
    for (std::size_t keyBytes : {16, 24, 32})
        for (TDCP_ciphermode m : {cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR})
            for (bool enc : {true, false}) {
                // Reference and cipher start from the same key and IV and then run side by side
                // without Reset, so an error left by one call also shows in the next.
                TReferenceModes ref{RandomBytes(keyBytes, 40), RandomBytes(16, 41)};
                c.Init(ref.Key.data(), uint32_t(keyBytes * 8), ref.Cv.data());
                c.SetCipherMode(m);
                for (std::size_t n : sizes) {
                    Bytes in = RandomBytes(n, uint32_t(n + 42)), out(n), cv(16);
                    if (enc)
                        c.Encrypt(in.data(), out.data(), uint32_t(n));
                    else
                        c.Decrypt(in.data(), out.data(), uint32_t(n));
                    // Run may be called only once for each cipher call, since it moves ref.Cv on;
                    // the comparison of chaining values below counts on that.
                    ASSERT_EQ(out, ref.Run(m, enc, in))
                        << int(m) << (enc ? " enc" : " dec") << " call of " << n;
                    c.GetIV(cv.data());
                    ASSERT_EQ(cv, ref.Cv) << int(m) << " chaining value after " << n;
                }
            }
}

TEST_P(RijndaelTest, CounterCarriesAcrossBytes)
{
    const Bytes key = RandomBytes(16, 12);
    // Forty bytes take three counters, ending in a1ffff, a20000 and a20001. The partial third
    // block counts in full, so a20002 is left.
    const Bytes iv = Hex("00000000000000000000000000a1ffff");
    const Bytes plain = RandomBytes(40, 13);
    Bytes out(40);
    c.Init(key.data(), 128, iv.data());
    c.EncryptCTR(plain.data(), out.data(), 40);
    EXPECT_EQ(out, Evp(EvpAes("ctr", 16), true, key, iv, plain));
    Bytes cv(16);
    c.GetIV(cv.data());
    EXPECT_EQ(ToHex(cv), "00000000000000000000000000a20002");
    // Carry through every byte: all-FF wraps to zero.
    c.SetIV(Hex("ffffffffffffffffffffffffffffffff").data());
    // Exactly one block, so the counter is raised once, from all ones to zero.
    c.EncryptCTR(plain.data(), out.data(), 16);
    c.GetIV(cv.data());
    EXPECT_EQ(ToHex(cv), "00000000000000000000000000000000");
}

TEST_P(RijndaelTest, DefaultInitialisationVectorIsTheEncipheredZeroBlock)
{
    for (std::size_t keyBytes : {16, 24, 32}) {
        Bytes key = RandomBytes(keyBytes, 20), cv(16);
        // A null IV makes Init encipher a zero block under the new key and use the result, so the
        // key has to be in place before the IV is derived.
        c.Init(key.data(), uint32_t(keyBytes * 8), nullptr);
        c.GetIV(cv.data());
        EXPECT_EQ(cv, AesEcb(key, Bytes(16, 0)));
    }
}

TEST_P(RijndaelTest, KeySizesBetweenTheStandardOnesArePaddedWithZeros)
{
    const Bytes key = RandomBytes(32, 21), plain = RandomBytes(16, 22);
    struct Case {
        uint32_t Bits;
        // Used is the count of whole key bytes, Bits / 8 rounded down, and Standard the smallest
        // AES key length that holds them. 132 bits give 16 and 16, the odd four bits being
        // ignored; 200 bits give 25 used bytes in a 32-byte key.
        std::size_t Used, Standard;
    } cases[] = {{4, 0, 16},    {100, 12, 16}, {132, 16, 16}, {160, 20, 24},
                 {196, 24, 24}, {200, 25, 32}, {256, 32, 32}};
    for (const auto& t : cases) {
        Bytes padded(t.Standard, 0);
        // Key bytes beyond Used are random in key but zero here, so a cipher that read one byte
        // too many would give another result.
        std::copy(key.begin(), key.begin() + long(t.Used), padded.begin());
        Bytes out(16);
        c.Init(key.data(), t.Bits, nullptr);
        c.EncryptECB(plain.data(), out.data());
        EXPECT_EQ(out, AesEcb(padded, plain)) << t.Bits << " bits";
    }
}

TEST_P(RijndaelTest, InitStrKeysThroughTheHash)
{
    const std::string pass = "correct horse battery staple";
    Bytes sha1 = EvpDigest(EVP_sha1(), reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
    Bytes sha256 = EvpDigest(EVP_sha256(), reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
    Bytes key192 = sha1;
    // SHA-1 gives 20 bytes, which fall between two AES key lengths. Four zero bytes make it a
    // 24-byte key, hence the 12 rounds below.
    key192.resize(24, 0);

    c.InitStr(pass, HashClassOf<TDCP_sha1>());
    EXPECT_EQ(c.Rounds(), 12);
    Bytes cv(16);
    c.GetIV(cv.data());
    Bytes iv192 = AesEcb(key192, Bytes(16, 0));
    EXPECT_EQ(cv, iv192);
    // EncryptString: CFB8 under that key and IV, then Base64.
    const std::string text = "The quick brown fox jumps over the lazy dog";
    Bytes plain(text.begin(), text.end());
    Bytes expected = Evp(EvpAes("cfb8", 24), true, key192, iv192, plain);
    std::string expectedText = Base64EncodeStr(std::string(expected.begin(), expected.end()));
    EXPECT_EQ(c.EncryptString(text), expectedText);
    // EncryptString has moved the chaining value, and decryption must start from the IV again.
    c.Reset();
    EXPECT_EQ(c.DecryptString(expectedText), text);

    // The 32 bytes of SHA-256 are a full key without padding, which gives 14 rounds. Keying again
    // replaces both the old key and its default IV.
    c.InitStr(pass, HashClassOf<TDCP_sha256>());
    EXPECT_EQ(c.Rounds(), 14);
    c.GetIV(cv.data());
    EXPECT_EQ(cv, AesEcb(sha256, Bytes(16, 0)));
}

TEST_P(RijndaelTest, EncryptStringIgnoresTheCipherMode)
{
    uint8_t key[16] = {1, 2, 3};
    std::string first;
    for (TDCP_ciphermode m : {cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR}) {
        // Setting the key afresh on each pass returns to the same default IV, so the mode is the
        // one thing that differs.
        c.Init(key, 128, nullptr);
        c.SetCipherMode(m);
        std::string s = c.EncryptString("some secret text of 34 characters!");
        // The result of the first mode, cmCBC, is the yardstick for the later ones.
        if (first.empty()) first = s;
        EXPECT_EQ(s, first) << int(m);
    }
    c.Reset();
    EXPECT_EQ(c.EncryptString(""), "");
    EXPECT_EQ(c.DecryptString(""), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, RijndaelTest, kAllAesPaths, AesPathName);

TEST(Rijndael, ClassLevelValues)
{
    const TDCP_cipherclass& k = CipherClassOf<TDCP_rijndael>();
    EXPECT_EQ(k.Id(), 9);
    EXPECT_EQ(k.Algorithm(), "AES");
    EXPECT_EQ(k.MaxKeySize(), 256);
    EXPECT_EQ(k.BlockSize(), 128);
    TDCP_rijndael c;
    EXPECT_EQ(c.Id(), 9);
    EXPECT_EQ(c.BlockSize(), 128);
    EXPECT_EQ(c.MaxKeySize(), 256);
    EXPECT_EQ(c.CipherMode(), cmCBC);
    EXPECT_FALSE(c.Initialized());
    EXPECT_EQ(FindDCPCipher(9), &k);
    EXPECT_EQ(FindDCPCipher("aes"), &k);
    // The type is checked through the base pointer; the created object lives only to the end of
    // this statement.
    EXPECT_NE(dynamic_cast<TDCP_rijndael*>(k.Create().get()), nullptr);
}

TEST(Rijndael, InvalidKeySizesAreRefusedAndLeaveTheCipherUninitialised)
{
    TDCP_rijndael c;
    uint8_t key[40] = {};
    // Sizes accepted elsewhere in these tests are multiples of 4 up to 256. Here 3, 6, 127 and 257
    // are no such multiples, 260 and 512 are too large, 0 is empty, and 0x80000000 would be
    // negative in a signed 32-bit integer.
    for (uint32_t bits : {0u, 3u, 6u, 127u, 257u, 260u, 512u, 0x80000000u}) {
        // A valid key goes in first, so the check after the failure proves that the refused Init
        // ended the earlier keyed state and did not leave the old key in use.
        c.Init(key, 128, nullptr);
        ASSERT_TRUE(c.Initialized());
        try {
            c.Init(key, bits, nullptr);
            ADD_FAILURE() << bits << " bits accepted";
        } catch (const EDCP_cipher& e) {
            EXPECT_EQ(e.Message(), "Invalid key size");
        }
        EXPECT_FALSE(c.Initialized()) << bits;
    }
}

TEST(Rijndael, UninitialisedOperationsRaise)
{
    TDCP_rijndael c;
    uint8_t b[16] = {};
    // Each call is wrapped so that one loop can try them in turn on the same cipher. As none of
    // them may succeed, none can set up state for the next.
    std::vector<std::function<void()>> ops = {
        [&] { c.EncryptECB(b, b); },
        [&] { c.DecryptECB(b, b); },
        [&] { c.Reset(); },
        [&] { c.SetIV(b); },
        [&] { c.GetIV(b); },
        [&] { c.EncryptCBC(b, b, 16); },
        [&] { c.DecryptCBC(b, b, 16); },
        [&] { c.EncryptCFB8bit(b, b, 1); },
        [&] { c.DecryptCFB8bit(b, b, 1); },
        [&] { c.EncryptCFBblock(b, b, 16); },
        [&] { c.DecryptCFBblock(b, b, 16); },
        [&] { c.EncryptOFB(b, b, 16); },
        [&] { c.DecryptOFB(b, b, 16); },
        [&] { c.EncryptCTR(b, b, 16); },
        [&] { c.DecryptCTR(b, b, 16); },
        [&] { c.Encrypt(b, b, 16); },
        [&] { c.EncryptString("x"); },
    };
    // The first pass uses a cipher that never had a key, the second one whose key was burnt; both
    // must raise the same error.
    for (auto& op : {false, true}) {
        if (op) { // also after Burn
            c.Init(b, 128, nullptr);
            c.Burn();
        }
        for (std::size_t i = 0; i < ops.size(); ++i) {
            try {
                ops[i]();
                ADD_FAILURE() << "operation " << i << " ran uninitialised";
            } catch (const EDCP_blockcipher& e) {
                EXPECT_EQ(e.Message(), "Cipher not initialized") << i;
            }
        }
    }
}

TEST(Rijndael, PathFollowsThePermissionAndTheLimitAtKeyTime)
{
    // The path expected when nothing is held back: the widest one this processor can run.
    const TDCPAesPath widest = CpuHasVaes512() ? TDCPAesPath::Vaes512
                               : CpuHasAesNi() ? TDCPAesPath::AesNi
                                               : TDCPAesPath::Portable;
    uint8_t key[32] = {7};
    TDCP_rijndael c;
    {
        TDCPAesPathScope limit(TDCPAesPath::Vaes512);
        c.Init(key, 256, nullptr);
        EXPECT_EQ(c.AesPath(), widest);
        // Withdrawing the permission changes the choice for later keys, not for the key already
        // set; c moves to the portable code only with the next Init. This scope ends before limit,
        // in reverse order of creation.
        TDCPHardwareScope off(false);
        EXPECT_EQ(ChosenAesPath(), TDCPAesPath::Portable);
        EXPECT_EQ(c.AesPath(), widest) << "a key keeps the path it was set on";
        c.Init(key, 256, nullptr);
        EXPECT_EQ(c.AesPath(), TDCPAesPath::Portable);
    }
    {
        // A processor with the wider path must still stay at AesNi here, and one without AES
        // instructions falls to Portable.
        TDCPAesPathScope limit(TDCPAesPath::AesNi);
        c.Init(key, 128, nullptr);
        EXPECT_EQ(c.AesPath(), CpuHasAesNi() ? TDCPAesPath::AesNi : TDCPAesPath::Portable);
    }
    // Both blocks have closed, so the limit and the permission must be back at their starting
    // values.
    EXPECT_EQ(DCPAesPathLimit(), TDCPAesPath::Vaes512);
    EXPECT_TRUE(DCPHardwareAllowed());
    c.Burn();
    EXPECT_EQ(c.AesPath(), TDCPAesPath::Portable);
}

TEST(Rijndael, ResetAndSetIVRewindTheChain)
{
    TDCP_rijndael c;
    Bytes key = RandomBytes(16, 30), iv = RandomBytes(16, 31), plain = RandomBytes(48, 32);
    c.Init(key.data(), 128, iv.data());
    Bytes a(48), b(48), cv(16);
    c.EncryptCBC(plain.data(), a.data(), 48);
    c.GetIV(cv.data());
    EXPECT_EQ(cv, Bytes(a.end() - 16, a.end())); // GetIV gives the chaining value, not the IV
    // SetIV must replace the chaining value as well; if it did not, b would go on from the last
    // block of a and differ from it.
    c.SetIV(iv.data());
    c.EncryptCBC(plain.data(), b.data(), 48);
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace kastelo::test
