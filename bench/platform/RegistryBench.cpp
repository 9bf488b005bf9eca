// Registry hive benchmark. Reads a hive of 160,000 keys written in a scrambled order, as a hive
// edited by hand or merged from several sources may be, and the same hive in sorted order; both
// should cost n log n, so the two figures stay close and grow little faster than the key count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/win/RegistryHive.h"

namespace
{

using namespace kastelo;

std::string Hive(int keys, bool scrambled)
{
    std::string text = "KASTELO-REGISTRY 1\n";
    for (int i = 0; i < keys; ++i) {
        // 7919 is prime and does not divide the key count, so this visits every key once.
        const int k = scrambled ? static_cast<int>((static_cast<long long>(i) * 7919) % keys) : i;
        char name[32];
        std::snprintf(name, sizeof name, "Key%07d", k);
        text += "[Software\\Kastelo\\";
        text += name;
        text += "]\n\"Value\"=sz:\"";
        text += name;
        text += "\"\n";
    }
    return text;
}

void BM_ParseHive(benchmark::State& state)
{
    const std::string text = Hive(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseHive(text, "bench.reg"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseHive)
    ->ArgsProduct({{10000, 160000}, {0, 1}})
    ->ArgNames({"keys", "scrambled"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
