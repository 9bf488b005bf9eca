// RC4: the standard key schedule over the whole key, no key-stream bytes dropped.
#include "exchange/dcpcrypt/DCPrc4.h"

#include "exchange/dcpcrypt/DCPselftest_p.h"

#include <cstring>
#include <utility>

namespace kastelo::dcpcore
{

// Shuffles the identity permutation under the key, whose bytes repeat when there are fewer than
// 256. An empty key counts as zero bytes, which also avoids a modulo by zero.
void Rc4Engine::SetKey(const std::uint8_t* key, std::size_t len)
{
    for (int i = 0; i < 256; ++i)
        s_[i] = std::uint8_t(i);
    std::uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = std::uint8_t(j + s_[i] + (len ? key[i % len] : 0));
        std::swap(s_[i], s_[j]);
    }
    // Kept because Crypt goes on permuting s_; Reset copies this back to restart the stream
    // without the key.
    std::memcpy(init_, s_, sizeof s_);
    i_ = j_ = 0;
}

void Rc4Engine::Reset()
{
    std::memcpy(s_, init_, sizeof s_);
    i_ = j_ = 0;
}

// XORs the data with the key stream. i_ and j_ carry over, so calls of 5 and 3 bytes give the same
// result as one of 8. in and out may be the same buffer, since each byte is read before it is
// written.
void Rc4Engine::Crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n)
{
    std::uint8_t i = i_, j = j_;
    for (std::size_t k = 0; k < n; ++k) {
        i = std::uint8_t(i + 1);
        j = std::uint8_t(j + s_[i]);
        std::swap(s_[i], s_[j]);
        out[k] = in[k] ^ s_[std::uint8_t(s_[i] + s_[j])];
    }
    i_ = i;
    j_ = j;
}

void Rc4Engine::Burn()
{
    SecureZero(s_, sizeof s_);
    SecureZero(init_, sizeof init_);
    i_ = j_ = 0;
}

} // namespace kastelo::dcpcore

namespace kastelo
{

TDCP_rc4::~TDCP_rc4()
{
    TDCP_rc4::Burn();
}

void TDCP_rc4::CheckInitialized() const
{
    if (!fInitialized) throw EDCP_cipher(std::string(kCipherNotInitialized));
}

void TDCP_rc4::Init(const void* Key, uint32_t SizeInBits, const void* InitVector)
{
    TDCP_cipher::Init(Key, SizeInBits, InitVector);
    // Bits are rounded up to whole bytes: 40 gives 5, 41 gives 6.
    fEngine.SetKey(static_cast<const std::uint8_t*>(Key), (std::size_t(SizeInBits) + 7) / 8);
}

void TDCP_rc4::Burn()
{
    fEngine.Burn();
    TDCP_cipher::Burn();
}

void TDCP_rc4::Reset()
{
    CheckInitialized();
    fEngine.Reset();
}

void TDCP_rc4::Encrypt(const void* In, void* Out, uint32_t Size)
{
    CheckInitialized();
    fEngine.Crypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out), Size);
}

void TDCP_rc4::Decrypt(const void* In, void* Out, uint32_t Size)
{
    // XOR with the same key stream undoes itself, provided the stream stands where it stood at
    // encryption, for instance after a Reset.
    Encrypt(In, Out, Size);
}

bool TDCP_rc4::ClassSelfTest()
{
    // RFC 6229, 40-bit key 0102030405: the first five key-stream bytes.
    const auto key = dcpcore::Hex("0102030405");
    const auto expected = dcpcore::Hex("b2396305f0");
    std::uint8_t data[5] = {}, back[5];
    TDCP_rc4 c;
    c.Init(key.data(), 40, nullptr);
    // Enciphering zeros in place leaves the bare key stream in data.
    c.Encrypt(data, data, 5);
    c.Reset();
    c.Decrypt(data, back, 5);
    return std::memcmp(data, expected.data(), 5) == 0 && std::memcmp(back, "\0\0\0\0\0", 5) == 0;
}

} // namespace kastelo
