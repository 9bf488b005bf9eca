#pragma once
// Makes the algorithms of this folder known to the framework's registry by id and name.
namespace kastelo
{

// Registers Blowfish, Twofish, CAST-128, RC4, 3DES, TEA and Serpent, and MD5, SHA-384 and SHA-512
// with RegisterDCPCipher / RegisterDCPHash; calling it again changes nothing.
void RegisterSisterAlgorithms();

} // namespace kastelo
