// Replay driver for fuzz targets when libFuzzer is not available (GCC builds): runs every file
// given on the command line (or every file in a given folder), then a bounded, deterministic run
// of inputs mutated from them. Usage: fuzz_x [--runs=N] [--seed=S] [file-or-folder...]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ProcessFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace
{

std::vector<uint8_t> ReadFile(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Applies 1 to 8 edits in place. Edits that need existing bytes do nothing on an empty input,
// which also keeps v.size() from being a zero modulus; only the insertion can make an empty input
// grow.
void Mutate(std::vector<uint8_t>& v, std::mt19937_64& rng)
{
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 6) {
        case 0: // flip a bit
            if (!v.empty()) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1: // random byte
            if (!v.empty()) v[rng() % v.size()] = static_cast<uint8_t>(rng());
            break;
        case 2: // insert bytes
            // The modulus is size + 1 so that the new bytes, one to four copies of one value, can
            // also land at the very end.
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(v.empty() ? 0 : rng() % (v.size() + 1)),
                     1 + rng() % 4, static_cast<uint8_t>(rng()));
            break;
        case 3: // truncate
            if (!v.empty()) v.resize(rng() % v.size());
            break;
        case 4: { // interesting 32-bit value
            static const uint32_t vals[] = {0,      1,       0x7F,       0x80,        0xFF,
                                            0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
            if (v.size() >= 4) {
                const uint32_t x = vals[rng() % std::size(vals)];
                // The last offset that fits is size - 4: with 6 bytes, rng() % 3 gives 0 to 2, and
                // offset 2 fills bytes 2 to 5. memcpy is used because the offset need not be
                // aligned.
                std::memcpy(v.data() + rng() % (v.size() - 3), &x, 4);
            }
            break;
        }
        default: // duplicate a slice
            if (v.size() > 1) {
                // a + n never passes the end: with 10 bytes and a = 7, n is 1 to 3.
                const size_t a = rng() % v.size(), n = 1 + rng() % (v.size() - a);
                // A copy is needed, because inserting a vector's own range into itself is
                // undefined.
                std::vector<uint8_t> slice(v.begin() + static_cast<std::ptrdiff_t>(a),
                                           v.begin() + static_cast<std::ptrdiff_t>(a + n));
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(rng() % v.size()), slice.begin(),
                         slice.end());
            }
            break;
        }
    }
    // One slice edit can double the input, so several in a row grow it fast; this caps a mutated
    // input at 1 MiB.
    if (v.size() > (1u << 20)) v.resize(1u << 20);
}

} // namespace

int main(int argc, char** argv)
{
    if (!kastelo::test::SetUpTestProgram()) return 1;
    long runs = 10000;
    unsigned long long seed = 1;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            runs = std::strtol(a.c_str() + 7, nullptr, 10);
        } else if (a.rfind("--seed=", 0) == 0) {
            seed = std::strtoull(a.c_str() + 7, nullptr, 10);
        } else if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::directory_iterator(a))
                if (e.is_regular_file()) corpus.push_back(ReadFile(e.path()));
        } else if (std::filesystem::is_regular_file(a)) {
            corpus.push_back(ReadFile(a));
        }
    }
    // One empty input stands in for a missing corpus, so that corpus.size() is never a zero
    // modulus in the loop below.
    if (corpus.empty()) corpus.emplace_back();
    for (const auto& c : corpus)
        LLVMFuzzerTestOneInput(c.data(), c.size());
    std::mt19937_64 rng(seed);
    for (long r = 0; r < runs; ++r) {
        // Each run mutates a fresh copy, so edits do not build up from run to run and the corpus
        // stays as it was read.
        std::vector<uint8_t> v = corpus[rng() % corpus.size()];
        Mutate(v, rng);
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    std::printf("%zu corpus inputs, %ld mutated runs: no crash\n", corpus.size(), runs);
    return 0;
}
