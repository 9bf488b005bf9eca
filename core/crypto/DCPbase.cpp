/*
 * Shared behaviour of hashes and ciphers: feeding long strings, checking key sizes, deriving a key
 * from a passphrase and wrapping encrypted bytes as Base64. InitStr hashes the passphrase and
 * hands the digest to the virtual Init, so the derived class does the real keying.
 */
#include "core/crypto/DCPbase.h"

#include "core/crypto/DCPbase64.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kastelo
{

void TDCP_hash::UpdateStr(std::string_view S)
{
    // Several calls for strings beyond the 32-bit size of Update.
    const char* p = S.data();
    std::size_t left = S.size();
    // The body also runs for an empty S, so Update still gets one call, of size 0. A 5 GiB string
    // goes in as 2, 2 and 1 GiB.
    do {
        uint32_t n = uint32_t(std::min<std::size_t>(left, 0x80000000u));
        Update(p, n);
        p += n;
        left -= n;
    } while (left > 0);
}

void TDCP_hash::CheckInitialized() const
{
    if (!fInitialized) throw EDCP_hash(std::string(kHashNotInitialized));
}

void TDCP_cipher::Init(const void* /*Key*/, uint32_t SizeInBits, const void* /*InitVector*/)
{
    if (fInitialized) Burn();
    if (SizeInBits == 0 || SizeInBits % 4 != 0 || SizeInBits > uint32_t(MaxKeySize()))
        throw EDCP_cipher(std::string(kInvalidKeySize));
    // Set before a derived class has loaded its key, so a derived Init whose own setup fails must
    // call Burn, as TDCP_sizedblockcipher does.
    fInitialized = true;
}

void TDCP_cipher::InitStr(std::string_view Passphrase, const TDCP_hashclass& HashClass)
{
    if (fInitialized) Burn();
    std::vector<uint8_t> digest(std::size_t(HashClass.HashSize() / 8));
    // A destructor does the wiping so that it also happens when hashing or Init throws.
    struct Wipe {
        std::vector<uint8_t>& d;
        ~Wipe() { SecureFill(d.data(), d.size(), 0xFF); }
    } wipe{digest};
    {
        std::unique_ptr<TDCP_hash> hash = HashClass.Create();
        hash->Init();
        hash->UpdateStr(Passphrase);
        hash->Final(digest.data());
    }
    // The shorter size wins: a 160-bit digest keys a cipher that takes up to 256 bits with 160
    // bits.
    Init(digest.data(), uint32_t(std::min(MaxKeySize(), HashClass.HashSize())), nullptr);
}

void TDCP_cipher::CheckInitialized() const
{
    if (!fInitialized) throw EDCP_cipher(std::string(kCipherNotInitialized));
}

void TDCP_cipher::Burn()
{
    fInitialized = false;
}

std::string TDCP_cipher::EncryptString(std::string_view S)
{
    std::string buf(S);
    if (!buf.empty()) Encrypt(buf.data(), buf.data(), uint32_t(buf.size()));
    std::string r = Base64EncodeStr(buf);
    SecureFill(buf.data(), buf.size(), 0);
    return r;
}

std::string TDCP_cipher::DecryptString(std::string_view S)
{
    std::string buf = Base64DecodeStr(S);
    if (!buf.empty()) Decrypt(buf.data(), buf.data(), uint32_t(buf.size()));
    return buf;
}

} // namespace kastelo
