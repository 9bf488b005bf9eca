/*
 * Reads an encrypted, zlib-compressed container as typed values, with helpers for cipher
 * registration, masking, ids and delays after failed passwords. The first read runs SetUp, which
 * takes the cipher ids from the base stream, stacks one decrypting layer per id and opens an
 * inflater on the outermost. ReadData then serves the plain part, the body, or zeros in place of
 * the body when there is no password. All layers share the base stream's position, so its sections
 * must be consumed in file order. Ciphers must be registered before a stream with a password is
 * set up.
 */
#include "exchange/pwdbase/CryptStream.h"

#include "core/crypto/DCPrijndael.h"
#include "core/crypto/DCPsha1.h"
#include "core/crypto/DCPsha256.h"
#include "exchange/dcpcrypt/DCPblowfish.h"
#include "exchange/dcpcrypt/DCPcast128.h"
#include "exchange/dcpcrypt/DCPdes.h"
#include "exchange/dcpcrypt/DCPmd5.h"
#include "exchange/dcpcrypt/DCPrc4.h"
#include "exchange/dcpcrypt/DCPserpent.h"
#include "exchange/dcpcrypt/DCPsha512.h"
#include "exchange/dcpcrypt/DCPtea.h"
#include "exchange/dcpcrypt/DCPtwofish.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace kastelo
{

void RaiseCorruptData()
{
    throw ECryptStreamError(std::string(kCorruptData));
}

// Tests an element count read from a stream before it is used. With MinBytes 16, a count of 1000
// needs at least 16000 remaining bytes. The product is formed in 64 bits so that a large count
// cannot wrap a 32-bit one.
void CheckCount(int32_t Count, int64_t MinBytes, int64_t Remaining)
{
    if (Count < 0 || int64_t(Count) * MinBytes > Remaining) RaiseCorruptData();
}

namespace
{

[[noreturn]] void ShortRead()
{
    throw EReadError(kStreamReadError);
}

// ---- registry ----

std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}
// Callers must hold RegistryLock for as long as they use the returned reference.
std::vector<TCipherRegistryEntry>& Registry()
{
    static std::vector<TCipherRegistryEntry> entries;
    return entries;
}

// ---- mask pad ----

constexpr std::size_t kPadSize = 1024;
struct TMaskPad {
    uint8_t Pad[kPadSize];
    uint8_t Key;
};
// Creates the pad once per process and returns the same one afterwards. Bytes masked in one
// process therefore cannot be unmasked in another.
const TMaskPad& MaskPad()
{
    static TMaskPad pad;
    static std::once_flag once;
    std::call_once(once, [] {
        const auto ticks = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000);
        uint8_t rnd[kPadSize + 1];
        if (RAND_bytes(rnd, int(sizeof rnd)) != 1) {
            // Obfuscation only: fall back to the clock's low bits.
            for (std::size_t i = 0; i < sizeof rnd; ++i)
                rnd[i] = uint8_t((ticks * 2654435761u + i * 40503u) >> 7);
        }
        // The remainder keeps the random part in 0..254 before it is combined with a byte of the
        // clock value.
        for (std::size_t i = 0; i < kPadSize; ++i)
            pad.Pad[i] = uint8_t(uint8_t(ticks >> 8) ^ (rnd[i] % 255));
        pad.Key = uint8_t(uint8_t(ticks >> 8) ^ (rnd[kPadSize] % 255));
        WipeMemory(rnd, sizeof rnd);
    });
    return pad;
}

// Payload sizes of the tags; 0 means a u32 length precedes the bytes.
constexpr uint8_t kTagSize[10] = {0, 0, 0, 1, 2, 4, 8, 8, 0, 0};

} // namespace

// ---- registry --------------------------------------------------------------------------------

void RegisterCipher(const TDCP_cipherclass& CipherClass)
{
    TCipherRegistryEntry e;
    e.Name = CipherClass.Algorithm().substr(0, 50);
    e.Id = uint8_t(CipherClass.Id());
    e.Class = &CipherClass;
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().push_back(std::move(e));
}

// Returns a copy, because a reference into the vector could be invalidated by a registration once
// the lock is released. An unknown id throws.
TCipherRegistryEntry FindCipher(int Id)
{
    std::lock_guard<std::mutex> g(RegistryLock());
    for (const auto& e : Registry())
        if (e.Id == Id) return e;
    throw ECryptStreamError(std::string(kAlgorithmNotFound));
}

