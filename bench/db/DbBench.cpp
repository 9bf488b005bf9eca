// Data packet and dataset benchmarks. Prints, from one run:
//   read ratio  = reading a 100,000-row packet of 10 mixed fields / memcpy of its bytes (goal <= 20)
//   sort ratio  = sorting those rows by a string field / std::sort of the same strings (goal <= 2)
//   delta time  = writing the delta of 10,000 modified rows
// With --benchmark_repetitions=N the ratios use the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataPacket.h"

namespace
{

using namespace kastelo;

// Times the packet and dataset code on generated rows beside two plain baselines, memcpy and
// std::sort, and prints ratios between them. MakePacket builds rows from a fixed seed, PacketBytes
// keeps the serialised large packet for the benchmarks that share it, and the delta benchmark
// makes a smaller one. RatioReporter keeps one time per benchmark function while the library
// prints, and main looks those times up by function name, so renaming a benchmark means changing
// its lookup in main too.
constexpr int kRows = 100000;
constexpr int kDeltaRows = 10000;

// The length runs from minLen to maxLen inclusive: for 8 and 40 it is 8 plus 0 to 32. maxLen must
// not be below minLen, as the subtraction is unsigned and would wrap.
std::string RandomText(std::mt19937& rng, size_t minLen, size_t maxLen)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
    std::string s(minLen + rng() % (maxLen - minLen + 1), ' ');
    // sizeof(letters) counts the closing NUL, so 1 is taken off to keep it out of the text.
    for (char& c : s)
        c = letters[rng() % (sizeof(letters) - 1)];
    return s;
}

TPacketField F(const char* n, TFieldType t, int size = 0)
{
    TPacketField f;
    f.Name = n;
    f.DataType = t;
    f.Size = size;
    return f;
}

TDataPacket MakePacket(int rows)
{
    std::mt19937 rng(42);
    TDataPacket p;
    p.Fields = {F("record_id", TFieldType::ftString, 26),  F("record_title", TFieldType::ftString, 150),
                F("user_name", TFieldType::ftString, 50),  F("options", TFieldType::ftInteger),
                F("file_size", TFieldType::ftLargeint),    F("score", TFieldType::ftFloat),
                F("time_created", TFieldType::ftDateTime), F("deleted", TFieldType::ftBoolean),
                F("image_index", TFieldType::ftSmallint),  F("notes", TFieldType::ftMemo)};
    p.Rows.resize(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        auto& r = p.Rows[static_cast<size_t>(i)];
        // The values follow the order of Fields. A braced list is evaluated left to right, so the
        // draws from rng come in a fixed order and the data repeats from run to run. image_index
        // is null where i is a multiple of 7 and notes where it is a multiple of 3, so row 21
        // lacks both and the reader meets nulls too.
        r.Values = {TDbValue::FromText(RandomText(rng, 26, 26)),
                    TDbValue::FromText(RandomText(rng, 8, 40)),
                    TDbValue::FromText(RandomText(rng, 4, 12)),
                    TDbValue::FromInt(static_cast<int32_t>(rng())),
                    TDbValue::FromInt(static_cast<int64_t>(rng()) << 8),
                    TDbValue::FromFloat(rng() / 7.0),
                    TDbValue::FromFloat(45000 + rng() % 1000 + 0.5),
                    TDbValue::FromBool(rng() & 1),
                    i % 7 ? TDbValue::FromInt(static_cast<int16_t>(rng())) : TDbValue(),
                    i % 3 ? TDbValue::FromText(RandomText(rng, 10, 60)) : TDbValue()};
    }
    return p;
}

// Built once, on the first call. The benchmarks call it before their loops, so making the packet
// is not timed.
const std::vector<uint8_t>& PacketBytes()
{
    static const std::vector<uint8_t> b = MakePacket(kRows).Write();
    return b;
}

void BM_MemcpyPacket(benchmark::State& state)
{
    const auto& src = PacketBytes();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyPacket)->Unit(benchmark::kMillisecond);

