// Conversion: screen-format definitions of 10, 100 and 1,000 labelled input
// fields (four to a row) converted into a page template and field table.
// "per_field" is the time of one conversion divided by the number of input
// fields: it stays flat when no step of the conversion is quadratic.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_screen.h"
#include "common/log.h"

namespace {

std::string dir;
bool failed = false;   // a conversion failed: the run fails

void Convert(benchmark::State& state) {
    const int fields = int(state.range(0));
    t3z::Bytes def = bench::Screen("SCALE", fields, 4, 8);
    if (bench::Convert(def, dir) != 0) {
        state.SkipWithError("conversion failed");
        failed = true;
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(bench::Convert(def, dir));
    state.counters["per_field"] = benchmark::Counter(double(fields), benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
    state.counters["definition_bytes"] = double(def.size());
}

}  // namespace

BENCHMARK(Convert)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/zatbench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    logOpen((dir + "/bench.log").c_str(), 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    logClose();
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0 && !failed ? 0 : 1;
}
