"""check_card and the two detection functions, against simulated cards and in
fake mode. Each scenario runs in a fresh interpreter: cards are attached once
per process, and the acquisition state lives as long as the process."""

import ast
import http.server
import os
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest

import veskara

CARDS = "VESK_SIM_CARDS"
# A frequency meter sends one word per 65,536 laser periods (about 1,200 words
# a second at 80 MHz); a card paced like that never fills the buffer pool.
LASER_CARD = "rate=2000"


def connection_lines(sma=(), usb=(), **flags):
    """The eleven lines of one ChannelsDetected, flags named as in the record."""

    def f(name):
        return "true" if flags.get(name) else "false"

    def channels(c):
        return "[" + ", ".join(str(x) for x in c) + "]"

    return [
        f"Detected SMA channels: {channels(sma)}",
        f"Detected USB channels: {channels(usb)}",
        f"Detected SMA pixel: {f('sma_pixel')}",
        f"Detected USB pixel: {f('usb_pixel')}",
        f"Detected SMA line: {f('sma_line')}",
        f"Detected USB line: {f('usb_line')}",
        f"Detected SMA frame: {f('sma_frame')}",
        f"Detected USB frame: {f('usb_frame')}",
        f"Detected USB Sync In: {f('usb_laser_sync_in')}",
        f"Detected USB Sync Out: {f('usb_laser_sync_out')}",
        f"Detected SMA Sync In: {f('sma_laser_sync_in')}",
    ]


FIELDS = (
    "sma_channels",
    "usb_channels",
    "sma_frame",
    "usb_frame",
    "sma_line",
    "usb_line",
    "sma_pixel",
    "usb_pixel",
    "sma_laser_sync_in",
    "usb_laser_sync_in",
    "usb_laser_sync_out",
)

# Prints the detected connections as a dict after the module's own lines.
PRINT_CONNECTIONS = f"""
def show(r):
    assert type(r) is veskara.DetectedConnectionsOutput
    print("RESULT", {{name: getattr(r, name) for name in {FIELDS!r}}}, flush=True)
"""


def result_of(stdout):
    line = next(line for line in stdout.splitlines() if line.startswith("RESULT "))
    return ast.literal_eval(line[len("RESULT ") :])


def expected_record(sma=(), usb=(), **flags):
    record = {name: False for name in FIELDS}
    record.update(sma_channels=list(sma), usb_channels=list(usb), **flags)
    return record


@pytest.fixture(autouse=True)
def no_downloads(monkeypatch):
    # A missing firmware file would be fetched from a closed port.
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/raw/main/")


@pytest.mark.parametrize(
    "cards, printed",
    [
        (None, "RuntimeError CardNotFound"),
        ("serial=4242; serial=7", "4242"),
        ("held; serial=9", "9"),  # a card held by another program is not counted
        ("serial=0xFFFFFFFF", "4294967295"),
    ],
)
def test_check_card(scenario, monkeypatch, cards, printed):
    if cards is not None:
        monkeypatch.setenv(CARDS, cards)
    proc = scenario(
        """
        import veskara
        try:
            print(repr(veskara.check_card()))
        except RuntimeError as e:
            print("RuntimeError", e)
        """
    )
    assert (proc.stdout, proc.stderr) == (printed + "\n", "")


@pytest.mark.parametrize("laser_mhz, period, frequency", [(None, "12.5", "80"), ("10", "100", "10")])
def test_detect_laser_frequency(scenario, monkeypatch, make_firmware, laser_mhz, period, frequency):
    monkeypatch.setenv(CARDS, LASER_CARD)
    make_firmware("frequency_meter.vesk", *(["--laser-mhz", laser_mhz] if laser_mhz else []))
    lines = scenario(
        """
        import veskara
        print(repr(veskara.detect_laser_frequency()))
        """
    ).stdout.splitlines()
    assert lines[0] == f"Laser period: {period}ns"
    assert lines[1] == f"Frequency: {frequency}MHz"
    assert lines[2].startswith("Elapsed time: ") and lines[2].endswith("ms")
    assert int(lines[2][len("Elapsed time: ") : -2]) >= 0
    assert lines[3:] == ["End of experiment", repr(float(frequency))]


