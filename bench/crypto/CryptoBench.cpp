// Throughput of our AES modes and SHA hashes against OpenSSL on the same 1 MiB buffer, on each
// instruction path and on the portable code. Prints ours / OpenSSL for each pair at the end, with
// the path that ran.
#include "core/crypto/DCPcpu.h"
#include "core/crypto/DCPrijndael.h"
#include "core/crypto/DCPsha1.h"
#include "core/crypto/DCPsha256.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace kastelo;

// Registers one benchmark for each task paired with each implementation that suits it, runs them,
// and then turns the recorded rates into ratios. main hands a task and an implementation to
// RunCipher or RunHash, which process the shared buffer and report the bytes done. TRatioReporter
// files the resulting rate under the name "task/implementation", and the closing table builds the
// same names again to find it, so both places must form names alike. An implementation the machine
// cannot run is skipped, leaves no rate and shows as not run.
constexpr std::size_t kBufferSize = 1 << 20;

// Filled on the first call from a fixed seed, so the implementations see the same bytes. The
// runners fetch it before their timed loops and must not write to it, since later benchmarks read
// the same vector.
std::vector<uint8_t>& Buffer()
{
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kBufferSize);
        std::mt19937 g(1);
        for (auto& x : v)
            x = uint8_t(g());
        return v;
    }();
    return b;
}

// The 192-bit task uses the first 24 of these 32 bytes.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// One implementation under test: OpenSSL, or ours on one AES path (ciphers) or with or without
// the SHA instructions (hashes).
struct Impl {
    const char* Name;
    bool OpenSSL;
    TDCPAesPath Path; // ciphers; hashes use the instructions unless Portable
};

// The path here is a filler: the OpenSSL branches do not read it, and the closing table skips this
// entry before asking for a path.
const Impl kOpenSSL{"openssl", true, TDCPAesPath::Portable};
const Impl kCipherImpls[] = {{"ours-vaes512", false, TDCPAesPath::Vaes512},
                             {"ours-aesni", false, TDCPAesPath::AesNi},
                             {"ours-portable", false, TDCPAesPath::Portable}};
const Impl kHashImpls[] = {{"ours-sha-ni", false, TDCPAesPath::AesNi},
                           {"ours-portable", false, TDCPAesPath::Portable}};

struct Task {
    std::string Name;
    int KeyBits;          // ciphers
    TDCP_ciphermode Mode; // ciphers
    bool Encrypt;         // ciphers
    const char* EvpName;  // cipher or digest name
    bool IsHash;
    int HashBits; // 160 or 256
};

void RunCipher(benchmark::State& State, const Task& T, const Impl& I)
{
    std::vector<uint8_t>& in = Buffer();
    std::vector<uint8_t> out(kBufferSize);
    if (I.OpenSSL) {
        const EVP_CIPHER* cipher = EVP_get_cipherbyname(T.EvpName);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (cipher == nullptr || ctx == nullptr) throw std::runtime_error("OpenSSL cipher");
        for (auto _ : State) {
            int n = 0;
            EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, T.Encrypt ? 1 : 0);
            // The buffer is 1,048,576 / 16 = 65,536 whole AES blocks, so no padding is needed.
            // With padding on, a decrypting update would hold back the last block for a final call
            // that is not made here.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
            // Together with ClobberMemory this makes the compiler treat the output as read, so the
            // work cannot be dropped as unused.
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        EVP_CIPHER_CTX_free(ctx);
    } else {
        // Opened before Init so that the wanted path is in force when the key is set; it lasts
        // until the branch ends.
        TDCPAesPathScope scope(I.Path);
        TDCP_rijndael c;
        c.Init(kKey, uint32_t(T.KeyBits), kIv);
        // Checks which path the object really took. Without this, a different path could be timed
        // under the wrong name. Returning early leaves no byte rate, so the table prints "not run
        // here".
        if (c.AesPath() != I.Path) {
            State.SkipWithError(
                (std::string(DCPAesPathName(I.Path)) + " cannot run on this machine").c_str());
            return;
        }
        c.SetCipherMode(T.Mode);
        for (auto _ : State) {
            // Processing the buffer moves the chaining state on, so the IV is put back for each
            // pass to repeat the same work.
            c.SetIV(kIv);
            if (T.Encrypt)
                c.Encrypt(in.data(), out.data(), uint32_t(in.size()));
            else
                c.Decrypt(in.data(), out.data(), uint32_t(in.size()));
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    // The library divides this total by the measured time to get bytes_per_second: 500 iterations
    // count as 524,288,000 bytes.
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kBufferSize));
}