std::size_t RegisteredCipherCount()
{
    std::lock_guard<std::mutex> g(RegistryLock());
    return Registry().size();
}

void ClearCiphers()
{
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().clear();
}

void RegisterSisterCiphers()
{
    // A registry that already has entries is left as it is, so a caller's own selection or a
    // repeated call adds nothing. The count takes and releases the lock by itself, and
    // RegisterCipher locks it anew.
    if (RegisteredCipherCount() != 0) return;
    RegisterCipher(CipherClassOf<TDCP_blowfish>());
    RegisterCipher(CipherClassOf<TDCP_cast128>());
    RegisterCipher(CipherClassOf<TDCP_3des>());
    RegisterCipher(CipherClassOf<TDCP_rc4>());
    RegisterCipher(CipherClassOf<TDCP_rijndael>());
    RegisterCipher(CipherClassOf<TDCP_serpent>());
    RegisterCipher(CipherClassOf<TDCP_tea>());
    RegisterCipher(CipherClassOf<TDCP_twofish>());
}

TPwdGuid NewPwdGuid()
{
    TPwdGuid g{};
    if (RAND_bytes(g.data(), int(g.size())) != 1) throw ECryptStreamError("No random bytes for a new id.");
    // Sets the version 4 and variant bits of a random UUID: 0xAB here becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF.
    g[6] = uint8_t((g[6] & 0x0F) | 0x40);
    g[8] = uint8_t((g[8] & 0x3F) | 0x80);
    return g;
}

// ---- masking ---------------------------------------------------------------------------------

void MaskBytes(void* Buffer, std::size_t Length)
{
    const TMaskPad& pad = MaskPad();
    auto* p = static_cast<uint8_t*>(Buffer);
    for (std::size_t i = 0; i < Length; ++i)
        p[i] ^= uint8_t(pad.Key ^ pad.Pad[i % kPadSize]);
}

SecureString MaskedCopy(std::string_view Clear)
{
    SecureString r(Clear);
    MaskBytes(r.data(), r.size());
    return r;
}

// Does the same as MaskedCopy, since the mask is its own inverse; the two names only show the
// direction.
SecureString UnmaskedCopy(std::string_view Masked)
{
    SecureString r(Masked);
    MaskBytes(r.data(), r.size());
    return r;
}

// ---- back-off --------------------------------------------------------------------------------

TPwdClock TPwdClock::System()
{
    TPwdClock c;
    // Milliseconds cut to 32 bits, which wrap after about 49.7 days; Fail takes differences in a
    // way that allows for this.
    c.TickCount = [] {
        return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    };
    c.Sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return c;
}

// Sleeps after a failed password, one kBackoffStep longer for each failure that follows the last
// within kBackoffWindow. A longer pause starts again at one step.
void TPwdBackoff::Fail()
{
    const uint32_t now = Clock.TickCount();
    // The unsigned difference stays right across a wrap of the counter: from 0xFFFFFFF0 to 0x10 it
    // is 32.
    if (uint32_t(now - LastFailureTick) > kBackoffWindow || Delay == 0)
        Delay = kBackoffStep;
    else
        Delay += kBackoffStep;
    Clock.Sleep(Delay);
    // Read again after the sleep, so that the delay itself does not use up the window.
    LastFailureTick = Clock.TickCount();
}

// ---- inflater --------------------------------------------------------------------------------

