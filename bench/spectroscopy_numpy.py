#!/usr/bin/env python3
"""Spectroscopy histograms: the C++ experiment beside numpy on the same words.

Takes the words from the C++ benchmark program (its --dump-words option), times
a vectorised numpy computation of what the experiment's data file holds (macro
time from the 13-bit counter and its wraps, the micro-time bin of each word in
the 80 MHz layout, then 256 counts per channel per time bin: what a user would
write with numpy), runs the C++ benchmarks of 8 channels, and prints the rates
side by side with their ratio. Both run on one core in the same run.

    /usr/bin/python3 bench/spectroscopy_numpy.py [build/release/bench/spectroscopy_bench]
"""
import json
import subprocess
import sys

import numpy as np

from peer import benchmark_program, benchmark_words, best_seconds, macro_times_ns

CHANNEL_BITS = (17, 18, 19, 20, 23, 24, 25, 26)  # 80 MHz layout, channels 0 to 7
TICK_NS = 12.5 * 0.99609375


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
    words = benchmark_words(binary)

    numpy_rates = {}
    for bin_us in (10, 100, 1000):
        histograms_numpy(words, bin_us * 1000.0)  # warm-up
        numpy_rates[bin_us] = words.size / best_seconds(lambda: histograms_numpy(words, bin_us * 1000.0), 3)

    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_filter=Process/8/|SequentialRead",
         "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rates[b["run_name"].replace("/real_time", "")] = b["words_per_second"]

    read = rates.get("BM_SequentialRead")
    print(f"{words.size} words, 8 channels, 80 MHz layout")
    print(f"{'':36} {'M words/s':>10} {'vs numpy':>9} {'vs read':>8}")
    for bin_us in (10, 100, 1000):
        np_rate = numpy_rates[bin_us]
        print(f"{f'numpy, {bin_us} us bins':36} {np_rate / 1e6:10.1f} {1.0:9.2f} "
              f"{np_rate / read if read else float('nan'):8.3f}")
        for harmonics, label in ((0, "no reference"), (1, "reference, 1 harmonic"), (4, "reference, 4 harmonics")):
            rate = rates.get(f"BM_SpectroscopyProcess/8/{bin_us}/{harmonics}")
            name = f"process, {label}"
            if rate is None:
                print(f"{name:36} {'missing':>10}")
                continue
            print(f"{name:36} {rate / 1e6:10.1f} {rate / np_rate:9.2f} {rate / read if read else float('nan'):8.3f}")
    if read:
        print(f"{'sequential read':36} {read / 1e6:10.1f}")


if __name__ == "__main__":
    main()
