// The encrypted stream layer: parts, cascades, the buffer layer, sizes, tags and the registry.
#include "PwdWriter.h"

#include "core/crypto/DCPrijndael.h"
#include "exchange/dcpcrypt/DCPserpent.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kastelo::test
{
namespace
{

// Builds crypt streams over bytes in memory. The clock is replaced, so a wrong password records
// its delay in sleeps instead of waiting. The streams hold pointers to backoff and store, so they
// must not outlive the fixture.
class CryptStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSisterCiphers();
        backoff.Clock.TickCount = [] { return 0u; };
        backoff.Clock.Sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
    }

    // A stream over bytes; the memory stream is owned by the crypt stream.
    std::unique_ptr<TCryptStream> Over(const std::string& bytes, const std::string& password,
                                       bool twoParts = true)
    {
        auto* m = new TMemoryStream();
        m->WriteBuffer(bytes.data(), int64_t(bytes.size()));
        // Writing leaves the position at the end, and the crypt stream reads from where it is.
        m->Seek(0, soBeginning);
        // Points at the memory stream made last, and is valid only while the crypt stream that
        // owns it exists.
        base = m;
        auto s = std::make_unique<TCryptStream>(m, true, twoParts, "", password);
        s->SetBackoff(&backoff);
        s->SetExtensionStore(&store);
        return s;
    }
    static std::string Message(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const Exception& e) {
            return e.Message();
        }
        // If nothing was thrown, this text makes the comparison fail with a readable reason.
        // Exceptions of other types pass through to GoogleTest.
        return "<no error>";
    }

    TPwdBackoff backoff;
    TMemoryStream store;
    TMemoryStream* base = nullptr;
    std::vector<uint32_t> sleeps;
};

TEST_F(CryptStreamTest, PartsWithAndWithoutPassword)
{
    // Each character of the first field is one cipher id, so this stream has the single cipher 9.
    StreamSpec spec{"\x09", "pw"};
    const std::string bytes = WriteCryptStream(spec, "plain!", "body bytes") + "AFTER";
    auto s = Over(bytes, "pw");
    char p[6], b[10];
    // The last argument picks the part: true reads the plain part, false the encrypted body.
    s->ReadRaw(p, 6, true);
    s->ReadRaw(b, 10, false);
    EXPECT_EQ(std::string(p, 6), "plain!");
    EXPECT_EQ(std::string(b, 10), "body bytes");
    EXPECT_EQ(s->Total(), 10);
    // The body is used up, and the read must fail although the bytes of "AFTER" still follow in
    // the underlying stream.
    EXPECT_EQ(Message([&] { s->ReadRaw(b, 1, false); }), "Stream read error");

    auto none = Over(bytes, "");
    none->ReadRaw(p, 6, true);
    EXPECT_EQ(std::string(p, 6), "plain!");
    // Without a password a body read does not fail: raw bytes come back as zeros, numbers as 0 and
    // strings as empty.
    none->ReadRaw(b, 10, false);
    EXPECT_EQ(std::string(b, 10), std::string(10, '\0'));
    EXPECT_EQ(none->ReadInt(false), 0);
    EXPECT_EQ(none->ReadString(false), "");
    // Without a password the plain part ends exactly at its zlib stream's end.
    EXPECT_EQ(base->Position(), int64_t(WriteCryptStream(StreamSpec{"\x09", ""}, "plain!", "").size()));
}