// zlib decompression over a source stream with its own input buffer. After the end of the zlib
// stream the unread input can be handed back to a seekable source.
class TCryptStream::TInflater
{
public:
    explicit TInflater(TStream& Source) : fSource(Source), fIn(kCopyStep)
    {
        std::memset(&fZ, 0, sizeof fZ);
        if (inflateInit(&fZ) != Z_OK) throw ECryptStreamError(std::string(kOutOfMemoryExpanding));
    }
    ~TInflater() { inflateEnd(&fZ); }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    // Produces up to Count bytes; fewer at the stream's end or on failure (see Failed).
    std::size_t Read(uint8_t* Out, std::size_t Count)
    {
        std::size_t produced = 0;
        while (produced < Count && !fEnded && !fFailed) {
            // Refills only when all input is used up, so avail_in is exactly the number of bytes
            // read from the source but not consumed.
            if (fZ.avail_in == 0) {
                const int64_t got = fSource.Read(fIn.data(), int64_t(fIn.size()));
                if (got <= 0) {
                    fFailed = true; // input ended inside the zlib stream
                    break;
                }
                fZ.next_in = fIn.data();
                fZ.avail_in = uInt(got);
            }
            // avail_out is a uInt, so a larger request is split over several passes.
            const std::size_t want =
                std::min<std::size_t>(Count - produced, std::numeric_limits<uInt>::max());
            fZ.next_out = Out + produced;
            fZ.avail_out = uInt(want);
            const int rc = inflate(&fZ, Z_NO_FLUSH);
            // Output is counted before the return code is examined, because bytes can also arrive
            // together with the end of the stream.
            produced += want - fZ.avail_out;
            if (rc == Z_STREAM_END)
                fEnded = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                fFailed = true; // data error, dictionary wanted, memory
        }
        return produced;
    }
    // True when the zlib stream ended right where Count bytes ended (no further output).
    bool AtEnd()
    {
        // All output may have been delivered before zlib has processed the stream's trailer.
        // Asking for one more byte makes it do so, and also reveals surplus output.
        if (fEnded) return true;
        uint8_t extra;
        return Read(&extra, 1) == 0 && fEnded;
    }
    bool Failed() const { return fFailed; }
    // Moves the source back over unread input. If 65 bytes were fetched and 60 used, it seeks back
    // by 5, so the source stands right after the zlib stream.
    void PushBack()
    {
        if (fZ.avail_in > 0) fSource.Seek(-int64_t(fZ.avail_in), soCurrent);
        fZ.avail_in = 0;
    }

private:
    // Not owned; the source must outlive the inflater.
    TStream& fSource;
    SecureBytes fIn;
    z_stream fZ;
    bool fEnded = false;
    bool fFailed = false;
};

// ---- TCryptStream ----------------------------------------------------------------------------

TCryptStream::TCryptStream(TStream* Base, bool OwnsBase, bool TwoParts, std::string_view CipherList,
                           std::string_view Password)
    : fBase(Base), fOwnsBase(OwnsBase), fTwoParts(TwoParts), fCipherList(CipherList), fPassword(Password)
{
}

TCryptStream::~TCryptStream()
{
    // The inflater reads from the outermost layer by reference, so it goes before the layers.
    fInflater.reset();
    // Outermost layer first: each layer may read its inner one while it is torn down.
    while (!fLayers.empty())
        fLayers.pop_back();
    fBody.reset();
    fPlain.reset();
    // The base goes last because the innermost layer points to it.
    if (fOwnsBase) delete fBase;
}

// Chooses the hash that turns a password into a key from the cipher's largest key size in bits:
// below 160 MD5, up to 255 SHA-1, then SHA-256, from 384 SHA-384 and from 512 SHA-512. The choice
// must match the one made when the data was written, or the key will differ.
const TDCP_hashclass& TCryptStream::KeyHashFor(int MaxKeySize)
{
    if (MaxKeySize >= 512) return HashClassOf<TDCP_sha512>();
    if (MaxKeySize >= 384) return HashClassOf<TDCP_sha384>();
    if (MaxKeySize >= 256) return HashClassOf<TDCP_sha256>();
    if (MaxKeySize < 160) return HashClassOf<TDCP_md5>();
    return HashClassOf<TDCP_sha1>();
}

// The key depends on the password's bytes, so the encoding counts: UTF-8 streams hash it as given,
// others after conversion to the ANSI code page.
void TCryptStream::InitCipherKey(TDCP_cipher& Cipher, std::string_view Password)
{
    const SecureString bytes = fUtf8 ? SecureString(Password) : Utf8ToAnsiSecure(Password);
    Cipher.InitStr(bytes.View(), KeyHashFor(Cipher.MaxKeySize()));
}

// Throws in every case; the delay comes first and only if a back-off object is set.
void TCryptStream::WrongPassword(bool WithBackoff)
{
    if (WithBackoff && fBackoff) fBackoff->Fail();
    throw EPasswordIncorrect();
}

