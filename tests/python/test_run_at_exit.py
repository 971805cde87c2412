"""A run still going when the interpreter exits, or when the process is killed:
the run is ended as a stop ends it (every word received processed, its files
completed, one line on standard error), the exit never hangs on a card that
sends nothing, and while a run goes its records reach the files about every
second. Each scenario runs in a fresh interpreter on a simulated card."""

import array
import ast
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import RUN_HELPERS

EXIT_LINE = "Run ended by the interpreter's exit: what it received is processed and its files are completed"


@pytest.fixture(autouse=True)
def card(make_firmware):
    make_firmware("intensity_tracing_sma.vesk")


def whole_it02(path):
    """Header and whole records (time, counts by position) of an intensity-tracing
    file, and the bytes of a torn record at its end, if any."""
    data = open(path, "rb").read()
    assert data[:4] == b"IT02"
    (n,) = struct.unpack_from("<I", data, 4)
    header = json.loads(data[8 : 8 + n])
    records, pos = [], 8 + n
    while pos + 9 <= len(data):
        t, mask = struct.unpack_from("<dB", data, pos)
        k = bin(mask).count("1")
        if pos + 9 + 4 * k > len(data):
            break
        counts = struct.unpack_from(f"<{k}I", data, pos + 9)
        records.append((t, [counts[sum((mask >> q) & 1 for q in range(p))] if (mask >> p) & 1 else 0
                            for p in range(len(header["channels"]))]))
        pos += 9 + 4 * k
    return header, records, len(data) - pos


def whole_itt1(path):
    """(channel, time) of the whole records of an intensity time-tagger file, and
    the bytes of a torn record at its end."""
    data = open(path, "rb").read()
    assert data[:4] == b"ITT1"
    (n,) = struct.unpack_from("<I", data, 4)
    body = data[8 + n :]
    whole = len(body) - len(body) % 9
    return [struct.unpack_from("<Bd", body, i) for i in range(0, whole, 9)], len(body) % 9


def pulled_run(pull_until):
    """Scenario code: an intensity-tracing run of channels 0 and 1 in 1 ms bins
    writing both files, its updates pulled until `pull_until` holds, then the
    files and updates printed as one line."""
    return RUN_HELPERS + textwrap.dedent(
        rf'''
        r = veskara.start_intensity_tracing([0, 1], 1000, None, None, True, False, True)
        got, deadline = [], time.monotonic() + 60
        while not ({pull_until}):
            assert time.monotonic() < deadline, len(got)
            got += veskara.pull_from_queue()
            time.sleep(0.01)
        mark("RESULT " + repr((r.data_file, r.time_tagger_file, got)))
        '''
    )


def result_of(stdout):
    return ast.literal_eval(stdout.split("RESULT ", 1)[1].split("\n", 1)[0])


def check_files_agree(data_file, tt_file, updates, channels=(0, 1)):
    """Both files hold every update's photons in whole records, and agree with
    each other: the data file's 1 ms bins count the time-tagger file's photons
    up to the word that closed the last bin."""
    header, records, torn = whole_it02(data_file)
    assert torn == 0 and header["channels"] == list(channels)
    tags, torn = whole_itt1(tt_file)
    assert torn == 0
    last_bin = records[-1][0]
    # Every word up to an update's time is in the bins closed after it.
    assert updates[-1][0][0] <= last_bin + 1e6
    sent = [sum(counts[c] for (t,), counts in updates if t <= last_bin) for c in channels]
    binned = [sum(counts[p] for _, counts in records) for p in range(len(channels))]
    assert all(b >= s > 0 for b, s in zip(binned, sent)), (binned, sent)
    for p, c in enumerate(channels):
        stamps = [t for tag, t in tags if tag == c]
        # Combined times are macro time plus a micro time below the 25 ns period.
        assert sum(t < last_bin for t in stamps) <= binned[p] <= sum(t < last_bin + 1e6 + 25 for t in stamps)
    return records


