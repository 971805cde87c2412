#!/usr/bin/env python3
"""Intensity-tracing counting: the C++ experiment beside numpy on the same words.

Takes the words from the C++ benchmark program (its --dump-words option), times
a vectorised numpy count of them (macro time from the 13-bit counter and its
wraps, then photons per channel per 1 ms bin: what a user would write with
numpy), runs the C++ benchmarks, and prints the rates side by side with their
ratio. Both run on one core in the same run.

    /usr/bin/python3 bench/intensity_tracing_numpy.py [build/release/bench/intensity_tracing_bench]
"""
import json
import subprocess

import numpy as np

from peer import benchmark_program, benchmark_words, best_seconds, macro_times_ns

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
    binary = benchmark_program("intensity_tracing_bench")
    words = benchmark_words(binary)

    counts = count_numpy(words)  # warm-up
    numpy_s = best_seconds(lambda: count_numpy(words), 5)
    numpy_rate = words.size / numpy_s

    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=3",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rates[b["run_name"].split("/")[0]] = b["items_per_second"]

    print(f"{words.size} words, 8 channels, 1 ms bins, {counts.shape[1]} bins, "
          f"{int(counts.sum())} photons")
    print(f"{'':32} {'M words/s':>10} {'vs numpy':>9}")
    print(f"{'numpy (vectorised)':32} {numpy_rate / 1e6:10.1f} {1.0:9.2f}")
    for name, label in (("BM_IntensityTracingProcess", "process, data file"),
                        ("BM_IntensityTracingProcessTimeTagger", "process, data + time-tagger file")):
        rate = rates.get(name)
        if rate is None:
            print(f"{label:32} {'missing':>10}")
            continue
        print(f"{label:32} {rate / 1e6:10.1f} {rate / numpy_rate:9.2f}")


if __name__ == "__main__":
    main()