// Inflates a whole part into Dest and leaves it at position 0. The part must yield exactly Size
// bytes: both too few and too many count as failure. For the body this is reported as a wrong
// password, since a wrong key turns the compressed data into noise; for the plain part, which
// needs no key, it means corrupt data.
void TCryptStream::InflatePart(TInflater& Inflater, TMemoryStream& Dest, uint32_t Size, bool Body)
{
    auto fail = [&]() {
        if (Body) WrongPassword(true);
        RaiseCorruptData();
    };
    // Size comes from the stream, so it is checked against the limit before memory is spent on it.
    if (int64_t(Size) > fMaxPartSize) RaiseCorruptData();
    SecureBytes buf(kCopyStep);
    uint32_t left = Size;
    try {
        while (left > 0) {
            const std::size_t n = Inflater.Read(buf.data(), std::min<std::size_t>(left, buf.size()));
            if (n == 0) fail();
            Dest.Write(buf.data(), int64_t(n));
            left -= uint32_t(n);
        }
    } catch (const std::bad_alloc&) {
        throw ECryptStreamError(std::string(kOutOfMemoryExpanding));
    }
    if (!Inflater.AtEnd()) fail();
    Dest.Seek(0, soBeginning);
}

// Reads the sections in file order: id count, ids, the size and data of the plain part if there
// are two parts, then the body size and body. Building the layers reads nothing from the base, so
// they can be stacked before the plain part has been consumed.
void TCryptStream::SetUp()
{
    fSetUp = true;
    uint8_t n = 0;
    fBase->ReadBuffer(&n, 1);
    if (n == 0) throw ECryptStreamError(std::string(kNoEncryptionAlgorithms));
    std::string ids(n, '\0');
    fBase->ReadBuffer(ids.data(), n);
    fCipherList = ids;

    TStream* outer = nullptr;
    if (HasPassword()) {
        TStream* inner = fBase;
        // The last id becomes the innermost layer and is decrypted first. With ids 6 and 25, the
        // Tea layer reads the base and the Twofish layer reads the Tea layer.
        for (int i = n; i >= 1; --i) {
            // The cast keeps ids above 127 from turning negative where char is signed, which would
            // make them miss in FindCipher.
            const TCipherRegistryEntry entry = FindCipher(uint8_t(ids[std::size_t(i - 1)]));
            std::unique_ptr<TDCP_cipher> cipher = entry.Class->Create();
            InitCipherKey(*cipher, fPassword.View());
            auto layer = std::make_unique<TCipherStream>(inner, false, std::move(cipher));
            inner = layer.get();
            fLayers.push_back(std::move(layer));
        }
        if (fBufferMode == 2) {
            // Sits outside all cipher layers but also gets fBase, from which it reads the
            // unencrypted length of its first block.
            auto buffer = std::make_unique<TCipherBufferStream>(inner, false, fBase);
            inner = buffer.get();
            fLayers.push_back(std::move(buffer));
        }
        outer = inner;
    }

    if (fTwoParts) {
        uint32_t plainSize = 0;
        fBase->ReadBuffer(&plainSize, 4);
        fPlain = std::make_unique<TMemoryStream>();
        TInflater inflater(*fBase);
        InflatePart(inflater, *fPlain, plainSize, false);
        // The inflater reads ahead in large steps. Without giving back the surplus, the body size
        // below would be read from the wrong place.
        inflater.PushBack();
    }

    if (HasPassword()) {
        fBase->ReadBuffer(&fBodySize, 4);
        fInflater = std::make_unique<TInflater>(*outer);
        // With two parts the body is expanded in full now, so a wrong password shows up here.
        // Otherwise the inflater stays open and ReadBodyDirect draws on it as needed.
        if (fTwoParts) {
            fBody = std::make_unique<TMemoryStream>();
            InflatePart(*fInflater, *fBody, fBodySize, true);
            fInflater.reset();
        }
    }
}

// Reads the body straight from the inflater. The caller adds Count to fTotal afterwards, so the
// check at the top sees only earlier reads.
void TCryptStream::ReadBodyDirect(void* Dest, std::size_t Count)
{
    if (int64_t(Count) > int64_t(fBodySize) - fTotal) ShortRead();
    auto* out = static_cast<uint8_t*>(Dest);
    std::size_t done = 0;
    while (done < Count) {
        const std::size_t n = fInflater->Read(out + done, Count - done);
        if (n == 0) {
            // Broken compressed data points to a wrong key; a zlib stream that ended properly but
            // early is a short read.
            if (fInflater->Failed()) WrongPassword(false);
            ShortRead();
        }
        done += n;
    }
}

