#pragma once
// Single-block engines of the algorithms in this folder. The framework classes (DCP*.h) own one
// engine each; the engines know nothing of chaining modes, key sizes in bits or exceptions.
#include "core/crypto/DCPbase.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kastelo::dcpcore
{

inline std::uint32_t Rol(std::uint32_t x, unsigned n)
{
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}
inline std::uint32_t Ror(std::uint32_t x, unsigned n)
{
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
}
inline std::uint32_t LoadBE32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void StoreBE32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline std::uint32_t LoadLE32(const std::uint8_t* p)
{
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
// Zeroes memory in a way the optimiser keeps.
inline void SecureZero(void* p, std::size_t n)
{
    SecureFill(p, n, 0);
}

// Blowfish (Schneier 1993), big-endian words; key of 1 to 56 bytes.
class BlowfishEngine
{
public:
    void SetKey(const std::uint8_t* key, std::size_t len);
    void Encrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Decrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Burn();

private:
    std::uint32_t F(std::uint32_t x) const;
    void EncryptWords(std::uint32_t& l, std::uint32_t& r) const;
    std::uint32_t p_[18]{};
    std::uint32_t s_[4][256]{};
};

// Twofish (AES finalist); keys of up to 32 bytes, padded with zeros to 16, 24 or 32 bytes.
class TwofishEngine
{
public:
    void SetKey(const std::uint8_t* key, std::size_t len);
    void Encrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Decrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Burn();

private:
    std::uint32_t G0(std::uint32_t x) const;
    std::uint32_t G1(std::uint32_t x) const;
    std::uint32_t k_[40]{};
    std::uint32_t sbox_[4][256]{}; // key-dependent S-boxes with the MDS column folded in
};

// CAST-128 (RFC 2144); keys of up to 16 bytes, zero-padded; 12 rounds for 10 bytes or less.
class Cast128Engine
{
public:
    void SetKey(const std::uint8_t* key, std::size_t len);
    void Encrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Decrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Burn();
    int Rounds() const { return rounds_; }

private:
    std::uint32_t km_[16]{};
    std::uint8_t kr_[16]{};
    int rounds_ = 16;
};

// DES (FIPS 46-3) on one 8-byte key; parity bits ignored.
class DesEngine
{
public:
    void SetKey(const std::uint8_t* key8);
    void Crypt(const std::uint8_t* in, std::uint8_t* out, bool decrypt) const;
    void Burn();

private:
    std::uint64_t sub_[16]{}; // 48-bit round keys
};

// Triple DES encrypt-decrypt-encrypt; key zero-padded to 24 bytes, key 3 = key 1 for <= 16 bytes.
class TripleDesEngine
{
public:
    void SetKey(const std::uint8_t* key, std::size_t len);
    void Encrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Decrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Burn();

private:
    DesEngine k1_, k2_, k3_;
};

// TEA (Wheeler and Needham 1994), 32 cycles, big-endian key and data words; 16-byte key,
// zero-padded.
class TeaEngine
{
public:
    void SetKey(const std::uint8_t* key, std::size_t len);
    void Encrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Decrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Burn();

private:
    std::uint32_t k_[4]{};
};

// Serpent (AES finalist), 32 rounds, little-endian words; short keys padded with one 1 bit.
class SerpentEngine
{
public:
    void SetKey(const std::uint8_t* key, std::size_t len);
    void Encrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Decrypt(const std::uint8_t* in, std::uint8_t* out) const;
    void Burn();

private:
    std::uint32_t k_[33][4]{};
};

// RC4 key stream with the whole key, nothing dropped.
class Rc4Engine
{
public:
    void SetKey(const std::uint8_t* key, std::size_t len);
    void Crypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
    void Burn();

private:
    std::uint8_t s_[256]{};
    std::uint8_t i_ = 0, j_ = 0;
    std::uint8_t init_[256]{}; // state right after the key schedule, for Reset
public:
    void Reset();
};

// MD5 (RFC 1321).
class Md5Engine
{
public:
    void Init();
    void Update(const std::uint8_t* p, std::size_t n);
    void Final(std::uint8_t* digest16);
    void Burn();

private:
    void Compress(const std::uint8_t* block);
    std::uint32_t h_[4]{};
    std::uint8_t buf_[64]{};
    std::uint64_t len_ = 0;
    std::size_t fill_ = 0;
};

// SHA-512 compression shared by SHA-384 and SHA-512 (FIPS 180-2).
class Sha512Engine
{
public:
    void Init(bool sha384);
    void Update(const std::uint8_t* p, std::size_t n);
    void Final(std::uint8_t* digest, std::size_t digestLen);
    void Burn();

private:
    void Compress(const std::uint8_t* block);
    std::uint64_t h_[8]{};
    std::uint8_t buf_[128]{};
    std::uint64_t lenLo_ = 0, lenHi_ = 0; // message length in bits, 128-bit
    std::size_t fill_ = 0;
};

} // namespace kastelo::dcpcore
