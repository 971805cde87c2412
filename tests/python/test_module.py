"""The module itself: its functions and classes, process-wide state, the
small functions and where printed lines go."""

import contextlib
import inspect
import io
import shutil
import subprocess
import sys
import textwrap

import pytest

import veskara
from conftest import MEMORY_HELPERS

# The 18 functions with their parameter lists, then the 6 classes, in the
# order of adding.
SIGNATURES = {
    "str_sum": "(a, b)",
    "check_card": "()",
    "request_stop": "()",
    "start_intensity_tracing": "(enabled_channels, bin_width_micros, acquisition_time_millis=None, firmware_file=None, time_tagger=None, write_bin=None, write_data=None, channel_names=None, output_frequency_ms=None)",
    "start_spectroscopy": '(enabled_channels, bin_width_micros, frequency_mhz, firmware_file, acquisition_time_millis=None, write_data=None, write_bin=None, time_tagger=None, tau_ns=None, reference_file=None, harmonics=None, pico_mode=False, channels_name=None, calibration_type="None")',
    "read_from_queue": "(process_data)",
    "pull_from_queue": "()",
    "set_fake": "(fake_config)",
    "get_spectroscopy_firmware": "(sync, frequency_mhz, channels, channel=None, sync_connection=None, pico_mode=False)",
    "detect_laser_frequency": "()",
    "detect_channels_connections": "()",
    "get_version": "()",
    "fluorescence_correlation_spectroscopy": "(correlations, num_acquisitions, enabled_channels, bin_width, acquisition_time, export_fcs, export_intensity_tracing, notes, tau_high_density, use_fft_correlation, channel_names=None)",
    "average_fluorescence_correlation_spectroscopy": "(num_acquisitions)",
    "spectroscopy_time_tagger": "(enabled_channels, bin_width_micros, frequency_mhz)",
    "intensity_time_tagger": "(enabled_channels, bin_width_micros)",
    "request_fcs_stop": "()",
    "reset_fcs_stop": "()",
}
CLASSES = [
    "IntensityTracingResult",
    "SpectroscopyResult",
    "IntensityData",
    "PostProcessingFCSInput",
    "GtCorrelationResult",
    "DetectedConnectionsOutput",
]


def test_all_lists_names_in_order_of_adding():
    present = [n for n in list(SIGNATURES) + CLASSES if hasattr(veskara, n)]
    assert veskara.__all__ == present
    assert veskara.__all__[0] == "str_sum" and veskara.__all__[-1] == "DetectedConnectionsOutput"
    assert all(hasattr(veskara, c) for c in CLASSES)
    if all(hasattr(veskara, f) for f in SIGNATURES):
        assert len(veskara.__all__) == 24
    # Reachable only through the objects that carry them.
    assert not hasattr(veskara, "PostProcessingFCSOutput")
    assert not hasattr(veskara, "Correlation")
    assert veskara.__name__ == "veskara"
    assert veskara.__doc__ == ""


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_function_shows_only_its_signature(name, signature):
    if not hasattr(veskara, name):
        pytest.skip(f"{name} is not in the module yet")
    f = getattr(veskara, name)
    assert f.__text_signature__ == signature
    assert f.__doc__ is None
    assert f.__module__ == "veskara"
    assert f.__name__ == name
    inspect.signature(f)  # the interpreter can read it


def test_functions_without_parameters_refuse_arguments():
    with pytest.raises(TypeError):
        veskara.get_version(1)
    with pytest.raises(TypeError):
        veskara.reset_fcs_stop(x=1)


def test_small_functions(capfd):
    assert veskara.str_sum(2, 3) == "5"
    assert veskara.str_sum(a=18446744073709551615, b=1) == "0"
    assert [veskara.get_version() for _ in range(3)] == ["1.0.75"] * 3
    veskara.reset_fcs_stop()
    assert capfd.readouterr() == ("", "")


def test_printed_lines_bypass_python_streams(capfd):
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected), contextlib.redirect_stderr(redirected):
        veskara.request_fcs_stop()
        veskara.reset_fcs_stop()
    assert redirected.getvalue() == ""
    assert capfd.readouterr() == ("FCS stop requested\n", "")