void BM_ReadPacket(benchmark::State& state)
{
    const auto& src = PacketBytes();
    for (auto _ : state) {
        // p is destroyed at the end of the pass, so the time covers freeing the rows as well as
        // decoding them.
        TDataPacket p = TDataPacket::Read(src.data(), src.size());
        benchmark::DoNotOptimize(p.Rows.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ReadPacket)->Unit(benchmark::kMillisecond);

void BM_LoadDataSet(benchmark::State& state)
{
    const auto& src = PacketBytes();
    for (auto _ : state) {
        TClientDataSet ds;
        ds.SetDataBytes(src.data(), src.size());
        benchmark::DoNotOptimize(ds.RecordCount());
    }
}
BENCHMARK(BM_LoadDataSet)->Unit(benchmark::kMillisecond);

void BM_SortDataSetByString(benchmark::State& state)
{
    TClientDataSet ds;
    ds.SetDataBytes(PacketBytes().data(), PacketBytes().size());
    for (auto _ : state) {
        ds.SetIndexFieldNames("record_title");
        benchmark::DoNotOptimize(ds.RecNo());
        // The second index change runs with the timer stopped, so the figure holds just the change
        // to record_title and the RecNo call after it.
        state.PauseTiming();
        ds.SetIndexFieldNames("");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SortDataSetByString)->Unit(benchmark::kMillisecond);

void BM_StdSortStrings(benchmark::State& state)
{
    const TDataPacket p = TDataPacket::Read(PacketBytes().data(), PacketBytes().size());
    std::vector<std::string> base;
    // Values[1] is record_title, the second field in MakePacket. If the fields are reordered, this
    // index must follow, or the two sorts work on different strings.
    for (const auto& r : p.Rows)
        base.emplace_back(r.Values[1].Text());
    std::vector<std::string> v;
    for (auto _ : state) {
        // Sorting leaves v in order, so it is refilled from the unsorted copy with the timer
        // stopped.
        state.PauseTiming();
        v = base;
        state.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_StdSortStrings)->Unit(benchmark::kMillisecond);

// The rows are modified once, before timing; the loop measures building the delta and taking its
// size.
void BM_WriteDelta10000Modified(benchmark::State& state)
{
    const std::vector<uint8_t> bytes = MakePacket(kDeltaRows).Write();
    TClientDataSet ds;
    ds.SetDataBytes(bytes.data(), bytes.size());
    TField& title = ds.FieldByName("record_title");
    TField& options = ds.FieldByName("options");
    // The added "!" guarantees that each row's title really changes, and at 41 characters at most
    // it stays within the field's 150.
    for (ds.First(); !ds.Eof(); ds.Next()) {
        ds.Edit();
        title.SetAsString(title.AsString() + "!");
        options.SetAsInteger(7);
        ds.Post();
    }
    size_t size = 0;
    for (auto _ : state) {
        Variant d = ds.Delta();
        size = VarArrayBytes(d).size();
        benchmark::DoNotOptimize(size);
    }
    state.counters["delta_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteDelta10000Modified)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> Times; // ms

private:
    // Names whose median has arrived; a plain iteration time may no longer replace it.
    std::map<std::string, bool> medians_;

public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Real time per iteration in the run's unit (ms); with repetitions, the median.
        for (const Run& r : runs) {
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                Times[name] = r.GetAdjustedRealTime();
                medians_[name] = true;
            } else if (r.run_type == Run::RT_Iteration && !medians_[name]) {
                // With repetitions the iteration runs come first, so this time is provisional
                // until the median replaces it; without them it is final.
                Times[name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Gives 0.0 for a benchmark that did not run, for instance one left out by a filter. The
    // checks below use this to avoid dividing by zero.
    auto t = [&](const char* n) {
        auto it = reporter.Times.find(n);
        return it == reporter.Times.end() ? 0.0 : it->second;
    };
    std::printf("\npacket: %d rows, 10 fields, %zu bytes\n", kRows, PacketBytes().size());
    if (t("BM_MemcpyPacket") > 0)
        std::printf("read packet / memcpy      = %.1f x   (goal <= 20)\n",
                    t("BM_ReadPacket") / t("BM_MemcpyPacket"));
    if (t("BM_MemcpyPacket") > 0)
        std::printf("load dataset / memcpy     = %.1f x\n", t("BM_LoadDataSet") / t("BM_MemcpyPacket"));
    if (t("BM_StdSortStrings") > 0)
        std::printf("sort by string / std::sort = %.2f x  (goal <= 2)\n",
                    t("BM_SortDataSetByString") / t("BM_StdSortStrings"));
    if (t("BM_WriteDelta10000Modified") > 0)
        std::printf("delta of %d modified rows: %.2f ms\n", kDeltaRows, t("BM_WriteDelta10000Modified"));
    benchmark::Shutdown();
    return 0;
}
