// Opening a sister database of 10,000 records with an AES-and-Serpent cascade and 10 MiB of
// attachments, against decrypting the same bytes with OpenSSL's AES alone in the same run.
#include "PwdWriter.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>

namespace
{

using namespace kastelo;
using namespace kastelo::test;

constexpr int kRecords = 10000;
constexpr int kAttachments = 40;
// 10 MiB is 10,485,760 bytes; divided by 40 this gives exactly 262,144 bytes per attachment, so
// nothing is lost to integer division. A count that does not divide evenly would make the total
// slightly less than 10 MiB.
constexpr std::size_t kAttachmentBytes = (std::size_t(10) << 20) / kAttachments;

// Builds the database in memory, then keeps it in two forms: the file at path, which the open
// benchmarks read, and the same content in bytes, which feeds the OpenSSL baseline and the
// throughput figures.
struct Fixture {
    TempDir dir{"pwdbench"};
    std::string path;
    std::string bytes;
    Fixture()
    {
        WDb w;
        w.Stream.CipherIds = std::string("\x09\x1A", 2); // AES outside, Serpent on the file
        w.Stream.Utf8 = true;
        w.Users = {{G(1), "Admin", Verifier("correct horse"), "A", ""}};
        // The fixed seed gives the same passwords and attachment contents in every run. Both draw
        // from this one generator, so changing the number or size of attachments also changes the
        // passwords of later records.
        std::mt19937 g(1);
        WFolder folder;
        folder.Id = G(0x30);
        folder.Name = "All";
        for (int i = 0; i < kRecords; ++i) {
            WRecord r;
            // The argument wraps at 256, so the next two lines store the high and low byte of i to
            // tell the records apart. Record 300 gets 1 and 44. Two bytes keep ids distinct up to
            // 65,536 records.
            r.Id = G(uint8_t(i));
            r.Id[0] = uint8_t(i >> 8);
            r.Id[1] = uint8_t(i);
            const std::string n = std::to_string(i);
            r.Values = {"title " + n,
                        "user" + n,
                        "account " + n,
                        "https://host" + n + ".example",
                        "pw-" + std::to_string(g()),
                        std::string(8, '\0'),
                        std::string(8, '\0'),
                        std::string(8, '\0'),
                        "notes for record " + n,
                        "admin"};
            // The first 40 records get one attachment each, which reuses the record's id.
            if (i < kAttachments) {
                WAttach a;
                a.Id = r.Id;
                a.FileName = "file" + n + ".bin";
                a.Content.resize(kAttachmentBytes);
                for (auto& c : a.Content)
                    c = char(g());
                r.Files.push_back(std::move(a));
            }
            folder.Items.push_back(std::move(r));
        }
        w.Root.Items.push_back(std::move(folder));
        bytes = WriteDb(w);
        path = (dir / "bench.dat").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a benchmark opens it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
};

// Builds the fixture on the first call and shares it afterwards. Because this is lazy, main can
// register the ciphers before WriteDb runs; a namespace-scope object would be built before main.
Fixture& Data()
{
    static Fixture f;
    return f;
}

void BM_OpenDatabase(benchmark::State& state)
{
    Fixture& f = Data();
    // A new TPwdBase per iteration means its construction and destruction are timed along with the
    // opening.
    for (auto _ : state) {
        TPwdBase db;
        db.SetFileName(f.path);
        db.OpenWithPassword("correct horse");
        // Keeps an incomplete load from passing as a fast one.
        if (db.AllRecords().size() != std::size_t(kRecords)) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(db.AllRecords().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes.size()));
}
BENCHMARK(BM_OpenDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenDatabaseAndReadAttachments(benchmark::State& state)
{
    Fixture& f = Data();
    std::string buf(kAttachmentBytes, '\0');
    for (auto _ : state) {
        TPwdBase db;
        db.SetFileName(f.path);
        db.OpenWithPassword("correct horse");
        // The opening is timed here too, so the difference from BM_OpenDatabase is the cost of
        // reading the attachments. One buffer of exactly one attachment's size serves them all.
        for (int i = 0; i < db.FilesArchive().Count(); ++i) {
            auto s = db.FilesArchive()[i].OpenContent();
            s->ReadRaw(buf.data(), buf.size(), false);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes.size()));
}
BENCHMARK(BM_OpenDatabaseAndReadAttachments)->Unit(benchmark::kMillisecond);

// OpenSSL AES-256-CBC alone over the file's bytes.
void BM_OpenSslAesSameBytes(benchmark::State& state)
{
    Fixture& f = Data();
    // CBC works on whole 16-byte blocks, so a tail is dropped: 100 bytes would become 96.
    const std::size_t n = f.bytes.size() / 16 * 16;
    std::string out(n + 16, '\0');
    const unsigned char key[32] = {1, 2, 3}, iv[16] = {};
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        // With padding on, OpenSSL would hold back the last block for a final call. Turning it off
        // lets the single update below output everything.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int len = 0;
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(f.bytes.data()), int(n));
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_OpenSslAesSameBytes)->Unit(benchmark::kMillisecond);

// Prints each result's ratio to the OpenSSL baseline after the usual report.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Keeps the usual console output and stores each time under its benchmark name; a later run of
    // the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    RegisterSisterCiphers();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // If a filter left the baseline out, operator[] yields 0 and the check in the loop below
    // suppresses the ratios. Otherwise 30 ms against 10 ms prints 3.0x.
    const double base = reporter.times["BM_OpenSslAesSameBytes"];
    std::printf("file size: %zu bytes, %d records, %d attachments of %zu bytes\n", Data().bytes.size(),
                kRecords, kAttachments, kAttachmentBytes);
    for (const auto& [name, t] : reporter.times)
        if (base > 0 && name != "BM_OpenSslAesSameBytes")
            std::printf("%s / OpenSSL AES alone: %.1fx\n", name.c_str(), t / base);
    benchmark::Shutdown();
    return 0;
}
