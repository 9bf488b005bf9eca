/*
 * Runs the chaining modes on top of the single-block encryption that a derived class supplies. IV
 * holds the starting vector and CV the running one: Init fills IV and copies it to CV, the mode
 * routines advance CV from call to call, and Reset or SetIV starts over. Encrypt and Decrypt
 * choose the routine by fCipherMode. The modes add no padding, so output is as long as input, and
 * a message may be spread over several calls as long as both sides keep CV in step.
 */
#include "core/crypto/DCPblockciphers.h"

#include "core/crypto/DCPbase64.h"

#include <algorithm>
#include <cstring>

namespace kastelo
{

// ---- TDCP_blockcipher --------------------------------------------------------------------------

void TDCP_blockcipher::CheckInitialized() const
{
    if (!fInitialized) throw EDCP_blockcipher(std::string(kCipherNotInitialized));
}

void TDCP_blockcipher::Encrypt(const void* In, void* Out, uint32_t Size)
{
    switch (fCipherMode) {
    case cmCBC:
        EncryptCBC(In, Out, Size);
        break;
    case cmCFB8bit:
        EncryptCFB8bit(In, Out, Size);
        break;
    case cmCFBblock:
        EncryptCFBblock(In, Out, Size);
        break;
    case cmOFB:
        EncryptOFB(In, Out, Size);
        break;
    case cmCTR:
        EncryptCTR(In, Out, Size);
        break;
    }
}

void TDCP_blockcipher::Decrypt(const void* In, void* Out, uint32_t Size)
{
    switch (fCipherMode) {
    case cmCBC:
        DecryptCBC(In, Out, Size);
        break;
    case cmCFB8bit:
        DecryptCFB8bit(In, Out, Size);
        break;
    case cmCFBblock:
        DecryptCFBblock(In, Out, Size);
        break;
    case cmOFB:
        DecryptOFB(In, Out, Size);
        break;
    case cmCTR:
        DecryptCTR(In, Out, Size);
        break;
    }
}

// Uses 8-bit CFB whatever fCipherMode says, unlike the base class version, which goes through
// Encrypt. DecryptString must stay on the same mode, or stored strings no longer decrypt. CV moves
// on as well, so a second string on the same object continues the chain unless Reset is called.
std::string TDCP_blockcipher::EncryptString(std::string_view S)
{
    std::string buf(S);
    if (!buf.empty()) EncryptCFB8bit(buf.data(), buf.data(), uint32_t(buf.size()));
    std::string r = Base64EncodeStr(buf);
    SecureFill(buf.data(), buf.size(), 0);
    return r;
}

std::string TDCP_blockcipher::DecryptString(std::string_view S)
{
    std::string buf = Base64DecodeStr(S);
    if (!buf.empty()) DecryptCFB8bit(buf.data(), buf.data(), uint32_t(buf.size()));
    return buf;
}

// Plain one-by-one form of the multi-block call. EncryptCTR passes the same buffer as In and Out,
// so a faster replacement must also work in place.
void TDCP_blockcipher::EncryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count)
{
    const std::size_t b = std::size_t(BlockSize() / 8);
    for (std::size_t i = 0; i < Count; ++i)
        EncryptECB(In + i * b, Out + i * b);
}

void TDCP_blockcipher::DecryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count)
{
    const std::size_t b = std::size_t(BlockSize() / 8);
    for (std::size_t i = 0; i < Count; ++i)
        DecryptECB(In + i * b, Out + i * b);
}

// ---- TDCP_sizedblockcipher ---------------------------------------------------------------------

namespace
{

// Blocks handed to the multi-block routines at once: sixteen fill the widest AES path.
constexpr std::size_t kChunkBlocks = 16;

// Count below N serves the short tail of a message, where A and Out have fewer than N bytes left.
template <std::size_t N>
inline void XorBlock(uint8_t* Out, const uint8_t* A, const uint8_t* B, std::size_t Count = N)
{
    for (std::size_t i = 0; i < Count; ++i)
        Out[i] = uint8_t(A[i] ^ B[i]);
}

// Treats the block as one big-endian number: the loop goes on to the next higher byte while a byte
// wraps to 0, so an ending of 00 FF becomes 01 00. A block of all FF wraps to all zeros.
template <std::size_t N> inline void IncrementCounter(uint8_t* C)
{
    for (std::size_t i = N; i-- > 0;)
        if (++C[i] != 0) break;
}

} // namespace

