#pragma once
// Fair same-run comparisons of a subject against its peer: after one untimed
// run of each, they run alternately for a number of rounds, the subject first
// in half of them, on the same words (already in memory) and on one thread;
// each round gives the ratio of the subject's rate to the peer's, and the
// median and range of those ratios are printed. A single figure from a
// loaded machine says little; a median with its range says what to expect.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::bench {

// One timed run; returns its seconds. Untimed preparation (making an
// experiment) happens inside, around the clock.
using TimedRun = std::function<double()>;

// Seconds of `body`.
template <class Body>
double seconds_of(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

struct PairedResult {
    std::string name;
    std::vector<double> subject_rates;  // items per second, per round
    std::vector<double> peer_rates;
    std::vector<double> ratios;  // subject rate / peer rate, per round
};

struct PairedOptions {
    int rounds = 11;
    std::string filter;  // a regular expression on the names; empty: all
    bool json = false;   // one JSON object a line instead of the table
};

// --rounds=N, --filter=REGEX and --json; anything else is refused.
inline PairedOptions parse_paired_options(int argc, char** argv, std::string_view usage) {
    PairedOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a.starts_with("--rounds=")) {
            o.rounds = std::atoi(argv[i] + 9);
        } else if (a.starts_with("--filter=")) {
            o.filter = std::string(a.substr(9));
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--help" || a == "-h") {
            std::printf("%.*s\n", static_cast<int>(usage.size()), usage.data());
            std::exit(0);
        } else {
            std::fprintf(stderr, "unknown argument %s\n%.*s\n", argv[i], static_cast<int>(usage.size()), usage.data());
            std::exit(2);
        }
    }
    if (o.rounds < 2) o.rounds = 2;
    return o;
}

inline bool selected(const PairedOptions& o, const std::string& name) {
    return o.filter.empty() || std::regex_search(name, std::regex(o.filter));
}

// Runs `subject` and `peer` (each over `items` items) alternately.
inline PairedResult run_paired(const std::string& name, double items, const TimedRun& subject, const TimedRun& peer,
                               int rounds) {
    PairedResult r{name, {}, {}, {}};
    (void)subject();
    (void)peer();
    for (int i = 0; i < rounds; ++i) {
        double s, p;
        if (i % 2 == 0) {
            s = subject();
            p = peer();
        } else {
            p = peer();
            s = subject();
        }
        r.subject_rates.push_back(items / s);
        r.peer_rates.push_back(items / p);
        r.ratios.push_back(p / s);
    }
    return r;
}

inline void print_paired_header(const char* subject_label, const char* peer_label, const char* unit) {
    std::printf("%-44s %12s %12s %10s %17s\n", subject_label, unit, peer_label, "ratio", "ratio range");
}

inline void print_paired(const PairedResult& r, bool json) {
    const auto [lo, hi] = std::minmax_element(r.ratios.begin(), r.ratios.end());
    if (json) {
        std::printf("{\"name\": \"%s\", \"rounds\": %zu, \"rate\": %.6g, \"peer_rate\": %.6g, \"ratio\": %.4f, "
                    "\"ratio_min\": %.4f, \"ratio_max\": %.4f}\n",
                    r.name.c_str(), r.ratios.size(), median_of(r.subject_rates), median_of(r.peer_rates),
                    median_of(r.ratios), *lo, *hi);
    } else {
        std::printf("%-44s %12.1f %12.1f %10.3f %8.3f - %.3f\n", r.name.c_str(), median_of(r.subject_rates) / 1e6,
                    median_of(r.peer_rates) / 1e6, median_of(r.ratios), *lo, *hi);
    }
    std::fflush(stdout);
}

}  // namespace vesk::bench
