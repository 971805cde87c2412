"""No hang and no abort where Python code meets the module's locks and
threads: finalizers during a start, daemon threads at interpreter exit, and
children made by fork. Each case runs in a subprocess with a time-out."""

import concurrent.futures
import os
import textwrap

import pytest

from test_intensity_tracing_run import scene


@pytest.fixture(autouse=True)
def firmware(folders, monkeypatch):
    for name in ("intensity_tracing_sma.vesk", "frequency_meter.vesk"):
        (folders.firmwares / name).write_bytes(b"not loaded in fake mode")
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/")


# A start whose channel_names (1,000 entries to read) makes the cyclic
# collector run during the call, with garbage whose finalizer calls the module.
FINALIZER_DURING_START = scene(
    r"""
    import gc, threading
    pulse_train("train.bin", 30, {0: 100})
    fake(os.path.abspath("train.bin"))
    names = {str(k): f"channel {k}" for k in range(1000)}

    class Garbage:
        def __init__(self, finalize):
            self.me, self.finalize = self, finalize
        def __del__(self):
            self.finalize()

    def start_with_garbage(finalize):
        gc.collect()
        gc.set_threshold(100)
        Garbage(finalize)
        veskara.start_intensity_tracing([0], 1000, channel_names=names)
        gc.set_threshold(700)
    """
)


@pytest.mark.parametrize(
    "code",
    [
        # The finalizer calls the module on the starting thread.
        """
        start_with_garbage(veskara.request_stop)
        veskara.request_stop()
        """,
        # The finalizer lets another thread run, which calls the module.
        """
        polling = True
        def poll():
            while polling:
                veskara.pull_from_queue()
        poller = threading.Thread(target=poll)
        poller.start()
        start_with_garbage(lambda: time.sleep(0.05))
        polling = False
        poller.join()
        veskara.request_stop()
        """,
    ],
    ids=["request_stop", "other_thread"],
)
def test_finalizer_during_a_start(scenario, code):
    out = scenario(FINALIZER_DURING_START + textwrap.dedent(code) + "mark('DONE')\n", timeout=60).stdout
    assert "DONE" in out.splitlines()


# Daemon threads run detections (fake mode, a short capture) while the
# interpreter exits. A finalizer that runs during the exit keeps the process
# alive until every thread has ended: each one that takes the interpreter lock
# back is ended by the interpreter, out through the module's frames. (The
# threads run code of a namespace of their own: a frame of theirs holding this
# script's globals would keep the finalizer from running.)
DETECTIONS_AT_EXIT = scene(
    r"""
    import threading
    pulse_train("train.bin", 5, {0: 100})
    fake(os.path.abspath("train.bin"))

    class WaitForThreads:
        def __init__(self):
            self.sleep, self.listdir, self.monotonic = time.sleep, os.listdir, time.monotonic
        def __del__(self):
            deadline = self.monotonic() + 60
            while len(self.listdir("/proc/self/task")) > 1 and self.monotonic() < deadline:
                self.sleep(0.01)

    waiter = WaitForThreads()
    threads = {"veskara": veskara, "done": []}
    exec(
        "def detect():\n"
        "    while True:\n"
        "        try:\n"
        "            veskara.detect_laser_frequency()\n"
        "        except RuntimeError:\n"
        "            pass\n"
        "        done.append(1)\n",
        threads,
    )
    for _ in range(3):
        threading.Thread(target=threads["detect"], daemon=True).start()
    deadline = time.monotonic() + 60
    while not threads["done"] and time.monotonic() < deadline:
        time.sleep(0.01)
    mark("EXITING")
    """
)


def test_daemon_threads_in_a_detection_at_exit(scenario):
    runs = 6
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        procs = list(pool.map(lambda _: scenario(DETECTIONS_AT_EXIT, timeout=120, check=False), range(runs)))
    for proc in procs:
        assert "terminate called" not in proc.stderr
        assert proc.returncode == 0, proc.stderr
        assert "EXITING" in proc.stdout.splitlines()


