#!/usr/bin/env python3
"""End-to-end replay rate from Python: a raw capture of at least 1 GiB replayed
through start_intensity_tracing in fake mode, from the start call until ("end",)
comes out of pull_from_queue, beside a plain read of the same file in 1 MiB
pieces (the floor any replay stands on), measured in turns in the same run.

    build/venv/bin/python bench/replay_rate.py [--capture-tool build/release/tools/vesk-capture]
        [--gib 1.0] [--dir /tmp] [--repeats 2]

The capture (8 channels, 40 MHz word layout) and the module's files go to a
temporary folder, removed at the end; the module's own lines are silenced.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import veskara

CHANNELS = list(range(8))
RATE_PER_CHANNEL = 4_000_000  # photons/s: one word each, so words/s = 8 x this


def plain_read(path):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(view):
            pass


def replay(write_data):
    """One fake run over the whole capture, from the start to its End."""
    start = time.perf_counter()
    veskara.start_intensity_tracing(CHANNELS, 1000, write_data=write_data or None)
    while True:
        got = veskara.pull_from_queue()
        if got and got[-1] == ("end",):
            return time.perf_counter() - start
        time.sleep(0.001)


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
    parser.add_argument("--repeats", type=int, default=2)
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
        # firmware name resolves there (fake mode never loads it).
        home = os.path.join(tmp, "home")
        firmwares = os.path.join(tmp, "firmwares")
        os.makedirs(home)
        os.makedirs(firmwares)
        open(os.path.join(firmwares, "intensity_tracing_sma.vesk"), "wb").close()
        os.environ["HOME"] = home
        os.environ["FIRMWARES_ROOT"] = firmwares

        plain_read(capture)  # into the page cache, like the runs after it
        best = {"plain read": math.inf, "replay, no file": math.inf, "replay, data file": math.inf}
        with Quiet():
            veskara.set_fake(config)
            for _ in range(args.repeats):
                start = time.perf_counter()
                plain_read(capture)
                best["plain read"] = min(best["plain read"], time.perf_counter() - start)
                best["replay, no file"] = min(best["replay, no file"], replay(False))
                best["replay, data file"] = min(best["replay, data file"], replay(True))

    print(f"{size / 1e6:.0f} MB, {size // 4} words, best of {args.repeats}")
    print(f"{'':24} {'MB/s':>9} {'vs plain read':>14}")
    for name, seconds in best.items():
        print(f"{name:24} {size / seconds / 1e6:9.0f} {best['plain read'] / seconds:14.2f}")


if __name__ == "__main__":
    main()
