#!/usr/bin/env python3
"""FCS computation beside numpy and scipy, measured in the same run.

Runs bench/fcs_bench (the C++ direct and FFT correlation of one and four
pairs of Poisson series over the dense lag lists of bin widths 1 and 10, for
N = 10^6, 10^7 and the prime 10,000,019, and the reading of a 1 GiB "IT02"
file), times the peers on series of the same kind and size, and prints the
times side by side with their ratios and the goals:

- direct: numpy, one dot product per lag over the same lags (a pair after
  another, as numpy users write it);
- FFT: scipy.fft of the centred series (two real transforms, the product,
  the inverse: all lags); FFTW's own transforms the same way
  (bench/fcs_bench --time-fftw).

Like for like, bench/fcs_bench --time-fft for N = 10^6 and 10^7 (--time-direct
for N = 10^6) runs in rounds that alternate with its peer (each first in half
of them), after a warm-up of each, on the same number of threads:

- one pair on one thread: against scipy.fft with workers=1 and against FFTW's
  own transforms on one thread (numpy with one BLAS thread for the direct
  sums, in a process of its own);
- one pair on all cores: against FFTW's threaded transforms of the same
  length, which spread one transform over the threads as the C++ does
  (scipy.fft runs a single 1-D transform on one thread whatever `workers`
  says); numpy with as many BLAS threads for the direct sums;
- as many pairs as cores, on all cores: against scipy.fft of those pairs as
  one batch (a row a series) with workers set to the core count, which puts
  a row on each thread.

The median and the range of each ratio over the rounds are printed. The table
above them times C++ on all cores and numpy on its BLAS's own threads. The
prime N = 10,000,019 is set against N = 10^7 in the same way, on all cores.

The numpy direct peer takes about 10 ms per lag at N = 10^7; by default it is
timed for one pair (the four-pair figure is not measured) and, with --quick,
only for N = 10^6. numpy's BLAS follows OPENBLAS_CORETYPE where it is set; to
time it at full speed, run this script with that variable (and
OPENBLAS_L2_SIZE) unset.

    /usr/bin/python3 bench/fcs_peers.py [--quick] [--rounds 6] [build/release/bench/fcs_bench]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

import numpy as np
import scipy.fft

from peer_timing import alternating_rounds, best_seconds, ratio_summary, seconds_of

SIZES = (1_000_000, 10_000_000, 10_000_019)
FAIR_FFT_SIZES = (1_000_000, 10_000_000)
FAIR_DIRECT_SIZE = 1_000_000  # the numpy peer takes some 10 s a round at 10^7
BIN_WIDTHS = (1, 10)
PAIRS = (1, 4)


def series(n, seed):
    return np.random.default_rng(seed).poisson(2.0, n).astype(np.float64)


def numpy_direct(a, b, lags):
    ya, yb = a - a.mean(), b - b.mean()
    n = a.size
    return [float(np.dot(ya[: n - g], yb[g:])) for g in lags if g < n]


def scipy_fft(a, b, workers):
    """The circular correlation of the centred series zero-padded to a fast
    length of at least 2N - 1: c_k = sum a_j b_(j+k) at index k."""
    n = a.size
    length = scipy.fft.next_fast_len(2 * n - 1, real=True)
    fa = scipy.fft.rfft(a - a.mean(), length, workers=workers)
    fb = scipy.fft.rfft(b - b.mean(), length, workers=workers)
    fb *= fa.conj()
    return scipy.fft.irfft(fb, length, workers=workers)[:n]


def scipy_fft_batch(a, b, workers):
    """scipy_fft of the pairs (rows of a with the rows of b) as one batch."""
    n = a.shape[1]
    length = scipy.fft.next_fast_len(2 * n - 1, real=True)
    fa = scipy.fft.rfft(a - a.mean(axis=1, keepdims=True), length, axis=-1, workers=workers)
    fb = scipy.fft.rfft(b - b.mean(axis=1, keepdims=True), length, axis=-1, workers=workers)
    fb *= fa.conj()
    return scipy.fft.irfft(fb, length, axis=-1, workers=workers)[:, :n]


def fair_fft(binary, n, pairs, threads, peer, rounds):
    """(C++ seconds, peer seconds) of each round, alternating: `pairs` pairs on
    `threads` threads against scipy.fft (one pair, or the pairs as a batch) or
    FFTW's transforms of one pair (peer "fftw")."""
    cpp = Server([binary, f"--time-fft={n},{pairs},{threads}"])
    try:
        if peer == "fftw":
            other = Server([binary, f"--time-fftw={n},{threads}"])
            try:
                return alternating_rounds(cpp, other, rounds)
            finally:
                other.close()
        if pairs == 1:
            a, b = series(n, 0), series(n, 1)
            return alternating_rounds(cpp, lambda: seconds_of(lambda: scipy_fft(a, b, threads)), rounds)
        a = np.stack([series(n, 2 * p) for p in range(pairs)])
        b = np.stack([series(n, 2 * p + 1) for p in range(pairs)])
        return alternating_rounds(cpp, lambda: seconds_of(lambda: scipy_fft_batch(a, b, threads)), rounds)
    finally:
        cpp.close()


