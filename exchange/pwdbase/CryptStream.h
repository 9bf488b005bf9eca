#pragma once
// The encrypted stream of sister databases and of their attachment blocks: a cipher list, an
// optional zlib-compressed plain part, and a zlib-compressed body encrypted by a cascade of
// ciphers keyed from the password. Also the cipher registry, the memory masking of secrets, the
// wrong-password back-off and the tagged values and blocks read through the stream.
#include "core/crypto/DCPbase.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kastelo
{

// Messages of the stream layer.
inline constexpr std::string_view kNoEncryptionAlgorithms = "No encryption algorithms in source stream.";
inline constexpr std::string_view kAlgorithmNotFound = "Encryption algorithm not found.";
inline constexpr std::string_view kPasswordIncorrect = "The password is incorrect.";
inline constexpr std::string_view kDirectOperationInBlock = "Direct buffer operation while in block.";
inline constexpr std::string_view kOutOfMemoryExpanding = "Out of memory while expanding memory stream";
inline constexpr std::string_view kSeekOffsetMustBeZero = "Seek offset must be 0.";
// Messages of the tagged values.
inline constexpr std::string_view kInvalidDataType = "Invalid data type.";
inline constexpr std::string_view kUnexpectedBeginBlock = "Unexpected begin block.";
inline constexpr std::string_view kUnexpectedType = "Unexpected type %d. Expected: %d.";
// A size, count, length or offset read from the data that the data cannot hold.
inline constexpr std::string_view kCorruptData = "The database file is damaged.";

// The 32-bit mask of the buffer layer's first-block length, stored XORed with it in the clear. The
// format fixes one value for every file and attachment block without stating it; this is our
// choice of that constant. In a file of major above 210 (and in every attachment block) written
// with another value the unmasked length is out of range or wrong, the body does not decompress,
// and the file is refused as "The password is incorrect." even with the right password (with the
// back-off delay for the file body; a name and description without password still list).
inline constexpr uint32_t kFirstBlockLengthMask = 0x6B2D93A5;
// Largest first block of the buffer layer.
inline constexpr uint32_t kMaxFirstBlockLength = 65536;
// Cipher layers work in steps of this size; the buffer layer and copies in kCopyStep.
inline constexpr std::size_t kCipherStep = 8192;
inline constexpr std::size_t kCopyStep = 65536;
// Default largest decompressed plain part or body held in memory (attachment contents are not
// part of the body); a declared size above it is refused before anything is read.
inline constexpr int64_t kDefaultMaxPartSize = int64_t(256) << 20;

class ECryptStreamError : public Exception
{
public:
    using Exception::Exception;
};
// Raises ECryptStreamError kCorruptData.
[[noreturn]] void RaiseCorruptData();
// Checks a count read from the data against the bytes left: each element takes at least MinBytes.
void CheckCount(int32_t Count, int64_t MinBytes, int64_t Remaining);
// A wrong password, found by the decompressor.
class EPasswordIncorrect : public ECryptStreamError
{
public:
    EPasswordIncorrect() : ECryptStreamError(std::string(kPasswordIncorrect)) {}
};

// ---- cipher registry --------------------------------------------------------------------------

struct TCipherRegistryEntry {
    std::string Name; // the class's algorithm name, cut to 50 characters
    uint8_t Id = 0;
    const TDCP_cipherclass* Class = nullptr;
};

// Appends an entry (no check for duplicates: FindCipher answers the first one with an id).
void RegisterCipher(const TDCP_cipherclass& CipherClass);
// Raises ECryptStreamError "Encryption algorithm not found." when no entry has the id.
TCipherRegistryEntry FindCipher(int Id);
// Number of entries; ClearCiphers empties the registry (tests).
std::size_t RegisteredCipherCount();
void ClearCiphers();
// Registers, when the registry is empty, the eight ciphers of the format in this order: Blowfish,
// CAST-128, 3DES, RC4, Rijndael, Serpent, TEA, Twofish.
void RegisterSisterCiphers();

// ---- memory masking ---------------------------------------------------------------------------

// Masks or unmasks in place: byte i ^= key ^ pad[i mod 1024], with a process-wide pad built once.
void MaskBytes(void* Buffer, std::size_t Length);
// A masked copy of clear bytes, and the clear copy of masked bytes.
SecureString MaskedCopy(std::string_view Clear);
SecureString UnmaskedCopy(std::string_view Masked);

// ---- wrong-password back-off ------------------------------------------------------------------

// Tick count in milliseconds and a sleep; both injectable for tests.
struct TPwdClock {
    std::function<uint32_t()> TickCount;
    std::function<void(uint32_t Milliseconds)> Sleep;
    // steady_clock and this_thread::sleep_for.
    static TPwdClock System();
};

inline constexpr uint32_t kBackoffStep = 1000;   // ms added per quick failure
inline constexpr uint32_t kBackoffWindow = 3000; // ms after which the delay starts again

// Kept per database object, so that it spans the attempts of one import on one file.
struct TPwdBackoff {
    uint32_t LastFailureTick = 0;
    uint32_t Delay = 0;
    TPwdClock Clock = TPwdClock::System();
    // Grows or restarts the delay, sleeps for it, remembers the tick after the sleep.
    void Fail();
};

// ---- the stream -------------------------------------------------------------------------------

// Type tags of values inside blocks.
enum TPwdTag : uint8_t {
    ptEndBlock = 0,
    ptBeginBlock = 1,
    ptEndData = 2,
    ptByte = 3,
    ptWord = 4,
    ptDWord = 5,
    ptQWord = 6,
    ptDouble = 7,
    ptString = 8,
    ptBytes = 9
};

using TPwdGuid = std::array<uint8_t, 16>;
// A new random id.
TPwdGuid NewPwdGuid();

class TCryptStream : public TStream
{
public:
    // Buffer mode 2 (with the buffer layer), UTF-8 flag off. Password: UTF-8 text; empty means
    // none. Base is owned when OwnsBase.
    TCryptStream(TStream* Base, bool OwnsBase, bool TwoParts, std::string_view CipherList,
                 std::string_view Password);
    ~TCryptStream() override;

    // Set before the first read.
    void SetUtf8(bool Value) { fUtf8 = Value; }
    void SetBufferMode(int Mode) { fBufferMode = Mode; }
    void SetExtensionStore(TMemoryStream* Store) { fStore = Store; }
    void SetBackoff(TPwdBackoff* Backoff) { fBackoff = Backoff; }
    void SetMaxPartSize(int64_t Bytes) { fMaxPartSize = Bytes; }

    bool HasPassword() const { return !fPassword.empty(); }
    bool Utf8() const { return fUtf8; }
    // The cipher list (one character per id); after the first read, the one read from the stream.
    const std::string& CipherList() const { return fCipherList; }

    // The one read primitive; every read is exact.
    void ReadData(void* Dest, std::size_t Count, bool Internal, bool Plain);
    void ReadRaw(void* Dest, std::size_t Count, bool Plain) { ReadData(Dest, Count, false, Plain); }
    // Typed direct reads.
    uint8_t ReadByte(bool Plain);
    uint16_t ReadWord(bool Plain);
    int32_t ReadInt(bool Plain);
    uint32_t ReadDWord(bool Plain);
    double ReadDouble(bool Plain);
    TPwdGuid ReadGuid(bool Plain);
    // Bytes: inside a block a tag 8 first (the end-of-data answer gives an empty result), then a
    // u32 length L and L bytes; L of 0 or less is empty.
    std::string ReadRawString(bool Plain);
    SecureString ReadRawSecure(bool Plain);
    // ReadRawString as text: UTF-8 when the UTF-8 flag is set (ill-formed bytes become U+FFFD),
    // else from the code page.
    std::string ReadString(bool Plain);
    // Reads and discards Count body bytes.
    void Skip(int64_t Count);
    // Body bytes read so far.
    int64_t Total() const { return fTotal; }
    // Bytes of the part that a read can still deliver (of the declared size; for a stream
    // without a password, unlimited).
    int64_t Remaining(bool Plain);
    // Fails unless the body has been read to its declared size and its zlib stream ended there.
    void VerifyEnd();

    // Tagged values.
    void BeginBlock();
    uint8_t ReadTypeTag(uint8_t Expected);
    uint8_t ReadTag();
    // Leaves the block, appending every value left to the extension store; Reference gets 0 when
    // nothing was kept, else the store position of the record's length field + 1.
    void EndBlock(int64_t& Reference);
    bool InBlock() const { return fInBlock; }

    // Keys one cipher from the password: UTF-8 or code-page bytes, hashed by the cipher's largest
    // key (>= 512 SHA-512, >= 384 SHA-384, >= 256 SHA-256, < 160 MD5, else SHA-1).
    void InitCipherKey(TDCP_cipher& Cipher, std::string_view Password);
    static const TDCP_hashclass& KeyHashFor(int MaxKeySize);

    // TStream: Read is ReadRaw on the body; Seek answers 0.
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;

private:
    class TInflater;
    void SetUp();
    void InflatePart(TInflater& Inflater, TMemoryStream& Dest, uint32_t Size, bool Body);
    [[noreturn]] void WrongPassword(bool WithBackoff);
    void ReadBodyDirect(void* Dest, std::size_t Count);

    TStream* fBase;
    bool fOwnsBase;
    bool fTwoParts;
    std::string fCipherList;
    SecureString fPassword;
    bool fUtf8 = false;
    int fBufferMode = 2;
    TPwdBackoff* fBackoff = nullptr;
    TMemoryStream* fStore = nullptr;
    int64_t fMaxPartSize = kDefaultMaxPartSize;
    bool fInBlock = false;
    bool fEndOfData = false;

    bool fSetUp = false;
    std::unique_ptr<TMemoryStream> fPlain;
    std::unique_ptr<TMemoryStream> fBody;
    std::vector<std::unique_ptr<TStream>> fLayers; // innermost (on the base) first
    std::unique_ptr<TInflater> fInflater;
    uint32_t fBodySize = 0;
    int64_t fTotal = 0;
};

// One cipher layer: decrypts what it reads from Inner in steps of 8192 bytes.
class TCipherStream : public TStream
{
public:
    TCipherStream(TStream* Inner, bool OwnsInner, std::unique_ptr<TDCP_cipher> Cipher);
    ~TCipherStream() override;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;

private:
    TStream* fInner;
    bool fOwnsInner;
    std::unique_ptr<TDCP_cipher> fCipher;
    SecureBytes fWork;
};

// The buffer layer between the decompressor and the outermost cipher layer: a first block whose
// masked length is read in the clear from Base and which is scrambled by the mirror fold, then
// the rest in reads of 65536 bytes.
class TCipherBufferStream : public TStream
{
public:
    TCipherBufferStream(TStream* Inner, bool OwnsInner, TStream* Base);
    ~TCipherBufferStream() override;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, int Origin) override;

    // XORs byte i with byte n-1-i for every i < n-1-i; its own inverse.
    static void MirrorFold(uint8_t* Block, std::size_t Length);

private:
    TStream* fInner;
    bool fOwnsInner;
    TStream* fBase;
    bool fFirstPending = true;
    SecureBytes fBuffer;
    std::size_t fFill = 0;
    std::size_t fPos = 0;
};

} // namespace kastelo