TEST_F(CryptStreamTest, CascadeOrderOuterIdFirst)
{
    // Built by hand: the buffer layer's output goes through AES (id 9) and then Serpent (id 26),
    // so Serpent is the layer on the file.
    const std::string body = "cascade body";
    std::string compressed = Zlib(body);
    // Fills the compressed data up to a full 8192-byte block. The filler does no harm, because
    // zlib finds the end of its own stream.
    compressed.resize(8192, 'p');
    // The fold belongs to the buffer layer, so it comes before both ciphers; a reader undoes it
    // after decrypting.
    TCipherBufferStream::MirrorFold(reinterpret_cast<uint8_t*>(compressed.data()), compressed.size());
    TDCP_rijndael aes;
    aes.InitStr("pw", TCryptStream::KeyHashFor(256));
    aes.Encrypt(compressed.data(), compressed.data(), uint32_t(compressed.size()));
    TDCP_serpent serpent;
    serpent.InitStr("pw", TCryptStream::KeyHashFor(256));
    serpent.Encrypt(compressed.data(), compressed.data(), uint32_t(compressed.size()));
    Bytes b;
    // The header is the number of ciphers and then their ids. After it come the plain part's size
    // and zlib data, the body's size, the masked length of the first block and the block itself.
    b.U8(2);
    b.U8(9);
    b.U8(26);
    b.U32(0);
    b.Raw(Zlib(""));
    b.U32(uint32_t(body.size()));
    b.U32(8192 ^ kFirstBlockLengthMask);
    b.Raw(compressed);
    auto s = Over(b.s, "pw");
    std::string got(body.size(), '\0');
    s->ReadRaw(got.data(), got.size(), false);
    EXPECT_EQ(got, body);
    // The other order does not decrypt.
    std::string swapped = b.s;
    // Index 0 is the cipher count, so 1 and 2 are the two ids; the encrypted data stays as it was.
    std::swap(swapped[1], swapped[2]);
    EXPECT_EQ(Message([&] { Over(swapped, "pw")->ReadByte(false); }), "The password is incorrect.");
}

TEST_F(CryptStreamTest, DeclaredSizesMustMatchTheZlibStream)
{
    StreamSpec spec{"\x09", "pw"};
    std::string good = WriteCryptStream(spec, "plain part", "the body");
    // Plain size: too small leaves the stream unfinished, too large runs out; both are damage.
    for (uint32_t size : {4u, 11u, 0x7FFFFFFFu}) {
        std::string bytes = good;
        // The plain size follows the count and one id, hence offset 2. The true size is 10, so 4
        // is too small and 11 is just one too large.
        std::memcpy(bytes.data() + 2, &size, 4);
        EXPECT_EQ(Message([&] { Over(bytes, "pw")->ReadByte(true); }), "The database file is damaged.")
            << size;
    }
    // Body size: any mismatch is a failure to decompress, reported as a wrong password.
    const std::size_t bodySizeAt = 2 + 4 + Zlib("plain part").size();
    for (uint32_t size : {3u, 9u, 100u}) {
        std::string bytes = good;
        // The true body size is 8 bytes. Its field comes after the 2 header bytes, the 4-byte
        // plain size and the compressed plain part.
        std::memcpy(bytes.data() + bodySizeAt, &size, 4);
        EXPECT_EQ(Message([&] { Over(bytes, "pw")->ReadByte(false); }), "The password is incorrect.") << size;
    }
    // A first-block length out of range ends the body short.
    std::string bytes = good;
    // Masked in the same way as a real length, so that the reader gets 70000 after unmasking.
    const uint32_t bad = 70000 ^ kFirstBlockLengthMask;
    std::memcpy(bytes.data() + bodySizeAt + 4, &bad, 4);
    EXPECT_EQ(Message([&] { Over(bytes, "pw")->ReadByte(false); }), "The password is incorrect.");
    // No ciphers at all.
    EXPECT_EQ(Message([&] { Over(std::string(1, '\0'), "pw")->ReadByte(false); }),
              "No encryption algorithms in source stream.");
    // A cipher id nobody registered.
    EXPECT_EQ(Message([&] { Over(std::string("\x01\x63", 2) + good.substr(2), "pw")->ReadByte(false); }),
              "Encryption algorithm not found.");
}

TEST_F(CryptStreamTest, LargeDeclaredSizesReserveNothing)
{
    StreamSpec spec{"\x09", "pw"};
    std::string bytes = WriteCryptStream(spec, "p", "b");
    auto s = Over(bytes, "pw");
    s->SetMaxPartSize(1024);
    const uint32_t huge = 4000;
    std::memcpy(bytes.data() + 2, &huge, 4);
    auto t = Over(bytes, "pw");
    // The limit has to be set before the first read, which is when the plain part is unpacked. The
    // header now declares 4000 bytes against a limit of 1024.
    t->SetMaxPartSize(1024);
    EXPECT_EQ(Message([&] { t->ReadByte(true); }), "The database file is damaged.");
}