template <std::size_t N> TDCP_sizedblockcipher<N>::TDCP_sizedblockcipher() noexcept
{
    std::memset(IV, 0xFF, N);
    std::memset(CV, 0xFF, N);
}

template <std::size_t N> TDCP_sizedblockcipher<N>::~TDCP_sizedblockcipher()
{
    SecureFill(IV, N, 0xFF);
    SecureFill(CV, N, 0xFF);
}

template <std::size_t N>
void TDCP_sizedblockcipher<N>::Init(const void* Key, uint32_t SizeInBits, const void* InitVector)
{
    // Must come first: it burns an earlier key, rejects bad sizes before InitKey sees them and
    // sets the flag that Reset checks.
    TDCP_cipher::Init(Key, SizeInBits, InitVector);
    try {
        InitKey(Key, SizeInBits);
        if (InitVector != nullptr) {
            std::memcpy(IV, InitVector, N);
        } else {
            std::memset(IV, 0, N);
            // The default vector is the encrypted zero block, so it depends on the key and needs
            // InitKey to have run.
            EncryptECB(IV, IV);
        }
        Reset();
    } catch (...) {
        // Without this, a failed key setup would leave the object marked as initialised with a
        // partly loaded key.
        Burn();
        throw;
    }
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::Burn()
{
    SecureFill(IV, N, 0xFF);
    SecureFill(CV, N, 0xFF);
    TDCP_blockcipher::Burn();
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::Reset()
{
    this->CheckInitialized();
    std::memcpy(CV, IV, N);
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::SetIV(const void* Value)
{
    this->CheckInitialized();
    std::memcpy(IV, Value, N);
    // Copies the new vector into CV, so it takes effect with the next byte processed and the old
    // chain is dropped.
    Reset();
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::GetIV(void* Value)
{
    this->CheckInitialized();
    // Returns the running vector, not the one set at the start: after CBC encryption of whole
    // blocks this is the last cipher block. Passing it to SetIV later resumes the chain there.
    std::memcpy(Value, CV, N);
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::EncryptCBC(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    std::size_t n = Size;
    uint8_t t[N];
    for (; n >= N; n -= N, in += N, out += N) {
        XorBlock<N>(t, in, CV);
        // Encrypting straight into CV makes the cipher block the chaining value for the next
        // round. Going through t, and writing out last, lets In and Out be the same buffer.
        this->EncryptECB(t, CV);
        std::memcpy(out, CV, N);
    }
    if (n > 0) {
        // A tail shorter than a block is XORed with the encrypted CV instead of being padded: 40
        // bytes with N = 16 are two CBC blocks and 8 such bytes. DecryptCBC does the same, and
        // both leave the same CV. A call that ends this way closes the block, so split a message
        // at multiples of N.
        this->EncryptECB(CV, CV);
        XorBlock<N>(out, in, CV, n);
    }
    SecureFill(t, N, 0);
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::DecryptCBC(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    std::size_t n = Size;
    uint8_t c[kChunkBlocks * N]; // cipher blocks as read, so that In may equal Out
    while (n >= N) {
        std::size_t k = std::min(n / N, kChunkBlocks);
        std::memcpy(c, in, k * N);
        this->DecryptECBBlocks(c, out, k);
        // The first block of a chunk chains to the last cipher block of the chunk before, or to
        // the starting vector; the others take their predecessor from c, because in may already be
        // overwritten.
        XorBlock<N>(out, out, CV);
        for (std::size_t j = 1; j < k; ++j)
            XorBlock<N>(out + j * N, out + j * N, c + (j - 1) * N);
        // Has to follow the XOR above, which still needs the old CV.
        std::memcpy(CV, c + (k - 1) * N, N);
        in += k * N;
        out += k * N;
        n -= k * N;
    }
    if (n > 0) {
        // The tail uses the block cipher's encrypting direction here too, since it undoes an XOR
        // with the same key bytes.
        this->EncryptECB(CV, CV);
        XorBlock<N>(out, in, CV, n);
    }
}

// Handles both directions, one block encryption per byte. As CV advances byte by byte, a message
// can be split between calls at any point with the same result.
template <std::size_t N>
void TDCP_sizedblockcipher<N>::CFB8(const uint8_t* in, uint8_t* out, std::size_t n, bool Encrypting)
{
    uint8_t t[N];
    for (std::size_t i = 0; i < n; ++i) {
        this->EncryptECB(CV, t);
        // Read before out[i] is written, because in and out may be the same buffer and decryption
        // still needs the cipher byte below.
        uint8_t x = in[i];
        uint8_t y = uint8_t(x ^ t[0]);
        out[i] = y;
        std::memmove(CV, CV + 1, N - 1);
        // The byte shifted in is the cipher byte in both directions: y when encrypting, x when
        // decrypting. That keeps the two sides' registers equal.
        CV[N - 1] = Encrypting ? y : x;
    }
    SecureFill(t, N, 0);
}

template <std::size_t N>
void TDCP_sizedblockcipher<N>::EncryptCFB8bit(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    CFB8(static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out), Size, true);
}

template <std::size_t N>
void TDCP_sizedblockcipher<N>::DecryptCFB8bit(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    CFB8(static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out), Size, false);
}

template <std::size_t N>
void TDCP_sizedblockcipher<N>::EncryptCFBblock(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    std::size_t n = Size;
    for (; n >= N; n -= N, in += N, out += N) {
        this->EncryptECB(CV, CV);
        // After this XOR, CV is itself the cipher block, ready both to be written out and to feed
        // the next round.
        XorBlock<N>(CV, CV, in);
        std::memcpy(out, CV, N);
    }
    if (n > 0) {
        // In the tail, CV ends as the encrypted register without the cipher bytes mixed in.
        // DecryptCFBblock ends the same way, so the two stay in step.
        this->EncryptECB(CV, CV);
        XorBlock<N>(out, in, CV, n);
    }
}

template <std::size_t N>
void TDCP_sizedblockcipher<N>::DecryptCFBblock(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    std::size_t n = Size;
    for (; n >= N; n -= N, in += N, out += N) {
        this->EncryptECB(CV, CV);
        for (std::size_t i = 0; i < N; ++i) {
            // Saved first, because writing out[i] may overwrite in[i] while CV still needs the
            // cipher byte.
            uint8_t c = in[i];
            out[i] = uint8_t(c ^ CV[i]);
            CV[i] = c;
        }
    }
    if (n > 0) {
        this->EncryptECB(CV, CV);
        XorBlock<N>(out, in, CV, n);
    }
}

// OFB in both directions: CV is encrypted over and over and never takes in data, so applying the
// same stream twice restores the text. The unused rest of the last key block is dropped, and the
// next call starts on a fresh one.
template <std::size_t N>
void TDCP_sizedblockcipher<N>::XorKeyStream(const uint8_t* in, uint8_t* out, std::size_t n)
{
    for (; n >= N; n -= N, in += N, out += N) {
        this->EncryptECB(CV, CV);
        XorBlock<N>(out, in, CV);
    }
    if (n > 0) {
        this->EncryptECB(CV, CV);
        XorBlock<N>(out, in, CV, n);
    }
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::EncryptOFB(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    XorKeyStream(static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out), Size);
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::DecryptOFB(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    XorKeyStream(static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out), Size);
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::EncryptCTR(const void* In, void* Out, uint32_t Size)
{
    this->CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    std::size_t n = Size;
    uint8_t t[kChunkBlocks * N];
    while (n > 0) {
        // Rounds up so that a tail gets a counter block too. With N = 16, 300 bytes take 16 blocks
        // for the first 256 bytes and then 3 for the other 44.
        std::size_t k = std::min((n + N - 1) / N, kChunkBlocks);
        for (std::size_t j = 0; j < k; ++j) {
            // The counter is copied before it is raised, so the first key block comes from the
            // starting vector itself.
            std::memcpy(t + j * N, CV, N);
            IncrementCounter<N>(CV);
        }
        this->EncryptECBBlocks(t, t, k);
        // Surplus key bytes of the last block are discarded though its counter is spent, so calls
        // that continue a message should split it at multiples of N.
        std::size_t len = std::min(n, k * N);
        for (std::size_t i = 0; i < len; ++i)
            out[i] = uint8_t(in[i] ^ t[i]);
        in += len;
        out += len;
        n -= len;
    }
    SecureFill(t, sizeof t, 0);
}

template <std::size_t N> void TDCP_sizedblockcipher<N>::DecryptCTR(const void* In, void* Out, uint32_t Size)
{
    // XOR with the same key stream undoes itself, provided CV starts from the same value.
    EncryptCTR(In, Out, Size);
}

// The template's members are defined in this .cpp, so other sources link against these two
// instances; another block size needs its own line here.
template class TDCP_sizedblockcipher<8>;
template class TDCP_sizedblockcipher<16>;

} // namespace kastelo
