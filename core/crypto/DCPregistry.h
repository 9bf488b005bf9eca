#pragma once
// Algorithms known by id and name. SHA-1, SHA-256 and Rijndael are always registered; other units
// register their classes once at start, e.g. RegisterDCPCipher(CipherClassOf<TDCP_blowfish>()).
#include "core/crypto/DCPbase.h"

#include <string_view>
#include <vector>

namespace kastelo
{

// Registering a class again is a no-op; another class with the same id or name (compared without
// case) raises kastelo::Exception.
void RegisterDCPHash(const TDCP_hashclass& HashClass);
void RegisterDCPCipher(const TDCP_cipherclass& CipherClass);

// Null when unknown.
const TDCP_hashclass* FindDCPHash(int Id);
const TDCP_hashclass* FindDCPHash(std::string_view Algorithm);
const TDCP_cipherclass* FindDCPCipher(int Id);
const TDCP_cipherclass* FindDCPCipher(std::string_view Algorithm);

// In registration order.
std::vector<const TDCP_hashclass*> DCPHashes();
std::vector<const TDCP_cipherclass*> DCPCiphers();

} // namespace kastelo
