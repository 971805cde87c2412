"""FCS from Python: fluorescence_correlation_spectroscopy on intensity-tracing
files, the saved calculations it leaves, average_fluorescence_correlation_spectroscopy
with its export files, and the stop request from another thread."""

import json
import math
import os
import pathlib
import struct
import subprocess
import textwrap
import threading
import time

import numpy as np
import pytest

import veskara
from conftest import MEMORY_HELPERS, capture_tool

FCS_ARGS = ("correlations", "num_acquisitions", "enabled_channels", "bin_width", "acquisition_time",
            "export_fcs", "export_intensity_tracing", "notes", "tau_high_density", "use_fft_correlation")


def data_folder(folders):
    path = folders.home / ".veskara" / "data"
    path.mkdir(parents=True, exist_ok=True)
    return path


def write_it02(path, series, bin_width_us, channels=None):
    """An intensity-tracing file of count series per channel, one record per
    bin that has a count (as the experiment writes them)."""
    channels = list(series) if channels is None else channels
    header = json.dumps({"channels": channels, "bin_width_micros": bin_width_us,
                         "acquisition_time_millis": 1000}).encode()
    counts = np.array([series[c] for c in channels], dtype=np.uint32)
    out = [b"IT02", struct.pack("<I", len(header)), header]
    if counts.all():  # every channel counts in every bin: records of one size
        records = np.zeros(counts.shape[1], dtype=[("t", "<f8"), ("mask", "u1"), ("c", "<u4", (len(channels),))])
        records["t"] = (np.arange(counts.shape[1]) + 0.5) * bin_width_us * 1000.0
        records["mask"] = (1 << len(channels)) - 1
        records["c"] = counts.T
        pathlib.Path(path).write_bytes(b"".join(out) + records.tobytes())
        return
    for k in range(counts.shape[1]):
        column = counts[:, k]
        mask = sum(1 << i for i, v in enumerate(column) if v)
        if mask:
            out.append(struct.pack("<dB", (k + 0.5) * bin_width_us * 1000.0, mask))
            out.append(column[column != 0].astype("<u4").tobytes())
    pathlib.Path(path).write_bytes(b"".join(out))


def wait_for(condition, what, limit=60.0):
    """Waits until condition() is true (background jobs may take a moment on a busy machine)."""
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.01)


def calculations(folder):
    return sorted(p for p in folder.iterdir() if p.name.startswith("fcs_calc"))


def run_fcs(pairs, bin_width, use_fft=False, export_fcs=False, keep=False, dense=True, notes="", names=None):
    veskara.fluorescence_correlation_spectroscopy(pairs, 1, [0, 1], bin_width, 1000, export_fcs, keep, notes,
                                                  dense, use_fft, names)


def alternating(n):
    """0, 2, 0, 2, ...: mean 1, deviations -1, +1; G(g) = (-1)^g for g < n."""
    return [2 * (k % 2) for k in range(n)]


