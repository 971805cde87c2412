"""Intensity-tracing runs started from Python, mostly in fake mode: start_intensity_tracing,
the queue functions on a live run, and what bad input does (each run in a fresh
interpreter, since the acquisition state lives for the whole process)."""

import ast
import json
import os
import re
import struct
import textwrap

import pytest

import veskara

from conftest import RUN_HELPERS

# Capture helpers put in front of every scenario. Words of the 40 MHz layout:
# the 13-bit macro counter, channel c's photon flag at CHANNEL_BIT[c]; one
# counter tick is 25 ns * 255/256 of macro time.
HELPERS = r'''
import array, os, subprocess, sys, time, veskara
CHANNEL_BIT = (18, 19, 20, 21, 24, 25, 26, 27)
TICK_NS = 25.0 * 0.99609375

def pulse_train(path, duration_ms, periods):
    """Photon words of channel c at every multiple of periods[c] ticks (all
    below one counter wrap, so no wrap goes unseen); returns [(tick, word)]."""
    end_tick = int(duration_ms * 1e6 / TICK_NS) + 1
    words = {}
    for c, p in periods.items():
        for tick in range(0, end_tick + 1, p):
            words[tick] = words.get(tick, tick & 0x1FFF) | (1 << CHANNEL_BIT[c])
    stream = sorted(words.items())
    array.array("I", [w for _, w in stream]).tofile(open(path, "wb"))
    return stream

def expected_counts(stream, end_ms):
    """Photons per channel up to and including the word that reaches end_ms."""
    counts = [0] * 8
    for tick, word in stream:
        for c, bit in enumerate(CHANNEL_BIT):
            counts[c] += (word >> bit) & 1
        if (tick * 25.0) * 0.99609375 >= end_ms * 1e6:
            break
    return counts

'''


def scene(code):
    return RUN_HELPERS + HELPERS + textwrap.dedent(code)


def read_it02(path):
    """Header and records of an intensity-tracing data file: (time, mask, counts)."""
    data = open(path, "rb").read()
    assert data[:4] == b"IT02"
    (n,) = struct.unpack_from("<I", data, 4)
    header = json.loads(data[8 : 8 + n])
    records, pos = [], 8 + n
    while pos < len(data):
        t, mask = struct.unpack_from("<dB", data, pos)
        pos += 9
        k = bin(mask).count("1")
        records.append((t, mask, list(struct.unpack_from(f"<{k}I", data, pos))))
        pos += 4 * k
    assert pos == len(data)
    return header, records


@pytest.fixture(autouse=True)
def firmware(folders, monkeypatch):
    """The default firmware name resolves in the firmware folder (fake runs
    never load it); any other name would be downloaded from a closed port."""
    (folders.firmwares / "intensity_tracing_sma.vesk").write_bytes(b"not loaded in fake mode")
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/")
    monkeypatch.delenv("VESK_SIM_CARDS", raising=False)


