"""One table of calls: argument matching and conversion of every parameter
kind, with the exact exception type and text a caller sees.

Rows name their target by module attribute; rows whose target is not in the
module yet are skipped. Rows for functions that start work only hold calls
that fail before the body runs."""

import array
import textwrap
from dataclasses import dataclass

import pytest

import veskara
from conftest import MEMORY_HELPERS

try:
    import numpy
except ImportError:  # pragma: no cover - numpy is in the test environment
    numpy = None


@dataclass
class Ok:
    value: object


@dataclass
class Raises:
    exc: type
    text: str


class Index:
    """An object with only the integer-index protocol."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Reported:
    """A sequence whose reported length (or failure to report one) is not
    what it yields."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        if self.length is None:
            raise RuntimeError("no length")
        return self.length

    def __getitem__(self, i):
        return self.items[i]


def view(result):
    """Attribute values of a class object, plain values as they are."""
    if isinstance(result, veskara.IntensityData):
        return (result.index, result.data)
    if isinstance(result, veskara.GtCorrelationResult):
        return (result.lag_index, result.g2_correlations)
    return result


NOT_BOOL = "'{}' object cannot be converted to 'bool'"
NOT_STR = "'{}' object cannot be converted to 'str'"
NOT_TUPLE = "'{}' object cannot be converted to 'tuple'"
NOT_DICT = "'{}' object cannot be converted to 'dict'"
NOT_SEQ = "'{}' object cannot be converted to 'Sequence'"
STR_LIST = "a str cannot be converted to a list"
NOT_INT = "'{}' object cannot be interpreted as an integer"
RANGE = "out of range integral type conversion attempted"
NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"
TUPLE_LEN = "expected tuple of length 2, but got tuple of length {}"

SP = ([0], 10, 80.0, "fw.vesk")  # valid required arguments of start_spectroscopy
FCS = ([(0, 1)], 1, [0], 10, 10, False, False, "", False, False)  # of fluorescence_correlation_spectroscopy