@pytest.mark.parametrize(
    "inputs, found",
    [
        ([], {}),
        (
            ["--sma", "7", "--sma", "2", "--sma", "frame", "--usb", "5", "--usb", "line", "--usb", "sync_out"],
            dict(sma=[2, 7], usb=[5], sma_frame=True, usb_line=True, usb_laser_sync_out=True),
        ),
    ],
    ids=["nothing connected", "several inputs"],
)
def test_detect_channels_connections(scenario, monkeypatch, make_firmware, folders, inputs, found):
    monkeypatch.setenv(CARDS, "card")
    # Made under another name, so that the inputs are only those given.
    made = make_firmware("design.vesk", "--design", "channels_detection", *inputs, folder=folders.work)
    made.rename(folders.firmwares / "channels_detection.vesk")
    out = scenario(
        "import veskara\n"
        + PRINT_CONNECTIONS
        + """
show(veskara.detect_channels_connections())
"""
    ).stdout
    assert out.splitlines()[:-1] == connection_lines(**found) + ["End of experiment"]
    assert result_of(out) == expected_record(**found)


def test_detections_in_fake_mode_replay_the_capture(scenario, folders):
    for name in ("frequency_meter.vesk", "channels_detection.vesk"):
        (folders.firmwares / name).write_bytes(b"never loaded in fake mode")
    # Words 0-9 are not averaged; words 10-29 each count 163,840 steps of
    # 10 ns for 65,536 periods: 40 MHz. What follows is never read.
    laser = [0xFFFFFFFF] * 10 + [163839 | (0x7F << 25)] * 20 + [81919] * 5
    (folders.work / "laser.bin").write_bytes(struct.pack(f"<{len(laser)}I", *laser))
    # SMA channel 5 (bit 23) high in one word; USB channel 2 (bit 10) up and
    # down again; USB channel 0 (bit 12) high throughout, one change only.
    inputs = [1 << 12] * 100
    inputs[50] |= 1 << 23
    for i in range(10, 20):
        inputs[i] |= 1 << 10
    (folders.work / "inputs.bin").write_bytes(struct.pack("<100I", *inputs))
    for name in ("laser", "inputs"):
        (folders.work / f"{name}.txt").write_text(str(folders.work / f"{name}.bin"))

    out = scenario(
        "import veskara\n"
        + PRINT_CONNECTIONS
        + """
veskara.set_fake("laser.txt")
print("FREQUENCY", repr(veskara.detect_laser_frequency()), flush=True)
veskara.set_fake("inputs.txt")
show(veskara.detect_channels_connections())
"""
    ).stdout
    lines = out.splitlines()
    laser_part = lines[: lines.index("FREQUENCY 40.0")]
    assert laser_part[-4] == "Laser period: 25ns"
    assert laser_part[-3] == "Frequency: 40MHz"
    assert laser_part[-1] == "End of experiment"
    assert f"Fake content: {folders.work / 'laser.bin'}" in laser_part
    assert lines[-13:-1] == connection_lines(sma=[5], usb=[2]) + ["End of experiment"]
    assert result_of(out) == expected_record(sma=[5], usb=[2])


@pytest.mark.parametrize(
    "function, firmware", [("detect_laser_frequency", "frequency_meter.vesk"),
                           ("detect_channels_connections", "channels_detection.vesk")]
)
def test_failures_before_the_run(scenario, function, firmware):
    out = scenario(
        f"""
        import os, veskara
        def attempt():
            try:
                veskara.{function}()
            except RuntimeError as e:
                print("RuntimeError", e, flush=True)
        attempt()  # no firmware file, and it cannot be fetched
        with open(os.path.join(os.environ["FIRMWARES_ROOT"], {firmware!r}), "wb") as f:
            f.write(b"any")
        attempt()  # no card
        """
    ).stdout
    assert out.splitlines() == [
        "Error resolving firmware: NotDownloadable",
        "RuntimeError NotDownloadable",
        "Error starting experiment: ZestError(CardNotFound)",
        "RuntimeError ZestError(CardNotFound)",
    ]


