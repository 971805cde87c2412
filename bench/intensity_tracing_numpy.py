#!/usr/bin/env python3
"""Intensity-tracing counting: the C++ experiment beside numpy on the same words.

Takes the words from the C++ benchmark program (its --dump-words option), times
a vectorised numpy count of them (macro time from the 13-bit counter and its
wraps, then photons per channel per 1 ms bin: what a user would write with
numpy), and runs the C++ benchmark program, in alternate rounds (numpy first in
half of them); prints the median and range of the per-round ratios. Both run on
one core. The program runs in a process of its own each round, on its own copy
of the same words.

    /usr/bin/python3 bench/intensity_tracing_numpy.py [build/release/bench/intensity_tracing_bench] [rounds]
"""
import statistics
import sys

import numpy as np

from peer import benchmark_program, benchmark_words, macro_times_ns
from paired_peer import alternate_rounds, median_range, program_rates, seconds

CHANNEL_BITS = (18, 19, 20, 21, 24, 25, 26, 27)  # 40 MHz layout, channels 0 to 7
TICK_NS = 25.0 * 0.99609375
BIN_WIDTH_NS = 1_000_000.0


def count_numpy(words):
    t = macro_times_ns(words, TICK_NS)
    bins = np.floor(t / BIN_WIDTH_NS).astype(np.int64)
    n_bins = int(bins[-1]) + 1
    counts = np.empty((8, n_bins), dtype=np.int64)
    for c, bit in enumerate(CHANNEL_BITS):
        flag = ((words >> bit) & 1).astype(bool)
        counts[c] = np.bincount(bins[flag], minlength=n_bins)
    return counts


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    binary = benchmark_program("intensity_tracing_bench")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    words = benchmark_words(binary)
    counts = count_numpy(words)

    def peer():
        return words.size / seconds(lambda: count_numpy(words))

    def program():
        return {name: r["rate"] for name, r in program_rates(binary, ["--rounds=3"]).items()}

    numpy_rates, ratios = alternate_rounds(rounds, peer, program)
    print(f"{words.size} words, 8 channels, 1 ms bins, {counts.shape[1]} bins, "
          f"{int(counts.sum())} photons, {rounds} rounds")
    print(f"{'':36} {'M words/s':>10} {'vs numpy':>8} {'range':>16}")
    print(f"{'numpy (vectorised)':36} {statistics.median(numpy_rates) / 1e6:10.1f}")
    for name, r in ratios.items():
        print(f"{name:36} {statistics.median(r) * statistics.median(numpy_rates) / 1e6:10.1f} {median_range(r)}")


if __name__ == "__main__":
    main()
