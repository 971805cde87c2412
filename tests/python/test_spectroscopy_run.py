"""Spectroscopy started from Python: start_spectroscopy and get_spectroscopy_firmware,
replayed captures with a reference file, runs against the simulated card, and
what bad input does (each run in a fresh interpreter, since the acquisition
state lives for the whole process)."""

import ast
import json
import math
import os
import pathlib
import re
import struct
import subprocess
import textwrap

import pytest

import veskara

from conftest import RUN_HELPERS, firmware_tool



def scene(code):
    return RUN_HELPERS + textwrap.dedent(code)


def capture_tool():
    return str(pathlib.Path(firmware_tool()).with_name("vesk-capture"))


def make_capture(path, *options):
    subprocess.run([capture_tool(), *options, str(path)], check=True, capture_output=True)
    return path


def read_frame(path, magic):
    data = open(path, "rb").read()
    assert data[:4] == magic
    (n,) = struct.unpack_from("<I", data, 4)
    return json.loads(data[8 : 8 + n]), data[8 + n :]


def sp01_histograms(records, positions):
    """Per record: (time, [256 counts per position])."""
    size = 8 + 1024 * positions
    assert len(records) % size == 0
    out = []
    for pos in range(0, len(records), size):
        (t,) = struct.unpack_from("<d", records, pos)
        out.append((t, [list(struct.unpack_from("<256I", records, pos + 8 + 1024 * p)) for p in range(positions)]))
    return out


def semicircle(mhz, harmonic, tau_ns):
    wt = 2 * math.pi * mhz * 1e6 * harmonic * tau_ns * 1e-9
    return 1 / (1 + wt * wt), wt / (1 + wt * wt)


@pytest.fixture(autouse=True)
def firmware(folders, monkeypatch):
    """Firmware names of fake runs resolve in the firmware folder (fake runs
    never load them); any other name would be downloaded from a closed port."""
    (folders.firmwares / "spectroscopy_80_chsma_in_sysma.vesk").write_bytes(b"not loaded in fake mode")
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/")


# ---- arguments and firmware names --------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (dict(pico_mode=None), TypeError, "argument 'pico_mode': "),
        (dict(calibration_type=None), TypeError, "argument 'calibration_type': "),
        (dict(write_data=1), TypeError, "argument 'write_data': "),
        (dict(channels_name=[(0, "a")]), TypeError, "argument 'channels_name': "),
        (dict(channels_name={"0": "a"}), TypeError, "argument 'channels_name': "),
        (dict(channels_name={0: 1}), TypeError, "argument 'channels_name': "),
        (dict(channels_name={2**32: "a"}), OverflowError, "out of range integral type conversion attempted"),
        (dict(harmonics=-1), OverflowError, None),
        (dict(tau_ns="4"), TypeError, "argument 'tau_ns': "),
        (dict(frequency_mhz=None), TypeError, "argument 'frequency_mhz': "),
    ],
)
def test_arguments_that_do_not_convert_touch_nothing(call, exc, text, capfd, folders):
    kwargs = dict(enabled_channels=[0], bin_width_micros=1000, frequency_mhz=80.0,
                  firmware_file="spectroscopy_80_chsma_in_sysma.vesk")
    kwargs.update(call)
    with pytest.raises(exc) as raised:
        veskara.start_spectroscopy(**kwargs)
    if text is not None:
        assert str(raised.value).startswith(text)
    assert capfd.readouterr() == ("", "")
    assert not (folders.home / ".veskara").exists()