// Common path of the reads. Plain has an effect only in a stream with two parts; in others the
// request goes to the body. Internal marks reads made by the tag and string code, which are
// allowed inside a block, while other reads there are refused.
void TCryptStream::ReadData(void* Dest, std::size_t Count, bool Internal, bool Plain)
{
    if (!Internal && fInBlock) throw ECryptStreamError(std::string(kDirectOperationInBlock));
    if (!fSetUp) SetUp();
    if (Count == 0) return;
    if (Plain && fTwoParts) {
        if (int64_t(Count) > fPlain->Size() - fPlain->Position()) ShortRead();
        fPlain->ReadBuffer(Dest, int64_t(Count));
        return;
    }
    if (!HasPassword()) {
        // Without a password the body cannot be decrypted, so its values read as zero and callers
        // can run through the same sequence of reads.
        std::memset(Dest, 0, Count);
        return;
    }
    if (fBody) {
        if (int64_t(Count) > fBody->Size() - fBody->Position()) ShortRead();
        fBody->ReadBuffer(Dest, int64_t(Count));
    } else {
        ReadBodyDirect(Dest, Count);
    }
    fTotal += int64_t(Count);
}

// Bytes left in the chosen part. Without a password the body has no end, so length checks against
// this value pass and the zero-filled reads go on.
int64_t TCryptStream::Remaining(bool Plain)
{
    if (!fSetUp) SetUp();
    if (Plain && fTwoParts) return fPlain->Size() - fPlain->Position();
    if (!HasPassword()) return std::numeric_limits<int64_t>::max();
    if (fBody) return fBody->Size() - fBody->Position();
    return int64_t(fBodySize) - fTotal;
}

// Checks that the body was used up exactly. A body held in memory had its zlib end checked in
// InflatePart; one read directly is checked here.
void TCryptStream::VerifyEnd()
{
    if (!fSetUp) SetUp();
    if (!HasPassword()) return;
    if (Remaining(false) != 0) ShortRead();
    if (fInflater && !fInflater->AtEnd()) WrongPassword(false);
}

uint8_t TCryptStream::ReadByte(bool Plain)
{
    uint8_t v;
    ReadRaw(&v, 1, Plain);
    return v;
}

uint16_t TCryptStream::ReadWord(bool Plain)
{
    uint8_t b[2];
    ReadRaw(b, 2, Plain);
    // Assembled low byte first whatever the host's byte order: 0x34, 0x12 gives 0x1234.
    return uint16_t(b[0] | (b[1] << 8));
}

