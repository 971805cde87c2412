#!/usr/bin/env python3
"""Intensity tracing in fake mode: replays a raw capture through the module
veskara, prints the live counts as they arrive, and ends with a summary of the
"IT02" data file written, counts per channel against the rates that the
capture was generated with.

    python tools/demo.py --fake-config FILE --duration-ms MS --rate C=CPS [--rate C=CPS ...]

Run by scripts/demo, which generates the capture first.
"""
import argparse
import json
import math
import struct
import sys

import veskara


def rate(text):
    channel, cps = text.split("=", 1)
    return int(channel), float(cps)


def read_it02(path):
    """The header and the photons per channel number of an intensity-tracing file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"IT02":
        raise SystemExit(f"{path}: not an intensity-tracing data file")
    (n,) = struct.unpack_from("<I", data, 4)
    header = json.loads(data[8 : 8 + n])
    channels = header["channels"]
    totals = dict.fromkeys(channels, 0)
    bins = 0
    pos = 8 + n
    while pos < len(data):
        _, mask = struct.unpack_from("<dB", data, pos)
        pos += 9
        # Counts follow for the channel positions whose mask bit is set.
        for position, channel in enumerate(channels):
            if mask >> (position % 8) & 1:
                totals[channel] += struct.unpack_from("<I", data, pos)[0]
                pos += 4
        bins += mask != 0
    return header, totals, bins


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fake-config", required=True, help="fake-mode configuration file naming the capture")
    parser.add_argument("--duration-ms", type=int, required=True, help="acquisition time (the capture's length)")
    parser.add_argument("--bin-width-us", type=int, default=1000)
    parser.add_argument("--rate", type=rate, action="append", required=True, help="C=CPS asked of the capture")
    args = parser.parse_args()
    rates = dict(args.rate)
    channels = sorted(rates)

    def say(text=""):
        print(text, flush=True)  # in order with the module's own lines

    veskara.set_fake(args.fake_config)
    result = veskara.start_intensity_tracing(
        channels,
        args.bin_width_us,
        acquisition_time_millis=args.duration_ms,
        write_data=True,
        channel_names={str(c): f"channel {c}" for c in channels},
    )
    say(f"writing {result.data_file}")
    say()
    say("live counts (one line per update; photons since the previous one)")
    say("   time ms " + "".join(f"{'ch' + str(c):>10}" for c in channels))

    def show(time_ns, index, counts):
        say(f"{time_ns / 1e6:10.1f} " + "".join(f"{counts[c]:10d}" for c in channels))

    veskara.read_from_queue(show)
    say("(the queue has been silent for 3 s: the run is over)")

    header, totals, bins = read_it02(result.data_file)
    seconds = args.duration_ms / 1000
    say()
    say(f"{result.data_file}: {bins} bins of {header['bin_width_micros']} us, "
        f"acquisition time {header['acquisition_time_millis']} ms")
    say(f"{'channel':>8} {'asked c/s':>12} {'counted':>10} {'measured c/s':>14} {'deviation':>12}")
    worst = 0.0
    for c in channels:
        expected = rates[c] * seconds
        deviation = (totals[c] - expected) / math.sqrt(expected) if expected > 0 else 0.0
        worst = max(worst, abs(deviation))
        say(f"{c:>8} {rates[c]:>12.0f} {totals[c]:>10} {totals[c] / seconds:>14.1f} {deviation:>+9.1f} sd")
    say("(deviation: counted minus rate x time, in Poisson standard deviations)")
    if worst > 5:
        say("the counts do not match the rates asked for")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
