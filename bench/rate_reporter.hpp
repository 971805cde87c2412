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
    explicit RateReporter(std::string counter) : counter_(std::move(counter)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const bool kept = r.run_type == Run::RT_Iteration ? !r.error_occurred : r.aggregate_name == "mean";
            if (!kept) continue;
            auto it = r.counters.find(counter_);
            if (it != r.counters.end()) rates[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> rates;

private:
    std::string counter_;
};

}  // namespace vesk::bench
