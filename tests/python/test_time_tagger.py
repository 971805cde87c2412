"""spectroscopy_time_tagger and intensity_time_tagger: the newest raw capture of
~/.veskara/bin converted into a time-tagger file of ~/.veskara/data, as users
call them."""

import array
import ast
import json
import os
import struct
import textwrap

import pytest

import veskara

INTENSITY_OK = "Intensity Tracing time tagger processing completed successfully"
SPECTROSCOPY_OK = "Spectroscopy time tagger processing completed successfully"
INTENSITY_ERR = "Error during Intensity Tracing time tagger processing: "
SPECTROSCOPY_ERR = "Error during Spectroscopy time tagger processing: "
TICK_NS = 25.0 * 0.99609375  # one macro-counter tick at 25 ns


def ch40(c):
    """The photon flag of channel c in the 40 MHz layout."""
    return 1 << (18, 19, 20, 21, 24, 25, 26, 27)[c]


def write_raw(home, name, words):
    folder = home / ".veskara" / "bin"
    folder.mkdir(parents=True, exist_ok=True)
    array.array("I", words).tofile(open(folder / name, "wb"))


def read_tags(path, magic, size):
    """Header and records of a time-tagger file: (tag, time) or (tag, micro, macro)."""
    data = open(path, "rb").read()
    assert data[:4] == magic
    (n,) = struct.unpack_from("<I", data, 4)
    body = data[8 + n :]
    assert len(body) % size == 0
    fmt = "<Bd" if size == 9 else "<Bdd"
    return json.loads(data[8 : 8 + n]), [struct.unpack_from(fmt, body, i) for i in range(0, len(body), size)]


def data_files(home):
    folder = home / ".veskara" / "data"
    return sorted(folder.iterdir()) if folder.exists() else []


def test_conversions_of_small_captures(folders, capfd):
    # Counters 8000 then 100: one wrap; a word with channels 2 and 0 and the
    # line bit gives channel 0, channel 2, then the line marker.
    write_raw(folders.home, "intensity-tracing_x.bin", [8000 | ch40(1), 100 | ch40(2) | ch40(0) | (1 << 22)])
    assert veskara.intensity_time_tagger([0, 2], 1000) == INTENSITY_OK
    (path,) = data_files(folders.home)
    assert path.name.startswith("time_tagger_intensity_") and path.suffix == ".bin"
    header, records = read_tags(path, b"ITT1", 9)
    assert header == {"file_type": "time_tagger_intensity", "channels": [0, 2], "laser_period_ns": 25.0}
    micro = (255 - (100 + 15 * 16) % 256) * 25.0 * 0.00390625 * 0.99609375
    at = micro + 8292 * TICK_NS
    assert records == [(0, at), (2, at), (0x4C, at)]

    # Spectroscopy at 80 MHz, channel 3 only: the 80 MHz layout (no 100 ps
    # mode), period 12.5 ns, micro and macro time apart.
    write_raw(folders.home, "spectroscopy_x.bin", [7 | (1 << 20)])
    assert veskara.spectroscopy_time_tagger(enabled_channels=[3], bin_width_micros=1, frequency_mhz=80) == SPECTROSCOPY_OK
    (path,) = [p for p in data_files(folders.home) if p.name.startswith("time_tagger_spectroscopy_")]
    header, records = read_tags(path, b"STT1", 17)
    assert header == {"file_type": "time_tagger_spectroscopy", "channels": [3], "laser_period_ns": 12.5}
    bin_ = 255 - (7 + (7 - 0) * 32) % 256
    assert records == [(3, bin_ * 12.5 * 0.00390625 * 0.99609375, 7 * 12.5 * 0.99609375)]
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: veskara.intensity_time_tagger([0], 0), INTENSITY_ERR + "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"),
        (lambda: veskara.intensity_time_tagger([8], 1000), INTENSITY_ERR + "ERR_INIT_CHANNEL_OUT_OF_RANGE"),
        (lambda: veskara.spectroscopy_time_tagger([0] * 1025, 1000, 80.0), SPECTROSCOPY_ERR + "ERR_INIT_TOO_MANY_CHANNELS"),
        (lambda: veskara.spectroscopy_time_tagger([0], 10_000_001, 80.0), SPECTROSCOPY_ERR + "ERR_INIT_BIN_WIDTH_OUT_OF_RANGE"),
        (lambda: veskara.intensity_time_tagger([0], 1000), INTENSITY_ERR + "ERR_INIT_NO_INTENSITY_TRACING_FILE_FOUND"),
        (lambda: veskara.spectroscopy_time_tagger([0], 1000, 80.0), SPECTROSCOPY_ERR + "ERR_INIT_NO_SPECTROSCOPY_FILE_FOUND"),
    ],
)
def test_failures_raise_runtime_error_with_the_code_text(call, text, folders, capfd):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == text
    assert capfd.readouterr() == ("", "")
    assert data_files(folders.home) == []