void RunHash(benchmark::State& State, const Task& T, const Impl& I)
{
    std::vector<uint8_t>& in = Buffer();
    uint8_t digest[64];
    if (I.OpenSSL) {
        const EVP_MD* md = EVP_get_digestbyname(T.EvpName);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (md == nullptr || ctx == nullptr) throw std::runtime_error("OpenSSL digest");
        for (auto _ : State) {
            unsigned int n = 0;
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, in.data(), in.size());
            EVP_DigestFinal_ex(ctx, digest, &n);
            benchmark::DoNotOptimize(digest);
        }
        EVP_MD_CTX_free(ctx);
    } else {
        const bool hardware = I.Path != TDCPAesPath::Portable;
        TDCPHardwareScope scope(hardware);
        if (hardware && !CpuHasShaNi()) {
            State.SkipWithError("sha-ni cannot run on this machine");
            return;
        }
        std::unique_ptr<TDCP_hash> h;
        // A size other than 160 gets SHA-256, so a third hash needs a branch of its own here.
        if (T.HashBits == 160)
            h = std::make_unique<TDCP_sha1>();
        else
            h = std::make_unique<TDCP_sha256>();
        for (auto _ : State) {
            h->Init();
            h->Update(in.data(), uint32_t(in.size()));
            h->Final(digest);
            benchmark::DoNotOptimize(digest);
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kBufferSize));
}

const std::vector<Task>& Tasks()
{
    // Adding a row is enough to register it with its implementations and list it in the table.
    // CFB8 runs one AES block operation per byte, so its row does 1,048,576 of them where CBC does
    // 65,536.
    static const std::vector<Task> tasks = {
        {"AES-256-CBC decrypt", 256, cmCBC, false, "aes-256-cbc", false, 0},
        {"AES-192-CFB8 encrypt", 192, cmCFB8bit, true, "aes-192-cfb8", false, 0},
        {"SHA-1", 0, cmCBC, false, "sha1", true, 160},
        {"SHA-256", 0, cmCBC, false, "sha256", true, 256},
    };
    return tasks;
}

std::vector<Impl> ImplsOf(const Task& T)
{
    std::vector<Impl> r{kOpenSSL};
    if (T.IsHash)
        r.insert(r.end(), std::begin(kHashImpls), std::end(kHashImpls));
    else
        r.insert(r.end(), std::begin(kCipherImpls), std::end(kCipherImpls));
    return r;
}

// The path a line ran: the AES path for ciphers (CFB8 and single blocks take AES-NI instructions on
// the wide path, as the mode is serial), sha-ni or portable for hashes.
std::string PathOf(const Task& T, const Impl& I)
{
    if (T.IsHash) return I.Path == TDCPAesPath::Portable ? "portable" : "sha-ni";
    if (I.Path == TDCPAesPath::Vaes512 && T.Mode == cmCFB8bit) return "vaes-512 (cfb8: aes-ni)";
    return DCPAesPathName(I.Path);
}

// Collects bytes per second by benchmark name while printing as usual.
class TRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& Reports) override
    {
        for (const Run& r : Reports) {
            auto it = r.counters.find("bytes_per_second");
            // Runs that ended in an error are left out, and a later run of the same name replaces
            // the earlier rate.
            if (!r.error_occurred && it != r.counters.end()) Rates[r.benchmark_name()] = double(it->second);
        }
        ConsoleReporter::ReportRuns(Reports);
    }
    std::map<std::string, double> Rates;
};

} // namespace

int main(int argc, char** argv)
{
    for (const Task& t : Tasks())
        for (const Impl& i : ImplsOf(t)) {
            std::string name = t.Name + "/" + i.Name;
            // t and i are captured by value: the benchmark runs after this loop, when the vector
            // from ImplsOf is gone.
            benchmark::RegisterBenchmark(name.c_str(), [t, i](benchmark::State& s) {
                if (t.IsHash)
                    RunHash(s, t, i);
                else
                    RunCipher(s, t, i);
            })->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("AES paths here: vaes-512 %s, aes-ni %s; a new key takes %s. SHA instructions %s.\n",
                CpuHasVaes512() ? "yes" : "no", CpuHasAesNi() ? "yes" : "no", DCPAesPathName(ChosenAesPath()),
                CpuHasShaNi() ? "yes" : "no");
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nThroughput relative to OpenSSL on the same 1 MiB buffer "
                "(goal: AES-256-CBC decrypt on the widest path >= 0.80)\n");
    for (const Task& t : Tasks()) {
        auto ref = reporter.Rates.find(t.Name + "/openssl");
        // Without an OpenSSL rate, for instance when a filter left it out, there is nothing to
        // divide by and the task is dropped from the table.
        if (ref == reporter.Rates.end() || ref->second <= 0) continue;
        for (const Impl& i : ImplsOf(t)) {
            if (i.OpenSSL) continue;
            auto ours = reporter.Rates.find(t.Name + "/" + i.Name);
            if (ours == reporter.Rates.end()) {
                std::printf("  %-22s %-14s not run here\n", t.Name.c_str(), i.Name);
                continue;
            }
            // Rates are bytes per second, so dividing by 1,048,576 gives MiB/s; 4,000 against
            // 5,000 MiB/s prints ratio 0.80.
            std::printf("  %-22s %-14s %8.1f MiB/s vs %8.1f MiB/s  ratio %.2f  path %s\n", t.Name.c_str(),
                        i.Name, ours->second / (1 << 20), ref->second / (1 << 20), ours->second / ref->second,
                        PathOf(t, i).c_str());
        }
    }
    benchmark::Shutdown();
    return 0;
}