class Server:
    """A timing server: a process that prints "ready", then the seconds of one
    call for each line it is sent."""

    def __init__(self, command, env=None):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if self.process.stdout.readline().strip() != "ready":
            sys.exit(f"{command[0]} did not start")

    def __call__(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def fair_direct(binary, n, threads, rounds):
    """(C++ seconds, numpy seconds) of each round: one pair, alternating; numpy
    runs in a process of its own whose BLAS has `threads` threads."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    cpp = Server([binary, f"--time-direct={n},1,{threads}"])
    try:
        peer = Server([sys.executable, os.path.abspath(__file__), binary, f"--serve-numpy-direct={n}"], env=env)
        try:
            return alternating_rounds(cpp, peer, rounds)
        finally:
            peer.close()
    finally:
        cpp.close()


def serve_numpy_direct(binary, n):
    a, b = series(n, 0), series(n, 1)
    lags = [int(x) for x in run(binary, "--print-lags=1").split()]
    numpy_direct(a, b, lags)
    print("ready", flush=True)
    for _ in sys.stdin:
        print(f"{seconds_of(lambda: numpy_direct(a, b, lags)):.6f}", flush=True)


def run(binary, *args):
    return subprocess.run([binary, *args], check=True, capture_output=True, text=True).stdout


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default=os.path.join(here, "..", "build", "release", "bench", "fcs_bench"))
    parser.add_argument("--quick", action="store_true", help="time the numpy direct peer only for N = 10^6")
    parser.add_argument("--rounds", type=int, default=6, help="alternating rounds of each like-for-like comparison")
    parser.add_argument("--serve-numpy-direct", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_numpy_direct:
        return serve_numpy_direct(args.binary, args.serve_numpy_direct)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"benchmark program not found: {args.binary} (build it, or pass its path)")

    sys.stdout.reconfigure(line_buffering=True)  # each line as it comes, also into a pipe
    print(f"machine load (1 min): {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(run(args.binary, "--check").strip())
    print(run(args.binary, "--memory").strip())

    out = run(args.binary, "--benchmark_format=json")
    cpp = {}
    read_rate = None
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b["run_name"]
        if name.startswith("BM_RetrieveIntensities"):
            read_rate = b["bytes_per_second"]
            continue
        kind = "direct" if name.startswith("BM_Direct") else "fft"
        fields = dict(part.split(":") for part in name.split("/")[1:] if ":" in part)
        cpp[(kind, int(fields["n"]), int(fields["pairs"]), int(fields["bin"]))] = b["real_time"] / 1e3

    lags = {w: [int(x) for x in run(args.binary, f"--print-lags={w}").split()] for w in BIN_WIDTHS}
    rows = []
    for n in SIZES:
        data = [series(n, p) for p in range(2)]
        for pairs in PAIRS:
            for w in BIN_WIDTHS:
                numpy_s = None
                if pairs == 1 and (n == SIZES[0] or (not args.quick and n != SIZES[2])):
                    numpy_s = best_seconds(lambda: numpy_direct(data[0], data[1], lags[w]), 1)
                rows.append((n, pairs, w, cpp.get(("direct", n, pairs, w)), numpy_s, cpp.get(("fft", n, pairs, w))))

    def cell(x):
        return f"{x:9.3f}" if x is not None else f"{'-':>9}"

    def ratio(x, y):
        return f"{x / y:7.3f}" if x is not None and y is not None else f"{'-':>7}"

    print()
    print(f"{'N':>10} {'pairs':>5} {'bin':>4} | {'direct s':>9} {'numpy s':>9} {'ratio':>7} | {'FFT s':>9}"
          f"  (C++ on all cores, numpy one call on its BLAS's threads)")
    for n, pairs, w, d, npy, f in rows:
        print(f"{n:>10} {pairs:>5} {w:>4} | {cell(d)} {cell(npy)} {ratio(d, npy)} | {cell(f)}")

    cores = os.cpu_count()
    print()
    print("Like for like: over the dense bin-1 lags on as many threads as the peer (alternating rounds; "
          "times are medians)")
    fair = {}
    cases = [("direct", FAIR_DIRECT_SIZE, 1, 1, "numpy"), ("direct", FAIR_DIRECT_SIZE, 1, cores, "numpy")]
    for n in FAIR_FFT_SIZES:
        cases += [("FFT", n, 1, 1, "scipy"), ("FFT", n, 1, 1, "fftw"), ("FFT", n, 1, cores, "fftw"),
                  ("FFT", n, cores, cores, "scipy")]
    for kind, n, pairs, threads, peer in cases:
        if kind == "direct":
            times = fair_direct(args.binary, n, threads, args.rounds)
            peer_name = f"numpy, {threads} BLAS thread{'s' if threads > 1 else ''}"
        else:
            times = fair_fft(args.binary, n, pairs, threads, peer, args.rounds)
            if peer == "fftw":
                peer_name = f"FFTW, {threads} thread{'s' if threads > 1 else ''}"
            else:
                peer_name = f"scipy.fft workers={threads}" + (f", the {pairs} pairs as one batch" if pairs > 1 else "")
        median, text = ratio_summary(times)
        fair[(kind, n, pairs, threads, peer)] = median
        cpp_s = statistics.median(s for s, _ in times)
        peer_s = statistics.median(p for _, p in times)
        print(f"  {kind:>6} N={n:>10}, {pairs} pair{'s' if pairs > 1 else ' '} on {threads} thread"
              f"{'s' if threads > 1 else ' '}: C++ {cpp_s:.3f} s, {peer_name} {peer_s:.3f} s; ratio {text}")

    print()
    print("goals")
    d = cpp.get(("direct", 10_000_000, 1, 1))
    if d is not None:
        print(f"  direct N=10^7, one pair, dense bin-1 lags: {d:.3f} s (goal <= 0.5 s)")
    median = fair.get(("FFT", 10_000_000, 1, 1, "scipy"))
    if median is not None:
        print(f"  FFT N=10^7, one pair, 1 thread: median {median:.3f} x scipy.fft's time with workers=1 (goal <= 0.3)")
    prime = Server([args.binary, f"--time-fft=10000019,1,{cores}"])
    try:
        smooth = Server([args.binary, f"--time-fft=10000000,1,{cores}"])
        try:
            _, text = ratio_summary(alternating_rounds(prime, smooth, args.rounds))
        finally:
            smooth.close()
    finally:
        prime.close()
    print(f"  FFT prime N=10000019 against N=10^7, one pair, {cores} threads: {text} (goal <= 1.5)")
    if read_rate is not None:
        print(f"  retrieve_intensities of a 1 GiB file: {read_rate / 1e6:.0f} MB/s (goal >= 500)")
    print(f"machine load (1 min) at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
