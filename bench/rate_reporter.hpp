#pragma once
// The console reporter, keeping one counter (a rate) of each benchmark by the
// name it was registered under, for the ratio table printed after the runs:
// from single runs, or the mean of repetitions.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vesk::bench {

class RateReporter : public benchmark::ConsoleReporter {
public:
    // With `full_names`, benchmarks with arguments are told apart by them
    // ("BM_X/8/100/0"); else they share their function's name.
    explicit RateReporter(std::string counter, bool full_names = false)
        : counter_(std::move(counter)), full_names_(full_names) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const bool kept = r.run_type == Run::RT_Iteration ? !r.error_occurred : r.aggregate_name == "mean";
            if (!kept) continue;
            auto it = r.counters.find(counter_);
            if (it == r.counters.end()) continue;
            std::string name = r.run_name.function_name;
            if (full_names_ && !r.run_name.args.empty()) name += "/" + r.run_name.args;
            rates[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> rates;

private:
    std::string counter_;
    bool full_names_;
};

}  // namespace vesk::bench