def test_reimport_gives_the_same_module(scenario):
    scenario(
        """
        import sys, veskara
        first = veskara
        del sys.modules["veskara"]
        import veskara
        assert veskara is first
        assert veskara.__all__.count("str_sum") == 1
        """
    )


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the legacy sub-interpreter API of 3.11")
def test_second_interpreter_cannot_import(scenario):
    out = scenario(
        """
        import veskara, _xxsubinterpreters as si
        try:
            si.run_string(si.create(), "import veskara")
        except si.RunFailedError as e:
            print(e)
        """
    ).stdout
    assert out.startswith("<class 'ImportError'>: ")


def test_set_fake_prints_and_sets_the_process_environment(scenario, folders):
    config = folders.work / "fake config.txt"
    out = scenario(
        f"""
        import subprocess, veskara
        veskara.set_fake({str(config)!r})
        # A child inherits the process's own environment, not os.environ's cache.
        print(subprocess.run(["printenv", "VESK_FAKE"], capture_output=True, text=True).stdout, end="", flush=True)
        veskara.set_fake("  second ")
        print(subprocess.run(["printenv", "VESK_FAKE"], capture_output=True, text=True).stdout, end="", flush=True)
        """
    ).stdout
    assert out == f"Setting fake config: {config}\n{config}\nSetting fake config:   second \n  second \n"


def test_set_fake_with_nul_prints_then_fails_internally(scenario):
    proc = scenario(
        """
        import subprocess, veskara
        veskara.set_fake("before")
        try:
            veskara.set_fake("a\\0b")
        except Exception:
            print("caught as Exception", flush=True)
        except BaseException as e:
            assert BaseException in type(e).__mro__ and Exception not in type(e).__mro__
            assert type(e).__name__ not in dir(veskara)
            print(type(e).__name__, e, flush=True)
        # The old value stays.
        print(subprocess.run(["printenv", "VESK_FAKE"], capture_output=True, text=True).stdout, end="")
        """
    )
    lines = proc.stdout.split("\n")
    assert lines[0] == "Setting fake config: before"
    assert lines[1] == "Setting fake config: a\0b"
    assert lines[2].startswith("InternalFailure ")
    assert lines[3] == "before"


def test_first_pull_creates_the_process_and_finds_nothing(scenario):
    if not hasattr(veskara, "pull_from_queue"):
        pytest.skip("pull_from_queue is not in the module yet")
    out = scenario(
        """
        import veskara
        print(veskara.pull_from_queue(), veskara.pull_from_queue())
        """
    ).stdout
    assert out == "[] []\n"


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", veskara.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit_veskara"]


def test_set_fake_given_the_capture_itself_refuses_it_unread(scenario, folders, monkeypatch):
    """An easy mistake: the capture named instead of the small file naming it.
    Here a sparse 8 GiB file: the start refuses it by its size, without
    reading or printing it."""
    (folders.firmwares / "intensity_tracing_sma.vesk").write_bytes(b"not loaded in fake mode")
    monkeypatch.setenv("VESK_FIRMWARE_BASE_URL", "https://127.0.0.1:9/")
    capture = folders.work / "capture.bin"
    with open(capture, "wb") as f:
        f.truncate(8 << 30)
    proc = scenario(MEMORY_HELPERS + textwrap.dedent(
        f"""
        import veskara

        before = peak_from_here()
        veskara.set_fake({str(capture)!r})
        try:
            veskara.start_intensity_tracing([0], 1000)
        except RuntimeError as e:
            print("RuntimeError", e, flush=True)
        print("GROWTH", (kib("VmHWM:") - before) * 1024)
        """
    ))
    lines = proc.stdout.split("\n")
    assert lines[:5] == [
        f"Setting fake config: {capture}",
        "[FAKE] Starting fake process",
        "[FAKE] Error reading fake file: the file holds 8589934592 bytes, more than the 4095 a path can have: it "
        "must hold the path of the capture file, not the capture",
        "Error starting experiment: InternalError",
        "RuntimeError InternalError",
    ]
    assert int(lines[5].split()[1]) < 16 * 2**20
    assert len(proc.stdout) < 1000