uint32_t TCryptStream::ReadDWord(bool Plain)
{
    uint8_t b[4];
    ReadRaw(b, 4, Plain);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

int32_t TCryptStream::ReadInt(bool Plain)
{
    return int32_t(ReadDWord(Plain));
}

double TCryptStream::ReadDouble(bool Plain)
{
    uint8_t b[8];
    ReadRaw(b, 8, Plain);
    double d;
    // Copies the bit pattern through memcpy, since reading the byte array through a double pointer
    // would break the aliasing rules.
    std::memcpy(&d, b, 8);
    return d;
}

TPwdGuid TCryptStream::ReadGuid(bool Plain)
{
    TPwdGuid g;
    ReadRaw(g.data(), 16, Plain);
    return g;
}

// Reads a 32-bit length and that many bytes. Inside a block a string tag comes first, and the end
// of the data yields an empty string. A zero or negative length is also taken as empty.
SecureString TCryptStream::ReadRawSecure(bool Plain)
{
    // Inside a block the reads are marked internal, as ReadData would otherwise refuse them.
    const bool internal = fInBlock;
    if (fInBlock && ReadTypeTag(ptString) == ptEndData) return {};
    uint8_t b[4];
    ReadData(b, 4, internal, Plain);
    const int32_t len =
        int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
    if (len <= 0) return {};
    // Checked before resize, so that a damaged length does not cause a huge allocation.
    if (int64_t(len) > Remaining(Plain)) ShortRead();
    SecureString r;
    r.resize(std::size_t(len));
    ReadData(r.data(), std::size_t(len), internal, Plain);
    return r;
}

std::string TCryptStream::ReadRawString(bool Plain)
{
    return ReadRawSecure(Plain).Plain();
}

std::string TCryptStream::ReadString(bool Plain)
{
    SecureString raw = ReadRawSecure(Plain);
    if (fUtf8) {
        // One damaged text must not cost the whole file: it is read with replacement characters.
        if (!IsValidUtf8(raw.View())) return SanitizeUtf8(raw.View());
        return raw.Plain();
    }
    return AnsiToUtf8(raw.View());
}

// Skips by reading and discarding, because decrypted and inflated data can only be passed over in
// sequence. Zero and negative counts do nothing.
void TCryptStream::Skip(int64_t Count)
{
    if (Count <= 0) return;
    SecureBytes buf(std::size_t(std::min<int64_t>(Count, int64_t(kCopyStep))));
    while (Count > 0) {
        const std::size_t n = std::size_t(std::min<int64_t>(Count, int64_t(buf.size())));
        ReadRaw(buf.data(), n, false);
        Count -= int64_t(n);
    }
}

// ---- tags ------------------------------------------------------------------------------------

uint8_t TCryptStream::ReadTag()
{
    if (fEndOfData) return ptEndData;
    uint8_t tag;
    ReadData(&tag, 1, true, false);
    // Tags index the ten entries of kTagSize in EndBlock, so a larger value must not get through.
    if (tag >= 10) throw ECryptStreamError(std::string(kInvalidDataType));
    if (tag == ptEndData) fEndOfData = true;
    return tag;
}

uint8_t TCryptStream::ReadTypeTag(uint8_t Expected)
{
    if (fEndOfData) return ptEndData;
    const uint8_t tag = ReadTag();
    // Without a password the tag is a zero byte instead of real data, so a mismatch is not treated
    // as an error.
    if (fEndOfData || !HasPassword() || tag == Expected) return tag;
    throw ECryptStreamError(Format(kUnexpectedType, {int(tag), int(Expected)}));
}

void TCryptStream::BeginBlock()
{
    // Must be cleared before the tag is read, or ReadTypeTag would answer ptEndData from the
    // previous block.
    fEndOfData = false;
    ReadTypeTag(ptBeginBlock);
    fInBlock = true;
}

// Consumes the fields the caller did not read, up to the end of the block, and keeps them in
// fStore if there is one. Reference becomes the record's offset plus one, so 0 means nothing was
// kept. With a store of 100 bytes and one left-over field of a 2-byte type, the record starts at
// 100, Reference is 101, and the length written there is 3: the tag and its payload.
void TCryptStream::EndBlock(int64_t& Reference)
{
    fInBlock = false;
    Reference = 0;
    int64_t placeholder = -1;
    uint32_t appended = 0;
    SecureBytes buf;
    auto append = [&](const void* p, std::size_t n) {
        if (fStore && n) {
            fStore->Seek(0, soEnd);
            fStore->WriteBuffer(p, int64_t(n));
        }
        appended += uint32_t(n);
    };
    for (;;) {
        const uint8_t tag = ReadTag();
        if (tag == ptEndBlock || tag == ptEndData) break;
        if (tag == ptBeginBlock) throw ECryptStreamError(std::string(kUnexpectedBeginBlock));
        // The record is opened only when a left-over field turns up, with a zero length that is
        // filled in after the loop.
        if (placeholder < 0 && fStore) {
            placeholder = fStore->Size();
            Reference = placeholder + 1;
            const uint32_t zero = 0;
            fStore->Seek(0, soEnd);
            fStore->WriteBuffer(&zero, 4);
        }
        append(&tag, 1);
        uint32_t size = kTagSize[tag];
        // These types carry their own length, which is stored with the field so that the record
        // can be parsed again.
        if (size == 0) {
            size = ReadDWord(false);
            if (int64_t(size) > Remaining(false)) ShortRead();
            append(&size, 4);
        }
        while (size > 0) {
            const std::size_t n = std::min<std::size_t>(size, kCopyStep);
            buf.resize(n);
            ReadRaw(buf.data(), n, false);
            append(buf.data(), n);
            size -= uint32_t(n);
        }
    }
    if (placeholder >= 0) {
        // Now that the total is known, it replaces the zero; the store is then set back to its
        // end.
        fStore->Seek(placeholder, soBeginning);
        fStore->WriteBuffer(&appended, 4);
        fStore->Seek(0, soEnd);
    }
}

// ---- TStream ---------------------------------------------------------------------------------

int64_t TCryptStream::Read(void* Buffer, int64_t Count)
{
    if (Count <= 0) return 0;
    ReadRaw(Buffer, std::size_t(Count), false);
    return Count;
}

int64_t TCryptStream::Write(const void*, int64_t)
{
    throw EWriteError(kStreamWriteError);
}

int64_t TCryptStream::Seek(int64_t, int)
{
    return 0;
}

// ---- TCipherStream ---------------------------------------------------------------------------

TCipherStream::TCipherStream(TStream* Inner, bool OwnsInner, std::unique_ptr<TDCP_cipher> Cipher)
    : fInner(Inner), fOwnsInner(OwnsInner), fCipher(std::move(Cipher)), fWork(kCipherStep)
{
}

TCipherStream::~TCipherStream()
{
    if (fOwnsInner) delete fInner;
}

// Decrypts in steps of up to kCipherStep through fWork. A short read from the inner stream ends
// the call with what has been decrypted so far.
int64_t TCipherStream::Read(void* Buffer, int64_t Count)
{
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        const int64_t want = std::min<int64_t>(Count - done, int64_t(kCipherStep));
        const int64_t got = fInner->Read(fWork.data(), want);
        if (got <= 0) break;
        fCipher->Decrypt(fWork.data(), out + done, uint32_t(got));
        done += got;
        if (got < want) break;
    }
    return done;
}