def test_an_input_that_cannot_be_read_is_the_systems_message(folders):
    (folders.home / ".veskara" / "bin" / "intensity-tracing_folder").mkdir(parents=True)
    with pytest.raises(RuntimeError, match="^" + INTENSITY_ERR + "Is a directory$"):
        veskara.intensity_time_tagger([0], 1000)
    # The output made before the failure stays, with its header.
    (path,) = data_files(folders.home)
    assert read_tags(path, b"ITT1", 9)[1] == []


def test_a_user_folder_that_cannot_be_made_is_a_runtime_error(folders, monkeypatch):
    home_file = folders.work / "not-a-folder"
    home_file.write_text("")
    monkeypatch.setenv("HOME", str(home_file))
    with pytest.raises(RuntimeError) as raised:
        veskara.intensity_time_tagger([0], 1000)
    assert str(raised.value) == f"{INTENSITY_ERR}Cannot create folder {home_file}/.veskara: Not a directory"


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(enabled_channels="01", bin_width_micros=1), TypeError, "argument 'enabled_channels': "),
        (dict(enabled_channels=[0], bin_width_micros=2**32), OverflowError, "out of range integral type conversion attempted"),
        (dict(enabled_channels=[0], bin_width_micros=1.0), TypeError, "argument 'bin_width_micros': "),
        (dict(enabled_channels=[-1], bin_width_micros=1), OverflowError, None),
        (dict(enabled_channels=[0]), TypeError, "intensity_time_tagger() missing 1 required positional argument: 'bin_width_micros'"),
    ],
)
def test_arguments_that_do_not_convert_touch_nothing(kwargs, exc, text, folders, capfd):
    with pytest.raises(exc) as raised:
        veskara.intensity_time_tagger(**kwargs)
    if text is not None:
        assert str(raised.value).startswith(text)
    with pytest.raises(TypeError, match="^argument 'frequency_mhz': "):
        veskara.spectroscopy_time_tagger([0], 1, "80")
    assert capfd.readouterr() == ("", "")
    assert not (folders.home / ".veskara").exists()


def test_interpreter_lock_is_released_while_converting(scenario, folders):
    # A Python thread watches the data folder during the call. It can find
    # the output part-written (the header alone, or some of its 16 MiB blocks
    # of 36 MB) only while the conversion has let the interpreter go: with the
    # lock held it would find no file before the call and a whole one after.
    out = scenario(
        r'''
        import array, os, threading, veskara
        folder = os.path.expanduser("~/.veskara/bin")
        data = os.path.expanduser("~/.veskara/data")
        os.makedirs(folder)
        words = 4_000_000
        with open(os.path.join(folder, "intensity-tracing_x.bin"), "wb") as f:
            array.array("I", ((i & 0x1FFF) | (1 << 18) for i in range(1, words + 1))).tofile(f)
        whole = 8 + len(b'{"file_type":"time_tagger_intensity","channels":[0],"laser_period_ns":25.0}') + 9 * words
        part_written, done = [], threading.Event()
        def watch():
            while not done.is_set() and not part_written:
                try:
                    sizes = [os.path.getsize(os.path.join(data, n)) for n in os.listdir(data)]
                except OSError:
                    continue
                part_written.extend(s for s in sizes if s != whole)
        watcher = threading.Thread(target=watch)
        watcher.start()
        results = set()
        for _ in range(20):  # a busy machine may not run the watcher during one call
            results.add(veskara.intensity_time_tagger([0], 1000))
            if part_written:
                break
        done.set()
        watcher.join()
        print(results, bool(part_written), {os.path.getsize(os.path.join(data, n)) == whole for n in os.listdir(data)})
        ''',
        timeout=300,
    ).stdout.split("\n")
    assert out[0] == f"{{{INTENSITY_OK!r}}} True {{True}}"