def test_run_of_a_pulse_train(scenario, folders):
    out = scenario(
        scene(
            r'''
        import json
        stream = pulse_train("train.bin", 520, {0: 100, 3: 400})
        fake(os.path.abspath("train.bin"))
        names = {"0": "zero", "x": "ex", 1: "int key", "2": 3, "+3": "three", "03": "again",
                 "-4": "neg", " 5": "space", "4294967296": "big", "4294967295": "max"}
        r = veskara.start_intensity_tracing([3, 0], 1000, 500, None, True, True, True, names, 500)
        updates = []
        veskara.read_from_queue(lambda t, i, c: updates.append((t, i, c)))
        mark("RESULT " + json.dumps({
            "files": [r.bin_file, r.data_file, r.time_tagger_file],
            "updates": updates,
            "expected": expected_counts(stream, 500),
            "left": veskara.pull_from_queue(),
        }))
        '''
        )
    ).stdout
    result = json.loads(out.split("RESULT ", 1)[1])
    bin_file, data_file, tt_file = result["files"]
    stamp = r"_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.bin"
    veskara_dir = folders.home / ".veskara"
    assert re.fullmatch(re.escape(f"{veskara_dir}/bin/intensity-tracing") + stamp, bin_file)
    assert re.fullmatch(re.escape(f"{veskara_dir}/data/intensity-tracing") + stamp, data_file)
    assert re.fullmatch(re.escape(f"{veskara_dir}/data/time_tagger_intensity") + stamp, tt_file)

    expected = result["expected"]
    # One photon per 100 and per 400 ticks, from tick 0 to the first word at
    # or after 500 ms (tick 20078500).
    assert expected[0] == 200786 and expected[3] == 50197

    # Live updates: every 100 ms of macro time for two channels, by channel number.
    updates = result["updates"]
    assert [i for _, i, _ in updates] == list(range(len(updates)))
    times = [t for t, _, _ in updates]
    assert len(updates) == 5 and times == sorted(times) and all(t == int(t) for t in times)
    assert 500e6 <= times[-1] < 500e6 + 100 * 24.90234375
    assert [sum(c[k] for _, _, c in updates) for k in range(8)] == expected
    assert result["left"] == []  # End was taken and dropped by read_from_queue

    header, records = read_it02(data_file)
    assert header == {
        "channels": [3, 0],
        "channel_names": {"0": "zero", "3": "again", "4294967295": "max"},
        "bin_width_micros": 1000,
        "acquisition_time_millis": 500,
        "laser_period_ns": 25.0,
    }
    # Counts by channel position: 3 first, then 0; the run closes with the end record.
    *bins, end = records
    assert end == (501e6, 0, [])  # the start of the bin holding the last word, plus the width
    assert sum(c[0] for _, m, c in bins if m == 3) == expected[3]
    assert sum(c[-1] for _, m, c in bins) == expected[0]
    assert len(bins) == 500 and all(t % 1e6 == 0 for t, _, _ in bins)

    tt = open(tt_file, "rb").read()
    assert tt[:4] == b"ITT1"
    (n,) = struct.unpack_from("<I", tt, 4)
    assert len(tt) - 8 - n == 9 * (expected[0] + expected[3])
    # A fake run writes no raw capture of its own.
    assert not os.path.exists(bin_file)