int64_t TCipherStream::Write(const void*, int64_t)
{
    throw EWriteError(kStreamWriteError);
}

int64_t TCipherStream::Seek(int64_t, int)
{
    return 0;
}

// ---- TCipherBufferStream ---------------------------------------------------------------------

TCipherBufferStream::TCipherBufferStream(TStream* Inner, bool OwnsInner, TStream* Base)
    : fInner(Inner), fOwnsInner(OwnsInner), fBase(Base), fBuffer(kMaxFirstBlockLength)
{
}

TCipherBufferStream::~TCipherBufferStream()
{
    if (fOwnsInner) delete fInner;
}

// XORs the first half with the mirrored second half, which stays unchanged, so a second call
// undoes the first. The bytes 1, 2, 3, 4 become 5, 1, 3, 4; the middle byte of an odd length is
// left alone.
void TCipherBufferStream::MirrorFold(uint8_t* Block, std::size_t Length)
{
    if (Length < 2) return;
    for (std::size_t i = 0, j = Length - 1; i < j; ++i, --j)
        Block[i] ^= Block[j];
}

// Serves data from fBuffer. The first fill is a block of stated length that needs MirrorFold;
// later fills are passed through as they come.
int64_t TCipherBufferStream::Read(void* Buffer, int64_t Count)
{
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        if (fPos == fFill) {
            fPos = fFill = 0;
            if (fFirstPending) {
                uint8_t b[4];
                // The length is read from the base itself, past the ciphers, and must be taken
                // before the inner layer reads, as both move the same position.
                if (fBase->Read(b, 4) != 4) return done;
                const uint32_t stored =
                    uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
                const int32_t length = int32_t(stored ^ kFirstBlockLengthMask);
                // An impossible length ends the data here; the inflater on top then finds its
                // input missing and reports failure.
                if (length < 0 || uint32_t(length) > kMaxFirstBlockLength) return done;
                std::size_t got = 0;
                // The fold pairs bytes from both ends, so the whole block has to be gathered
                // before it can be undone.
                while (got < std::size_t(length)) {
                    const int64_t n = fInner->Read(fBuffer.data() + got, int64_t(std::size_t(length) - got));
                    if (n <= 0) break;
                    got += std::size_t(n);
                }
                MirrorFold(fBuffer.data(), got);
                fFirstPending = false;
                fFill = got;
                if (got == 0 && length != 0) return done;
            } else {
                const int64_t n = fInner->Read(fBuffer.data(), int64_t(fBuffer.size()));
                if (n <= 0) return done;
                fFill = std::size_t(n);
            }
        }
        const std::size_t n = std::min<std::size_t>(fFill - fPos, std::size_t(Count - done));
        std::memcpy(out + done, fBuffer.data() + fPos, n);
        fPos += n;
        done += int64_t(n);
    }
    return done;
}

int64_t TCipherBufferStream::Write(const void*, int64_t)
{
    throw EWriteError(kStreamWriteError);
}

// Positions are those of the base stream, not of the decrypted data. Relative to the current
// position, only a zero offset is accepted, as a query.
int64_t TCipherBufferStream::Seek(int64_t Offset, int Origin)
{
    if (Origin == soCurrent) {
        if (Offset != 0) throw EStreamError(std::string(kSeekOffsetMustBeZero));
        return fBase->Seek(0, soCurrent);
    }
    return fBase->Seek(Offset, Origin);
}

} // namespace kastelo
