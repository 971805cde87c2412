"""Shared fixtures: every test gets its own home folder, current folder and
firmware folder; process-wide state of the module is exercised in a fresh
Python subprocess (scenario)."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
from types import SimpleNamespace

import pytest


def pytest_configure(config):
    # The tests' folders under one folder of this run's own, removed at its
    # end (pytest keeps its own last three runs' folders in the temporary
    # folder), also when tests fail.
    if config.option.basetemp is None:
        config.option.basetemp = config._vesk_basetemp = tempfile.mkdtemp(prefix="vesk-pytest-")


def pytest_unconfigure(config):
    folder = getattr(config, "_vesk_basetemp", None)
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(autouse=True)
def folders(tmp_path, monkeypatch):
    home = tmp_path / "home"
    work = tmp_path / "work"
    firmwares = tmp_path / "firmwares"
    for d in (home, work, firmwares):
        d.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("FIRMWARES_ROOT", str(firmwares))
    monkeypatch.delenv("VESK_FAKE", raising=False)
    monkeypatch.delenv("VESK_SIM_CARDS", raising=False)
    monkeypatch.chdir(work)
    return SimpleNamespace(home=home, work=work, firmwares=firmwares)


@pytest.fixture
def scenario():
    """Runs Python code in a fresh interpreter (current folder and environment
    of the test) and returns the finished process with its fd 1/2 output."""

    def run(code, timeout=120, check=True):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and proc.returncode != 0:
            raise AssertionError(
                f"scenario failed with {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
            )
        return proc

    return run


REPO = pathlib.Path(__file__).resolve().parents[2]

# Helpers put in front of scenario code that runs acquisitions.
RUN_HELPERS = r'''
import array, json, os, subprocess, sys, time, veskara

def fake(capture_path, config="fake.txt"):
    with open(config, "w") as f:
        f.write(str(capture_path))
    veskara.set_fake(config)

def until_end(limit_s=60):
    """Pulls until ("end",) arrives; every tuple pulled, in order."""
    got, deadline = [], time.monotonic() + limit_s
    while not got or got[-1] != ("end",):
        assert time.monotonic() < deadline, got[-3:]
        got += veskara.pull_from_queue()
        time.sleep(0.01)
    return got

def mark(text):
    # One write, like the module's own lines on fd 1, so that a run thread's
    # line cannot land between the text and its line end.
    os.write(1, (str(text) + "\n").encode())

def live_fifo(path, words):
    """A FIFO at `path` that a writer process of its own (a thread here could
    not run while the module holds the interpreter lock) fills with the 32-bit
    words and then keeps open for a minute, as a card that went quiet.
    Returns the writer: kill it when done."""
    os.mkfifo(path)
    writer = subprocess.Popen([sys.executable, "-c",
        "import os, sys, time; fd = os.open(sys.argv[1], os.O_WRONLY); "
        "os.write(fd, sys.stdin.buffer.read()); time.sleep(60)", path], stdin=subprocess.PIPE)
    writer.stdin.write(array.array("I", words).tobytes())
    writer.stdin.close()
    return writer
'''


# Helpers put in front of scenario code that measures how much memory a step takes.
MEMORY_HELPERS = r'''
def kib(key):
    """A "Vm..." line of /proc/self/status, in KiB."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(key))

def peak_from_here():
    """Starts the peak ("VmHWM") again from the resident size now, and returns that size in KiB."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return kib("VmRSS:")
'''


def built_tool(name, variable):
    """A tool of tools/ from a build of this tree (or the path in `variable`)."""
    configured = os.environ.get(variable)
    if configured:
        return configured
    for build in ("python", "release"):
        tool = REPO / "build" / build / "tools" / name
        if tool.is_file():
            return str(tool)
    pytest.fail(f"{name} not found: run scripts/build-python or set {variable}")


def firmware_tool():
    """The firmware image maker (or VESK_FIRMWARE_TOOL)."""
    return built_tool("vesk-firmware", "VESK_FIRMWARE_TOOL")


def capture_tool():
    """The capture generator (or VESK_CAPTURE_TOOL)."""
    return built_tool("vesk-capture", "VESK_CAPTURE_TOOL")


@pytest.fixture
def make_firmware(folders):
    """Writes a synthetic firmware image for the simulated card into the
    firmware folder (or `folder`) and returns its path:
    make_firmware("frequency_meter.vesk", "--laser-mhz", "10")."""
    tool = firmware_tool()

    def make(name, *options, folder=None):
        path = pathlib.Path(folder or folders.firmwares) / name
        subprocess.run([tool, *options, str(path)], check=True, capture_output=True)
        return path

    return make
