#pragma once
// Processor-instruction paths of AES, SHA-1 and SHA-256 (x86-64 only). Call them only when
// CpuHasAesNi() / CpuHasShaNi() is true, the ...Wide routines only when CpuHasVaes512() is.
#include <cstddef>
#include <cstdint>

namespace kastelo::dcp_hw
{

#if defined(__x86_64__) || defined(__i386__)
#define KASTELO_DCP_X86 1
#endif

// Compress Blocks consecutive 64-byte blocks into the state words.
void Sha1Compress(uint32_t State[5], const uint8_t* Data, std::size_t Blocks);
void Sha256Compress(uint32_t State[8], const uint8_t* Data, std::size_t Blocks);

// Round keys in byte order, Rounds + 1 of them; decryption takes the keys of the equivalent
// inverse cipher.
void AesEncryptBlocks(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out, std::size_t Count);
void AesDecryptBlocks(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out, std::size_t Count);
// CBC decryption of Count whole blocks with the chaining value Iv (updated); In may equal Out.
void AesDecryptCBC(const uint8_t* Keys, int Rounds, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                   std::size_t Count);
// CFB with 8-bit feedback over Size bytes with the register Cv (updated); In may equal Out.
void AesCFB8(const uint8_t* Keys, int Rounds, uint8_t Cv[16], const uint8_t* In, uint8_t* Out,
             std::size_t Size, bool Encrypting);

// The same on 512-bit registers with VAES, sixteen blocks in flight.
void AesEncryptBlocksWide(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out,
                          std::size_t Count);
void AesDecryptBlocksWide(const uint8_t* Keys, int Rounds, const uint8_t* In, uint8_t* Out,
                          std::size_t Count);
void AesDecryptCBCWide(const uint8_t* Keys, int Rounds, uint8_t Iv[16], const uint8_t* In, uint8_t* Out,
                       std::size_t Count);

} // namespace kastelo::dcp_hw
