"""Shared fixtures: every test gets its own home folder, current folder and
firmware folder; process-wide state of the module is exercised in a fresh
Python subprocess (scenario)."""

import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest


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
