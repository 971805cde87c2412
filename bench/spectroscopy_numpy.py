#!/usr/bin/env python3
"""Spectroscopy's histograms: the C++ experiment beside numpy on the same words.

Takes the words from the C++ benchmark program (its --dump-words option), times
a vectorised numpy computation of what the experiment's data file holds (macro
time from the 13-bit counter and its wraps, the micro-time bin of each word in
the 80 MHz layout, then 256 counts per channel per time bin: what a user would
write with numpy), and runs the C++ benchmark program's cases of 8 channels, in
alternate rounds (numpy first in half of them); prints the median and range of
the per-round ratios to numpy of the same bin width, and the program's own
ratios to a sequential read. Both run on one core. The program runs in a
process of its own each round, on its own copy of the same words.

    /usr/bin/python3 bench/spectroscopy_numpy.py [build/release/bench/spectroscopy_bench] [rounds]
"""
import statistics
import sys

import numpy as np

from paired_peer import median_range, program_rates, seconds
from peer_timing import alternating_rounds
from peer import benchmark_program, benchmark_words, macro_times_ns

CHANNEL_BITS = (17, 18, 19, 20, 23, 24, 25, 26)  # 80 MHz layout, channels 0 to 7
TICK_NS = 12.5 * 0.99609375
BIN_WIDTHS_US = (10, 100, 1000)


def histograms_numpy(words, bin_width_ns):
    t = macro_times_ns(words, TICK_NS)
    time_bin = np.floor(t / bin_width_ns).astype(np.int64)
    fine = words & 0xFF
    coarse = (words >> 14) & 7
    micro = 255 - ((fine + (7 - coarse) * 32) & 0xFF).astype(np.int64)
    n_bins = int(time_bin[-1]) + 1
    out = np.empty((8, n_bins * 256), dtype=np.int64)
    for c, bit in enumerate(CHANNEL_BITS):
        flag = ((words >> bit) & 1).astype(bool)
        out[c] = np.bincount(time_bin[flag] * 256 + micro[flag], minlength=n_bins * 256)
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    binary = benchmark_program("spectroscopy_bench")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    words = benchmark_words(binary)
    program_runs = []

    def peer():
        # One figure per round: the rates of the three bin widths, kept by
        # width; the ratio below is taken to the width of each case.
        return {us: words.size / seconds(lambda: histograms_numpy(words, us * 1000.0)) for us in BIN_WIDTHS_US}

    def program():
        r = program_rates(binary, ["--rounds=3", "--filter=^8 ch"])
        program_runs.append(r)
        return {name: x["rate"] for name, x in r.items()}

    # Each case divided by the numpy rate of its own bin width.
    numpy_rates, ratios = {us: [] for us in BIN_WIDTHS_US}, {}
    for q, p in alternating_rounds(program, peer, rounds):
        for us in BIN_WIDTHS_US:
            numpy_rates[us].append(p[us])
        for name, rate in q.items():
            us = int(name.split(",")[1].split()[0])
            ratios.setdefault(name, []).append(rate / p[us])

    print(f"{words.size} words, 8 channels, 80 MHz layout, {rounds} rounds")
    print(f"{'':48} {'M words/s':>10} {'vs numpy':>8} {'range':>16}   {'vs read':>8} {'range':>16}")
    for us in BIN_WIDTHS_US:
        print(f"{f'numpy, {us} us bins':48} {statistics.median(numpy_rates[us]) / 1e6:10.1f}")
        for name, r in ratios.items():
            if int(name.split(",")[1].split()[0]) != us:
                continue
            rates = [run[name]["rate"] for run in program_runs[1:] if name in run]
            reads = [run[name]["ratio"] for run in program_runs[1:] if name in run]
            print(f"{'process ' + name:48} {statistics.median(rates) / 1e6:10.1f} {median_range(r)}   "
                  f"{median_range(reads)}")


if __name__ == "__main__":
    main()
