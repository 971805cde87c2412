// How fast spectroscopy's `process` counts, in words per second on one core,
// for 1, 4 and 8 channels, bin widths of 10, 100 and 1000 us, without a
// reference file and with one of 1 and 4 harmonics, each against a plain
// sequential read of the same words in the same run (paired_rounds.hpp:
// alternate rounds, median and range of the ratio). The records go to /dev/null: what is measured is the
// counting, the records and the phasors, not the disk. Then the phasor cost of
// a closed bin of 8 channels, in microseconds (median of rounds).
//
//   spectroscopy_bench [--rounds=N] [--filter=REGEX] [--json]
//
// Names read "C ch, B us, H" (H: "no reference" or "reference, N harmonic(s)").
// Its numpy peer runs in spectroscopy_numpy.py, which takes the words from
// this program (--dump-words=PATH) and prints all rates side by side.
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "busy_capture.hpp"
#include "process_loop.hpp"
#include "word_dump.hpp"
#include "experiments/spectroscopy/phasors.hpp"
#include "experiments/spectroscopy/spectroscopy.hpp"
#include "platform/vector_unit.hpp"

namespace {

// 512 MiB: beyond the caches (300 MiB of L3 here), so the read peer reads
// memory, as intensity tracing's does.
constexpr std::size_t WORDS = std::size_t{1} << 27;

// 8 channels at 2 to 9 million photons per second each, decays of 1 to 4.5
// ns at 80 MHz, a few markers: about 45 words per microsecond.
const std::vector<std::uint32_t>& words() {
    static const std::vector<std::uint32_t> held = vesk::bench::busy_words(vesk::Layout::Mhz80, 0.1, WORDS);
    return held;
}

std::string reference_path(std::size_t channels, std::uint32_t harmonics) {
    const std::string path = fmt::format("/tmp/vesk-spectroscopy-bench-{}-{}-{}.json", ::getpid(), channels, harmonics);
    std::string text = fmt::format("{{\"harmonics\": {}, \"calibrations\": [", harmonics);
    for (std::size_t c = 0; c < channels; ++c) {
        text += c ? ", [" : "[";
        for (std::uint32_t h = 0; h < harmonics; ++h) text += h ? ", [0.1, 0.9]" : "[0.1, 0.9]";
        text += "]";
    }
    text += "]}";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return path;
}

std::string case_name(std::size_t channels, std::uint32_t bin_us, std::uint32_t harmonics) {
    const std::string ref = harmonics == 0 ? "no reference"
                                           : fmt::format("reference, {} harmonic{}", harmonics, harmonics > 1 ? "s" : "");
    return fmt::format("{} ch, {} us, {}", channels, bin_us, ref);
}

// Runs of process with one set of parameters; the files it names are removed
// when the program ends.
struct ProcessCase {
    vesk::SpectroscopyParameters params;
    std::string reference;

    ProcessCase(std::size_t channels, std::uint32_t bin_us, std::uint32_t harmonics) {
        for (std::size_t c = 0; c < channels; ++c) params.enabled_channels.push_back(static_cast<std::uint32_t>(c));
        params.bin_width_micros = bin_us;
        params.frequency_mhz = 80.0;
        params.data_file = "/dev/null";
        // A file of its own: the end of a run without a reference removes it.
        params.phasors_file = fmt::format("/tmp/vesk-spectroscopy-bench-{}-phasors.bin", ::getpid());
        if (harmonics > 0) {
            reference = reference_path(channels, harmonics);
            params.reference_file = reference;
            params.harmonics = harmonics;
        }
    }
    ~ProcessCase() {
        std::remove(params.phasors_file.c_str());
        if (!reference.empty()) std::remove(reference.c_str());
    }
    vesk::bench::TimedRun run() const {
        const vesk::SpectroscopyParameters p = params;
        return vesk::bench::process_run(words(), vesk::SpectroscopyExperiment::CHUNK_LEN,
                                        [p] { return vesk::SpectroscopyExperiment::create(p); });
    }
};

// Phasors of one closed bin: raw phasors of every harmonic in one pass, then
// the calibrated points, for 8 channels; microseconds a bin, median of rounds.
double phasor_us_per_bin(std::uint32_t harmonics, int rounds) {
    constexpr std::size_t channels = 8;
    constexpr int bins = 2000;
    vesk::phasors::HarmonicBank bank(harmonics);
    std::vector<vesk::phasors::RawPhasor> raw(channels * harmonics);
    std::vector<std::uint32_t> hist(channels * 256);
    for (std::size_t i = 0; i < hist.size(); ++i) hist[i] = static_cast<std::uint32_t>((i * 7 + i / 256) % 13);
    double sink = 0;
    std::vector<double> us;
    for (int r = 0; r < rounds + 1; ++r) {
        const double s = vesk::bench::seconds_of([&] {
            for (int b = 0; b < bins; ++b) {
                bank.raw_phasors(hist.data(), channels, raw);
                for (const auto& x : raw) sink += vesk::phasors::phasor_point(x, {0.1, 0.9}).first;
            }
        });
        if (r > 0) us.push_back(s / bins * 1e6);
    }
    asm volatile("" : : "r"(sink));
    return vesk::bench::median_of(us);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = vesk::bench::dump_words_if_asked(argc, argv, words)) return *code;
    const auto o = vesk::bench::parse_paired_options(
        argc, argv, "spectroscopy_bench [--rounds=N] [--filter=REGEX] [--json] [--dump-words=PATH]");
    const auto& w = words();
    const auto read = vesk::bench::sequential_read_run(w);
    if (!o.json) {
        std::printf("%zu words, 80 MHz layout, %d rounds, counting on %s\n", w.size(), o.rounds,
                    vesk::vector_unit_name(vesk::widest_vector_unit()));
        vesk::bench::print_paired_header("process vs sequential read", "read", "M words/s");
    }
    for (std::size_t channels : {8, 4, 1}) {
        for (std::uint32_t bin_us : {100, 10, 1000}) {
            for (std::uint32_t harmonics : {0, 1, 4}) {
                const std::string name = case_name(channels, bin_us, harmonics);
                if (!vesk::bench::selected(o, name)) continue;
                const ProcessCase c(channels, bin_us, harmonics);
                vesk::bench::print_paired(
                    vesk::bench::run_paired(name, static_cast<double>(w.size()), c.run(), read, o.rounds), o.json);
            }
        }
    }
    for (std::uint32_t harmonics : {1, 4, 16}) {
        const std::string name = fmt::format("phasors of a closed bin, 8 ch, {} harmonic{}", harmonics,
                                             harmonics > 1 ? "s" : "");
        if (!vesk::bench::selected(o, name)) continue;
        const double us = phasor_us_per_bin(harmonics, o.rounds);
        if (o.json) {
            std::printf("{\"name\": \"%s\", \"us_per_bin\": %.4f}\n", name.c_str(), us);
        } else {
            std::printf("%-44s %9.3f us a bin\n", name.c_str(), us);
        }
    }
    return 0;
}
