"""FCS under tight memory limits: an address-space limit (ulimit -v) a little
above the process, or one that the transforms' buffers nearly fill, and a
control group's memory limit. The calculation runs with the threads that fit,
or is refused; it never ends the process (FFTW's or the thread pool's
failures abort it), never hangs, is never killed by the kernel, and the trace
keeps its bytes."""

import hashlib
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from test_fcs import data_folder, write_it02

# Runs one FCS call in a fresh interpreter, first putting itself under the
# limit that the arguments name, and prints how the call ended.
CHILD = textwrap.dedent(r'''
    import os, resource, sys, veskara

    kind, value, channels, fft = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "fft"
    if kind == "above":  # an address-space limit this many bytes above the process
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + value, resource.RLIM_INFINITY))
    elif kind == "total":  # an address-space limit of this many bytes
        resource.setrlimit(resource.RLIMIT_AS, (value, resource.RLIM_INFINITY))
    elif kind == "group":  # into this control group
        with open(os.path.join(sys.argv[5], "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))
    pairs = [(a, b) for a in range(channels) for b in range(channels)]
    try:
        veskara.fluorescence_correlation_spectroscopy(pairs, 1, list(range(channels)), 10, 1000, False, False, "",
                                                      True, fft)
        print("done")
    except (ValueError, RuntimeError) as e:
        print(f"{type(e).__name__}: {e}")
''')


def trace_file(folders, channels, bins):
    """An intensity-tracing file of `channels` Poisson series of `bins` bins of
    10 us; its path and the hash of its bytes."""
    rng = np.random.default_rng(5)
    path = data_folder(folders) / "intensity-tracing_1.bin"
    write_it02(path, {c: rng.poisson(3.0, bins) + 1 for c in range(channels)}, 10)
    return path, hashlib.sha256(path.read_bytes()).hexdigest()


def run_child(*args):
    return subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True, timeout=300)


def check_outcome(proc, path, digest):
    """The process ended by itself with one line, a calculation or a refusal
    that leaves the trace where a later run finds it; the trace has its bytes."""
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    line = proc.stdout.splitlines()[0]
    moved = path.parent / "fcs-intensity" / path.name
    if line == "done":
        assert not path.exists()
        kept = moved
    elif line.startswith("ValueError: Error retrieving intensities data: Not enough memory for "):
        assert not moved.exists()
        kept = path
    else:
        # What still failed to allocate: the trace put back.
        assert line.startswith("RuntimeError: FCS calculation failed: "), line
        assert line.endswith(f"Intensity-tracing file put back for a later run: {path}"), line
        kept = path
    assert hashlib.sha256(kept.read_bytes()).hexdigest() == digest
    return line


@pytest.mark.parametrize("fft", ["fft", "direct"])
def test_a_first_run_a_few_mebibytes_under_its_address_space_limit(folders, fft):
    """Between 2 and 40 MiB above the process, the worker threads' stacks do not
    all fit: the run takes the threads that do, or is refused when not even the
    calling thread's share fits. (Their start failed inside the thread pool:
    a hang, or the process ended.)"""
    path, digest = trace_file(folders, 2, 1000)
    outcomes = []
    for mib in (2, 4, 8, 12, 16, 24, 32, 40, 100):
        line = check_outcome(run_child("above", mib << 20, 2, fft), path, digest)
        outcomes.append(line.split(":")[0])
        if line == "done":
            os.replace(path.parent / "fcs-intensity" / path.name, path)
    # The smallest limits refuse; the largest calculates.
    assert outcomes[0] == "ValueError" and outcomes[-1] == "done", outcomes


def test_transforms_that_nearly_fill_the_address_space(folders):
    """4 M bins by FFT with every thread under 500 to 600 MB of address space:
    FFTW's planner and its running transforms allocate nothing after the
    memory check (its allocator ends the process when it fails)."""
    path, digest = trace_file(folders, 1, 4_000_000)
    for total in (500_000_000, 550_000_000, 600_000_000):
        line = check_outcome(run_child("total", total, 1, "fft"), path, digest)
        assert line == "done", (total, line)
        os.replace(path.parent / "fcs-intensity" / path.name, path)


def own_memory_group():
    """The folder of this process's memory control group (v1, or v2 with the
    memory controller), or None."""
    mounts = {}
    with open("/proc/self/mountinfo") as info:
        for line in info:
            fields = line.split()
            kind = fields[fields.index("-") + 1]
            options = fields[-1].split(",")
            if kind == "cgroup2" or (kind == "cgroup" and "memory" in options):
                mounts.setdefault("v2" if kind == "cgroup2" else "v1", (fields[3], fields[4]))
    with open("/proc/self/cgroup") as groups:
        for line in groups:
            number, controllers, group = line.rstrip("\n").split(":", 2)
            version = "v1" if "memory" in controllers.split(",") else "v2" if number == "0" else None
            if version in mounts:
                root, mount = mounts[version]
                folder = pathlib.Path(mount + "/" + os.path.relpath(group, root))
                if version == "v1" or "memory" in (folder / "cgroup.controllers").read_text().split():
                    return version, folder
    return None


@pytest.fixture
def memory_group():
    """A new control group below this process's own, removed afterwards; the
    test is skipped where none can be made."""
    own = own_memory_group()
    if own is None:
        pytest.skip("no memory control group here")
    version, parent = own
    group = parent / f"veskara-test-{os.getpid()}"
    try:
        group.mkdir()
        limit_file = group / ("memory.limit_in_bytes" if version == "v1" else "memory.max")
        limit_file.read_text()
    except OSError as e:
        if group.exists():
            group.rmdir()
        pytest.skip(f"a memory control group cannot be made here: {e}")
    yield group, limit_file
    group.rmdir()


@pytest.mark.parametrize("mib", [150, 250, 368])
def test_direct_sums_under_a_control_group_limit(folders, memory_group, mib):
    """8 channels of 2 M bins, every pair by direct sums: at 368 MiB the run
    used to be accepted on its buffers alone and killed by the kernel. Now it
    takes the threads that fit (or is refused) and ends by itself."""
    group, limit_file = memory_group
    limit_file.write_text(str(mib << 20))
    path, digest = trace_file(folders, 8, 2_000_000)
    line = check_outcome(run_child("group", 0, 8, "direct", group), path, digest)
    if mib == 368:
        assert line == "done"
