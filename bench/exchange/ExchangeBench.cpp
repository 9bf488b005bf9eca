// Import, export and report benchmarks. Prints, from one run:
//   import ratio = importing a 100,000-record CSV (reader, records dataset, deltas of 100) / reading
//                  the file's bytes alone (goal <= 20); the import reads the file on a thread of
//                  its own, so its time is the wall-clock time (also given on one thread)
//   export ratio = exporting 100,000 records (reading their packet, writing CSV) / writing the same
//                  bytes (goal <= 20)
//   PDF time     = the records report of 1,000 records written as a PDF file
// The server is an in-process stand-in that answers with prepared packets and accepts deltas.
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "exchange/pwdbase/FileStreamEx.h"
#include "exchange/report/RecordsReport.h"
#include "exchange/text/DelimitedReadAhead.h"
#include "exchange/text/DelimitedText.h"
#include "exchange/transfer/RecordExport.h"
#include "exchange/transfer/TextImport.h"
#include "platform/db/DataPacket.h"
#include "platform/ole/Variant.h"

namespace
{

using namespace kastelo;
namespace fs = std::filesystem;

// Times CSV import, CSV export and the PDF report on generated data, with plain file reads and
// writes as baselines. TBenchServer plays the server: the import, export and report code reach it
// through a callback and get ready-made packets back. Files() holds the temporary directory, the
// generated CSV and the exported text, which the export benchmark stores for BM_WriteSameBytes, so
// those two must run in that order. TimesReporter keeps a time per benchmark function, and main
// turns these into the printed ratios.
constexpr int kRecords = 100000;
constexpr int kPdfRecords = 1000;
// These ids tie the data together: Fields() declares them, Records() stores their values in
// columns named f_ plus the id, and ImportCsv maps CSV columns to them. A change here must be
// carried over to the column list in ImportCsv and the values in Records().
const char* const kFieldIds[] = {"fuser", "fpass", "furl", "fnotes"};

TPacketField F(const char* n, TFieldType t, int size = 0)
{
    TPacketField f;
    f.Name = n;
    f.DataType = t;
    f.Size = size;
    return f;
}

Variant PacketOf(const TDataPacket& p)
{
    const auto bytes = p.Write();
    return VarByteArrayOf(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

// The letters hold no semicolon, quote or line break, so the CSV generator can write the text
// without quoting it. The length is inclusive: Text(rng, 4, 16) gives 4 to 16 characters.
std::string Text(std::mt19937& rng, size_t minLen, size_t maxLen)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .-";
    std::string s(minLen + rng() % (maxLen - minLen + 1), ' ');
    for (char& c : s)
        c = letters[rng() % (sizeof(letters) - 1)];
    return s;
}

// One folder, f1, with a null parent. Its id must match the FolderId in the import and export
// options and the folder_id of the generated records.
TDataPacket Folders()
{
    TDataPacket p;
    p.Fields = {F("folder_id", TFieldType::ftString, 26), F("parent_id", TFieldType::ftString, 26),
                F("fields_folder_id", TFieldType::ftString, 26), F("folder_name", TFieldType::ftString, 150),
                F("options", TFieldType::ftInteger)};
    p.Rows.resize(1);
    p.Rows[0].Values = {TDbValue::FromText("f1"), TDbValue(), TDbValue::FromText("f1"),
                        TDbValue::FromText("Accounts"), TDbValue::FromInt(0)};
    return p;
}

TDataPacket Fields()
{
    TDataPacket p;
    p.Fields = {F("section_id", TFieldType::ftString, 26),  F("field_id", TFieldType::ftString, 26),
                F("field_name", TFieldType::ftString, 150), F("field_position", TFieldType::ftInteger),
                F("data_type", TFieldType::ftInteger),      F("options", TFieldType::ftInteger)};
    const char* names[] = {"Title", "User name", "Password", "Address", "Notes"};
    const int options[] = {1, 0, 0, 0x10, 0x20};
    // Row 0 is the title; the others take their id from kFieldIds shifted by one, so i = 3 gives
    // furl, named Address, at position 4.
    for (int i = 0; i < 5; ++i) {
        TPacketRow r;
        r.Values = {TDbValue::FromText("s1"),     TDbValue::FromText(i ? kFieldIds[i - 1] : "ftitle"),
                    TDbValue::FromText(names[i]), TDbValue::FromInt(i + 1),
                    TDbValue::FromInt(3),         TDbValue::FromInt(options[i])};
        p.Rows.push_back(r);
    }
    return p;
}

// With rows = 0 the packet still carries its field list, and TBenchServer gives that as its answer
// when no records are set.
TDataPacket Records(int rows)
{
    std::mt19937 rng(7);
    TDataPacket p;
    p.Fields = {F("record_id", TFieldType::ftString, 26),     F("folder_id", TFieldType::ftString, 26),
                F("options", TFieldType::ftInteger),          F("modified_by", TFieldType::ftInteger),
                F("record_title", TFieldType::ftString, 150), F("time_created", TFieldType::ftDateTime),
                F("time_modified", TFieldType::ftDateTime),   F("user_name", TFieldType::ftString, 150)};
    for (const char* id : kFieldIds)
        p.Fields.push_back(F(("f_" + std::string(id)).c_str(), TFieldType::ftMemo));
    p.Rows.resize(std::size_t(rows));
    for (int i = 0; i < rows; ++i) {
        auto& v = p.Rows[std::size_t(i)].Values;
        // Twelve values, in the order of the eight fixed fields and the four f_ ones. The braced
        // list is evaluated left to right, so the random draws repeat from run to run. Notes are
        // null where i is a multiple of 3 and otherwise hold a line break, which the CSV writer
        // has to cope with.
        v = {TDbValue::FromText("r" + std::to_string(i)),
             TDbValue::FromText("f1"),
             TDbValue::FromInt(0),
             TDbValue::FromInt(0),
             TDbValue::FromText("Record " + std::to_string(i) + " " + Text(rng, 4, 20)),
             TDbValue::FromFloat(46000.5),
             TDbValue::FromFloat(46000.5),
             TDbValue::FromText("alice"),
             TDbValue::FromText(Text(rng, 4, 16)),
             TDbValue::FromText(Text(rng, 8, 20)),
             TDbValue::FromText("https://" + Text(rng, 6, 20)),
             i % 3 ? TDbValue::FromText(Text(rng, 10, 60) + "\r\n" + Text(rng, 5, 30)) : TDbValue()};
    }
    return p;
}

// The in-process server: answers with prepared packets, takes deltas.
struct TBenchServer {
    Variant folders = PacketOf(Folders());
    Variant fields = PacketOf(Fields());
    Variant emptyRecords = PacketOf(Records(0));
    // Left unset for the imports; the export and report benchmarks fill it before their loops.
    Variant records;
    std::size_t deltaBytes = 0; // deltas received
    Variant Call(const std::string& m, const std::vector<Variant>& p)
    {
        if (m == "GetFolders") return folders;
        if (m == "GetFields") return fields;
        if (m == "GetRecords") return records.IsEmpty() ? emptyRecords : records;
        if (m == "ApplyRecords") {
            // Adds 1 for a call whose second parameter is not null, so the total is a number of
            // deltas and not of bytes.
            deltaBytes += p[1].IsNull() ? 0 : 1;
            return Variant::Null();
        }
        return Variant::Null();
    }
};

struct TFiles {
    // The process id keeps two runs at the same time from sharing a directory.
    fs::path dir = fs::temp_directory_path() / ("kastelo-exchange-bench-" + std::to_string(::getpid()));
    std::string csv, exported, copy, pdf;
    std::string exportedBytes;
    TFiles()
    {
        fs::create_directories(dir);
        csv = (dir / "import.csv").string();
        exported = (dir / "export.csv").string();
        copy = (dir / "copy.csv").string();
        pdf = (dir / "report.pdf").string();
        std::mt19937 rng(3);
        // Binary mode keeps the line endings as written. f closes when the constructor returns, so
        // the file is complete before a reader can get its path from Files().
        std::ofstream f(csv, std::ios::binary);
        f << "Title;User name;Password;Address;Notes\r\n";
        // The quoted last column holds a bare newline, so a record spans two physical lines:
        // 100,000 records and the header make 200,001 lines. A reader that split on newlines alone
        // would miss the count the benchmarks check.
        for (int i = 0; i < kRecords; ++i)
            f << "Record " << i << ";" << Text(rng, 4, 16) << ";" << Text(rng, 8, 20) << ";https://"
              << Text(rng, 6, 20) << ";\"" << Text(rng, 10, 60) << "\nsecond line\"\r\n";
    }
    ~TFiles()
    {
        // The error_code overload reports failure without throwing, as a destructor must not let
        // an exception out.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Creates the directory and the CSV on the first call and removes them when the program exits
// normally.
TFiles& Files()
{
    static TFiles f;
    return f;
}

void BM_ReadCsvFileAlone(benchmark::State& state)
{
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        std::FILE* f = std::fopen(Files().csv.c_str(), "rb");
        std::size_t total = 0;
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f))
            total += n;
        std::fclose(f);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadCsvFileAlone)->Unit(benchmark::kMillisecond);

// The same file through the delimited reader alone (no store): the reader's own share of the import.
void BM_ReadCsvThroughReader(benchmark::State& state)
{
    for (auto _ : state) {
        TFileStreamEx file(Files().csv, 0);
        TTextLineSource source(file);
        TDelimitedReader reader(source, ";", 2);
        std::size_t lines = 0, bytes = 0;
        reader.ReadLines([&](const std::vector<std::string_view>& v, TDelimitedMode) {
            ++lines;
            for (const std::string_view s : v)
                bytes += s.size();
            return true;
        });
        // Reaching exactly kRecords shows that the header was left out and that line breaks inside
        // quotes did not split a record.
        if (lines != kRecords) state.SkipWithError("not every record was read");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadCsvThroughReader)->Unit(benchmark::kMillisecond);

// The same file through the reader on a thread of its own, the caller taking the lines' values
// and nothing more: the reading side of the threaded import.
void BM_ReadCsvReadAhead(benchmark::State& state)
{
    for (auto _ : state) {
        TFileStreamEx file(Files().csv, 0);
        TTextLineSource source(file);
        TDelimitedReader reader(source, ";", 2);
        TDelimitedReadAhead ahead(reader, source);
        std::size_t lines = 0, bytes = 0;
        std::vector<std::string_view> values;
        while (const TDelimitedLineBatch* batch = ahead.Next()) {
            for (const TDelimitedLineBatch::TLine& l : batch->Lines()) {
                batch->ValuesOf(l, values);
                ++lines;
                for (const std::string_view s : values)
                    bytes += s.size();
            }
            // The views in values are used up before the batch goes back; keep any use of them
            // ahead of Release.
            ahead.Release(batch);
        }
        if (lines != kRecords) state.SkipWithError("not every record was read");
        benchmark::DoNotOptimize(bytes);
    }
}
// Without UseRealTime the library would pick the iteration count from the calling thread's CPU
// time, which leaves out the reading thread.
BENCHMARK(BM_ReadCsvReadAhead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shared body of the two import benchmarks. The reading mode is set outside the import object, so
// it is put back to Thread at the end for whatever runs next.
void ImportCsv(benchmark::State& state, TTextImportReading reading)
{
    SetTextImportReading(reading);
    for (auto _ : state) {
        TBenchServer server;
        TTextImportOptions o;
        o.FileName = Files().csv;
        o.DbId = "db1";
        o.FolderId = "f1";
        o.StartLine = 2;
        // In the order of the CSV columns: Title goes to record_title, User name to fuser, and so
        // on to Notes and fnotes.
        o.ColumnFields = {"record_title", "fuser", "fpass", "furl", "fnotes"};
        TTextImport import(
            [&](const std::string& m, const std::vector<Variant>& p) { return server.Call(m, p); }, o);
        const auto r = import.Run();
        if (r.Records != kRecords) state.SkipWithError("not every record was imported");
        benchmark::DoNotOptimize(server.deltaBytes);
    }
    SetTextImportReading(TTextImportReading::Thread);
}

// The import as it runs: the file read on a thread of its own while the records are stored.
void BM_ImportCsv100000(benchmark::State& state)
{
    ImportCsv(state, TTextImportReading::Thread);
}
BENCHMARK(BM_ImportCsv100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same import read and stored on one thread.
void BM_ImportCsv100000OneThread(benchmark::State& state)
{
    ImportCsv(state, TTextImportReading::Single);
}
BENCHMARK(BM_ImportCsv100000OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportCsv100000(benchmark::State& state)
{
    TBenchServer server;
    // Prepared before the loop, so generating and packing the records is not timed.
    server.records = PacketOf(Records(kRecords));
    for (auto _ : state) {
        TExportOptions o;
        o.DbId = "db1";
        o.FolderId = "f1";
        o.Scope = esCurrentFolder | esExportMode;
        const auto r = ExportRecords(
            [&](const std::string& m, const std::vector<Variant>& p) { return server.Call(m, p); }, o,
            Files().exported);
        if (r.Records != kRecords) state.SkipWithError("not every record was exported");
    }
    // Read back after the loop, outside the timing, so that BM_WriteSameBytes can write the very
    // same bytes. That benchmark is registered after this one and finds an empty string if this
    // one did not run.
    std::ifstream f(Files().exported, std::ios::binary);
    Files().exportedBytes.assign(std::istreambuf_iterator<char>(f), {});
}
BENCHMARK(BM_ExportCsv100000)->Unit(benchmark::kMillisecond);

void BM_WriteSameBytes(benchmark::State& state)
{
    const std::string& bytes = Files().exportedBytes;
    for (auto _ : state) {
        std::FILE* f = std::fopen(Files().copy.c_str(), "wb");
        // Writes in pieces of 256 KiB with a shorter last one: 600,000 bytes go out as 262,144,
        // 262,144 and 75,712.
        for (std::size_t at = 0; at < bytes.size(); at += 256 * 1024)
            std::fwrite(bytes.data() + at, 1, std::min<std::size_t>(256 * 1024, bytes.size() - at), f);
        std::fclose(f);
    }
}
BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond);

void BM_Pdf1000Records(benchmark::State& state)
{
    TBenchServer server;
    server.records = PacketOf(Records(kPdfRecords));
    TExportOptions o;
    o.DbId = "db1";
    o.FolderId = "f1";
    o.Scope = esCurrentFolder;
    for (auto _ : state) {
        // The data is collected again in each pass because d is moved into the report, so the time
        // covers collecting as well as writing.
        TRecordsReportData d = CollectRecordsReport(
            [&](const std::string& m, const std::vector<Variant>& p) { return server.Call(m, p); }, o);
        d.Title = "Accounts";
        TPrintTemplate t;
        t.Name = kDefaultTemplateName;
        TRecordsReport(std::move(d), t).WritePdf(Files().pdf);
    }
}
BENCHMARK(BM_Pdf1000Records)->Unit(benchmark::kMillisecond)->Iterations(3);

class TimesReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> Times; // ms
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The median arrives after the single repetitions and overwrites them. Keying by function
        // name leaves out suffixes such as /real_time and /iterations:3, so main can look up plain
        // names.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
                Times[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Set before QGuiApplication is constructed, as it picks its platform plugin then. Offscreen
    // lets the benchmark run without a display, and a value already in the environment is kept.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto t = [&](const char* n) { return reporter.Times.count(n) ? reporter.Times[n] : 0.0; };
    std::printf("\nCSV: %d records, %ju bytes\n", kRecords, std::uintmax_t(fs::file_size(Files().csv)));
    if (t("BM_ReadCsvFileAlone") > 0)
        std::printf("import / reading the file  = %.1f x   (goal <= 20)\n",
                    t("BM_ImportCsv100000") / t("BM_ReadCsvFileAlone"));
    if (t("BM_ReadCsvFileAlone") > 0 && t("BM_ImportCsv100000OneThread") > 0)
        std::printf("import on one thread / reading the file = %.1f x\n",
                    t("BM_ImportCsv100000OneThread") / t("BM_ReadCsvFileAlone"));
    // Bytes / 1e3 / milliseconds equals MB/s: 12,000,000 bytes in 100 ms give 120.
    if (t("BM_ReadCsvFileAlone") > 0 && t("BM_ReadCsvThroughReader") > 0)
        std::printf("reader alone / reading the file = %.1f x (%.0f MB/s)\n",
                    t("BM_ReadCsvThroughReader") / t("BM_ReadCsvFileAlone"),
                    double(fs::file_size(Files().csv)) / 1e3 / t("BM_ReadCsvThroughReader"));
    if (t("BM_WriteSameBytes") > 0)
        std::printf("export / writing the bytes = %.1f x   (goal <= 20)\n",
                    t("BM_ExportCsv100000") / t("BM_WriteSameBytes"));
    std::printf("PDF of %d records: %.0f ms\n", kPdfRecords, t("BM_Pdf1000Records"));
    benchmark::Shutdown();
    return 0;
}
