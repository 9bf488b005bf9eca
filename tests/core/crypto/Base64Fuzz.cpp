// Base64 text and string-cipher text from outside: decoding never reads or writes out of bounds,
// and decoded bytes survive an encode/decode round trip.
#include "core/crypto/DCPbase64.h"
#include "core/crypto/DCPrijndael.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size)
{
    using namespace kastelo;
    std::string_view text(reinterpret_cast<const char*>(Data), Size);
    std::string bytes = Base64DecodeStr(text);
    if (bytes.size() > (Size / 4) * 3) std::abort();
    if (Base64DecodeStr(Base64EncodeStr(bytes)) != bytes) std::abort();

    static const uint8_t key[24] = {7};
    TDCP_rijndael c;
    c.Init(key, 192, nullptr);
    std::string plain = c.DecryptString(text);
    if (plain.size() != bytes.size()) std::abort();
    c.Reset();
    std::string again = c.EncryptString(plain);
    c.Reset();
    if (c.DecryptString(again) != plain) std::abort();
    return 0;
}