def test_signature_and_missing_arguments():
    assert veskara.start_spectroscopy.__text_signature__ == (
        "(enabled_channels, bin_width_micros, frequency_mhz, firmware_file, acquisition_time_millis=None, "
        "write_data=None, write_bin=None, time_tagger=None, tau_ns=None, reference_file=None, harmonics=None, "
        'pico_mode=False, channels_name=None, calibration_type="None")'
    )
    assert veskara.get_spectroscopy_firmware.__text_signature__ == (
        "(sync, frequency_mhz, channels, channel=None, sync_connection=None, pico_mode=False)"
    )
    with pytest.raises(TypeError) as raised:
        veskara.start_spectroscopy([0])
    assert str(raised.value) == (
        "start_spectroscopy() missing 3 required positional arguments: "
        "'bin_width_micros', 'frequency_mhz', and 'firmware_file'"
    )
    names = veskara.__all__
    assert names.index("start_spectroscopy") == 4 and names.index("get_spectroscopy_firmware") == 8


def test_firmware_names(folders, capfd):
    for name in ("spectroscopy_80_chsma_in_sysma_100ps.vesk", "spectroscopy_20_chusb_out_syusb.vesk"):
        (folders.firmwares / name).write_bytes(b"x")
    fw = str(folders.firmwares)
    assert veskara.get_spectroscopy_firmware("in", 79.9, [0]) == f"{fw}/spectroscopy_80_chsma_in_sysma.vesk"
    assert veskara.get_spectroscopy_firmware("in", 79.9, (), pico_mode=True) == (
        f"{fw}/spectroscopy_80_chsma_in_sysma_100ps.vesk"
    )
    # A tie snaps to the lower frequency; `channels` plays no part.
    assert veskara.get_spectroscopy_firmware("out", 30.0, [7, 7], "usb", "usb") == (
        f"{fw}/spectroscopy_20_chusb_out_syusb.vesk"
    )
    # The three texts are checked in order, without a printed line.
    for args, text in [
        (("IN", 80.0, [0], "bad", "bad"), "sync must be 'in' or 'out'"),
        (("in", 80.0, [0], "SMA", "bad"), "channel must be 'sma' or 'usb'"),
        (("out", 80.0, [0], "usb", "x"), "sync_connection must be 'sma' or 'usb'"),
    ]:
        with pytest.raises(ValueError, match=text):
            veskara.get_spectroscopy_firmware(*args)
    assert capfd.readouterr() == ("", "")
    # A name that is not there is downloaded, here from a closed port.
    with pytest.raises(RuntimeError) as raised:
        veskara.get_spectroscopy_firmware("in", 10.0, [0])
    out = capfd.readouterr().out
    assert out == f"Error resolving firmware: {raised.value}\n"
    with pytest.raises(TypeError, match="argument 'pico_mode'"):
        veskara.get_spectroscopy_firmware("in", 10.0, [0], pico_mode=None)


# ---- replayed runs -------------------------------------------------------------------