@pytest.mark.parametrize(
    "kind, word, function, err",
    [
        ("fifo", "intensity-tracing", "intensity_time_tagger([0], 1000)", INTENSITY_ERR),
        ("zero", "spectroscopy", "spectroscopy_time_tagger([0], 1000, 80.0)", SPECTROSCOPY_ERR),
    ],
)
def test_a_newest_capture_that_is_not_a_regular_file_is_not_read(kind, word, function, err, scenario, folders):
    """The newest entry counts whatever its kind; a FIFO whose writer stays
    open and silent, or a link to /dev/zero, would hold the call (and Ctrl-C)
    for ever, so it is not read and nothing is made. The call runs in a child
    with a time limit: a conversion that never ends fails the test instead of
    holding it."""
    out = scenario(
        rf'''
        import os, veskara
        folder = os.path.expanduser("~/.veskara/bin")
        os.makedirs(folder)
        older = os.path.join(folder, "{word}_older.bin")  # a regular capture, older
        with open(older, "wb") as f:
            f.write(bytes(4))
        os.utime(older, (1000, 1000))
        path = os.path.join(folder, "{word}_live.bin")
        if "{kind}" == "fifo":
            os.mkfifo(path)
            writer = os.open(path, os.O_RDWR)  # stays open, writes nothing
        else:
            os.symlink("/dev/zero", path)
        try:
            veskara.{function}
        except RuntimeError as e:
            print(e)
        print(os.path.exists(os.path.expanduser("~/.veskara/data")))
        ''',
        timeout=60,
    ).stdout.split("\n")
    path = folders.home / ".veskara" / "bin" / f"{word}_live.bin"
    assert out[:2] == [f"{err}Not a regular file: {path}", "False"]


def test_conversion_of_a_live_runs_raw_capture_gives_the_live_records(scenario, folders, make_firmware, monkeypatch):
    make_firmware("intensity_tracing_sma.vesk")
    # Paced so that a run without an end lasts long enough to convert beside it.
    monkeypatch.setenv("VESK_SIM_CARDS", "rate=2000000")
    out = scenario(
        r'''
        import os, time, veskara

        def pull_until_end():
            got, deadline = [], time.monotonic() + 60
            while not got or got[-1] != ("end",):
                assert time.monotonic() < deadline
                got += veskara.pull_from_queue()
                time.sleep(0.01)

        def newest_output(before):
            folder = os.path.expanduser("~/.veskara/data")
            (new,) = set(os.listdir(folder)) - before
            return os.path.join(folder, new)

        def convert():
            before = set(os.listdir(os.path.expanduser("~/.veskara/data")))
            text = veskara.intensity_time_tagger([0, 1], 1000)
            return text, open(newest_output(before), "rb").read()

        # A run that ends by itself at 200 ms, in the middle of a chunk.
        r = veskara.start_intensity_tracing([0, 1], 1000, 200, None, True, True)
        pull_until_end()
        ended = (open(r.time_tagger_file, "rb").read(), os.path.getsize(r.bin_file), convert())

        # A run without an end, converted while it goes on and after its stop.
        r = veskara.start_intensity_tracing([0, 1], 1000, None, None, True, True)
        deadline = time.monotonic() + 60
        while os.path.getsize(r.bin_file) < 2 * 4 * 1_048_576:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        during = convert()
        veskara.request_stop()
        stopped = (open(r.time_tagger_file, "rb").read(), convert())
        print("RESULT " + repr((ended, during, stopped)))
        ''',
        timeout=180,
    ).stdout
    ended, during, stopped = ast.literal_eval(out.split("RESULT ", 1)[1].split("\n", 1)[0])

    def frame(data):
        (n,) = struct.unpack_from("<I", data, 4)
        return data[:4], json.loads(data[8 : 8 + n]), data[8 + n :]

    live, raw_size, (text, converted) = ended
    assert text == INTENSITY_OK and raw_size == 4 * 1_048_576  # the one chunk the run took
    live_magic, live_header, live_records = frame(live)
    magic, header, records = frame(converted)
    assert (magic, header) == (live_magic, live_header) == (b"ITT1", {"file_type": "time_tagger_intensity", "channels": [0, 1], "laser_period_ns": 25.0})
    # Record for record up to where the live run ended; the rest of that
    # chunk's words follow.
    assert len(live_records) > 9 * 1000 and len(records) > len(live_records)
    assert records[: len(live_records)] == live_records

    (text, mid), (live, (text_after, after)) = during, stopped
    assert text == text_after == INTENSITY_OK
    mid_records, after_records = frame(mid)[2], frame(after)[2]
    # Every chunk the stopped run took was in its capture, whole: the same records.
    assert frame(live)[2] == after_records
    assert len(mid_records) > 0 and after_records[: len(mid_records)] == mid_records