# (id, target, args, kwargs, expected)
ROWS = [
    # --- matching
    ("keywords any order", "str_sum", (), dict(b=3, a=2), Ok("5")),
    ("too many positional", "str_sum", (1, 2, 3), {}, Raises(TypeError, "str_sum() takes 2 positional arguments but 3 were given")),
    ("one missing", "str_sum", (1,), {}, Raises(TypeError, "str_sum() missing 1 required positional argument: 'b'")),
    ("two missing", "str_sum", (), {}, Raises(TypeError, "str_sum() missing 2 required positional arguments: 'a' and 'b'")),
    ("given twice", "str_sum", (1,), dict(a=2), Raises(TypeError, "str_sum() got multiple values for argument 'a'")),
    ("unknown keyword", "str_sum", (1, 2), dict(c=3), Raises(TypeError, "str_sum() got an unexpected keyword argument 'c'")),
    ("keywords checked in order given", "str_sum", (1,), {"c": 3, "a": 2}, Raises(TypeError, "str_sum() got an unexpected keyword argument 'c'")),
    ("keywords checked in order given, reversed", "str_sum", (1,), {"a": 2, "c": 3}, Raises(TypeError, "str_sum() got multiple values for argument 'a'")),
    ("unknown keyword not UTF-8", "str_sum", (1, 2), {"\ud800": 3}, Raises(TypeError, "str_sum() got an unexpected keyword argument '\\ud800'")),
    ("one parameter, two given", "set_fake", ("a", "b"), {}, Raises(TypeError, "set_fake() takes 1 positional arguments but 2 were given")),
    ("constructor too many", "IntensityData", (1, [], 3), {}, Raises(TypeError, "IntensityData.__new__() takes 2 positional arguments but 3 were given")),
    ("constructor missing", "IntensityData", (), dict(index=1), Raises(TypeError, "IntensityData.__new__() missing 1 required positional argument: 'data'")),
    ("constructor keywords", "IntensityData", (), dict(data=(4, 5), index=3), Ok((3, [4, 5]))),
    ("constructor unknown keyword", "IntensityData", (1, []), dict(extra=2), Raises(TypeError, "IntensityData.__new__() got an unexpected keyword argument 'extra'")),
    ("constructor given twice", "GtCorrelationResult", ([],), dict(lag_index=[]), Raises(TypeError, "GtCorrelationResult.__new__() got multiple values for argument 'lag_index'")),
    ("constructor none", "GtCorrelationResult", (), {}, Raises(TypeError, "GtCorrelationResult.__new__() missing 2 required positional arguments: 'lag_index' and 'g2_correlations'")),
    ("three missing, serial comma", "start_spectroscopy", ([0],), {}, Raises(TypeError, "start_spectroscopy() missing 3 required positional arguments: 'bin_width_micros', 'frequency_mhz', and 'firmware_file'")),
    ("from-to positional", "start_intensity_tracing", tuple(range(10)), {}, Raises(TypeError, "start_intensity_tracing() takes from 2 to 9 positional arguments but 10 were given")),
    ("unknown keyword with defaults", "start_intensity_tracing", ([0], 10), dict(bin_width=5), Raises(TypeError, "start_intensity_tracing() got an unexpected keyword argument 'bin_width'")),
    ("position and keyword", "start_intensity_tracing", ([0], 10), dict(enabled_channels=[0]), Raises(TypeError, "start_intensity_tracing() got multiple values for argument 'enabled_channels'")),
    # --- unsigned 64-bit
    ("u64 sum wraps", "str_sum", (2**64 - 1, 1), {}, Ok("0")),
    ("u64 max", "IntensityData", (2**64 - 1, []), {}, Ok((2**64 - 1, []))),
    ("u64 bool", "IntensityData", (True, [False]), {}, Ok((1, [0]))),
    ("u64 index protocol", "IntensityData", (Index(7), []), {}, Ok((7, []))),
    ("u64 negative", "str_sum", (-1, 2), {}, Raises(OverflowError, NEGATIVE)),
    ("u64 above 2^64-1", "IntensityData", (2**64, []), {}, Raises(OverflowError, TOO_BIG)),
    ("u64 float", "IntensityData", (3.0, []), {}, Raises(TypeError, "argument 'index': " + NOT_INT.format("float"))),
    ("u64 str", "str_sum", (1, "2"), {}, Raises(TypeError, "argument 'b': " + NOT_INT.format("str"))),
    ("u64 None", "IntensityData", (None, []), {}, Raises(TypeError, "argument 'index': " + NOT_INT.format("NoneType"))),
    # --- unsigned 32-bit (a later argument fails, so no body runs)
    ("u32 max accepted", "start_intensity_tracing", ([0], 4294967295), dict(output_frequency_ms=-1), Raises(OverflowError, NEGATIVE)),
    ("u32 above max", "start_spectroscopy", ([0], 4294967296, 80.0, "fw"), {}, Raises(OverflowError, RANGE)),
    ("u32 negative", "start_spectroscopy", ([0], -1, 80.0, "fw"), {}, Raises(OverflowError, NEGATIVE)),
    ("u32 float", "start_spectroscopy", ([0], 3.0, 80.0, "fw"), {}, Raises(TypeError, "argument 'bin_width_micros': " + NOT_INT.format("float"))),
    ("optional u64 float", "start_intensity_tracing", ([0], 10), dict(output_frequency_ms=2.5), Raises(TypeError, "argument 'output_frequency_ms': " + NOT_INT.format("float"))),
    # --- signed 32-bit and 64-bit
    ("i32 limits", "GtCorrelationResult", ([2**31 - 1, -(2**31)], []), {}, Ok(([2**31 - 1, -(2**31)], []))),
    ("i32 above", "GtCorrelationResult", ([0, 2**31], []), {}, Raises(OverflowError, RANGE)),
    ("i32 below", "GtCorrelationResult", ([-(2**31) - 1], []), {}, Raises(OverflowError, RANGE)),
    ("i32 beyond 64 bits", "GtCorrelationResult", ([2**70], []), {}, Raises(OverflowError, TOO_BIG)),
    # --- float
    ("float str", "start_spectroscopy", ([0], 10, "80", "fw"), {}, Raises(TypeError, "argument 'frequency_mhz': must be real number, not str")),
    ("float None", "start_spectroscopy", ([0], 10, None, "fw"), {}, Raises(TypeError, "argument 'frequency_mhz': must be real number, not NoneType")),
    # --- bool
    ("bool int", "start_spectroscopy", SP, dict(write_data=1), Raises(TypeError, "argument 'write_data': " + NOT_BOOL.format("int"))),
    ("bool None where default is False", "start_spectroscopy", SP, dict(pico_mode=None), Raises(TypeError, "argument 'pico_mode': " + NOT_BOOL.format("NoneType"))),
    # --- str
    ("str int", "set_fake", (5,), {}, Raises(TypeError, "argument 'fake_config': " + NOT_STR.format("int"))),
    ("str bytes", "set_fake", (b"path",), {}, Raises(TypeError, "argument 'fake_config': " + NOT_STR.format("bytes"))),
    ("str lone surrogate", "set_fake", ("\ud800",), {}, Raises(UnicodeEncodeError, "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed")),
    ("str None where default is text", "start_spectroscopy", SP, dict(calibration_type=None), Raises(TypeError, "argument 'calibration_type': " + NOT_STR.format("NoneType"))),
    # --- list of K
    ("list empty", "IntensityData", (0, []), {}, Ok((0, []))),
    ("list tuple", "IntensityData", (0, (1, 2)), {}, Ok((0, [1, 2]))),
    ("list range", "IntensityData", (0, range(3)), {}, Ok((0, [0, 1, 2]))),
    ("list bytes", "IntensityData", (0, b"\x01\xff"), {}, Ok((0, [1, 255]))),
    ("list array", "IntensityData", (0, array.array("I", [4, 5])), {}, Ok((0, [4, 5]))),
    # A length only reserves room (one beyond what the list can hold is refused: see the tests below).
    ("list length claimed longer", "IntensityData", (0, Reported(10**6, [1, 2])), {}, Ok((0, [1, 2]))),
    ("list length fails", "IntensityData", (0, Reported(None, [3])), {}, Ok((0, [3]))),
    ("list str", "IntensityData", (0, "12"), {}, Raises(TypeError, "argument 'data': " + STR_LIST)),
    ("list str subclass", "IntensityData", (0, type("S", (str,), {})("12")), {}, Raises(TypeError, "argument 'data': " + STR_LIST)),
    ("list set", "IntensityData", (0, {1}), {}, Raises(TypeError, "argument 'data': " + NOT_SEQ.format("set"))),
    ("list dict", "IntensityData", (0, {1: 2}), {}, Raises(TypeError, "argument 'data': " + NOT_SEQ.format("dict"))),
    ("list iterator", "IntensityData", (0, iter([1])), {}, Raises(TypeError, "argument 'data': " + NOT_SEQ.format("list_iterator"))),
    ("list int", "IntensityData", (0, 5), {}, Raises(TypeError, "argument 'data': " + NOT_SEQ.format("int"))),
    ("list first bad item decides", "IntensityData", (0, [1, "a", -1]), {}, Raises(TypeError, "argument 'data': " + NOT_INT.format("str"))),
    ("list overflow item", "IntensityData", (0, [1, -1, "a"]), {}, Raises(OverflowError, NEGATIVE)),
    ("first bad argument decides", "GtCorrelationResult", (["x"], "y"), {}, Raises(TypeError, "argument 'lag_index': " + NOT_INT.format("str"))),
    ("list str for u32 items", "start_spectroscopy", ("01", 10, 80.0, "fw"), {}, Raises(TypeError, "argument 'enabled_channels': " + STR_LIST)),
    # --- 2-tuples and class instances
    ("pair items empty", "GtCorrelationResult", ([0, 1, 2], []), {}, Ok(([0, 1, 2], []))),
    ("pair as list", "GtCorrelationResult", ([], [[0, 1]]), {}, Raises(TypeError, "argument 'g2_correlations': " + NOT_TUPLE.format("list"))),
    ("pair too short", "GtCorrelationResult", ([], [(1,)]), {}, Raises(ValueError, TUPLE_LEN.format(1))),
    ("pair too long", "GtCorrelationResult", ([], [(1, 2, 3)]), {}, Raises(ValueError, TUPLE_LEN.format(3))),
    ("pair first not Correlation", "GtCorrelationResult", ([], [((0, 1), [1.0])]), {}, Raises(TypeError, "argument 'g2_correlations': 'tuple' object cannot be converted to 'Correlation'")),
    ("pairs as lists", "fluorescence_correlation_spectroscopy", ([[0, 1]],) + FCS[1:], {}, Raises(TypeError, "argument 'correlations': " + NOT_TUPLE.format("list"))),
    ("pair of three", "fluorescence_correlation_spectroscopy", ([(0, 1, 2)],) + FCS[1:], {}, Raises(ValueError, TUPLE_LEN.format(3))),
    # --- dicts
    ("dict list", "start_intensity_tracing", ([0], 10), dict(channel_names=[]), Raises(TypeError, "argument 'channel_names': " + NOT_DICT.format("list"))),
    ("dict of u32 list", "start_spectroscopy", SP, dict(channels_name=[1]), Raises(TypeError, "argument 'channels_name': " + NOT_DICT.format("list"))),
    ("dict of u32 str key", "start_spectroscopy", SP, dict(channels_name={"1": "a"}), Raises(TypeError, "argument 'channels_name': " + NOT_INT.format("str"))),
    ("dict of u32 key range", "start_spectroscopy", SP, dict(channels_name={2**32: "a"}), Raises(OverflowError, RANGE)),
    ("dict of u32 int value", "start_spectroscopy", SP, dict(channels_name={1: 2}), Raises(TypeError, "argument 'channels_name': " + NOT_STR.format("int"))),
]

