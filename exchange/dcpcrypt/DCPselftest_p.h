#pragma once
// Helpers of the algorithms' self-tests.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kastelo::dcpcore
{

inline std::vector<std::uint8_t> Hex(std::string_view s)
{
    std::vector<std::uint8_t> r;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        r.push_back(std::uint8_t(nib(s[i]) * 16 + nib(s[i + 1])));
    return r;
}

// Keys a fresh cipher with Key, enciphers Plain as one block, compares with Cipher and deciphers
// it back.
template <class C>
bool CheckBlockVector(std::string_view key, std::string_view plain, std::string_view cipher)
{
    const auto k = Hex(key), p = Hex(plain), c = Hex(cipher);
    C ci;
    ci.Init(k.data(), std::uint32_t(k.size() * 8), nullptr);
    std::vector<std::uint8_t> out(p.size()), back(p.size());
    ci.EncryptECB(p.data(), out.data());
    ci.DecryptECB(out.data(), back.data());
    return out == c && back == p;
}

template <class H> bool CheckDigest(std::string_view message, std::string_view digest)
{
    H h;
    h.Init();
    h.UpdateStr(message);
    std::vector<std::uint8_t> d(std::size_t(H::ClassHashSize / 8));
    h.Final(d.data());
    return d == Hex(digest);
}

} // namespace kastelo::dcpcore