def test_reference_run_then_calibrated_run_in_fake_mode(scenario, folders):
    """A Phasors run with tau_ns = 4 over a 4 ns capture writes the reference; a
    run of a 1.5 ns capture against it finds its phasors on the semicircle."""
    irf = ["--irf", "0.25", "--offset", "1"]
    make_capture(folders.work / "ref.bin", "--layout", "80", "--duration-ms", "100", "--rate", "0=4000000",
                 "--rate", "3=1000000", "--tau", "4", *irf)
    make_capture(folders.work / "sample.bin", "--layout", "80", "--duration-ms", "200", "--rate", "0=4000000",
                 "--rate", "3=1000000", "--tau", "1.5", *irf, "--pixel-ns", "100000", "--seed", "2")
    out = scenario(
        scene(
            r'''
            fake(os.path.abspath("ref.bin"))
            fw = "spectroscopy_80_chsma_in_sysma.vesk"
            r = veskara.start_spectroscopy([0, 3], 100000, 80.0, fw, 100, tau_ns=4.0, harmonics=4,
                                           calibration_type="Phasors")
            ref_messages = until_end()
            reference = r.data_file + ".calibration.json"
            fake(os.path.abspath("sample.bin"), "fake2.txt")
            s = veskara.start_spectroscopy([0, 3], 100000, 80.0, fw, 200, write_bin=True, time_tagger=True,
                                           reference_file=reference, harmonics=4,
                                           channels_name={3: "three", 0: "zero"})
            mark("RESULT " + repr((r.data_file, r.bin_file, r.time_tagger_file, [m[0] for m in ref_messages],
                                   s.data_file, s.bin_file, s.time_tagger_file, until_end(),
                                   sorted(os.listdir(os.path.dirname(r.data_file))), open(".pid").read())))
            '''
        )
    ).stdout
    result = ast.literal_eval(out.split("RESULT ", 1)[1].split("\n", 1)[0])
    ref_data, ref_bin, ref_tt, ref_kinds, data, bin_file, tt, messages, listing, pid = result
    data_dir = folders.home / ".veskara" / "data"
    assert ref_data.startswith(f"{data_dir}/spectroscopy_") and ref_bin is None and ref_tt is None
    # The reference run: updates every 100 ms, no phasors (no reference of its own).
    assert set(ref_kinds) == {(0,), (3,), "end"} and ref_kinds[-1] == "end"
    assert pid == "\nreference=" + ref_data + ".calibration.json"
    reference = json.load(open(ref_data + ".calibration.json"))
    assert reference["ref_type"] == "phasors" and reference["harmonics"] == 4 and reference["tau_ns"] == 4.0
    # Phasors files: only the calibrated run keeps one.
    phasor_files = [n for n in listing if n.startswith("spectroscopy-phasors_")]
    assert len(phasor_files) == 1
    # A replayed run writes no raw capture.
    assert bin_file.startswith(f"{folders.home}/.veskara/bin/spectroscopy_") and not os.path.exists(bin_file)

    header, records = read_frame(data, b"SP01")
    assert header["phasors_file"] == f"{data_dir}/{phasor_files[0]}"
    assert header["channels_name"] == {"0": "zero", "3": "three"} and header["laser_period_ns"] == 12.5
    bins = sp01_histograms(records, 2)
    assert [t for t, _ in bins] == [1e8, 2e8]
    ph_header, ph_records = read_frame(header["phasors_file"], b"SPF1")
    assert ph_header["file_type"] == "phasors" and len(ph_records) == 32 * 2 * 2 * 4
    tt_header, tt_records = read_frame(tt, b"STT1")
    assert tt_header == {"file_type": "time_tagger_spectroscopy", "channels": [0, 3], "laser_period_ns": 12.5}
    assert len(tt_records) % 17 == 0

    # Updates (channel first), then the points of 4 harmonics per channel,
    # each point as (g, s) on the semicircle of 1.5 ns.
    points = [m for m in messages if m[0] == ("sp_phasors",)]
    assert {(m[1][0], m[2][0]) for m in points} == {(c, h) for c in (0, 3) for h in (1, 2, 3, 4)}
    for _, (channel,), (harmonic,), pts in points:
        if channel != 0:
            continue
        g, s = semicircle(80, harmonic, 1.5)
        for pg, ps in pts:
            assert abs(pg - g) < 0.03 and abs(ps - s) < 0.03, (harmonic, pg, ps, g, s)
    assert messages[-1] == ("end",)
    histograms = [m for m in messages if len(m) == 3]
    assert sum(sum(h) for (c,), _, h in histograms if c == 0) == sum(sum(b[0]) for _, b in bins)


