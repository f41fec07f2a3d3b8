// The document check on large deliveries: time and the process's peak resident memory while a
// 50 MB document of small elements (and other shapes) is loaded, set and given back.
//   build/bench/CVXML_bench --benchmark_filter=Small
// The target: a 50 MB document peaks at no more than 4 times its size plus 40 MB, in time linear
// in its size (compare the 10 MB and 50 MB rows).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "middleware/CVXML.h"

namespace {

std::string SmallElements(size_t bytes) {
    std::string out = "<?xml version=\"1.0\"?><CVSAPApplication1_0>";
    out.reserve(bytes + 64);
    while (out.size() < bytes) out += "<Item code=\"A1\" k='x'><N>w &amp; v</N></Item>\n";
    out += "<APPNO/></CVSAPApplication1_0>";
    return out;
}

std::string OneBigText(size_t bytes) {
    return "<CVSAPApplication1_0><Drawing>" + std::string(bytes, 'Q') +
           "</Drawing><APPNO/></CVSAPApplication1_0>";
}

double PeakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

template <std::string (*Make)(size_t)>
void Load(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    for (auto _ : state) {
        state.PauseTiming();
        std::string delivered = Make(bytes);
        state.ResumeTiming();
        CVXML document;
        if (!document.LoadXML(std::move(delivered))) state.SkipWithError("refused");
        document.SetNodeText(document.FindNode("APPNO"), "BCUID-7");
        benchmark::DoNotOptimize(document.XMLText().size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["peak_MB"] = PeakMegabytes();
    state.counters["target_MB"] = 4.0 * static_cast<double>(bytes >> 20) + 40.0;
}

BENCHMARK(Load<SmallElements>)
    ->Name("SmallElements")
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Load<OneBigText>)->Name("OneBigText")->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
