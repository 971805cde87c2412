"""What a fake replay reads and what it leaves alone: a capture cut short by
another program while it is replayed ends the replay as its end does, with the
same words in every file of the run; the program's own handling of SIGBUS
(ignored, or faulthandler's) is untouched by a replay."""

import ast
import os
import signal
import subprocess
import textwrap

import pytest

from conftest import RUN_HELPERS, capture_tool
from test_run_at_exit import check_files_agree


@pytest.fixture(autouse=True)
def firmware(folders, monkeypatch):
    (folders.firmwares / "intensity_tracing_sma.vesk").write_bytes(b"not loaded in fake mode")
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/")


def make_capture(path, *options):
    subprocess.run([capture_tool(), *options, str(path)], check=True, capture_output=True)
    return path.stat().st_size


def test_a_capture_cut_short_during_its_replay_ends_it_with_files_that_agree(scenario, folders):
    # 2 s of macro time in 160 MB: nearly every word a photon of channel 1,
    # which is not traced; channel 0's 200,000 photons/s go to both files.
    size = make_capture(folders.work / "capture.bin", "--duration-ms", "2000", "--rate", "0=200000",
                        "--rate", "1=20000000")
    proc = scenario(
        RUN_HELPERS
        + textwrap.dedent(
            rf'''
            fake(os.path.abspath("capture.bin"))
            r = veskara.start_intensity_tracing([0], 1000, None, None, True, False, True)
            os.truncate("capture.bin", {size // 2})
            got = until_end()
            mark("RESULT " + repr((r.data_file, r.time_tagger_file, got)))
            '''
        )
    )
    data_file, tt_file, got = ast.literal_eval(proc.stdout.split("RESULT ", 1)[1].split("\n", 1)[0])
    assert got[-1] == ("end",)
    records = check_files_agree(data_file, tt_file, got[:-1], channels=(0,))
    # The words before the cut, and at most the few pieces read ahead of it.
    assert 0.99e9 <= records[-1][0] < 1.5e9
    assert "[FAKE] Bytes read is 0, breaking" in proc.stdout.splitlines()
    assert "Error" not in proc.stderr


def test_a_replay_leaves_the_programs_sigbus_handling_alone(scenario, folders):
    make_capture(folders.work / "capture.bin", "--duration-ms", "300", "--rate", "0=20000000")
    proc = scenario(
        RUN_HELPERS
        + textwrap.dedent(
            r'''
            import faulthandler, signal

            def sigbus_disposition():
                """Whether the process ignores and whether it catches SIGBUS, as the kernel has it."""
                fields = dict(line.split(":\t") for line in open("/proc/self/status").read().splitlines())
                bit = 1 << (signal.SIGBUS - 1)
                return [bool(int(fields[k], 16) & bit) for k in ("SigIgn", "SigCgt")]

            def replay():
                veskara.start_intensity_tracing([0], 1000, None, None, True, False, True)
                until_end()

            fake(os.path.abspath("capture.bin"))
            signal.signal(signal.SIGBUS, signal.SIG_IGN)
            replay()
            mark(f"IGNORED {sigbus_disposition()} {signal.getsignal(signal.SIGBUS) == signal.SIG_IGN}")
            os.kill(os.getpid(), signal.SIGBUS)
            mark("SURVIVED")
            signal.signal(signal.SIGBUS, signal.SIG_DFL)
            replay()
            faulthandler.enable()
            replay()
            mark(f"FAULTHANDLER {sigbus_disposition()} {faulthandler.is_enabled()}")
            os.kill(os.getpid(), signal.SIGBUS)
            mark("NOT REACHED")
            '''
        ),
        check=False,
    )
    lines = proc.stdout.splitlines()
    assert "IGNORED [True, False] True" in lines
    assert "SURVIVED" in lines
    assert "FAULTHANDLER [False, True] True" in lines
    assert "NOT REACHED" not in lines
    # faulthandler's own report, once, then the signal's default action.
    assert proc.stderr.count("Fatal Python error: Bus error") == 1, proc.stderr[-2000:]
    assert proc.returncode == -signal.SIGBUS