def test_a_phasors_reference_without_tau_ns_is_refused(scenario, folders):
    """Without the sample's lifetime a Phasors reference holds no calibration and every point
    measured against it is (inf, inf): the start is refused, naming tau_ns, and leaves no file;
    the same run with tau_ns then writes a reference whose calibrations are numbers."""
    make_capture(folders.work / "ref.bin", "--layout", "80", "--duration-ms", "50", "--rate", "0=2000000",
                 "--tau", "4", "--irf", "0.2", "--offset", "1")
    out = scenario(
        scene(
            r'''
            data = os.path.expanduser("~/.veskara/data")
            fake(os.path.abspath("ref.bin"))
            fw = "spectroscopy_80_chsma_in_sysma.vesk"
            try:
                veskara.start_spectroscopy([0], 10000, 80.0, fw, 50, calibration_type="Phasors")
            except RuntimeError as e:
                mark(f"RuntimeError {e}")
            mark("files: " + repr(sorted(os.listdir(data))))
            r = veskara.start_spectroscopy([0], 10000, 80.0, fw, 50, tau_ns=4.0, calibration_type="Phasors")
            until_end()
            mark("RESULT " + repr(json.load(open(r.data_file + ".calibration.json"))["calibrations"]))
            '''
        )
    ).stdout
    lines = out.split("\n")
    refusal = "ImagingNoTau: a Phasors reference run needs tau_ns, the known lifetime of its sample in ns"
    assert lines[:2] == ["Setting fake config: fake.txt", "Error creating experiment: " + refusal]
    # The files reserved before the refusal go again, with a line.
    assert lines[2].startswith("Empty files of the failed start removed: "), lines
    assert lines[3:5] == ["RuntimeError " + refusal, "files: []"]
    (calibrations,) = [ast.literal_eval(line[len("RESULT "):]) for line in lines if line.startswith("RESULT ")]
    ((phase, modulation),) = calibrations[0]
    assert math.isfinite(phase) and math.isfinite(modulation) and modulation > 0


def test_failed_starts_leave_no_empty_files(scenario, folders):
    out = scenario(
        scene(
            r'''
            data = os.path.expanduser("~/.veskara/data")
            fw = "spectroscopy_80_chsma_in_sysma.vesk"
            def start(*args, **kwargs):
                try:
                    veskara.start_spectroscopy(*args, **kwargs)
                    mark("started")
                except (RuntimeError, ValueError) as e:
                    mark(f"{type(e).__name__} {e}")
                made = sorted(os.listdir(data)) if os.path.isdir(data) else []
                mark(" ".join(n.split("_")[0] + ("(empty)" if os.path.getsize(os.path.join(data, n)) == 0 else "")
                              for n in made) or "no files")
                for name in made:
                    os.remove(os.path.join(data, name))

            start([0], 1000, 80.0, fw, calibration_type="phasors")
            start([0], 0, 80.0, fw, time_tagger=True)
            start([0], 1000, 0.0, fw)
            start([0, 9], 1000, 80.0, fw)
            start([0], 1000, 80.0, fw, harmonics=100000)
            start([1] * 10_000_000, 1000, 80.0, fw)
            start([0], 1000, 80.0, fw, time_tagger=True, reference_file="missing.json")
            with open("bad.json", "w") as f:
                f.write("{not json")
            start([0], 1000, 80.0, fw, reference_file="bad.json")
            start([0], 1000, 80.0, "missing.vesk", write_bin=True)
            start([0], 1000, 80.0, fw, write_bin=True)   # no card here
            mark("bin files " + str(len(os.listdir(os.path.expanduser("~/.veskara/bin")))))
            '''
        )
    ).stdout
    # Every file a failed start made goes again, with one line naming them.
    out = re.sub(r"_[0-9_-]+\.bin", "_<time>.bin", out.replace(str(folders.home / ".veskara"), "~"))
    data, phasors, tags = "~/data/spectroscopy_<time>.bin", "~/data/spectroscopy-phasors_<time>.bin", \
        "~/data/time_tagger_spectroscopy_<time>.bin"
    removed = "Empty files of the failed start removed: "
    assert out.split("\n") == [
        "ValueError Invalid CalibrationType value",
        "no files",
        'Error creating experiment: Init("BIN_WIDTH_OUT_OF_RANGE")',
        f"{removed}{data}, {phasors}, {tags}",
        'RuntimeError Init("BIN_WIDTH_OUT_OF_RANGE")',
        "no files",
        'Error creating experiment: Init("FREQUENCY_OUT_OF_RANGE")',
        f"{removed}{data}, {phasors}",
        'RuntimeError Init("FREQUENCY_OUT_OF_RANGE")',
        "no files",
        'Error creating experiment: Init("CHANNEL_OUT_OF_RANGE")',
        f"{removed}{data}, {phasors}",
        'RuntimeError Init("CHANNEL_OUT_OF_RANGE")',
        "no files",
        'Error creating experiment: Init("HARMONICS_OUT_OF_RANGE")',
        f"{removed}{data}, {phasors}",
        'RuntimeError Init("HARMONICS_OUT_OF_RANGE")',
        "no files",
        'Error creating experiment: Init("TOO_MANY_CHANNELS")',
        f"{removed}{data}, {phasors}",
        'RuntimeError Init("TOO_MANY_CHANNELS")',
        "no files",
        # The constructor had opened its three files before reading the reference.
        'Error creating experiment: Init("REFERENCE_FILE_NOT_FOUND")',
        f"{removed}{data}, {phasors}, {tags}",
        'RuntimeError Init("REFERENCE_FILE_NOT_FOUND")',
        "no files",
        'Error creating experiment: Init("REFERENCE_FILE_INVALID")',
        f"{removed}{data}, {phasors}",
        'RuntimeError Init("REFERENCE_FILE_INVALID")',
        "no files",
        "Error resolving firmware: NotDownloadable",
        f"{removed}~/bin/spectroscopy_<time>.bin, {data}, {phasors}",
        "RuntimeError NotDownloadable",
        "no files",
        "Error starting experiment: ZestError(CardNotFound)",
        f"{removed}~/bin/spectroscopy_<time>.bin, {data}, {phasors}",
        "RuntimeError ZestError(CardNotFound)",
        "no files",
        "bin files 0",  # the raw capture names of failed starts are not left
        "",
    ]


