// Writing numbers as JSON text: our writer against nlohmann's own dump, on an
// array shaped like a saved FCS calculation (G values near 1, some tiny).
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "experiments/json_text.hpp"

namespace {

const nlohmann::json& sample() {
    static const nlohmann::json values = [] {
        std::mt19937_64 rng(7);
        std::normal_distribution<double> g(1.0, 0.05);
        nlohmann::json a = nlohmann::json::array();
        for (int i = 0; i < 100000; ++i) a.push_back(i % 10 == 0 ? g(rng) * 1e-7 : g(rng));
        return a;
    }();
    return values;
}

void BM_VeskJsonText(benchmark::State& state) {
    const auto& v = sample();
    for (auto _ : state) benchmark::DoNotOptimize(vesk::json_text::dump(v));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(v.size()));
}
BENCHMARK(BM_VeskJsonText);

void BM_NlohmannDump(benchmark::State& state) {
    const auto& v = sample();
    for (auto _ : state) benchmark::DoNotOptimize(v.dump());
    state.SetItemsProcessed(state.iterations() * static_cast<long>(v.size()));
}
BENCHMARK(BM_NlohmannDump);

// Keeps each benchmark's time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.times.find("BM_VeskJsonText");
    const auto peer = reporter.times.find("BM_NlohmannDump");
    if (ours != reporter.times.end() && peer != reporter.times.end() && peer->second > 0) {
        std::printf("json text of 100000 doubles: vesk/nlohmann time ratio %.2f\n", ours->second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
