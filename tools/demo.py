#!/usr/bin/env python3
"""The module veskara in fake mode, step by step.

Intensity tracing: replays a raw capture, prints the live counts as they
arrive, and ends with a summary of the "IT02" data file written, counts per
channel against the rates that the capture was generated with.

Spectroscopy (with --spectroscopy-reference and --spectroscopy-sample):
writes a reference file from a capture of known lifetime, measures a second
capture against it, prints the lifetime found beside the one the capture was
made with, and saves a decay plot and a phasor plot as PNG files.

FCS (with --fcs, once per capture): replays captures of a blinking emitter
through intensity tracing, runs fluorescence_correlation_spectroscopy on each
trace, averages the runs with average_fluorescence_correlation_spectroscopy,
prints the fitted correlation time beside the one the captures were made
with, and saves the averaged G(tau) as a PNG file.

    python tools/demo.py --fake-config FILE --duration-ms MS --rate C=CPS [--rate C=CPS ...]
        [--spectroscopy-reference FILE --spectroscopy-sample FILE --tau-ref-ns NS --tau-ns NS --plots DIR]
        [--fcs FILE [--fcs FILE ...] --fcs-duration-ms MS --blink-on HZ --blink-off HZ --plots DIR]

Run by scripts/demo, which generates the captures first.
"""
import argparse
import json
import math
import os
import struct
import sys
import time

import veskara


def rate(text):
    channel, cps = text.split("=", 1)
    return int(channel), float(cps)


