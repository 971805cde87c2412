"""check_card, detect_laser_frequency and a short live intensity-tracing run
through libusb: the simulated cards are served as emulated USB devices
(umockdev) by vesk-usb-mock-run, and the module finds them on the host's bus."""

import ast
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO, RUN_HELPERS


def mock_runner():
    for build in ("release", "python"):
        tool = REPO / "build" / build / "tests" / "cpp" / "vesk-usb-mock-run"
        if tool.is_file():
            return str(tool)
    return None


RUNNER = mock_runner()
pytestmark = pytest.mark.skipif(
    RUNNER is None or shutil.which("umockdev-wrapper") is None,
    reason="needs umockdev and a build of tests/cpp (vesk-usb-mock-run)",
)


@pytest.fixture(autouse=True)
def no_downloads(monkeypatch):
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/raw/main/")


def on_usb(cards, code, timeout=120):
    """Runs Python code in a fresh interpreter with `cards` on the emulated bus."""
    proc = subprocess.run(
        ["umockdev-wrapper", RUNNER, cards, "--", sys.executable, "-c", RUN_HELPERS + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, f"failed with {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    return proc


@pytest.mark.parametrize(
    "cards, printed",
    [
        ("", "RuntimeError CardNotFound"),
        ("serial=4242; serial=7", "4242"),
        ("held; serial=9", "9"),  # claimed by another program: not counted
        ("no_pipe=0x83", "RuntimeError CardNotFound"),  # not the card's interface
    ],
)
def test_check_card(cards, printed):
    proc = on_usb(
        cards,
        """
        try:
            print(repr(veskara.check_card()))
        except RuntimeError as e:
            print("RuntimeError", e)
        """,
    )
    assert (proc.stdout, proc.stderr) == (printed + "\n", "")


def test_detect_laser_frequency(make_firmware):
    make_firmware("frequency_meter.vesk", "--laser-mhz", "10")
    # Paced like a real frequency meter (an unpaced one fills the buffer pool).
    lines = on_usb("rate=2000", "print(repr(veskara.detect_laser_frequency()))").stdout.splitlines()
    assert lines[:2] == ["Laser period: 100ns", "Frequency: 10MHz"]
    assert lines[3:] == ["End of experiment", "10.0"]


def test_short_intensity_tracing_run(make_firmware, folders):
    make_firmware("intensity_tracing_sma.vesk")
    out = on_usb(
        "card",
        r'''
        r = veskara.start_intensity_tracing([0, 1], 1000, 200, None, None, True, True)
        live = until_end()
        mark("RESULT " + repr((os.path.getsize(r.bin_file), live)))
        ''',
    ).stdout
    size, live = ast.literal_eval(out.split("RESULT ", 1)[1].split("\n", 1)[0])
    assert size > 0 and size % (4 * 1_048_576) == 0
    assert live[-1] == ("end",)
    # Poisson photons at 100,000/s on channel 0 and 50,000/s on channel 1:
    # about 20,000 and 10,000 in 200 ms (within 6 sigma).
    totals = [sum(counts[c] for (_,), counts in live[:-1]) for c in range(8)]
    assert abs(totals[0] - 20_000) < 850 and abs(totals[1] - 10_000) < 600 and totals[2:] == [0] * 6, totals


def test_short_spectroscopy_run(make_firmware):
    make_firmware("spectroscopy_80_chsma_in_sysma.vesk")
    out = on_usb(
        "card",
        r'''
        r = veskara.start_spectroscopy([0], 10000, 80.0, "spectroscopy_80_chsma_in_sysma.vesk", 50)
        mark("RESULT " + repr(until_end()))
        ''',
    ).stdout
    messages = ast.literal_eval(out.split("RESULT ", 1)[1].split("\n", 1)[0])
    assert messages[-1] == ("end",)
    # 1,000,000 photons per second on channel 0 for 50 ms (within 6 sigma).
    n = sum(sum(h) for _, _, h in (m for m in messages if len(m) == 3))
    assert abs(n - 50_000) < 6 * 50_000**0.5, n