def test_record_room_that_cannot_be_had_is_memory_not_a_file_error(scenario, folders):
    # An address-space limit leaves no room for the mebibyte of records a run
    # reserves: MemoryError, no file left, the lock still whole.
    out = scenario(
        scene(
            r'''
            import resource
            data = os.path.expanduser("~/.veskara/data")
            open("empty.bin", "wb").close()
            fake("empty.bin")
            fw = "spectroscopy_80_chsma_in_sysma.vesk"
            size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (size + 512 * 2**10, hard))
            try:
                veskara.start_spectroscopy([0], 1000, 80.0, fw)
                mark("started")
            except MemoryError:
                mark("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            mark(f"files {sorted(os.listdir(data))}")
            veskara.start_spectroscopy([0], 1000, 80.0, fw)
            until_end()
            mark("then started")
            '''
        )
    ).stdout
    lines = [l for l in out.split("\n") if not l.startswith(("[FAKE]", "Fake content", "Setting fake"))]
    # The files reserved before the room was refused go again, with a line.
    assert lines[0].startswith("Empty files of the failed start removed: "), lines
    assert lines[1:4] == ["MemoryError", "files []", "then started"]


def test_a_time_tagger_file_that_cannot_be_written_leaves_the_run_going(scenario, folders):
    """Every file is limited to 3 MB (Python ignores SIGXFSZ, so a write past it
    fails with EFBIG, as on a full disk). The time-tagger file, 17 bytes a
    photon, reaches it first: it keeps its whole records and is given up,
    while the run goes on to its end and its data file holds every bin."""
    limit = 3_000_000
    make_capture(folders.work / "busy.bin", "--layout", "80", "--duration-ms", "200", "--rate", "0=4000000")
    proc = scenario(
        scene(
            rf'''
            import resource
            fake(os.path.abspath("busy.bin"))
            resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
            r = veskara.start_spectroscopy([0], 10000, 80.0, "spectroscopy_80_chsma_in_sysma.vesk", 200,
                                           time_tagger=True)
            messages = until_end()
            mark("RESULT " + repr((r.data_file, r.time_tagger_file, [m[1][0] for m in messages if len(m) == 3])))
            '''
        )
    )
    result = ast.literal_eval(proc.stdout.split("RESULT ", 1)[1].split("\n", 1)[0])
    data, tt, update_times = result
    _, records = read_frame(data, b"SP01")
    # 10 ms bins up to the acquisition time of 200 ms; updates every 50 ms.
    assert [t for t, _ in sp01_histograms(records, 1)] == [k * 1e7 for k in range(1, 21)]
    assert update_times[-1] >= 2e8 and len(update_times) == 4
    _, tags = read_frame(tt, b"STT1")
    assert limit - 17 < os.path.getsize(tt) <= limit and len(tags) % 17 == 0
    errors = [line for line in proc.stderr.splitlines() if line.startswith("Error")]
    assert errors == [f"Error writing time tagger file {tt}: File too large"]


