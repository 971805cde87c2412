"""The files a run writes: never one of another run, whole records when the
disk is full, and nothing of the console in them (each run in a fresh
interpreter)."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from test_intensity_tracing_run import read_it02, scene


@pytest.fixture(autouse=True)
def firmware(folders, monkeypatch):
    (folders.firmwares / "intensity_tracing_sma.vesk").write_bytes(b"not loaded in fake mode")
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/")


def read_itt1(path):
    """Header and (tag, time) records of a time-tagger file; asserts that it ends on a whole record."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"ITT1"
    (n,) = struct.unpack_from("<I", data, 4)
    body = data[8 + n :]
    assert len(body) % 9 == 0, len(body)
    return data[8 : 8 + n], [struct.unpack_from("<Bd", body, i) for i in range(0, len(body), 9)]


def stamps_from_now(seconds):
    """The local-time stamps of file names for this second and the next ones."""
    now = time.time()
    return [time.strftime("%Y-%m-%d_%H-%M-%S", time.localtime(now + k)) for k in range(seconds)]


def test_a_dated_name_that_exists_is_never_reused(scenario, folders):
    """Files of earlier runs under this second's names stay as they are; two
    runs within one second get names of their own."""
    data = folders.home / ".veskara" / "data"
    data.mkdir(parents=True)
    earlier = []
    for stamp in stamps_from_now(30):
        for prefix in ("intensity-tracing", "time_tagger_intensity"):
            path = data / f"{prefix}_{stamp}.bin"
            path.write_bytes(b"an earlier run")
            earlier.append(path)
    out = scenario(
        scene(
            r"""
            pulse_train("train.bin", 30, {0: 100})
            fake(os.path.abspath("train.bin"))
            for _ in range(2):
                r = veskara.start_intensity_tracing([0], 1000, write_data=True, time_tagger=True, write_bin=True)
                until_end()
                mark(f"FILES {r.data_file} {r.time_tagger_file} {r.bin_file}")
            """
        )
    ).stdout
    runs = [line.split()[1:] for line in out.splitlines() if line.startswith("FILES ")]
    assert len(runs) == 2
    names = [name for run in runs for name in run[:2]]
    assert len(set(names)) == 4
    dated = r"_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_(\d+)\.bin"
    for data_file, tt_file, bin_file in runs:
        # A counter from 2 before the extension; prefix and stamp stay.
        for path, prefix in ((data_file, "intensity-tracing"), (tt_file, "time_tagger_intensity")):
            m = re.fullmatch(re.escape(f"{data}/{prefix}") + dated, path)
            assert m and int(m[1]) >= 2, path
        header, _ = read_it02(data_file)
        assert header["channels"] == [0]
        read_itt1(tt_file)
        # Fake mode writes no raw capture: nothing is left under its name.
        assert not os.path.exists(bin_file)
    for path in earlier:
        assert path.read_bytes() == b"an earlier run"
    assert not list((folders.home / ".veskara" / "bin").iterdir())


def with_file_limit(limit, before, after):
    """A scene that runs `before`, then limits every file to `limit` bytes and
    runs `after`. Python ignores SIGXFSZ, so a write past the limit fails with
    EFBIG, as on a full disk."""
    return scene(
        textwrap.dedent(before)
        + f"import resource\nresource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
        + textwrap.dedent(after)
    )


def test_full_disk_leaves_whole_records(scenario, folders):
    """A write that fails (here the file-size limit) cuts each file back to its
    last whole record and says so on standard error."""
    # Records go out in blocks of 1 MiB; the time-tagger file of this run
    # would be about 3.6 MB.
    limit = 1_500_000
    proc = scenario(
        with_file_limit(
            limit,
            r"""
            # Photons on channel 0 every 20 ticks for 200 ms: about 400,000 records.
            pulse_train("train.bin", 200, {0: 20})
            fake(os.path.abspath("train.bin"))
            """,
            r"""
            r = veskara.start_intensity_tracing([0], 100, write_data=True, time_tagger=True)
            until_end()
            mark(f"FILES {r.data_file} {r.time_tagger_file}")
            """,
        )
    )
    data_file, tt_file = next(l for l in proc.stdout.splitlines() if l.startswith("FILES ")).split()[1:]
    # Every whole record that reached the file stays (9 bytes each).
    assert limit - 9 < os.path.getsize(tt_file) <= limit
    _, tags = read_itt1(tt_file)
    assert 0 < len(tags) < 400_000
    header, records = read_it02(data_file)  # whole records only
    assert records
    assert f"Error writing time tagger file {tt_file}: File too large" in proc.stderr.splitlines()


def test_full_disk_leaves_whole_chunks_in_the_raw_capture(scenario, folders, make_firmware, monkeypatch):
    make_firmware("intensity_tracing_sma.vesk")
    monkeypatch.setenv("VESK_SIM_CARDS", "card")
    limit = 10_000_000  # two chunks of 4 MiB and part of a third
    proc = scenario(
        with_file_limit(
            limit,
            "",
            r"""
            # About 6.7 s of the card's macro time fill one chunk of 1,048,576 words.
            r = veskara.start_intensity_tracing([0, 1], 1000, 30000, write_bin=True)
            until_end()
            mark(f"FILE {r.bin_file}")
            """,
        )
    )
    bin_file = next(l for l in proc.stdout.splitlines() if l.startswith("FILE ")).split()[1]
    assert os.path.getsize(bin_file) == 2 * 4 * 1_048_576
    assert "Error writing raw capture file: File too large" in proc.stderr.splitlines()


def test_closed_standard_output_at_import(folders):
    """With descriptor 1 closed when the module loads, the console lines do not
    land in the data file that would otherwise get that descriptor."""
    code = scene(
        r"""
        pulse_train("train.bin", 30, {0: 100})
        fake(os.path.abspath("train.bin"))
        r = veskara.start_intensity_tracing([0], 1000, write_data=True)
        until_end()
        with open("result.txt", "w") as f:
            f.write(r.data_file)
        """
    )
    # The shell closes descriptor 1 before Python starts.
    proc = subprocess.run(["sh", "-c", 'exec "$0" -c "$1" >&-', sys.executable, code],
                          stderr=subprocess.PIPE, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    header, records = read_it02((folders.work / "result.txt").read_text())
    assert header["channels"] == [0] and records