def test_fork_child_starts_with_no_run(scenario):
    out = scenario(
        scene(
            r"""
            import multiprocessing
            os.mkfifo("live")
            writer = os.open("live", os.O_RDWR)  # a writer that sends nothing yet
            fake("live")
            veskara.start_intensity_tracing([0], 1000)

            pulse_train("train.bin", 30, {0: 100})

            def child(results):
                veskara.request_stop()  # no run of its own to wait for
                left = veskara.pull_from_queue()
                # Idle: a run of its own starts and ends.
                fake(os.path.abspath("train.bin"), "child.txt")
                veskara.start_intensity_tracing([0], 1000)
                results.put((left, until_end()[-1]))

            ctx = multiprocessing.get_context("fork")
            results = ctx.Queue()
            p = ctx.Process(target=child, args=(results,))
            p.start()
            mark(f"CHILD {results.get(timeout=60)}")
            p.join(60)
            mark(f"EXIT {p.exitcode}")
            # The parent's run went on: it ends when its capture does.
            os.write(writer, bytes(4 * 1000))
            os.close(writer)
            mark(f"PARENT {until_end()[-1]}")
            """
        ),
        timeout=120,
    ).stdout
    lines = out.splitlines()
    assert "CHILD ([], ('end',))" in lines and "EXIT 0" in lines
    assert "PARENT ('end',)" in lines


def test_reader_of_a_silent_queue_lets_other_threads_run_and_exit(scenario):
    # The reader waits up to 3 s for a message; meanwhile the main thread
    # runs, and then the interpreter exits while the reader still waits.
    out = scenario(
        scene(
            r"""
            import threading
            reader = threading.Thread(target=veskara.read_from_queue, args=(lambda *a: None,), daemon=True)
            reader.start()
            ticks = 0
            while reader.is_alive() and ticks < 20:
                time.sleep(0.001)
                ticks += 1
            mark(f"TICKS {ticks} READER WAITING {reader.is_alive()}")
            """
        ),
        timeout=120,
    ).stdout
    assert "TICKS 20 READER WAITING True" in out.splitlines()


def test_calls_waiting_for_a_detection_let_other_threads_run(scenario):
    # A detection holds the process lock while its fake capture, a FIFO this
    # script keeps open and silent, sends nothing. Calls from other threads
    # wait for that lock; meanwhile this thread must run, and it then ends the
    # detection by closing the FIFO.
    out = scenario(
        scene(
            r"""
            import errno, threading
            os.mkfifo("silent")
            fake(os.path.abspath("silent"))
            def detect():
                try:
                    veskara.detect_laser_frequency()
                except RuntimeError as e:
                    mark(f"DETECTION {e}")
            detection = threading.Thread(target=detect, daemon=True)
            detection.start()
            # The FIFO takes a writer only once the detection's run has opened it.
            deadline = time.monotonic() + 60
            while True:
                try:
                    writer = os.open("silent", os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError as e:
                    assert e.errno == errno.ENXIO and time.monotonic() < deadline
                    time.sleep(0.01)
            def refused_start():
                # Refused under the lock (the frequency), so it opens no capture.
                try:
                    veskara.start_spectroscopy([0], 1000, float("nan"), "none.vesk")
                except RuntimeError:
                    pass
            calls = {"pull": veskara.pull_from_queue, "stop": veskara.request_stop, "start": refused_start}
            waiting = [threading.Thread(target=c, name=n, daemon=True) for n, c in calls.items()]
            for t in waiting:
                t.start()
            ticks = 0
            while ticks < 20:
                time.sleep(0.001)
                ticks += 1
            mark(f"TICKS {ticks} WAITING {sorted(t.name for t in waiting if t.is_alive())}")
            os.close(writer)
            detection.join(60)
            for t in waiting:
                t.join(60)
            mark(f"ENDED {detection.is_alive() or any(t.is_alive() for t in waiting)}")
            """
        ),
        timeout=180,
    ).stdout
    lines = out.splitlines()
    assert "TICKS 20 WAITING ['pull', 'start', 'stop']" in lines
    assert "DETECTION Timeout" in lines
    assert lines[-1] == "ENDED False"