def test_second_start_while_running_creates_nothing(scenario, folders):
    out = scenario(
        scene(
            r'''
            writer = live_fifo("live", [k | (1 << 17) for k in range(0, 8000, 10)])
            data = os.path.expanduser("~/.veskara/data")
            fw = "spectroscopy_80_chsma_in_sysma.vesk"
            try:
                fake("live")
                veskara.start_spectroscopy([0], 1000, 80.0, fw, time_tagger=True)
                before = sorted(os.listdir(data))
                try:
                    veskara.start_spectroscopy([0], 1000, 80.0, fw, time_tagger=True, write_bin=True)
                except RuntimeError as e:
                    mark(f"RuntimeError {e}")
                mark(f"same files {sorted(os.listdir(data)) == before} {len(before)}")
                veskara.request_stop()
                mark(f"left {veskara.pull_from_queue()}")
            finally:
                writer.kill()
            '''
        )
    ).stdout
    lines = [l for l in out.split("\n") if not l.startswith(("[FAKE]", "Fake content", "Setting fake"))]
    assert lines[:4] == [
        "Error starting experiment: ProcessAlreadyRunning",
        "RuntimeError ProcessAlreadyRunning",
        "same files True 3",
        "left []",
    ]


# ---- the simulated card --------------------------------------------------------------


@pytest.mark.parametrize(
    "name, mhz, pico",
    [
        ("spectroscopy_80_chsma_in_sysma.vesk", 80.0, False),
        ("spectroscopy_40_chsma_in_sysma.vesk", 40.0, False),
        ("spectroscopy_20_chusb_out_syusb.vesk", 20.0, False),
        ("spectroscopy_10_chsma_out_sysma.vesk", 10.0, False),
        ("spectroscopy_80_chsma_in_sysma_100ps.vesk", 80.0, True),
        ("spectroscopy_40_chsma_in_sysma_100ps.vesk", 40.0, True),
    ],
)
def test_live_runs_on_every_spectroscopy_firmware(name, mhz, pico, scenario, folders, make_firmware, monkeypatch):
    make_firmware(name)
    monkeypatch.setenv("VESK_SIM_CARDS", "card")
    out = scenario(
        scene(
            rf'''
            sync = "in" if "_in_" in {name!r} else "out"
            channel = "usb" if "chusb" in {name!r} else "sma"
            fw = veskara.get_spectroscopy_firmware(sync, {mhz}, [0], channel, channel, {pico})
            r = veskara.start_spectroscopy([0], 10000, {mhz}, fw, 50, pico_mode={pico})
            mark("RESULT " + repr((r.data_file, until_end())))
            '''
        )
    ).stdout
    data_file, messages = ast.literal_eval(out.split("RESULT ", 1)[1].split("\n", 1)[0])
    header, records = read_frame(data_file, b"SP01")
    assert header["laser_period_ns"] == 1000 / mhz
    bins = sp01_histograms(records, 1)
    assert [t for t, _ in bins] == [1e7, 2e7, 3e7, 4e7, 5e7]
    total = [sum(k) for k in zip(*(h[0] for _, h in bins))]
    # 1,000,000 photons per second on channel 0 for 50 ms (within 6 sigma),
    # a 4 ns decay: the first-harmonic phasor of 1 / (1 - i w tau), turned
    # back by the half bin that counting at bin starts takes off.
    n = sum(total)
    assert abs(n - 50_000) < 6 * math.sqrt(50_000), n
    updates = [m for m in messages if len(m) == 3]
    assert sum(sum(h) for _, _, h in updates) == n and messages[-1] == ("end",)
    w = 2 * math.pi / 256
    g = sum(c * math.cos(w * k) for k, c in enumerate(total)) / n
    s = sum(c * math.sin(w * k) for k, c in enumerate(total)) / n
    wt = 2 * math.pi * 4.0 * mhz / 1000
    ideal = complex(1, wt) / (1 + wt * wt) * complex(math.cos(-w / 2), math.sin(-w / 2))
    assert abs(complex(g, s) - ideal) < 6 / math.sqrt(n), (g, s, ideal)


