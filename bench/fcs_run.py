#!/usr/bin/env python3
"""A whole FCS run from Python beside the correlation alone, in the same run.

Writes a 10 s "IT02" file of four channels in 1 us bins (Poisson counts of
mean 2, one record per bin: 10^7 records, 250 MB), then

- the kernels: bench/fcs_bench --kernels-of=FILE times the run's own loop
  correlating the six pairs of the four channels over the dense bin-1 lags
  (directly and by FFT) on the file's series already in memory, and the read
  of the file alone;
- the whole run: veskara.fluorescence_correlation_spectroscopy with the same
  six pairs, from the call until its calculation file is in the data folder
  (read, move, correlate, save), in a temporary home folder.

It prints both times (medians) and the overhead (whole run minus kernels, over
the kernels) for each method, its median and range over the repeats; the goal is
an overhead of at most 20%. The file is written before any timing, so every step
finds it in the page cache. Each repeat times the kernels and both whole runs,
so that a ratio compares times taken at about the same load, the kernels first
in half of the repeats and last in the others, after an untimed one of each.

    build/venv/bin/python bench/fcs_run.py [--seconds 10] [--repeats 6] [build/release/bench/fcs_bench]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import veskara
from peer_timing import alternating_rounds

PAIRS = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]


def write_it02(path, seconds, seed=5):
    bins = int(seconds * 1_000_000)
    header = json.dumps({"channels": [0, 1, 2, 3], "channel_names": {}, "bin_width_micros": 1,
                         "acquisition_time_millis": int(seconds * 1000), "laser_period_ns": 25.0}).encode()
    rng = np.random.default_rng(seed)
    records = np.zeros(bins, dtype=[("t", "<f8"), ("mask", "u1"), ("c", "<u4", (4,))])
    records["t"] = (np.arange(bins) + 0.5) * 1000.0
    records["mask"] = 0b1111
    records["c"] = rng.poisson(2.0, (bins, 4))
    with open(path, "wb") as f:
        f.write(b"IT02" + len(header).to_bytes(4, "little") + header)
        f.write(records.tobytes())


def whole_run(source, home, use_fft, seconds):
    """Seconds from the call until the calculation file is there."""
    data = os.path.join(home, ".veskara", "data")
    shutil.rmtree(os.path.join(home, ".veskara"), ignore_errors=True)
    os.makedirs(data)
    # A second name of the same file: the run moves it away, the source stays.
    os.link(source, os.path.join(data, "intensity-tracing_bench.bin"))
    start = time.perf_counter()
    veskara.fluorescence_correlation_spectroscopy(PAIRS, 1, [0, 1, 2, 3], 1, int(seconds * 1000), False, True,
                                                  "bench", True, use_fft)
    deadline = time.monotonic() + 600
    while not any(n.startswith("fcs_calc") for n in os.listdir(data)):
        if time.monotonic() > deadline:
            sys.exit("the calculation file did not appear")
        time.sleep(0.001)
    return time.perf_counter() - start


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default=os.path.join(here, "..", "build", "release", "bench", "fcs_bench"))
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the trace (1 us bins)")
    parser.add_argument("--repeats", type=int, default=6,
                        help="measurements of each method; the median and range of the ratio are shown")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"benchmark program not found: {args.binary} (build it, or pass its path)")

    print(f"machine load (1 min): {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    samples = {"direct": [], "FFT": []}
    reads = []
    with tempfile.TemporaryDirectory(prefix="vesk-fcs-run-") as work:
        source = os.path.join(work, "trace.bin")
        write_it02(source, args.seconds)
        size = os.path.getsize(source)
        print(f"{args.seconds:g} s trace, 4 channels, 1 us bins: {size / 1e6:.0f} MB; 6 pairs, dense bin-1 lags")
        home = os.path.join(work, "home")
        os.environ["HOME"] = home

        def kernels():
            out = subprocess.run([args.binary, f"--kernels-of={source}", "--repeats=1"], check=True,
                                 capture_output=True, text=True).stdout
            return json.loads(out)

        def whole_runs():
            return {use_fft: whole_run(source, home, use_fft, args.seconds) for use_fft in (False, True)}

        for k, runs in alternating_rounds(kernels, whole_runs, max(args.repeats, 1)):
            reads.append(k["read_s"])
            for use_fft, key in ((False, "direct_s"), (True, "fft_s")):
                samples["FFT" if use_fft else "direct"].append((runs[use_fft], k[key]))

    read_s = statistics.median(reads)
    print(f"reading the file alone: {read_s:.3f} s ({size / read_s / 1e6:.0f} MB/s), median of {len(reads)} "
          f"({min(reads):.3f} to {max(reads):.3f} s)")
    print()
    print(f"{'method':>7} | {'whole run s':>11} {'kernels s':>10} | {'overhead':>9} {'range':>15}"
          f"  (goal <= 0.20; medians of {len(reads)})")
    for name, pairs in samples.items():
        ratios = sorted((run_s - kernel_s) / kernel_s for run_s, kernel_s in pairs)
        run_s = statistics.median(r for r, _ in pairs)
        kernel_s = statistics.median(k for _, k in pairs)
        print(f"{name:>7} | {run_s:11.3f} {kernel_s:10.3f} | {statistics.median(ratios):9.3f} "
              f"{ratios[0]:6.3f} to {ratios[-1]:.3f}")
    print(f"machine load (1 min) at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