def test_signatures_and_argument_rules(folders):
    fcs = veskara.fluorescence_correlation_spectroscopy
    assert fcs.__text_signature__ == "(" + ", ".join(FCS_ARGS) + ", channel_names=None)"
    assert veskara.average_fluorescence_correlation_spectroscopy.__text_signature__ == "(num_acquisitions)"
    names = veskara.__all__
    assert names.index("fluorescence_correlation_spectroscopy") == names.index("get_version") + 1
    assert names.index("average_fluorescence_correlation_spectroscopy") == names.index("get_version") + 2
    good = [[(0, 1)], 1, [0, 1], 10, 1000, False, False, "", True, False]
    cases = [
        (0, [[0, 1]], TypeError, "argument 'correlations': 'list' object cannot be converted to 'tuple'"),
        (0, [(0, 1, 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (0, [(0, -1)], OverflowError, None),
        (0, "01", TypeError, "argument 'correlations': "),
        (3, 2**32, OverflowError, "out of range integral type conversion attempted"),
        (5, 1, TypeError, "argument 'export_fcs': 'int' object cannot be converted to 'bool'"),
        (7, None, TypeError, "argument 'notes': "),
        (10, [("0", "a")], TypeError, "argument 'channel_names': 'list' object cannot be converted to 'dict'"),
    ]
    for position, value, exception, text in cases:
        args = good + [None]
        args[position] = value
        with pytest.raises(exception) as raised:
            fcs(*args)
        if text is not None:
            assert str(raised.value).startswith(text), (position, value, str(raised.value))
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'use_fft_correlation'"):
        fcs(*good[:9])
    with pytest.raises(OverflowError):
        veskara.average_fluorescence_correlation_spectroscopy(-1)
    with pytest.raises(TypeError, match="argument 'num_acquisitions'"):
        veskara.average_fluorescence_correlation_spectroscopy("3")
    # Nothing was read or written by any of them.
    assert list(data_folder(folders).iterdir()) == []


@pytest.mark.parametrize("bin_width", [0, 7, 10000])
def test_unsupported_bin_width_is_refused_before_the_file_is_moved(folders, bin_width):
    data = data_folder(folders)
    write_it02(data / "intensity-tracing_1.bin", {0: alternating(100)}, 10)
    with pytest.raises(ValueError, match="^Unsupported bin_width$"):
        run_fcs([(0, 0)], bin_width)
    assert [p.name for p in data.iterdir()] == ["intensity-tracing_1.bin"]


def test_input_that_cannot_be_correlated(folders):
    data = data_folder(folders)
    with pytest.raises(ValueError, match="^Error retrieving intensities data: no intensity-tracing file found$"):
        run_fcs([(0, 1)], 10)
    write_it02(data / "intensity-tracing_1.bin", {0: alternating(100), 1: [1] * 100}, 10)
    with pytest.raises(ValueError, match="^Error retrieving intensities data: channel 3 is not in the "):
        run_fcs([(0, 1), (259, 0)], 10)
    # The file was read and moved all the same.
    assert not (data / "intensity-tracing_1.bin").exists()
    assert (data / "fcs-intensity" / "intensity-tracing_1.bin").exists()
    # A file that holds no bin (only the end record).
    header = json.dumps({"channels": [0], "bin_width_micros": 10}).encode()
    (data / "intensity-tracing_2.bin").write_bytes(
        b"IT02" + struct.pack("<I", len(header)) + header + struct.pack("<dB", 1e4, 0))
    with pytest.raises(ValueError, match="the intensity series of channel 0 is empty"):
        run_fcs([(0, 0)], 10)
    assert calculations(data) == []
    # Nothing to correlate is not an error: an empty calculation is saved.
    run_fcs([], 10)
    wait_for(lambda: calculations(data), "the calculation file")
    saved = json.loads(calculations(data)[0].read_text())
    assert saved["g2_correlations"] == [] and saved["correlations"] == []


def test_run_correlates_every_pair_and_saves_the_calculation(folders):
    """An alternating series has G(g) = (-1)^g at every lag below its length,
    directly and by FFT; a constant one has no covariance at all."""
    data = data_folder(folders)
    n = 1000
    series = {0: alternating(n), 1: [3] * n}
    names = {"0": "donor", "1": "acceptor", 2: "int key", "x": "not a number"}
    for use_fft in (False, True):
        write_it02(data / f"intensity-tracing_{use_fft}.bin", series, 1)
        before = set(calculations(data))
        run_fcs([(0, 0), (256, 0), (0, 1)], 1, use_fft=use_fft, notes='a "note"\n', names=names)
        assert (data / "fcs-intensity" / f"intensity-tracing_{use_fft}.bin").exists()
        wait_for(lambda: set(calculations(data)) - before, "the calculation file")
        (path,) = set(calculations(data)) - before
        assert len(path.name) == 70
        saved = json.loads(path.read_text())
        assert list(saved) == ["intensities_length", "correlations", "num_acquisitions", "enabled_channels",
                               "bin_width", "acquisition_time", "notes", "channel_names", "export_fcs",
                               "export_intensity_tracing", "lag_index", "g2_correlations", "use_fft_correlation"]
        assert saved["intensities_length"] == 1000 * 1000 // 1
        assert saved["correlations"] == [[0, 0], [256, 0], [0, 1]]
        assert saved["channel_names"] == {"0": "donor", "1": "acceptor"}
        assert saved["notes"] == 'a "note"\n' and saved["use_fft_correlation"] is use_fft
        lags = saved["lag_index"]
        assert lags[:3] == [0, 1, 2] and lags[-1] == 60000000
        expected = [(-1.0) ** g if g < n else 0.0 for g in lags]
        got = {tuple(pair): vectors for pair, vectors in saved["g2_correlations"]}
        assert set(got) == {(0, 0), (256, 0), (0, 1)}
        for pair in ((0, 0), (256, 0)):
            (g,) = got[pair]
            assert g == pytest.approx(expected, abs=1e-9), (use_fft, pair)
        assert got[(0, 1)] == [[0.0] * len(lags)]


def test_average_merges_the_newest_runs_and_exports(folders):
    data = data_folder(folders)
    n = 400
    shapes = [alternating(n), [1 + (k % 3) for k in range(n)], [5 * (k % 4 == 0) for k in range(n)]]
    for k, shape in enumerate(shapes):
        write_it02(data / f"intensity-tracing_{k}.bin", {0: shape, 1: shape[::-1]}, 10)
        # The newest run's flags decide: export, delete the processed files.
        run_fcs([(0, 0), (0, 1)], 10, export_fcs=k == 2, keep=k != 2, notes=f"run {k}", names={"1": "b"})
        wait_for(lambda: len(calculations(data)) == k + 1, "the calculation file")
        time.sleep(0.02)  # distinct last-write times
    files = sorted(calculations(data), key=lambda p: p.stat().st_mtime_ns, reverse=True)
    saved = [json.loads(p.read_text()) for p in files]

    out = veskara.average_fluorescence_correlation_spectroscopy(5)
    assert type(out).__name__ == "PostProcessingFCSOutput"
    assert not hasattr(out, "channel_names") and not hasattr(out, "use_fft_correlation")
    assert out.num_acquisitions == 5 and out.notes == "run 2" and out.export_fcs and not out.export_intensity_tracing
    assert out.correlations == [(0, 0), (0, 1)]
    assert out.lag_index == saved[0]["lag_index"] and out.bin_width == 10
    # Pairs in the order the runs asked for them.
    order = [pair for pair, _ in out.g2_correlations]
    assert order == [tuple(p) for p, _ in saved[0]["g2_correlations"]] == [(0, 0), (0, 1)]
    for pair, vectors in out.g2_correlations:
        runs = [dict((tuple(p), v) for p, v in s["g2_correlations"])[pair][0] for s in saved]
        assert vectors[1:] == runs  # newest first
        assert vectors[0] == [(runs[0][j] + runs[1][j] + runs[2][j]) / 3 for j in range(len(runs[0]))]
    assert not (data / "fcs-intensity").exists()

    wait_for(lambda: len([p for p in data.iterdir() if p.name.startswith("fcs_2")]) == 2, "the export files")
    (fcs1,) = data.glob("fcs_2*.bin")
    blob = fcs1.read_bytes()
    assert blob[:4] == b"FCS1"
    (l1,) = struct.unpack_from("<I", blob, 4)
    settings = json.loads(blob[8 : 8 + l1])
    (l2,) = struct.unpack_from("<I", blob, 8 + l1)
    assert len(blob) == 12 + l1 + l2
    values = json.loads(blob[12 + l1 :])
    assert settings == {"acquisition_time": 1000, "bin_width": 10, "channel_names": {"1": "b"},
                        "correlations": [[0, 0], [0, 1]], "enabled_channels": [0, 1], "notes": "run 2",
                        "num_acquisitions": 5}
    assert values["lag_index"] == out.lag_index
    assert [[tuple(p), v] for p, v in values["g2_correlations"]] == [[p, v] for p, v in out.g2_correlations]
    (table,) = data.glob("fcs_2*.txt")
    lines = table.read_text().split("\n")
    assert lines[0] == "Tau       " + "".join(
        f"Ch{a + 1} - Ch{b + 1} {suffix}".ljust(25) for a, b in order
        for suffix in ("(Mean)", "(G(t) 1)", "(G(t) 2)", "(G(t) 3)"))
    assert len(lines) == len(out.lag_index) + 2 and lines[-1] == ""
    first = [lines[1][:10]] + [lines[1][10 + 25 * k : 35 + 25 * k] for k in range(8)]
    assert first[0].strip() == "0"
    assert float(first[1]) == pytest.approx(out.g2_correlations[0][1][0][0], abs=1e-15)

    # Fewer runs asked for: the newest only, each pair's mean its one vector.
    one = veskara.average_fluorescence_correlation_spectroscopy(1)
    for pair, vectors in one.g2_correlations:
        assert len(vectors) == 2 and vectors[0] == vectors[1]
    none = veskara.average_fluorescence_correlation_spectroscopy(0)
    assert none.g2_correlations == [] and none.num_acquisitions == 0


def test_average_refuses_what_it_cannot_merge(folders):
    data = data_folder(folders)
    with pytest.raises(ValueError, match="^Error retrieving FCS calculations data: No FCS calculation file in "):
        veskara.average_fluorescence_correlation_spectroscopy(3)
    for k, bin_width in enumerate((10, 100)):
        write_it02(data / f"intensity-tracing_{k}.bin", {0: alternating(300)}, bin_width)
        run_fcs([(0, 0)], bin_width)
        wait_for(lambda: len(calculations(data)) == k + 1, "the calculation file")
        time.sleep(0.02)
    with pytest.raises(ValueError, match="cannot be averaged"):
        veskara.average_fluorescence_correlation_spectroscopy(2)
    assert len(veskara.average_fluorescence_correlation_spectroscopy(1).g2_correlations) == 1
    (data / "fcs_calc_broken.json").write_text("{")
    os.utime(data / "fcs_calc_broken.json", (time.time() + 10, time.time() + 10))
    with pytest.raises(ValueError, match=r"^Error retrieving FCS calculations data: EOF while parsing an object "
                                         r"at line 1 column 1$"):
        veskara.average_fluorescence_correlation_spectroscopy(1)


def test_pairs_keep_the_callers_order(folders):
    """The order asked for is kept in the saved calculation, the averaging and
    both export files (pairs are not listed as their jobs finish)."""
    data = data_folder(folders)
    pairs = [(1, 1), (0, 1), (0, 0), (1, 0)]
    write_it02(data / "intensity-tracing_1.bin", {0: alternating(20000), 1: [1 + k % 3 for k in range(20000)]}, 1)
    run_fcs(pairs, 1, export_fcs=True)
    wait_for(lambda: calculations(data), "the calculation file")
    saved = json.loads(calculations(data)[0].read_text())
    assert [tuple(p) for p, _ in saved["g2_correlations"]] == pairs
    out = veskara.average_fluorescence_correlation_spectroscopy(1)
    assert [p for p, _ in out.g2_correlations] == pairs
    wait_for(lambda: len([p for p in data.iterdir() if p.name.startswith("fcs_2")]) == 2, "the export files")
    blob = next(data.glob("fcs_2*.bin")).read_bytes()
    (l1,) = struct.unpack_from("<I", blob, 4)
    assert [tuple(p) for p, _ in json.loads(blob[12 + l1 :])["g2_correlations"]] == pairs
    header = next(data.glob("fcs_2*.txt")).read_text().split("\n")[0]
    assert header == "Tau       " + "".join(f"Ch{a + 1} - Ch{b + 1}".ljust(25) for a, b in pairs)


def test_a_file_of_another_bin_width_is_refused_before_it_is_moved(folders):
    """Lags are counted in bins: a trace of 10 us bins correlated as 100 us
    bins would have every lag labelled ten times too long."""
    data = data_folder(folders)
    write_it02(data / "intensity-tracing_1.bin", {0: alternating(100)}, 10)
    path = data / "intensity-tracing_1.bin"
    with pytest.raises(ValueError) as raised:
        run_fcs([(0, 0)], 100)
    assert str(raised.value) == (f"Error retrieving intensities data: {path} was recorded with a bin width of 10 us, "
                                 "not the 100 us asked for")
    assert [p.name for p in data.iterdir()] == ["intensity-tracing_1.bin"]
    run_fcs([(0, 0)], 10)
    assert (data / "fcs-intensity" / "intensity-tracing_1.bin").exists()


def test_a_run_that_would_not_fit_in_memory_is_refused_before_the_file_is_moved(folders):
    """Two records 2^40 bins apart: a series of 2^40 + 1 values of 8 bytes, and
    an FFT autocorrelation job of 32 bytes per value beside it (with what the
    run takes besides and the estimate's margin)."""
    data = data_folder(folders)
    header = json.dumps({"channels": [0], "bin_width_micros": 10}).encode()
    path = data / "intensity-tracing_far.bin"
    path.write_bytes(b"IT02" + struct.pack("<I", len(header)) + header
                     + struct.pack("<dBI", 0.0, 1, 1) + struct.pack("<dBI", 2.0**40 * 10_000, 1, 1))
    with pytest.raises(ValueError) as raised:
        run_fcs([(0, 0)], 10, use_fft=True)
    text = str(raised.value)
    head = (f"Error retrieving intensities data: Not enough memory for {path}: its series and their correlation "
            "would need ")
    assert text.startswith(head), text
    assert 1.08 * 43980465111080 <= int(text[len(head):].split()[0]) < 1.2 * 43980465111080, text
    assert text.endswith(" are available on the machine") or " are available under the " in text, text
    assert [p.name for p in data.iterdir()] == ["intensity-tracing_far.bin"]


def far_trace(path, bins):
    """Two records `bins` bins of 10 us apart in channel 0: a series of that
    length from a file of a few bytes."""
    header = json.dumps({"channels": [0], "bin_width_micros": 10}).encode()
    path.write_bytes(b"IT02" + struct.pack("<I", len(header)) + header
                     + struct.pack("<dBI", 5_000.0, 1, 1) + struct.pack("<dBI", (bins - 0.5) * 10_000.0, 1, 1))
    return path.read_bytes()


def test_an_address_space_limit_refuses_the_run_by_name_and_keeps_the_trace(scenario, folders):
    """Under `ulimit -v` the machine's free memory is not what the run may take:
    60 M bins need 480 MB of series and 1.92 GB for an FFT autocorrelation
    (with what the run takes besides and the estimate's margin), refused under
    a limit of what the interpreter uses and 400 MiB more, before anything is
    allocated or moved."""
    data = data_folder(folders)
    path = data / "intensity-tracing_long.bin"
    before = far_trace(path, 60_000_000)
    out = scenario(MEMORY_HELPERS + textwrap.dedent("""
        import resource, veskara

        limit = kib("VmSize:") * 1024 + 400 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        peak = kib("VmHWM:")
        try:
            veskara.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0], 10, 1000, False, False, "", False, True)
        except ValueError as e:
            print("LIMIT", limit)
            print("REFUSED", e)
        print("GROWTH", (kib("VmHWM:") - peak) * 1024)
    """)).stdout
    limit = int(out.split("LIMIT ", 1)[1].split()[0])
    refusal = out.split("REFUSED ", 1)[1].split("\n")[0]
    head = (f"Error retrieving intensities data: Not enough memory for {path}: its series and their correlation "
            "would need ")
    assert refusal.startswith(head), refusal
    assert 1.08 * 2400000000 <= int(refusal[len(head):].split()[0]) < 1.2 * 2400000000, refusal
    assert refusal.endswith(f" are available under the address-space limit of the process (ulimit -v: {limit} bytes)")
    assert int(out.split("GROWTH ", 1)[1]) < 64 * 2**20
    assert [p.name for p in data.iterdir()] == [path.name]
    assert path.read_bytes() == before


def test_a_calculation_that_cannot_be_saved_leaves_its_trace_for_a_later_run(scenario, folders):
    """A full disk (here a file-size limit) fails the background save after the
    run has returned: the trace goes back where it was, with its bytes, and an
    averaging meanwhile (which deletes the processed traces) does not take it;
    the next run correlates it."""
    data = data_folder(folders)
    write_it02(data / "intensity-tracing_0.bin", {0: alternating(100)}, 10)
    os.utime(data / "intensity-tracing_0.bin", (1, 1))
    run_fcs([(0, 0)], 10)
    wait_for(lambda: calculations(data), "the first calculation file")
    trace = data / "intensity-tracing_1.bin"
    write_it02(trace, {0: alternating(300)}, 10)
    before = trace.read_bytes()
    out = scenario("""
        import resource, veskara
        resource.setrlimit(resource.RLIMIT_FSIZE, (2000, resource.RLIM_INFINITY))
        veskara.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0], 10, 1000, False, False, "n" * 4000, False, False)
        veskara.average_fluorescence_correlation_spectroscopy(1)
    """).stdout.split("\n")
    assert out[0].startswith("Error saving fcs json calculation Cannot write file ") and out[0].endswith(
        ": File too large"), out
    assert out[1:] == [f"Intensity-tracing file put back for a later run: {trace}", ""]
    assert trace.read_bytes() == before
    assert not (data / "fcs-intensity" / "intensity-tracing_0.bin").exists()
    assert not (data / "fcs-intensity" / trace.name).exists()
    assert len(calculations(data)) == 1
    run_fcs([(0, 0)], 10)
    assert (data / "fcs-intensity" / trace.name).read_bytes() == before
    wait_for(lambda: len(calculations(data)) == 2, "the calculation of the trace put back")


@pytest.mark.parametrize("entries", [1, 8, 256, 1024])
def test_reading_takes_a_small_multiple_of_the_series_it_yields(folders, scenario, entries):
    """Channel entries share the record's eight mask bits: a record with bit 0
    alone holds a count for every eighth slot. Each file yields 16 MiB of
    series; its header gives ten times the recorded time (a run stopped early).
    The peak is measured in a fresh interpreter around the reading alone."""
    data = data_folder(folders)
    bins = 2 * 1024 * 1024 // entries
    series_bytes = entries * bins * 8
    counted = (entries + 7) // 8
    header = json.dumps({"channels": list(range(entries)), "bin_width_micros": 10,
                         "acquisition_time_millis": bins * 10 * 10 // 1000}).encode()
    records = np.zeros(bins, dtype=[("t", "<f8"), ("mask", "u1"), ("c", "<u4", (counted,))])
    records["t"] = (np.arange(bins) + 0.5) * 10_000.0
    records["mask"] = 1
    records["c"] = 3
    (data / "intensity-tracing_1.bin").write_bytes(b"IT02" + struct.pack("<I", len(header)) + header
                                                   + records.tobytes())
    out = scenario(MEMORY_HELPERS + textwrap.dedent("""
        import veskara

        before = peak_from_here()
        veskara.fluorescence_correlation_spectroscopy([], 1, [], 10, 1000, False, True, "", False, False)
        print("PEAK", (kib("VmHWM:") - before) * 1024)
    """)).stdout
    peak = int(out.split("PEAK ", 1)[1])
    assert (data / "fcs-intensity" / "intensity-tracing_1.bin").exists()
    assert peak <= 1.5 * series_bytes + 8 * 2**20, (peak, series_bytes)


def test_average_refuses_direct_and_fft_calculations_together(folders):
    """The direct G is covariance over the product of the means, the FFT G
    covariance over the lag-0 covariance: their mean would mean nothing."""
    data = data_folder(folders)
    for k, use_fft in enumerate((False, True)):
        write_it02(data / f"intensity-tracing_{k}.bin", {0: alternating(300)}, 10)
        run_fcs([(0, 0)], 10, use_fft=use_fft)
        wait_for(lambda: len(calculations(data)) == k + 1, "the calculation file")
        time.sleep(0.02)
    with pytest.raises(ValueError, match=r"^Error retrieving FCS calculations data: .*fcs_calc_.* was computed by "
                                         r"direct sums, the newest calculation .* by FFT \(G normalised to 1 at lag "
                                         r"0\): G values of different scales cannot be averaged$"):
        veskara.average_fluorescence_correlation_spectroscopy(2)
    assert len(veskara.average_fluorescence_correlation_spectroscopy(1).g2_correlations) == 1


def test_stop_from_another_thread(folders, capfd):
    data = data_folder(folders)
    rng = np.random.default_rng(7)
    n = 2_000_000
    write_it02(data / "intensity-tracing_big.bin", {c: rng.poisson(3.0, n) + 1 for c in range(4)}, 1)
    # A stop asked for before the run does not count: the run clears it.
    veskara.request_fcs_stop()
    done = threading.Event()

    def keep_asking():
        while not done.is_set():
            veskara.request_fcs_stop()
            done.wait(0.02)

    asker = threading.Thread(target=keep_asking)
    pairs = [(a, b) for a in range(4) for b in range(4)]
    asker.start()
    try:
        with pytest.raises(RuntimeError, match="^FCS calculation stopped by user$"):
            run_fcs(pairs, 1, dense=True)
    finally:
        done.set()
        asker.join()
    veskara.reset_fcs_stop()
    assert "FCS stop requested" in capfd.readouterr().out
    # Moved once read; a stop while it is read leaves it where it was.
    places = [data / "fcs-intensity" / "intensity-tracing_big.bin", data / "intensity-tracing_big.bin"]
    assert sum(p.exists() for p in places) == 1
    assert calculations(data) == []

    # Asked for before the next run and not reset: the run clears it and goes on.
    write_it02(data / "intensity-tracing_small.bin", {0: alternating(50)}, 1)
    veskara.request_fcs_stop()
    run_fcs([(0, 0)], 1)
    wait_for(lambda: calculations(data), "the calculation file")


def test_blinking_emitter_known_answer(scenario, folders, monkeypatch):
    """Intensity traces of a blinking emitter (a telegraph process turning on
    and off at 500/s each), replayed through intensity tracing in fake mode:
    the averaged G follows (k_off/k_on) exp(-(k_on + k_off) t) for t > 0,
    plus the shot noise 1/<n> at t = 0; a steady emitter shows shot noise only."""
    (folders.firmwares / "intensity_tracing_sma.vesk").write_bytes(b"not loaded in fake mode")
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/")
    k_on = k_off = 500.0
    rate0, rate1, bin_us, duration_ms, runs = 100000.0, 50000.0, 10, 2000, 3
    for seed in range(runs):
        subprocess.run([capture_tool(), "--layout", "40", "--duration-ms", str(duration_ms), "--seed", str(seed + 1),
                        "--rate", f"0={rate0}", "--blink", f"0={k_on}:{k_off}", "--rate", f"1={rate1}",
                        f"capture{seed}.bin"], check=True, capture_output=True)
    out = scenario(f"""
        import json, os, time, veskara
        for seed in range({runs}):
            with open("fake.txt", "w") as f:
                f.write(os.path.abspath(f"capture{{seed}}.bin"))
            veskara.set_fake("fake.txt")
            veskara.start_intensity_tracing([0, 1], {bin_us}, {duration_ms}, write_data=True)
            got, deadline = [], time.monotonic() + 120
            while ("end",) not in got:
                assert time.monotonic() < deadline
                got += veskara.pull_from_queue()
                time.sleep(0.01)
            veskara.fluorescence_correlation_spectroscopy([(0, 0), (1, 1), (0, 1)], 1, [0, 1], {bin_us},
                                                          {duration_ms}, seed == {runs} - 1, False, "", True, False)
            data = os.path.expanduser("~/.veskara/data")
            deadline = time.monotonic() + 60
            while len([n for n in os.listdir(data) if n.startswith("fcs_calc")]) < seed + 1:
                assert time.monotonic() < deadline
                time.sleep(0.01)
            time.sleep(0.02)
        out = veskara.average_fluorescence_correlation_spectroscopy({runs})
        print("RESULT " + json.dumps({{"lags": out.lag_index, "g2": [[p, v] for p, v in out.g2_correlations]}}))
    """, timeout=300).stdout
    result = json.loads(out.split("RESULT ", 1)[1])
    tau = np.array(result["lags"]) * bin_us * 1e-6
    g2 = {tuple(p): np.array(v) for p, v in result["g2"]}
    for pair in g2:
        assert g2[pair].shape == (runs + 1, len(tau))
    k = k_on + k_off
    kd = k * bin_us * 1e-6
    amplitude = k_off / k_on
    mean0 = g2[(0, 0)][0]
    # Lag 0: the emitter's variance over the bin plus the shot noise.
    n0 = rate0 * bin_us * 1e-6
    expected0 = amplitude * 2 * (kd - 1 + math.exp(-kd)) / kd**2 + 1 / n0
    assert mean0[0] == pytest.approx(expected0, rel=0.03)
    # t > 0: the exponential of the telegraph process (bins averaged).
    window = (tau > 0) & (tau <= 2e-3)
    model = amplitude * np.exp(-k * tau[window]) * 2 * (math.cosh(kd) - 1) / kd**2
    # A straight line through log G: the correlation time and the amplitude.
    slope, intercept = np.polyfit(tau[window], np.log(mean0[window]), 1)
    assert -1 / slope == pytest.approx(1 / k, rel=0.1)
    assert math.exp(intercept) == pytest.approx(amplitude, rel=0.1)
    assert np.max(np.abs(mean0[window] - model)) < 0.1
    # The steady emitter and the cross pair: nothing beyond shot noise.
    mean1 = g2[(1, 1)][0]
    assert mean1[0] == pytest.approx(1 / (rate1 * bin_us * 1e-6), rel=0.03)
    assert np.max(np.abs(mean1[window])) < 0.05
    assert np.max(np.abs(g2[(0, 1)][0][tau <= 2e-3])) < 0.05


def test_a_failed_start_leaves_no_empty_trace_in_the_way(scenario, folders, monkeypatch):
    """A start that fails after its data file was made (no card here) removes
    that file again: the next FCS run takes the last whole trace, where an
    empty newest file would fail it on its header."""
    data = data_folder(folders)
    trace = data / "intensity-tracing_0.bin"
    write_it02(trace, {0: alternating(100)}, 10)
    os.utime(trace, (1, 1))
    (folders.firmwares / "intensity_tracing_sma.vesk").write_bytes(b"not loaded without a card")
    monkeypatch.delenv("VESK_SIM_CARDS", raising=False)
    proc = scenario("""
        import veskara
        try:
            veskara.start_intensity_tracing([0], 1000, write_data=True)
        except RuntimeError as e:
            print("RuntimeError", e)
        veskara.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0], 10, 1000, False, False, "", False, False)
        print("correlated")
    """)
    lines = proc.stdout.split("\n")
    assert lines[0] == "Error starting experiment: ZestError(CardNotFound)"
    assert lines[1].startswith(f"Empty files of the failed start removed: {data}/intensity-tracing_"), lines
    assert lines[2:] == ["RuntimeError ZestError(CardNotFound)", "correlated", ""]
    assert [p.name for p in data.iterdir() if p.name.startswith("intensity-tracing")] == []
    assert (data / "fcs-intensity" / trace.name).exists()


def test_fork_while_another_thread_reads_a_trace(scenario, folders):
    """A child made by fork while another thread reads a trace (holding the
    intensity files' lock) runs FCS of its own at once and saves it; the
    parent's reading, stopped afterwards, leaves its trace where it was."""
    data = data_folder(folders)
    large = data / "intensity-tracing_large.bin"
    header = json.dumps({"channels": [0], "bin_width_micros": 10}).encode()
    large.write_bytes(b"IT02" + struct.pack("<I", len(header)) + header)
    os.truncate(large, 8 << 30)  # sparse: empty records, seconds to read
    other = folders.work / "other"
    (other / ".veskara" / "data").mkdir(parents=True)
    write_it02(other / ".veskara" / "data" / "intensity-tracing_0.bin", {0: alternating(100)}, 10)
    out = scenario(f"""
        import os, threading, time, veskara

        def rchar():
            with open("/proc/self/io") as io:
                return next(int(l.split()[1]) for l in io if l.startswith("rchar:"))

        before = rchar()
        def read():
            try:
                veskara.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0], 10, 1000, False, False, "", False, False)
            except RuntimeError as e:
                print("parent:", e, flush=True)
        reader = threading.Thread(target=read)
        reader.start()
        deadline = time.monotonic() + 60
        while rchar() - before < 64 << 20 and reader.is_alive() and time.monotonic() < deadline:
            time.sleep(0.001)
        assert reader.is_alive(), "read to its end before the fork"
        pid = os.fork()
        if pid == 0:
            os.environ["HOME"] = {str(other)!r}
            veskara.fluorescence_correlation_spectroscopy([(0, 0)], 1, [0], 10, 1000, False, False, "", False, False)
            data = os.path.join({str(other)!r}, ".veskara", "data")
            while not any(n.startswith("fcs_calc") for n in os.listdir(data)):
                time.sleep(0.01)
            os._exit(0)
        deadline = time.monotonic() + 60
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        print("child:", "ended" if done[0] else "still waiting", done[1], flush=True)
        veskara.request_fcs_stop()
        reader.join()
    """, timeout=180).stdout
    assert out.split("\n") == ["child: ended 0", "FCS stop requested", "parent: FCS calculation stopped by user", ""]
    assert large.stat().st_size == 8 << 30