def test_an_exit_mid_run_processes_what_arrived_and_completes_the_files(scenario, monkeypatch):
    # 1 M words a second: a chunk of 1,048,576 words a second, some 5 s of macro time.
    monkeypatch.setenv("VESK_SIM_CARDS", "rate=1000000")
    proc = scenario(pulled_run("len(got) >= 40"))
    data_file, tt_file, got = result_of(proc.stdout)
    assert ("end",) not in got
    check_files_agree(data_file, tt_file, got)
    exit_lines = [l for l in proc.stderr.splitlines() if "exit" in l]
    assert exit_lines == [EXIT_LINE]


def test_a_run_ended_before_the_exit_says_nothing_and_a_process_without_runs_exits_quietly(scenario, monkeypatch):
    monkeypatch.setenv("VESK_SIM_CARDS", "rate=1000000")
    proc = scenario(
        RUN_HELPERS
        + textwrap.dedent(
            '''
            veskara.check_card()
            r = veskara.start_intensity_tracing([0, 1], 1000, 500, None, True)
            until_end()
            '''
        )
    )
    assert "exit" not in proc.stderr
    assert "exit" not in scenario("import veskara").stderr


def test_the_exit_is_bounded_on_a_card_that_sends_nothing(scenario, monkeypatch):
    # The card stops after 300,000 words, inside its first chunk.
    monkeypatch.setenv("VESK_SIM_CARDS", "rate=1000000,stall_after=300000")
    code = RUN_HELPERS + textwrap.dedent(
        '''
        r = veskara.start_intensity_tracing([0, 1], 1000, None, None, True, True, True)
        time.sleep(1)  # the card has sent all it will
        mark("EXITING " + repr((r.bin_file, r.time_tagger_file)))
        '''
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = ""
    while "EXITING" not in out:
        line = proc.stdout.readline()
        assert line, proc.stderr.read()
        out += line
    exiting = time.monotonic()
    _, err = proc.communicate(timeout=120)
    took = time.monotonic() - exiting
    # The run is not waited for to the card's 60 s no-data limit: the exit
    # ends well within a tenth of that bound (at most 5 s for the run).
    assert took < 50, took
    assert proc.returncode == 0, err
    assert err.splitlines().count(EXIT_LINE) == 1
    # Every word the card sent reached the raw capture and the time-tagger
    # file: a record per photon flag (channels 0 and 1 at bits 18 and 19).
    bin_file, tt_file = ast.literal_eval(out.split("EXITING ", 1)[1].split("\n", 1)[0])
    words = array.array("I", open(bin_file, "rb").read())
    assert len(words) == 300_000
    tags, torn = whole_itt1(tt_file)
    assert torn == 0
    for c, bit in ((0, 18), (1, 19)):
        assert sum(tag == c for tag, _ in tags) == sum((w >> bit) & 1 for w in words) > 0


def test_a_killed_process_keeps_the_records_of_all_but_its_last_moment(scenario, monkeypatch):
    monkeypatch.setenv("VESK_SIM_CARDS", "rate=1000000")
    # Six seconds of pulling: 1 MiB of data records would hold a minute of
    # macro time, so only a write about each second puts records in the files.
    code = pulled_run("got and time.monotonic() > deadline - 54") + "import signal\nos.kill(os.getpid(), signal.SIGKILL)\n"
    proc = scenario(code, check=False)
    assert proc.returncode == -signal.SIGKILL
    data_file, tt_file, got = result_of(proc.stdout)
    _, records, _ = whole_it02(data_file)
    tags, _ = whole_itt1(tt_file)
    # The records of most of what the updates covered: a chunk of words
    # arrives about each second, and the files lag a second or two behind.
    last_update = got[-1][0][0]
    assert records and records[-1][0] >= last_update / 3, (records[-1:], last_update)
    assert tags and tags[-1][1] >= last_update / 3
    assert "exit" not in proc.stderr
