// Data-word decoding (micro-time bin plus macro time) per layout, beside a
// plain sequential read of the same words, in alternating rounds on one
// thread (paired_rounds.hpp: each first in half of the rounds, median and
// range of the ratio).
//
//   decode_bench [--rounds=N] [--filter=REGEX] [--json]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "experiments/frequency_bits.hpp"
#include "process_loop.hpp"

namespace {

using vesk::FrequencyBits;
using vesk::Layout;

constexpr std::size_t WORDS = std::size_t{1} << 27;  // 512 MiB, beyond the caches (300 MiB of L3 here)

const char* layout_name(Layout l) {
    switch (l) {
        case Layout::Mhz80: return "80MHz";
        case Layout::Mhz40: return "40MHz";
        case Layout::Mhz20: return "20MHz";
        case Layout::Mhz10: return "10MHz";
        case Layout::Pico80: return "100ps80MHz";
        case Layout::Pico40: return "100ps40MHz";
    }
    return "?";
}

// The words of one layout: a photon-dense stream (every channel the layout
// has, decays, markers), so that the bins vary as in a real run.
std::vector<std::uint32_t> words_of(Layout l) {
    vesk::capture::CaptureModel m;
    m.layout = l;
    m.duration_ns = INFINITY;
    m.line_period_ns = 1e5;
    m.pixel_period_ns = 1e3;
    const FrequencyBits& b = vesk::frequency_bits(l);
    for (std::uint32_t c = 0; c < 8; ++c)
        if (vesk::photon_mask(b, c)) m.channels[c] = {1e6, vesk::capture::MicroTimeModel::decay(1.0 + c, 0.1, 1.0)};
    auto stream = vesk::capture::CaptureStream::create(m);
    std::vector<std::uint32_t> words(WORDS);
    if (!stream || stream->fill(words) != WORDS) {
        std::fprintf(stderr, "cannot make the words of %s\n", layout_name(l));
        std::exit(1);
    }
    return words;
}

// What an experiment does per word, reduced to its decoding: the bin of each
// channel rule the layout has, the macro time, and the bin-closing test.
vesk::bench::TimedRun decode_run(std::span<const std::uint32_t> words, Layout l) {
    return [words, l]() -> double {
        const FrequencyBits bits = vesk::frequency_bits(l);
        const double period = vesk::capture::nominal_laser_period_ns(l);
        vesk::MacroTimeState macro;
        std::uint64_t bin_sum = 0, closed = 0;
        double bin_start = 0.0;
        const double bin_width = 1e4;
        const double s = vesk::bench::seconds_of([&] {
            if (bits.pico) {
                for (std::uint32_t w : words) {
                    bin_sum += vesk::micro_bin_pico(w, bits, bits.coarse_shift);
                    bin_sum += vesk::micro_bin_pico(w, bits, bits.coarse_shift_2);
                    const double t = vesk::macro_time_ns(w, macro, period);
                    if (t - bin_start > bin_width) bin_start = t, ++closed;
                }
            } else {
                for (std::uint32_t w : words) {
                    bin_sum += vesk::micro_bin_normal(w, bits);
                    const double t = vesk::macro_time_ns(w, macro, period);
                    if (t - bin_start > bin_width) bin_start = t, ++closed;
                }
            }
        });
        asm volatile("" : : "r"(bin_sum), "r"(closed), "x"(bin_start));
        return s;
    };
}

}  // namespace

int main(int argc, char** argv) {
    const auto o = vesk::bench::parse_paired_options(argc, argv, "decode_bench [--rounds=N] [--filter=REGEX] [--json]");
    if (!o.json) {
        std::printf("%zu words a layout, %d rounds\n", WORDS, o.rounds);
        vesk::bench::print_paired_header("decode vs sequential read", "read", "M words/s");
    }
    for (Layout l : vesk::ALL_LAYOUTS) {
        const std::string name = std::string("decode, ") + layout_name(l);
        if (!vesk::bench::selected(o, name)) continue;
        const std::vector<std::uint32_t> w = words_of(l);
        vesk::bench::print_paired(vesk::bench::run_paired(name, static_cast<double>(w.size()), decode_run(w, l),
                                                          vesk::bench::sequential_read_run(w), o.rounds),
                                  o.json);
    }
    return 0;
}