def test_live_run_keeps_a_raw_capture_that_replays_the_same(scenario, folders, make_firmware, monkeypatch):
    make_firmware("spectroscopy_80_chsma_in_sysma.vesk")
    monkeypatch.setenv("VESK_SIM_CARDS", "card")
    out = scenario(
        scene(
            r'''
            fw = "spectroscopy_80_chsma_in_sysma.vesk"
            # Channels [0, 3]: the conversion takes 80 MHz words as they are (with
            # [0] alone it would read them as 100 ps words).
            r = veskara.start_spectroscopy([0, 3], 1000, 80.0, fw, 200, write_bin=True, time_tagger=True, tau_ns=4.0)
            live = until_end()
            fake(os.path.abspath(r.bin_file))
            again = veskara.start_spectroscopy([0, 3], 1000, 80.0, fw, 200, time_tagger=True, tau_ns=4.0)
            replayed = until_end()
            # The conversion of the same capture gives the live run's records.
            before = set(os.listdir(os.path.dirname(r.data_file)))
            veskara.spectroscopy_time_tagger([0, 3], 1000, 80.0)
            converted = (set(os.listdir(os.path.dirname(r.data_file))) - before).pop()
            converted = os.path.join(os.path.dirname(r.data_file), converted)
            mark("RESULT " + repr((r.data_file, r.time_tagger_file, again.data_file, again.time_tagger_file,
                                   os.path.getsize(r.bin_file), live, replayed, converted)))
            '''
        )
    ).stdout
    result = ast.literal_eval(out.split("RESULT ", 1)[1].split("\n", 1)[0])
    data, tt, replay_data, replay_tt, size, live, replayed, converted = result
    assert size > 0 and size % (4 * 1_048_576) == 0
    assert live == replayed and live[-1] == ("end",) and len(live) > 2
    assert data != replay_data  # two names, even within one second
    header, records = read_frame(data, b"SP01")
    replay_header, replay_records = read_frame(replay_data, b"SP01")
    assert records == replay_records and len(records) == 200 * (8 + 2 * 1024)
    assert header["data_file"] == data and replay_header["data_file"] == replay_data
    tt_header, tt_records = read_frame(tt, b"STT1")
    assert tt_records == read_frame(replay_tt, b"STT1")[1]
    # The conversion goes on to the end of the capture's last chunk; the live
    # run stopped at its acquisition time.
    converted_header, converted_records = read_frame(converted, b"STT1")
    assert converted_header == tt_header
    assert len(converted_records) > len(tt_records) > 0
    assert converted_records[: len(tt_records)] == tt_records
