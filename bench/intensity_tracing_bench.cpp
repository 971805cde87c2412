// Intensity-tracing `process` in words per second on one core: 8 channels,
// 1 ms bins, with the data file alone and with the time-tagger file as well,
// each against a plain sequential read of the same words in the same run
// (paired_rounds.hpp: alternate rounds, median and range of the ratio). The
// files go to /dev/null: what is measured is the counting and the record
// building, not the disk.
//
//   intensity_tracing_bench [--rounds=N] [--filter=REGEX] [--json]
//
// Its peer, a vectorised numpy count of the same words, runs in
// intensity_tracing_numpy.py, which takes the words from this program
// (--dump-words=PATH) and prints both rates side by side.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "busy_capture.hpp"
#include "process_loop.hpp"
#include "word_dump.hpp"
#include "experiments/intensity_tracing/intensity_tracing.hpp"
#include "platform/vector_unit.hpp"

namespace {

// 512 MiB: beyond the caches (300 MiB of L3 here; with 64 MiB the read came
// partly from the cache, at up to twice memory's pace, and swung with it).
constexpr std::size_t WORDS = std::size_t{1} << 27;
constexpr std::uint32_t BIN_WIDTH_MICROS = 1000;

// 8 channels at 2 to 9 million photons per second each with a few markers:
// about 45 words per microsecond, so a 1 ms bin spans some 45,000 words.
const std::vector<std::uint32_t>& words() {
    static const std::vector<std::uint32_t> held = vesk::bench::busy_words(vesk::Layout::Mhz40, 0.0, WORDS);
    return held;
}

vesk::bench::TimedRun process_run(bool time_tagger) {
    vesk::IntensityTracingParameters p;
    p.enabled_channels = {0, 1, 2, 3, 4, 5, 6, 7};
    p.bin_width_micros = BIN_WIDTH_MICROS;
    p.data_file = "/dev/null";
    if (time_tagger) p.time_tagger_file = "/dev/null";
    return vesk::bench::process_run(words(), vesk::IntensityTracingExperiment::CHUNK_LEN,
                                    [p] { return vesk::IntensityTracingExperiment::create(p); });
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = vesk::bench::dump_words_if_asked(argc, argv, words)) return *code;
    const auto o = vesk::bench::parse_paired_options(
        argc, argv, "intensity_tracing_bench [--rounds=N] [--filter=REGEX] [--json] [--dump-words=PATH]");
    const auto& w = words();
    const auto read = vesk::bench::sequential_read_run(w);
    if (!o.json) {
        std::printf("%zu words, 8 channels, 1 ms bins, %d rounds, counting on %s\n", w.size(), o.rounds,
                    vesk::vector_unit_name(vesk::widest_vector_unit()));
        vesk::bench::print_paired_header("process vs sequential read", "read", "M words/s");
    }
    const struct {
        const char* name;
        bool time_tagger;
    } cases[] = {{"process, data file", false}, {"process, data + time-tagger file", true}};
    for (const auto& c : cases) {
        if (!vesk::bench::selected(o, c.name)) continue;
        vesk::bench::print_paired(
            vesk::bench::run_paired(c.name, static_cast<double>(w.size()), process_run(c.time_tagger), read, o.rounds),
            o.json);
    }
    return 0;
}