TEST_F(CryptStreamTest, OnePartStreamWithoutBufferLayerAndPartialBlock)
{
    StreamSpec spec{"\x05\x1A", "pw"};
    spec.TwoParts = false;
    spec.BufferLayer = false;
    const std::string body(10007, 'x');
    auto s = Over(WriteCryptStream(spec, {}, body), "pw", false);
    // Has to match how the stream was written, here without the buffer layer, and be set before
    // the first read.
    s->SetBufferMode(1);
    std::string got(body.size(), '\0');
    s->ReadRaw(got.data(), got.size(), false);
    EXPECT_EQ(got, body);
    EXPECT_NO_THROW(s->VerifyEnd());
    // The requested offset is not followed: asking for 5 gives 0.
    EXPECT_EQ(s->Seek(5, soBeginning), 0);
}

TEST_F(CryptStreamTest, TagsAndBlocks)
{
    StreamSpec spec{"\x09", "pw"};
    auto withBody = [&](const std::string& body) { return Over(WriteCryptStream(spec, "", body), "pw"); };
    EXPECT_EQ(Message([&] { withBody("\x0A")->ReadTag(); }), "Invalid data type.");
    EXPECT_EQ(Message([&] {
                  // The length is given because bodies can hold zero bytes, at which a plain
                  // literal would be cut off. Here a second begin tag follows inside an open
                  // block.
                  auto s = withBody(std::string("\x01\x01", 2));
                  int64_t ref;
                  s->BeginBlock();
                  s->EndBlock(ref);
              }),
              "Unexpected begin block.");
    EXPECT_EQ(Message([&] { withBody("\x05")->BeginBlock(); }), "Unexpected type 5. Expected: 1.");
    EXPECT_EQ(Message([&] {
                  auto s = withBody(std::string("\x01\x05\0\0\0\0\x02", 7));
                  s->BeginBlock();
                  s->ReadInt(false);
              }),
              "Direct buffer operation while in block.");
    // A string absent from a block reads as empty; the end-of-data flag holds for later tags only.
    auto s = withBody(std::string("\x01\x02\x07\0\0\0", 6));
    s->BeginBlock();
    EXPECT_EQ(s->ReadString(false), "");
    // Starts at 5 to show that EndBlock overwrites it: a block with no kept values gives reference
    // 0 and adds nothing to the store.
    int64_t ref = 5;
    s->EndBlock(ref);
    EXPECT_EQ(ref, 0);
    EXPECT_EQ(store.Size(), 0);
    EXPECT_EQ(s->ReadInt(false), 7);
    // Without a password every block is empty.
    auto none = Over(WriteCryptStream(spec, "", ""), "");
    none->BeginBlock();
    none->EndBlock(ref);
    EXPECT_EQ(ref, 0);
    // Two objects with kept values: consecutive records, each reference just past its start.
    auto two = withBody(std::string("\x01\x03\x01\x00\x01\x04\x02\x03\x02", 9));
    two->BeginBlock();
    two->EndBlock(ref);
    EXPECT_EQ(ref, 1);
    int64_t ref2 = 0;
    two->BeginBlock();
    two->EndBlock(ref2);
    // The first object keeps the 2 bytes 03 01 and the second the 3 bytes 04 02 03, each with 4
    // bytes in front. The second record therefore starts at 6 and has reference 7, and the store
    // ends at 13. Counting from 1 keeps 0 free for no reference.
    EXPECT_EQ(ref2, 4 + 2 + 1);
    EXPECT_EQ(store.Size(), 4 + 2 + 4 + 3);
}