def test_pull_after_a_run_with_only_the_required_arguments(scenario, folders):
    out = scenario(
        scene(
            r'''
            pulse_train("train.bin", 300, {1: 1000})
            fake("train.bin")
            r = veskara.start_intensity_tracing([1], 10000)
            mark("RESULT " + repr(((r.bin_file, r.data_file, r.time_tagger_file), until_end())))
            '''
        )
    ).stdout
    # The reader thread may still print after the result line.
    files, got = ast.literal_eval(out.split("RESULT ", 1)[1].split("\n", 1)[0])
    assert files == (None, None, None)
    # No acquisition time: the whole capture (300 ms, a photon of channel 1
    # every 1000 ticks) with an update per 50 ms of macro time, End last. The
    # photons after the last update reach the data file only.
    *updates, end = got
    assert end == ("end",)
    assert [(int(t // 50e6), counts) for (t,), counts in updates] == [
        (k, (0, 2009 if k == 1 else 2008, 0, 0, 0, 0, 0, 0)) for k in range(1, 6)
    ]
    assert all(type(t) is float for (t,), _ in updates)
    assert not (folders.home / ".veskara").exists()  # no file was named


def test_a_time_tagger_file_that_cannot_be_written_leaves_the_run_going(scenario, folders):
    """Every file is limited to 3 MB (Python ignores SIGXFSZ, so a write past it
    fails with EFBIG, as on a full disk). The time-tagger file, 18 bytes a word
    here, reaches it first: it keeps its whole records and is given up, while
    the run goes on to its end and its data file holds every bin."""
    limit = 3_000_000
    proc = scenario(
        scene(
            rf'''
            import resource
            stream = pulse_train("busy.bin", 210, {{0: 10, 1: 10}})
            fake(os.path.abspath("busy.bin"))
            resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
            r = veskara.start_intensity_tracing([0, 1], 1000, 200, None, True, False, True)
            got = until_end()
            mark("RESULT " + repr((r.data_file, r.time_tagger_file, got, expected_counts(stream, 200))))
            '''
        )
    )
    data, tt, got, expected = ast.literal_eval(proc.stdout.split("RESULT ", 1)[1].split("\n", 1)[0])
    *updates, end = got
    assert end == ("end",)
    # Updates every 100 ms for two channels, the last at the acquisition time,
    # with every photon up to it.
    assert len(updates) == 2 and updates[-1][0][0] >= 200e6
    assert [sum(c[k] for _, c in updates) for k in range(8)] == expected
    _, records = read_it02(data)
    *bins, last = records
    assert last == (201e6, 0, [])
    assert [t for t, _, _ in bins] == [k * 1e6 for k in range(1, 201)]
    assert [sum(c[p] for _, _, c in bins) for p in (0, 1)] == expected[:2]
    tags = open(tt, "rb").read()
    assert tags[:4] == b"ITT1"
    (n,) = struct.unpack_from("<I", tags, 4)
    assert limit - 9 < len(tags) <= limit and (len(tags) - 8 - n) % 9 == 0
    errors = [line for line in proc.stderr.splitlines() if line.startswith("Error")]
    assert errors == [f"Error writing time tagger file {tt}: File too large"]


def test_failed_starts_print_their_step(scenario, folders):
    out = scenario(
        scene(
            r'''
        data = os.path.expanduser("~/.veskara/data")
        def start(*args, **kwargs):
            try:
                veskara.start_intensity_tracing(*args, **kwargs)
                mark("started")
            except RuntimeError as e:
                mark(f"RuntimeError {e}")
            # Names made within one second are equal: count, then clear.
            made = os.listdir(data)
            mark(f"data files {len(made)}")
            for name in made:
                os.remove(os.path.join(data, name))

        # Without fake mode: the card, and there is none.
        start([0], 1000, write_data=True)
        start([0], 0, write_data=True)
        start([8], 1000, write_data=True)
        start([0], 1000, firmware_file="missing.vesk", write_data=True)
        veskara.set_fake("no such config")
        start([0], 1000)
        '''
        )
    ).stdout
    # The data file the experiment made goes again when the start fails after
    # it: an empty one would be the newest trace, which no FCS run can read.
    data = folders.home / ".veskara" / "data"
    out = re.sub(r"intensity-tracing_[0-9_-]+\.bin", "intensity-tracing_<time>.bin", out.replace(str(data), "<data>"))
    removed = "Empty files of the failed start removed: <data>/intensity-tracing_<time>.bin"
    assert out.split("\n") == [
        "Error starting experiment: ZestError(CardNotFound)",
        removed,
        "RuntimeError ZestError(CardNotFound)",
        "data files 0",
        'Error creating experiment: Init("BIN_WIDTH_OUT_OF_RANGE")',
        removed,
        'RuntimeError Init("BIN_WIDTH_OUT_OF_RANGE")',
        "data files 0",
        'Error creating experiment: Init("CHANNEL_OUT_OF_RANGE")',
        removed,
        'RuntimeError Init("CHANNEL_OUT_OF_RANGE")',
        "data files 0",
        "Error resolving firmware: NotDownloadable",
        removed,
        "RuntimeError NotDownloadable",
        "data files 0",
        "Setting fake config: no such config",
        "[FAKE] Starting fake process",
        "[FAKE] Error reading fake file: No such file or directory",
        "Error starting experiment: InternalError",
        "RuntimeError InternalError",
        "data files 0",
        "",
    ]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (dict(output_frequency_ms=-1), OverflowError, None),
        (dict(output_frequency_ms=2.5), TypeError, "argument 'output_frequency_ms': "),
        (dict(channel_names=[("0", "a")]), TypeError, "argument 'channel_names': "),
        (dict(write_data=1), TypeError, "argument 'write_data': "),
        (dict(enabled_channels="01"), TypeError, "argument 'enabled_channels': "),
        (dict(bin_width_micros=2**32), OverflowError, "out of range integral type conversion attempted"),
        (dict(bin_width=1), TypeError, "start_intensity_tracing() got an unexpected keyword argument 'bin_width'"),
    ],
)
def test_arguments_that_do_not_convert_touch_nothing(call, exc, text, capfd, folders):
    kwargs = dict(enabled_channels=[0], bin_width_micros=1000, write_data=True)
    kwargs.update(call)
    with pytest.raises(exc) as raised:
        veskara.start_intensity_tracing(**kwargs)
    if text is not None:
        assert str(raised.value).startswith(text)
    assert capfd.readouterr() == ("", "")
    assert not (folders.home / ".veskara").exists()


