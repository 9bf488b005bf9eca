/*
 * Passes the class descriptors of seven ciphers and three hashes to the framework's registry.
 * These are the descriptors that the classes' own ClassType methods return where shown here. The
 * cipher list in exchange/pwdbase/CryptStream.cpp is a separate one, filled by
 * RegisterSisterCiphers.
 */
#include "exchange/dcpcrypt/DCPsister.h"

#include "core/crypto/DCPregistry.h"
#include "exchange/dcpcrypt/DCPblowfish.h"
#include "exchange/dcpcrypt/DCPcast128.h"
#include "exchange/dcpcrypt/DCPdes.h"
#include "exchange/dcpcrypt/DCPmd5.h"
#include "exchange/dcpcrypt/DCPrc4.h"
#include "exchange/dcpcrypt/DCPserpent.h"
#include "exchange/dcpcrypt/DCPsha512.h"
#include "exchange/dcpcrypt/DCPtea.h"
#include "exchange/dcpcrypt/DCPtwofish.h"

namespace kastelo
{

void RegisterSisterAlgorithms()
{
    RegisterDCPCipher(CipherClassOf<TDCP_blowfish>());
    RegisterDCPCipher(CipherClassOf<TDCP_twofish>());
    RegisterDCPCipher(CipherClassOf<TDCP_cast128>());
    RegisterDCPCipher(CipherClassOf<TDCP_rc4>());
    RegisterDCPCipher(CipherClassOf<TDCP_3des>());
    RegisterDCPCipher(CipherClassOf<TDCP_tea>());
    RegisterDCPCipher(CipherClassOf<TDCP_serpent>());
    RegisterDCPHash(HashClassOf<TDCP_md5>());
    RegisterDCPHash(HashClassOf<TDCP_sha384>());
    RegisterDCPHash(HashClassOf<TDCP_sha512>());
}

} // namespace kastelo