TEST_F(CryptStreamTest, RegistryAndKeyDerivation)
{
    ClearCiphers();
    RegisterCipher(CipherClassOf<TDCP_serpent>());
    RegisterCipher(CipherClassOf<TDCP_rijndael>());
    TDCP_rijndael other;
    (void)other;
    // Two entries with one id: the first registered wins.
    struct Twin : public TDCP_cipherclass {
        int Id() const override { return 26; }
        std::string Algorithm() const override { return std::string(60, 'n'); }
        int MaxKeySize() const override { return 256; }
        int BlockSize() const override { return 128; }
        bool SelfTest() const override { return true; }
        std::unique_ptr<TDCP_cipher> Create() const override { return std::make_unique<TDCP_rijndael>(); }
    } twin;
    RegisterCipher(twin);
    EXPECT_EQ(FindCipher(26).Name, "Serpent");
    // The duplicate is stored and counted; only the lookup prefers the earlier entry.
    EXPECT_EQ(RegisteredCipherCount(), 3u);
    EXPECT_EQ(Message([] { FindCipher(5); }), "Encryption algorithm not found.");
    // Also takes the local twin out of the registry before it goes out of scope.
    ClearCiphers();
    RegisterSisterCiphers();
    const int order[] = {5, 7, 24, 19, 9, 26, 25, 6};
    EXPECT_EQ(RegisteredCipherCount(), 8u);
    // Each row holds a cipher id, the id of the hash chosen for its key, and the key bits that
    // result.
    struct Key {
        int id;
        int hashId;
        int bits;
    } table[] = {{5, 29, 384},  {6, 28, 256}, {7, 16, 128},  {9, 28, 256},
                 {19, 30, 512}, {24, 2, 160}, {25, 16, 128}, {26, 28, 256}};
    for (const auto& k : table) {
        auto c = FindCipher(k.id).Class->Create();
        const TDCP_hashclass& h = TCryptStream::KeyHashFor(c->MaxKeySize());
        EXPECT_EQ(h.Id(), k.hashId) << k.id;
        // The key is limited by the smaller of the two sizes: Blowfish takes up to 448 bits but
        // gets 384 from its hash, and 3DES takes 192 but gets 160.
        EXPECT_EQ(std::min(c->MaxKeySize(), h.HashSize()), k.bits) << k.id;
    }
    (void)order;
    SecureString m = MaskedCopy("secret");
    EXPECT_NE(m.Plain(), "secret");
    EXPECT_EQ(UnmaskedCopy(m.View()).Plain(), "secret");
    uint8_t block[5] = {1, 2, 3, 4, 5};
    // Bytes of the front half are XORed with their mirror partners: 1 ^ 5 = 4 and 2 ^ 4 = 6. The
    // middle and the back half stay unchanged, so a second call restores the block.
    TCipherBufferStream::MirrorFold(block, 5);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 5), (std::vector<uint8_t>{1 ^ 5, 2 ^ 4, 3, 4, 5}));
}

TEST_F(CryptStreamTest, BackoffGrowsAndRestarts)
{
    uint32_t now = 50000;
    backoff.Clock.TickCount = [&] { return now; };
    // Moves the fake clock on by the delay, as a real sleep would, so that the gaps below count
    // from the end of the last delay.
    backoff.Clock.Sleep = [&](uint32_t ms) {
        sleeps.push_back(ms);
        now += ms;
    };
    StreamSpec spec{"\x09", "right"};
    const std::string bytes = WriteCryptStream(spec, "p", "body");
    // Each attempt uses a new stream, so the growing delay of 1000, 2000 and 3000 has to be kept
    // in the shared backoff.
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(Over(bytes, "wrong")->ReadByte(false), EPasswordIncorrect);
    // A gap of 2999 ms still continues the series, giving 4000; the gap of 3001 ms after it starts
    // again at 1000.
    now += 2999;
    EXPECT_THROW(Over(bytes, "wrong")->ReadByte(false), EPasswordIncorrect);
    now += 3001;
    EXPECT_THROW(Over(bytes, "wrong")->ReadByte(false), EPasswordIncorrect);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1000, 2000, 3000, 4000, 1000}));
    // A one-part stream reports a wrong password without the delay.
    StreamSpec one = spec;
    one.TwoParts = false;
    EXPECT_THROW(Over(WriteCryptStream(one, {}, "body"), "wrong", false)->ReadByte(false),
                 EPasswordIncorrect);
    // Still the five delays from above, so the last attempt added none.
    EXPECT_EQ(sleeps.size(), 5u);
}

} // namespace
} // namespace kastelo::test