def test_second_start_while_running_then_stop(scenario, folders):
    out = scenario(
        scene(
            r'''
        writer = live_fifo("live", [k | (1 << 18) for k in range(0, 8000, 10)])
        try:
            fake("live")
            first = veskara.start_intensity_tracing([0], 1000, write_data=True, time_tagger=True)
            data = os.path.expanduser("~/.veskara/data")
            before = sorted(os.listdir(data))
            # Refused before anything is named, even within the first run's second.
            try:
                veskara.start_intensity_tracing([0], 1000, write_data=True, time_tagger=True)
            except RuntimeError as e:
                mark(f"RuntimeError {e}")
            mark(f"data files {sorted(os.listdir(data)) == before} {len(before)}")
            veskara.request_stop()
            mark(f"first data file {first.data_file}")
            mark("stopped")
            mark(f"left {veskara.pull_from_queue()}")
        finally:
            writer.kill()
        # The process takes a new run after the stop.
        pulse_train("train.bin", 60, {0: 100})
        fake("train.bin", "fake2.txt")
        veskara.start_intensity_tracing([0], 1000)
        mark(f"next run ends with {until_end()[-1]}")
        '''
        )
    ).stdout
    # The first run's reader prints beside the main thread: leave its lines out.
    reader = ("[FAKE] Starting reader thread", "[FAKE] Experiment locked", "[FAKE] File opened", "[FAKE] Chunk size")
    lines = [l for l in out.split("\n") if not l.startswith(reader)]
    second = lines.index("[FAKE] Reader thread spawned") + 1
    assert lines[second : second + 3] == [
        "Error starting experiment: ProcessAlreadyRunning",
        "RuntimeError ProcessAlreadyRunning",
        "data files True 2",  # the running run's two files, untouched
    ]
    # The running run's data file keeps its header: the refused start did not empty it.
    header, records = read_it02(next(l for l in lines if l.startswith("first data file ")).split(" ", 3)[3])
    assert header["channels"] == [0]
    # request_stop returned only after the reader had ended, and dropped the run's messages.
    stopped = lines.index("stopped")
    assert lines.index("[FAKE] End of reader thread") < stopped
    assert lines[stopped + 1] == "left []"
    assert "next run ends with ('end',)" in lines[stopped + 2 :]