def read_data_file(path, magic, kind):
    """A data file's JSON header, its bytes and where its records start: four
    bytes naming the kind, the header's length (4 bytes) and the header."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != magic:
        raise SystemExit(f"{path}: not {kind} data file")
    (n,) = struct.unpack_from("<I", data, 4)
    return json.loads(data[8 : 8 + n]), data, 8 + n


def read_it02(path):
    """The header and the photons per channel number of an intensity-tracing file."""
    header, data, pos = read_data_file(path, b"IT02", "an intensity-tracing")
    channels = header["channels"]
    totals = dict.fromkeys(channels, 0)
    bins = 0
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


def intensity_tracing_step(fake_config, duration_ms, bin_width_us, rates, say):
    """Replays a capture through intensity tracing; True when the counts match the rates."""
    channels = sorted(rates)
    veskara.set_fake(fake_config)
    result = veskara.start_intensity_tracing(
        channels,
        bin_width_us,
        acquisition_time_millis=duration_ms,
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
    seconds = duration_ms / 1000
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
        return False
    return True


def until_end(limit_s=120):
    """Every tuple pulled from the queue up to and including ("end",)."""
    got, deadline = [], time.monotonic() + limit_s
    while not got or got[-1] != ("end",):
        if time.monotonic() > deadline:
            raise SystemExit("the spectroscopy run did not end")
        got += veskara.pull_from_queue()
        time.sleep(0.02)
    return got


def read_sp01(path):
    """The header and the whole-run micro-time histogram per channel of a spectroscopy data file."""
    header, data, start = read_data_file(path, b"SP01", "a spectroscopy")
    positions = len(header["channels"])
    size = 8 + 1024 * positions
    totals = [[0] * 256 for _ in range(positions)]
    for pos in range(start, len(data), size):
        for p in range(positions):
            for k, v in enumerate(struct.unpack_from("<256I", data, pos + 8 + 1024 * p)):
                totals[p][k] += v
    return header, totals


def spectroscopy_step(reference_config, sample_config, mhz, tau_ref_ns, tau_ns, plots, say):
    """Calibrates against a capture of known lifetime, measures another, plots
    its decay and its phasors; True when the measured lifetime matches."""
    firmware = f"spectroscopy_{int(mhz)}_chsma_in_sysma.vesk"
    harmonics = 2
    say(f"calibration: a Phasors run over a capture of a {tau_ref_ns} ns decay, tau_ns={tau_ref_ns}")
    veskara.set_fake(reference_config)
    reference = veskara.start_spectroscopy([0], 100_000, mhz, firmware, 200, tau_ns=tau_ref_ns,
                                           harmonics=harmonics, calibration_type="Phasors")
    until_end()
    reference_file = reference.data_file + ".calibration.json"
    say(f"wrote {reference_file}")

    say(f"measurement: a capture of a {tau_ns} ns decay against that reference, 10 ms bins")
    veskara.set_fake(sample_config)
    result = veskara.start_spectroscopy([0], 10_000, mhz, firmware, 200, reference_file=reference_file,
                                        harmonics=harmonics)
    messages = until_end()
    points = {}
    for m in messages:
        if m[0] == ("sp_phasors",):
            points.setdefault(m[2][0], []).extend(m[3])
    header, (histogram,) = read_sp01(result.data_file)

    omega = 2 * math.pi * mhz * 1e6
    say()
    say(f"{'harmonic':>9} {'points':>7} {'g':>8} {'s':>8} {'tau phase ns':>13} {'tau mod ns':>11} {'made with ns':>13}")
    worst = 0.0
    for h in sorted(points):
        g = sum(p[0] for p in points[h]) / len(points[h])
        s = sum(p[1] for p in points[h]) / len(points[h])
        # A single exponential: tan(phase) = n w tau, 1 / m^2 = 1 + (n w tau)^2.
        tau_phase = (s / g) / (h * omega) * 1e9
        tau_mod = math.sqrt(max(1 / (g * g + s * s) - 1, 0.0)) / (h * omega) * 1e9
        worst = max(worst, abs(tau_phase - tau_ns) / tau_ns, abs(tau_mod - tau_ns) / tau_ns)
        say(f"{h:>9} {len(points[h]):>7} {g:8.4f} {s:8.4f} {tau_phase:13.3f} {tau_mod:11.3f} {tau_ns:13.3f}")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(plots, exist_ok=True)
    period = header["laser_period_ns"]
    times = [k * period / 256 for k in range(256)]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.semilogy(times, [max(v, 0.5) for v in histogram], drawstyle="steps-post")
    ax.set_xlabel("micro time (ns)")
    ax.set_ylabel("photons")
    ax.set_title(f"Decay of channel 0 over the run ({tau_ns} ns made, {period} ns period)")
    decay_png = os.path.join(plots, "spectroscopy-decay.png")
    fig.savefig(decay_png, dpi=100, bbox_inches="tight")
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(6, 4))
    angles = [math.pi * k / 200 for k in range(201)]
    ax.plot([0.5 + 0.5 * math.cos(a) for a in angles], [0.5 * math.sin(a) for a in angles], "k-", lw=1,
            label="universal semicircle")
    for h in sorted(points):
        ax.plot([p[0] for p in points[h]], [p[1] for p in points[h]], ".", ms=4, label=f"harmonic {h}")
        wt = h * omega * tau_ns * 1e-9
        ax.plot([1 / (1 + wt * wt)], [wt / (1 + wt * wt)], "x", ms=10, color="red")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 0.6)
    ax.set_aspect("equal")
    ax.set_xlabel("g")
    ax.set_ylabel("s")
    ax.set_title(f"Calibrated phasors of 10 ms bins (x: {tau_ns} ns expected)")
    ax.legend(loc="upper right", fontsize=8)
    phasor_png = os.path.join(plots, "spectroscopy-phasors.png")
    fig.savefig(phasor_png, dpi=100, bbox_inches="tight")
    plt.close(fig)
    say()
    say(f"decay plot:  {decay_png}")
    say(f"phasor plot: {phasor_png}")
    if worst > 0.1:
        say("the measured lifetime does not match the one the capture was made with")
        return False
    return True


def wait_for_files(folder, prefix, count, limit_s=60):
    """The names in `folder` starting with `prefix`, once there are `count` of
    them: FCS saves and exports on background jobs after the call returns."""
    deadline = time.monotonic() + limit_s
    while True:
        names = sorted(n for n in os.listdir(folder) if n.startswith(prefix))
        if len(names) >= count:
            return names
        if time.monotonic() > deadline:
            raise SystemExit(f"no {prefix} files appeared in {folder}")
        time.sleep(0.02)


def fcs_step(configs, duration_ms, k_on, k_off, plots, say):
    """Records a trace of each capture, correlates it, averages the runs and
    fits the blinking channel's G(tau); True when the correlation time and the
    amplitude match those the captures were made with."""
    import numpy as np
    from scipy.optimize import curve_fit

    bin_us = 10
    pairs = [(0, 0), (1, 1), (0, 1)]
    data = os.path.expanduser("~/.veskara/data")
    for k, config in enumerate(configs, 1):
        veskara.set_fake(config)
        veskara.start_intensity_tracing([0, 1], bin_us, acquisition_time_millis=duration_ms, write_data=True)
        until_end()
        # The newest run's flags decide what the averaging does: export the result.
        last = k == len(configs)
        started = time.monotonic()
        veskara.fluorescence_correlation_spectroscopy(pairs, len(configs), [0, 1], bin_us, duration_ms, last, False,
                                                      "demo", True, False)
        say(f"run {k}: trace of {duration_ms} ms in {bin_us} us bins correlated in "
            f"{time.monotonic() - started:.2f} s")
        wait_for_files(data, "fcs_calc", k)
        time.sleep(0.02)  # distinct last-write times
    out = veskara.average_fluorescence_correlation_spectroscopy(len(configs))
    exports = wait_for_files(data, "fcs_2", 2)
    say(f"averaged {out.num_acquisitions} runs; exported {' and '.join(exports)} (in the temporary HOME)")

    tau = np.array(out.lag_index) * bin_us * 1e-6
    mean = {tuple(pair): np.array(vectors[0]) for pair, vectors in out.g2_correlations}
    tau_c = 1 / (k_on + k_off)
    amplitude = k_off / k_on

    def model(t, a, tc):
        return a * np.exp(-t / tc)

    window = (tau > 0) & (tau <= 5 * tau_c)
    (a_fit, tc_fit), _ = curve_fit(model, tau[window], mean[(0, 0)][window], p0=(1.0, 1e-3))
    steady = float(np.max(np.abs(mean[(1, 1)][window])))
    say()
    say(f"{'':>22} {'fitted':>10} {'made with':>10}")
    say(f"{'correlation time ms':>22} {tc_fit * 1e3:10.3f} {tau_c * 1e3:10.3f}   (1 / (k_on + k_off))")
    say(f"{'amplitude':>22} {a_fit:10.3f} {amplitude:10.3f}   (k_off / k_on)")
    say(f"steady channel 1: largest |G| beyond lag 0 up to {5 * tau_c * 1e3:.0f} ms {steady:.4f} (expected 0)")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(plots, exist_ok=True)
    # Lags are counted in bins; beyond a tenth of the trace few terms are left.
    shown = (tau > 0) & (tau <= duration_ms * 1e-4)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for pair, label in (((0, 0), "ch 0 (blinking)"), ((1, 1), "ch 1 (steady)"), ((0, 1), "ch 0 x ch 1")):
        ax.semilogx(tau[shown] * 1e3, mean[pair][shown], ".", ms=3, label=label)
    ax.semilogx(tau[shown] * 1e3, model(tau[shown], amplitude, tau_c), "k-", lw=1,
                label=f"(k_off/k_on) exp(-t (k_on + k_off)), {tau_c * 1e3:g} ms")
    ax.set_xlabel("lag (ms)")
    ax.set_ylabel("G(t)")
    ax.set_ylim(-0.2, max(1.2 * amplitude, 0.5))
    ax.set_title(f"FCS: mean of {out.num_acquisitions} runs of {duration_ms} ms ({bin_us} us bins)")
    ax.legend(fontsize=8)
    png = os.path.join(plots, "fcs-correlation.png")
    fig.savefig(png, dpi=100, bbox_inches="tight")
    plt.close(fig)
    say()
    say(f"correlation plot: {png}")
    if abs(tc_fit - tau_c) > 0.1 * tau_c or abs(a_fit - amplitude) > 0.1 * amplitude or steady > 0.05:
        say("the fitted correlation does not match the one the captures were made with")
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fake-config", required=True, help="fake-mode configuration file naming the capture")
    parser.add_argument("--duration-ms", type=int, required=True, help="acquisition time (the capture's length)")
    parser.add_argument("--bin-width-us", type=int, default=1000)
    parser.add_argument("--rate", type=rate, action="append", required=True, help="C=CPS asked of the capture")
    parser.add_argument("--spectroscopy-reference", help="fake-mode configuration naming the reference capture")
    parser.add_argument("--spectroscopy-sample", help="fake-mode configuration naming the sample capture")
    parser.add_argument("--laser-mhz", type=float, default=80.0)
    parser.add_argument("--tau-ref-ns", type=float, default=4.0)
    parser.add_argument("--tau-ns", type=float, default=2.0)
    parser.add_argument("--plots", default=".", help="folder for the PNG plots")
    parser.add_argument("--fcs", action="append", default=[], help="fake-mode configuration of a blinking capture")
    parser.add_argument("--fcs-duration-ms", type=int, default=2000)
    parser.add_argument("--blink-on", type=float, default=400.0, help="rate (1/s) at which channel 0 turns on")
    parser.add_argument("--blink-off", type=float, default=600.0, help="rate (1/s) at which channel 0 turns off")
    args = parser.parse_args()

    def say(text=""):
        print(text, flush=True)  # in order with the module's own lines

    ok = intensity_tracing_step(args.fake_config, args.duration_ms, args.bin_width_us, dict(args.rate), say)
    if args.spectroscopy_reference and args.spectroscopy_sample:
        say()
        say("== spectroscopy")
        ok = spectroscopy_step(args.spectroscopy_reference, args.spectroscopy_sample, args.laser_mhz,
                               args.tau_ref_ns, args.tau_ns, args.plots, say) and ok
    if args.fcs:
        say()
        say("== fluorescence correlation spectroscopy")
        ok = fcs_step(args.fcs, args.fcs_duration_ms, args.blink_on, args.blink_off, args.plots, say) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