@pytest.mark.parametrize(
    "call, firmware",
    [("veskara.detect_laser_frequency()", "frequency_meter.vesk"),
     ("veskara.start_intensity_tracing([0], 1000, write_data=True)", "intensity_tracing_sma.vesk"),
     ("veskara.get_spectroscopy_firmware('in', 80.0, [0])", "spectroscopy_80_chsma_in_sysma.vesk")],
)
def test_an_unresolvable_firmware_says_where_it_was_looked_for(folders, monkeypatch, call, firmware):
    """On standard error, before the step's line: the files looked for and how to get one."""
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:1/raw/main/")  # nothing listens there
    code = f"import veskara\ntry:\n    {call}\nexcept RuntimeError as e:\n    print('RuntimeError', e, flush=True)\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    lines = proc.stdout.splitlines()
    if "start_intensity_tracing" in call:  # its data file, made before, goes again
        assert lines.pop(1).startswith("Empty files of the failed start removed: "), lines
    assert lines == ["Error resolving firmware: NotDownloadable", "RuntimeError NotDownloadable"]
    target = f"{folders.firmwares}/{firmware}"
    (advice,) = proc.stderr.splitlines()
    assert advice.startswith(
        f'Firmware file "{firmware}" not found: looked for "{folders.work}/{firmware}" and, in the firmware folder '
        f'(FIRMWARES_ROOT), "{target}"; no download from https://127.0.0.1:1/raw/main/{firmware}: '
    )
    assert advice.endswith(
        ". Put the card's firmware file into the firmware folder, point FIRMWARES_ROOT at a folder that holds it, "
        f'or give its path; for the simulated cards and fake mode, vesk-firmware "{target}" makes one (see the '
        'README, "Fake mode step by step")'
    )
    # Printed before the step's line: both streams into one pipe.
    merged = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=120).stdout.splitlines()
    assert [line.split(" ")[0] for line in merged if not line.startswith("Empty files")] == [
        "Firmware", "Error", "RuntimeError"]


def test_detection_beside_another_run(scenario, monkeypatch, make_firmware):
    if not all(hasattr(veskara, f) for f in ("start_intensity_tracing", "request_stop", "pull_from_queue")):
        pytest.skip("the intensity-tracing run functions are not in the module yet")
    monkeypatch.setenv(CARDS, "card")
    for name in ("intensity_tracing_sma.vesk", "frequency_meter.vesk", "channels_detection.vesk"):
        make_firmware(name)
    out = scenario(
        """
        import time, veskara
        def mark(*text):
            print(*text, flush=True)

        veskara.start_intensity_tracing([0], 1000)  # runs until stopped
        try:
            veskara.detect_laser_frequency()
        except RuntimeError as e:
            mark("BUSY", e)
        veskara.request_stop()

        # A short run whose updates nobody reads; once it has ended, the
        # detection meets them first.
        veskara.start_intensity_tracing([0], 1000, 50)
        deadline = time.monotonic() + 30
        while True:
            try:
                veskara.detect_channels_connections()
                mark("UNEXPECTED SUCCESS")
                break
            except RuntimeError as e:
                if str(e) != "ProcessAlreadyRunning" or time.monotonic() > deadline:
                    mark("LEFTOVER", e)
                    break
                time.sleep(0.05)
        # The detection's own run ends by itself; its End waits in the queue
        # (its ChannelsDetected is not pulled).
        left, deadline = [], time.monotonic() + 60
        while left.count(("end",)) < 2 and time.monotonic() < deadline:
            left += veskara.pull_from_queue()
            time.sleep(0.05)
        mark("LEFT", left[-1], left.count(("end",)))
        """
    ).stdout
    lines = out.splitlines()
    busy = lines.index("BUSY ProcessAlreadyRunning")
    assert lines[busy - 1] == "Error starting experiment: ProcessAlreadyRunning"
    assert "LEFTOVER Unexpected message" in lines
    assert lines[-1] == "LEFT ('end',) 2"


def test_check_card_during_a_detection(scenario, monkeypatch, make_firmware):
    # 1,000,000 words at 150,000 a second: the detection holds the card over 6 s.
    monkeypatch.setenv(CARDS, "serial=31, rate=150000")
    make_firmware("channels_detection.vesk")
    out = scenario(
        """
        import os, threading, time, veskara

        def threads_older_than(seconds):
            # A search for cards has a thread of libusb's for a moment; the
            # run's two threads (started once the card is open) stay.
            hz, now, n = os.sysconf("SC_CLK_TCK"), time.clock_gettime(time.CLOCK_BOOTTIME), 0
            for tid in os.listdir("/proc/self/task"):
                try:
                    started = int(open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()[19]) / hz
                except (OSError, IndexError, ValueError):
                    continue
                n += now - started >= seconds
            return n

        found = []
        t = threading.Thread(target=lambda: found.append(veskara.detect_channels_connections()))
        threads = len(os.listdir("/proc/self/task"))
        t.start()
        # This thread runs meanwhile: the detection does not hold the interpreter lock.
        # The card is open once the detection's thread and the run's two have been there a while.
        deadline = time.monotonic() + 60
        while threads_older_than(0.5) < threads + 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        try:
            print("DURING", veskara.check_card(), flush=True)
        except RuntimeError as e:
            print("DURING", e, flush=True)
        print("ALIVE", t.is_alive(), flush=True)
        t.join()
        print("AFTER", veskara.check_card(), len(found), flush=True)
        """
    ).stdout
    lines = out.splitlines()
    assert lines.index("DURING CardNotFound") < lines.index("ALIVE True") < lines.index("End of experiment")
    assert lines[-1] == "AFTER 31 1"