def test_bad_captures_and_configurations_end_runs_cleanly(scenario, folders):
    out = scenario(
        scene(
            r'''
        import random
        def run(capture_text, channels=[0, 1]):
            with open("cfg.txt", "w") as f:
                f.write(capture_text)
            veskara.set_fake("cfg.txt")
            veskara.start_intensity_tracing(channels, 1000, write_data=True)
            got = until_end()
            mark(f"{len(got) - 1} updates")

        random.seed(7)
        with open("noise.bin", "wb") as f:
            f.write(bytes(random.getrandbits(8) for _ in range(400_003)))
        run("noise.bin")                        # any words, a partial one at the end
        run("noise.bin\n")                      # the line end is part of the name: no file
        run(".")                                # a folder
        with open("empty.bin", "wb"):
            pass
        run("empty.bin")
        pulse_train("train.bin", 1010, {0: 50})
        run("train.bin", channels=[])           # no channel: one update per 50 ms, not per word
        os.mkfifo("fifo-config")
        veskara.set_fake("fifo-config")         # would block a reader for ever
        try:
            veskara.start_intensity_tracing([0], 1000)
        except RuntimeError as e:
            mark(f"RuntimeError {e}")
        with open("bad-utf8.txt", "wb") as f:
            f.write(b"\xff\xfe")
        veskara.set_fake("bad-utf8.txt")
        try:
            veskara.start_intensity_tracing([0], 1000)
        except RuntimeError as e:
            mark(f"RuntimeError {e}")
        '''
        )
    ).stdout
    summary = [l for l in out.split("\n") if l.endswith(" updates") or l.startswith("RuntimeError")]
    assert summary[1:4] == ["0 updates", "0 updates", "0 updates"]
    assert int(summary[0].split()[0]) > 0
    # 1010 ms of macro time at one update per 50 ms.
    assert summary[4] == "20 updates"
    assert summary[5:] == ["RuntimeError InternalError", "RuntimeError InternalError"]
    assert "[FAKE] Error reading fake file: not a regular file" in out
    # The captures that could not be opened are named, a stray line end shown as \n.
    assert '[FAKE] Cannot open capture file "noise.bin\\n": No such file or directory' in out
    assert '[FAKE] Cannot open capture file ".": Is a directory' in out


def test_live_run_from_a_card_keeps_a_raw_capture_that_replays_the_same(scenario, folders, make_firmware, monkeypatch):
    # The default firmware name, resolved to a real image for the simulated card.
    make_firmware("intensity_tracing_sma.vesk")
    monkeypatch.setenv("VESK_SIM_CARDS", "card")
    out = scenario(
        scene(
            r'''
            r = veskara.start_intensity_tracing([0, 1], 1000, 200, None, None, True, True)
            live = until_end()
            size = os.path.getsize(r.bin_file)
            # Copies: names made within one second are equal.
            for source, copy in ((r.bin_file, "replay.bin"), (r.data_file, "live-data.bin")):
                with open(copy, "wb") as f:
                    f.write(open(source, "rb").read())
            fake(os.path.abspath("replay.bin"))
            again = veskara.start_intensity_tracing([0, 1], 1000, 200, None, None, None, True)
            replayed = until_end()
            mark("RESULT " + repr((r.bin_file, os.path.abspath("live-data.bin"), again.data_file, size, live, replayed)))
            '''
        )
    ).stdout
    # The run threads may print after the result line.
    result = out.split("RESULT ", 1)[1].split("\n", 1)[0]
    bin_file, data_file, replay_file, size, live, replayed = ast.literal_eval(result)
    assert bin_file.startswith(f"{folders.home}/.veskara/bin/intensity-tracing_")
    # Whole chunks of 4-byte words, the one that reached 200 ms included.
    assert size > 0 and size % (4 * 1_048_576) == 0
    # The capture holds exactly the words the live run was handed: replaying
    # it gives the same updates and the same data file.
    assert live == replayed and live[-1] == ("end",) and len(live) > 2
    # The card's design: Poisson photons at 100,000/s on channel 0 and 50,000/s
    # on channel 1, so about 20,000 and 10,000 in 200 ms (within 6 sigma).
    totals = [sum(counts[c] for (_,), counts in live[:-1]) for c in range(8)]
    assert abs(totals[0] - 20_000) < 850 and abs(totals[1] - 10_000) < 600 and totals[2:] == [0] * 6, totals
    live_header, live_records = read_it02(data_file)
    replay_header, replay_records = read_it02(replay_file)
    assert live_header == replay_header and live_records == replay_records
    assert len(live_records) == 201
