#!/usr/bin/env python3
"""End-to-end replay rate from Python: a raw capture of at least 1 GiB replayed
in fake mode, from the start call until ("end",) comes out of pull_from_queue,
beside a plain read of the same file in 1 MiB pieces (the floor any replay
stands on). Subjects:

    intensity, no file     start_intensity_tracing, 8 channels, 1 ms bins
    intensity, data file   the same, writing its data file
    spectroscopy 8 ch      start_spectroscopy, 8 channels, 1000 us bins, 40 MHz

Each round times the plain read and every subject once, on the same
page-cached capture; the plain read goes first in half of the rounds and last
in the others, after one untimed warm-up round. Prints, per subject, the
median and the range over the rounds of its rate as a fraction of the plain
read of the same round.

    build/venv/bin/python bench/replay_rate.py [--capture-tool build/release/tools/vesk-capture]
        [--gib 1.0] [--dir /tmp] [--rounds 6]

The capture (8 channels, 40 MHz word layout) and the module's files go to a
temporary folder, removed at the end; the module's own lines are silenced.
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import veskara

CHANNELS = list(range(8))
RATE_PER_CHANNEL = 4_000_000  # photons/s: one word each, so words/s = 8 x this
SPECTROSCOPY_FIRMWARE = "spectroscopy_40_chsma_in_sysma.vesk"


def plain_read(path):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(view):
            pass


def until_end(start):
    while True:
        got = veskara.pull_from_queue()
        if got and got[-1] == ("end",):
            return time.perf_counter() - start
        time.sleep(0.001)


def intensity(write_data):
    def run():
        start = time.perf_counter()
        veskara.start_intensity_tracing(CHANNELS, 1000, write_data=write_data or None)
        return until_end(start)
    return run


def spectroscopy():
    start = time.perf_counter()
    veskara.start_spectroscopy(CHANNELS, 1000, 40.0, SPECTROSCOPY_FIRMWARE)
    return until_end(start)


class Quiet:
    """The module prints on descriptor 1 itself; send it to /dev/null meanwhile."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--capture-tool", default=os.path.join(here, "..", "build", "release", "tools", "vesk-capture"))
    parser.add_argument("--gib", type=float, default=1.0, help="capture size in GiB (at least)")
    parser.add_argument("--dir", default=None, help="folder for the temporary files")
    parser.add_argument("--rounds", type=int, default=6, help="timed rounds (an even number is fairest)")
    args = parser.parse_args()
    if not os.access(args.capture_tool, os.X_OK):
        sys.exit(f"capture generator not found: {args.capture_tool} (ninja -C build/release tools/vesk-capture)")

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        capture = os.path.join(tmp, "capture.bin")
        config = os.path.join(tmp, "fake.txt")
        words = math.ceil(args.gib * 2**30 / 4)
        duration_ms = math.ceil(words / (RATE_PER_CHANNEL * len(CHANNELS)) * 1000 * 1.01)
        print(f"generating {args.gib} GiB capture ({duration_ms} ms, 8 x {RATE_PER_CHANNEL} photons/s) in {tmp}",
              flush=True)
        rates = [a for c in CHANNELS for a in ("--rate", f"{c}={RATE_PER_CHANNEL}")]
        subprocess.run([args.capture_tool, "--duration-ms", str(duration_ms), "--tau", "4", *rates,
                        "--fake-config", config, capture], check=True, stdout=subprocess.DEVNULL)
        size = os.path.getsize(capture)
        if size < args.gib * 2**30:
            sys.exit(f"the capture came out at {size} bytes, below {args.gib} GiB")

        # The module's files go under the temporary folder; the default
        # firmware names resolve there (fake mode never loads them).
        home = os.path.join(tmp, "home")
        firmwares = os.path.join(tmp, "firmwares")
        os.makedirs(home)
        os.makedirs(firmwares)
        for name in ("intensity_tracing_sma.vesk", SPECTROSCOPY_FIRMWARE):
            open(os.path.join(firmwares, name), "wb").close()
        os.environ["HOME"] = home
        os.environ["FIRMWARES_ROOT"] = firmwares

        def read():
            start = time.perf_counter()
            plain_read(capture)
            return time.perf_counter() - start

        subjects = {"intensity, no file": intensity(False), "intensity, data file": intensity(True),
                    "spectroscopy 8 ch": spectroscopy}
        fractions = {name: [] for name in subjects}
        seconds = {name: [] for name in subjects}
        read_seconds = []
        with Quiet():
            veskara.set_fake(config)
            for r in range(args.rounds + 1):  # round 0: warm-up
                timed = {}
                if r % 2 == 0:
                    timed["read"] = read()
                for name, run in subjects.items():
                    timed[name] = run()
                    # Every run finds the same empty output folder.
                    shutil.rmtree(os.path.join(home, ".veskara"), ignore_errors=True)
                if r % 2 == 1:
                    timed["read"] = read()
                if r == 0:
                    continue
                read_seconds.append(timed["read"])
                for name in subjects:
                    fractions[name].append(timed["read"] / timed[name])
                    seconds[name].append(timed[name])

    print(f"{size / 1e6:.0f} MB, {size // 4} words; {args.rounds} rounds after a warm-up, "
          "the plain read first in half of them")
    print(f"plain read: median {size / statistics.median(read_seconds) / 1e6:.0f} MB/s")
    print(f"{'':24} {'median MB/s':>12} {'of plain read: median':>22} {'range':>12}")
    for name, f in fractions.items():
        mb = size / statistics.median(seconds[name]) / 1e6
        print(f"{name:24} {mb:12.0f} {statistics.median(f):22.2f} {min(f):5.2f}-{max(f):.2f}")
    print("goals: intensity with data file at least 0.9 of the plain read, spectroscopy at least 0.8")


if __name__ == "__main__":
    main()
