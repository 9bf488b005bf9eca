/*
 * Makes test inputs, computes expected results with OpenSSL, and ties a test to one code path.
 * Data travels as byte vectors: Hex and RandomBytes create it, Evp and EvpDigest give the
 * reference answer, and ToHex turns a result into text for comparison with published strings. The
 * two fixtures put a scope object in place in SetUp and drop it in TearDown, so a cipher or hash
 * has to be initialised in the test body to take the chosen path.
 */
#pragma once
// OpenSSL reference computations and small helpers shared by the cipher and hash tests.
#include "core/crypto/DCPcpu.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kastelo::test
{

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, high half first, so "01ff" gives 1 and 255. An odd last digit is left
// out, and a character that is no hex digit throws.
inline Bytes Hex(std::string_view H)
{
    Bytes r;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("hex");
    };
    for (std::size_t i = 0; i + 1 < H.size(); i += 2)
        r.push_back(uint8_t(val(H[i]) << 4 | val(H[i + 1])));
    return r;
}

inline std::string ToHex(const Bytes& B)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : B) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The same N and Seed give the same bytes on any platform, because the standard fixes the output
// of mt19937; a failure can be repeated from its seed.
inline Bytes RandomBytes(std::size_t N, uint32_t Seed)
{
    std::mt19937 g(Seed);
    Bytes r(N);
    for (auto& b : r)
        b = uint8_t(g());
    return r;
}

// One EVP call over the whole input, no padding.
inline Bytes Evp(const EVP_CIPHER* Cipher, bool Encrypt, const Bytes& Key, const Bytes& Iv, const Bytes& In)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) throw std::runtime_error("EVP_CIPHER_CTX_new");
    // Larger than the input and cut below to the n1 + n2 bytes that EVP reports; an empty input
    // still gets a real output pointer.
    Bytes out(In.size() + 32);
    int n1 = 0, n2 = 0;
    // The chain stops at the first failing step, and the context is freed before the throw on
    // either outcome. With padding off, ECB and CBC fail at the final step unless the input is
    // whole blocks.
    bool ok = EVP_CipherInit_ex(ctx, Cipher, nullptr, Key.data(), Iv.empty() ? nullptr : Iv.data(),
                                Encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, In.data(), int(In.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("EVP cipher failed");
    out.resize(std::size_t(n1 + n2));
    return out;
}

inline Bytes EvpDigest(const EVP_MD* Md, const uint8_t* Data, std::size_t Size)
{
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(Data, Size, d.data(), &n, Md, nullptr) != 1) throw std::runtime_error("EVP_Digest");
    d.resize(n);
    return d;
}

// Runs a parameterised test once on the instruction path and once on the portable code.
enum class CryptoPath { Hardware, Portable };

inline std::string PathName(const testing::TestParamInfo<CryptoPath>& Info)
{
    return Info.param == CryptoPath::Hardware ? "Hardware" : "Portable";
}

class CryptoPathTest : public testing::TestWithParam<CryptoPath>
{
protected:
    void SetUp() override
    {
        hardware_ = GetParam() == CryptoPath::Hardware;
        // The hardware run needs both instruction sets. A skip returns from here at once, so
        // scope_ stays empty.
        if (hardware_ && !(CpuHasAesNi() && CpuHasShaNi())) GTEST_SKIP() << "no AES/SHA instructions here";
        scope_.emplace(hardware_);
    }
    void TearDown() override { scope_.reset(); }
    bool hardware_ = false;

private:
    std::optional<TDCPHardwareScope> scope_;
};

// Runs a parameterised test once on every AES path; a path this machine cannot run is skipped
// with the reason.
inline std::string AesPathName(const testing::TestParamInfo<TDCPAesPath>& Info)
{
    switch (Info.param) {
    case TDCPAesPath::Vaes512:
        return "Vaes512";
    case TDCPAesPath::AesNi:
        return "AesNi";
    default:
        return "Portable";
    }
}

inline const auto kAllAesPaths =
    testing::Values(TDCPAesPath::Vaes512, TDCPAesPath::AesNi, TDCPAesPath::Portable);

class AesPathTest : public testing::TestWithParam<TDCPAesPath>
{
protected:
    void SetUp() override
    {
        path_ = GetParam();
        if (path_ == TDCPAesPath::Vaes512 && !CpuHasVaes512())
            GTEST_SKIP() << "vaes-512 cannot run here: the processor lacks VAES or AVX-512F, or the system "
                            "does not save the AVX-512 registers";
        if (path_ == TDCPAesPath::AesNi && !CpuHasAesNi())
            GTEST_SKIP() << "aes-ni cannot run here: no AES-NI";
        // The scope is only an upper limit. Without the skips above, a processor lacking the path
        // would key on a narrower one and the test would pass under the wrong name.
        scope_.emplace(path_);
    }
    void TearDown() override { scope_.reset(); }
    TDCPAesPath path_ = TDCPAesPath::Portable;

private:
    std::optional<TDCPAesPathScope> scope_;
};

} // namespace kastelo::test