def test_detection_timeout(scenario, folders):
    """The one test that waits for the real 60-second limit: a fake capture
    that never delivers (a FIFO held open by the scenario itself)."""
    (folders.firmwares / "frequency_meter.vesk").write_bytes(b"never loaded in fake mode")
    (folders.work / "fake.txt").write_text(str(folders.work / "capture"))
    proc = scenario(
        """
        import os, time, veskara
        os.mkfifo("capture")
        writer = os.open("capture", os.O_RDWR)  # a writer that never writes
        veskara.set_fake("fake.txt")
        start = time.monotonic()
        try:
            veskara.detect_laser_frequency()
        except RuntimeError as e:
            print("RAISED", e, round(time.monotonic() - start), flush=True)
        # The stopped run's last messages do not answer the next reader.
        print("LEFT", veskara.pull_from_queue(), flush=True)
        """,
        timeout=180,
    )
    lines = proc.stdout.splitlines()
    raised = next(line for line in lines if line.startswith("RAISED "))
    assert raised.split()[:2] == ["RAISED", "Timeout"]
    assert 61 <= int(raised.split()[2]) <= 120  # the limit once, not twice
    assert "Timeout" in lines[: lines.index(raised)]
    assert not any(line.startswith("Laser period") for line in lines)
    assert lines[-1] == "LEFT []"


@pytest.fixture
def https_server(tmp_path):
    """Serves files from a folder over HTTPS on 127.0.0.1 (a certificate made
    for it); yields (serving folder, base address, CA file)."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True,
    )
    served = tmp_path / "served"
    served.mkdir()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(served), **kwargs)

        def translate_path(self, path):
            return super().translate_path(path.removeprefix("/raw/main"))

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield served, f"https://127.0.0.1:{server.server_address[1]}/raw/main/", cert
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("refused", ["error page", "another part"])
def test_downloaded_firmware_is_kept_only_when_it_loads(
    scenario, monkeypatch, make_firmware, folders, https_server, refused
):
    served, base, ca = https_server
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", base)
    monkeypatch.setenv("VESK_FIRMWARE_CA_FILE", str(ca))
    monkeypatch.setenv(CARDS, "card")
    if refused == "error page":
        (served / "frequency_meter.vesk").write_bytes(b"<html><body>Moved</body></html>")
    else:
        make_firmware("frequency_meter.vesk", "--part", "6slx16csg324", folder=served)
    good = make_firmware("channels_detection.vesk", folder=served)

    out = scenario(
        """
        import veskara
        try:
            veskara.detect_laser_frequency()
        except RuntimeError as e:
            print("RuntimeError", e, flush=True)
        veskara.detect_channels_connections()
        """
    ).stdout
    lines = out.splitlines()
    assert lines[:2] == ["Error resolving firmware: ErrorDownloading", "RuntimeError ErrorDownloading"]
    assert lines[-1] == "End of experiment"
    assert os.listdir(folders.firmwares) == ["channels_detection.vesk"]
    assert (folders.firmwares / "channels_detection.vesk").read_bytes() == good.read_bytes()


def test_per_user_folder_that_cannot_be_made(scenario, monkeypatch, folders):
    # No per-user folder can be made under a file: the start fails with the
    # path and the reason, and the process lock stays whole (a detection and
    # a stop still work).
    monkeypatch.setenv("HOME", "/dev/null")
    (folders.firmwares / "frequency_meter.vesk").write_bytes(b"not loaded without a card")
    out = scenario(
        """
        import veskara
        try:
            veskara.start_intensity_tracing([0], 1000, write_bin=True)
        except RuntimeError as e:
            print("RuntimeError", e, flush=True)
        try:
            veskara.detect_laser_frequency()
        except RuntimeError as e:
            print("RuntimeError", e, flush=True)
        veskara.request_stop()
        print("stopped", veskara.pull_from_queue(), flush=True)
        """
    ).stdout
    assert out.splitlines()[-4:] == [
        "RuntimeError Cannot create folder /dev/null/.veskara: Not a directory",
        "Error starting experiment: ZestError(CardNotFound)",
        "RuntimeError ZestError(CardNotFound)",
        "stopped []",
    ]