if numpy is not None:
    ROWS += [
        ("u64 numpy scalar", "IntensityData", (numpy.uint64(9), numpy.arange(3)), {}, Ok((9, [0, 1, 2]))),
        ("list numpy float items", "IntensityData", (0, numpy.array([1.0])), {}, Raises(TypeError, "argument 'data': " + NOT_INT.format("numpy.float64"))),
    ]


@pytest.mark.parametrize("target, args, kwargs, expected", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_call(target, args, kwargs, expected, capfd):
    if not hasattr(veskara, target):
        pytest.skip(f"{target} is not in the module yet")
    callee = getattr(veskara, target)
    if isinstance(expected, Ok):
        assert view(callee(*args, **kwargs)) == expected.value
    else:
        with pytest.raises(BaseException) as info:
            callee(*args, **kwargs)
        assert type(info.value) is expected.exc
        assert str(info.value) == expected.text
    # A failed conversion prints nothing, and so do these successful ones.
    assert capfd.readouterr() == ("", "")



def test_a_channel_list_beyond_its_cap_is_refused_without_being_walked(scenario):
    """A channel list of more than 1024 entries is refused as it always is, but
    only its first 1025 items are converted: a lazily huge sequence (or one
    that never ends) would otherwise be converted item by item, holding the
    interpreter lock, until memory ran out. Items past the cap are not looked
    at, so the cap's refusal comes first."""
    out = scenario(MEMORY_HELPERS + textwrap.dedent("""
        import veskara

        class Endless:
            def __len__(self):
                raise OverflowError("endless")

            def __getitem__(self, i):
                return 0

        class Cycle:
            def __len__(self):
                return 10**12

            def __getitem__(self, i):
                return i % 8

        before = peak_from_here()
        lists = [range(10**12), range(10**20), Endless(), Cycle(), [0] * 1025 + ["x"]]
        calls = [lambda c: veskara.intensity_time_tagger(c, 1000),
                 lambda c: veskara.spectroscopy_time_tagger(c, 1000, 80.0),
                 lambda c: veskara.start_intensity_tracing(c, 1000)]
        for call in calls:
            for channels in lists:
                try:
                    call(channels)
                except RuntimeError as e:
                    print(e, flush=True)
        print("GROWTH", (kib("VmHWM:") - before) * 1024)
    """)).stdout.split("\n")
    # The ranges' first 1025 items name channels above 7, which is refused first.
    codes = ["CHANNEL_OUT_OF_RANGE"] * 2 + ["TOO_MANY_CHANNELS"] * 3
    for k, function in enumerate(["Intensity Tracing", "Spectroscopy"]):
        assert out[5 * k:5 * k + 5] == [f"Error during {function} time tagger processing: ERR_INIT_{c}" for c in codes]
    assert out[10:20] == [line for c in codes for line in (f'Error creating experiment: Init("{c}")', f'Init("{c}")')]
    assert int(out[20].split()[1]) < 64 * 2**20


# Every list argument that is kept or walked whole: (call given the list, what
# a refused list is named, its bound: a count, or None for the memory).
BOUNDED_LISTS = r'''
import veskara

def fcs(correlations=(), enabled_channels=()):
    return veskara.fluorescence_correlation_spectroscopy(
        correlations, 1, enabled_channels, 10, 100, False, False, "", False, False)

LISTS = [
    (lambda v: fcs(correlations=v), "correlations", 131072, (0, 0)),
    (lambda v: fcs(enabled_channels=v), "enabled_channels", 1024, 0),
    (lambda v: veskara.get_spectroscopy_firmware("in", 80.0, v), "channels", 1024, 0),
    (lambda v: veskara.IntensityData(1, v), "data", None, 0),
    (lambda v: veskara.GtCorrelationResult(v, []), "lag_index", None, 0),
    # Its items (a Correlation with values) cannot be made from Python.
    (lambda v: veskara.GtCorrelationResult([], v), "g2_correlations", None, None),
]

class Uncounted:
    """A sequence longer than a length can say."""
    def __len__(self):
        raise OverflowError("too long")
    def __getitem__(self, i):
        return self.item

class Lengthless:
    """A sequence without a length that never ends."""
    def __getitem__(self, i):
        return self.item

def outcome(call, value):
    try:
        call(value)
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return "accepted"
'''


def test_a_list_argument_longer_than_it_can_hold_is_refused_before_it_is_walked(scenario):
    """range(10**12), a sequence too long to count and an endless generator are
    refused at once for every list argument, naming it, before memory grows:
    a count-bounded list by its bound, a list of values by the memory they
    would take. A sequence without a length is walked up to its bound."""
    out = scenario(MEMORY_HELPERS + BOUNDED_LISTS + textwrap.dedent("""
        before = peak_from_here()
        for call, name, bound, item in LISTS:
            for value in (range(10**12), range(10**20), Uncounted(), (item for _ in iter(int, 1))):
                if hasattr(value, "item"):
                    value.item = item
                print(outcome(call, value))
            if bound is not None:
                value = Lengthless()
                value.item = item
                print(outcome(call, value))
        print("GROWTH", (kib("VmHWM:") - before) * 1024)
    """)).stdout.splitlines()
    generator = "TypeError: argument '{}': 'generator' object cannot be converted to 'Sequence'"
    at = 0
    for name, bound in [("correlations", 131072), ("enabled_channels", 1024), ("channels", 1024),
                        ("data", None), ("lag_index", None), ("g2_correlations", None)]:
        lines = out[at:at + (5 if bound else 4)]
        at += len(lines)
        head = f"ValueError: argument '{name}': "
        if bound:
            assert lines == [head + f"1000000000000 items are more than it can hold (at most {bound})",
                             head + f"a sequence too long to count is more than it can hold (at most {bound})",
                             head + f"a sequence too long to count is more than it can hold (at most {bound})",
                             generator.format(name),
                             head + f"at least {bound + 1} items are more than it can hold (at most {bound})"]
        else:
            item_bytes = {"data": 8, "lag_index": 4, "g2_correlations": 40}[name]
            assert lines[0].startswith(head + f"1000000000000 items would take {item_bytes}000000000000 bytes, and ")
            assert lines[0].endswith(" bytes are available on the machine")
            for line in lines[1:3]:
                assert line.startswith(head + "a sequence too long to count does not fit in memory (")
            assert lines[3] == generator.format(name)
    assert int(out[at].split()[1]) < 64 * 2**20


def test_a_list_of_values_without_a_length_stops_at_the_memory_or_at_a_signal(scenario):
    """A sequence without a length is walked only as far as memory allows
    (here an address-space limit 256 MiB above the process), and a signal
    whose handler raises ends the walk: its items come from a built-in
    function, so no Python code runs between them that would look for it."""
    out = scenario(BOUNDED_LISTS + textwrap.dedent("""
        import resource, signal

        def kib(key):
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith(key))

        class Builtin:
            __getitem__ = staticmethod(abs)

        def alarm(signum, frame):
            raise TimeoutError("the walk was interrupted")

        signal.signal(signal.SIGALRM, alarm)
        # Far more than the walk takes until the signal comes.
        limit = (kib("VmSize:") + 2048 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        print(outcome(lambda v: veskara.IntensityData(1, v), Builtin()))
        limit = (kib("VmSize:") + 256 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        print(limit)
        for call, name, bound, item in LISTS:
            if bound is None and item is not None:
                value = Lengthless()
                value.item = item
                print(outcome(call, value))
    """), timeout=300).stdout.splitlines()
    assert out[0] == "TimeoutError: the walk was interrupted"
    for line, name in zip(out[2:], ["data", "lag_index"]):
        assert line.startswith(f"ValueError: argument '{name}': its items take more memory than is available (")
        assert line.endswith(f" bytes under the address-space limit of the process (ulimit -v: {out[1]} bytes))")
    assert len(out) == 4


def test_the_fcs_output_constructor_bounds_its_lists(folders):
    """PostProcessingFCSOutput (reached as the type of an averaging's result)
    refuses range(10**12) in each of its list arguments by their bounds."""
    from test_fcs import alternating, calculations, data_folder, run_fcs, wait_for, write_it02

    data = data_folder(folders)
    write_it02(data / "intensity-tracing_1.bin", {0: alternating(100)}, 10)
    run_fcs([(0, 0)], 10)
    wait_for(lambda: calculations(data), "the calculation file")
    output = type(veskara.average_fluorescence_correlation_spectroscopy(1))
    args = [False, False, 1, [], [], 10, 100, [], "", 0, []]
    expected = {3: ("correlations", "1000000000000 items are more than it can hold (at most 131072)"),
                4: ("enabled_channels", "1000000000000 items are more than it can hold (at most 1024)"),
                7: ("lag_index", "1000000000000 items would take 8000000000000 bytes, and "),
                10: ("g2_correlations", "1000000000000 items would take 40000000000000 bytes, and ")}
    for position, (name, text) in expected.items():
        given = list(args)
        given[position] = range(10**12)
        with pytest.raises(ValueError) as raised:
            output(*given)
        assert str(raised.value).startswith(f"argument '{name}': {text}"), str(raised.value)
    assert output(*args).correlations == []
