// The binding with an embedded interpreter: what Python cannot reach through
// the module yet (classes made only by later functions, parameter kinds only
// later functions take, queue messages, the process lock).
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "binding/args.hpp"
#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/messages.hpp"
#include "binding/process_state.hpp"
#include "binding/py.hpp"
#include "binding/start_session.hpp"
#include "support/python_embed.hpp"
#include "support/temp_dir.hpp"

namespace vesk::py {
namespace {

// ---- a module "kinds" of probes built with the binding's own machinery

constexpr const char* one_value[] = {"value"};
// The last argument is how many of the names must be given: the probes with 1 need `value`, while
// optional_params and default_params use 0, so the script can call optional_u32() and
// default_false() with nothing.
constexpr Params u32_params("u32", one_value, 1);
constexpr Params f64_params("f64", one_value, 1);
constexpr Params bool_params("flag", one_value, 1);
constexpr Params dict_params("dict_", one_value, 1);
constexpr Params names_params("names", one_value, 1);
constexpr Params any_params("any_", one_value, 1);
constexpr Params optional_params("optional_u32", one_value, 0);
constexpr Params default_params("default_false", one_value, 0);
constexpr Params fail_params("fail_under_lock", one_value, 1);

// The U32 conversion produces the errors the script checks: OverflowError for 2**32 and for -1,
// and TypeError for a float such as 3.0.
PyRef u32(Arguments& a) { return to_py(a.required<U32>(0)); }
PyRef f64(Arguments& a) { return to_py(a.required<F64>(0)); }
PyRef flag(Arguments& a) { return to_py(a.required<Bool>(0)); }
// The Dict argument is returned as it came, so the script can check identity with `is`, for a
// plain dict and for a dict subclass.
PyRef dict_(Arguments& a) { return a.required<Dict>(0); }
PyRef any_(Arguments& a) { return a.required<AnyObject>(0); }
// The pairs are copied in the map's iteration order. The script expects them sorted by key, and
// expects True and 1 to collide on 1 with the later value kept. So the list shows DictU32Str's
// ordering and its handling of duplicates.
PyRef names(Arguments& a) {
    auto m = a.required<DictU32Str>(0);
    return to_py(std::vector<std::pair<std::uint32_t, std::string>>(m.begin(), m.end()));
}
// Both an absent argument and an explicit None give an empty optional, which to_py returns as
// None.
PyRef optional_u32(Arguments& a) { return to_py(a.optional<U32>(0)); }
// Only absence takes the default false: an explicit None still goes through the Bool conversion
// and raises TypeError, as the script checks.
PyRef default_false(Arguments& a) { return to_py(a.or_default<Bool>(0, false)); }

// Fails while holding the process lock: "python" raises ValueError,
// "internal" an internal failure.
PyRef fail_under_lock(Arguments& a) {
    // The text is read before the lock is taken, so a bad argument fails without holding it.
    const std::string how = a.required<Str>(0);
    ProcessLock lock;
    lock.fail_if_poisoned();
    // A Python exception raised with the lock held must leave it usable; the lock test asserts
    // lock_poisoned() is False after this path.
    if (how == "python") raise_value_error("reported");
    // This is the failure that poisons the lock; Python sees it as InternalFailure, which the test
    // shows is not caught by `except Exception`.
    throw InternalFailure("broken on purpose");
}

// A start whose locked part runs out of memory: MemoryError once the lock
// is free, and the lock stays whole.
PyRef start_without_memory() {
    // The locked body throws bad_alloc; run_start reports this as a NoMemory failure instead of
    // letting it escape.
    auto started = run_start([](StartSession&) -> StartOutcome<int> { throw std::bad_alloc(); });
    // bad_alloc is rethrown only after run_start has returned and the lock is released, so the
    // binding turns it into MemoryError and the lock is not poisoned.
    if (!started.ok() && started.error().kind == StartFailure::Kind::NoMemory) throw std::bad_alloc();
    return none();
}

// An error text of the system holding a byte that is not UTF-8 (a path).
PyRef stray_byte_error() { raise_runtime_error("Error creating experiment: /home/\xff/x.bin"); }

// Taking the lock must succeed even after it is poisoned, since the test reads True here after the
// internal failure.
PyRef lock_poisoned() {
    ProcessLock lock;
    return to_py(lock.poisoned());
}

// Returns None while the lock is healthy and the text "PoisonError { .. }" once it is poisoned,
// per the lock test.
PyRef run_lock_text() {
    ProcessLock lock;
    return to_py(lock.refuse_if_poisoned());
}

// Calls `value` while another thread holds the process lock, which it lets go
// when the call returns or after two minutes; a call that had to wait for
// the lock meanwhile fails.
constexpr Params held_params("with_process_lock_held", one_value, 1);
// The holder thread takes the lock and waits for `returned`. If the call on this thread tries to
// take the same lock, it blocks until the holder gives up after two minutes. `waited` then becomes
// true and the probe raises.
PyRef with_process_lock_held(Arguments& a) {
    PyRef call = a.required<AnyObject>(0);
    std::mutex m;
    std::condition_variable cv;
    // All three flags are read and written only under `m`.
    bool held = false, returned = false, waited = false;
    std::thread holder([&] {
        ProcessLock lock;
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        // wait_for with a predicate returns false only when the two minutes pass with `returned`
        // still unset, so `waited` is true just in that case.
        waited = !cv.wait_for(l, std::chrono::minutes(2), [&] { return returned; });
    });
    {
        std::unique_lock l(m);
        // The call must not start until the holder really owns the lock; otherwise the call could
        // take the lock first and the test would prove nothing.
        cv.wait(l, [&] { return held; });
    }
    // A null result means the call raised; the error stays set in the interpreter until it is
    // reported below.
    PyRef result = PyRef::steal(PyObject_CallNoArgs(call.get()));
    {
        std::lock_guard l(m);
        returned = true;
    }
    cv.notify_all();
    // The holder is joined before any exit path, because it refers to the mutex, condition
    // variable and flags on this stack frame.
    holder.join();
    // The Python error takes priority over the waited check, so a raising call reports its own
    // exception.
    if (!result) throw PyErrorSet{};
    if (waited) raise_runtime_error("the call waited for the process lock");
    return result;
}

// The script expects True before the lock is poisoned. Afterwards it expects an InternalFailure
// with the poison text, so take_queue depends on the lock's state.
PyRef queue_taken() {
    SharedQueue q = take_queue();
    return to_py(q != nullptr);
}

PyRef messages() {
    IntensityUpdate iu;
    // The counts become 0, 10, ..., 70, which the script compares both as a tuple and as the
    // separate counts_list.
    for (std::uint32_t i = 0; i < 8; ++i) iu.counts[i] = i * 10;
    iu.time_ns = 1.5;
    SpectroscopyUpdate su;
    // 256 bins with only the last one non-zero let the script check the length and a sum of 7
    // together.
    su.histogram.assign(256, 0);
    su.histogram[255] = 7;
    su.time_ns = 2.0;
    su.channel = 3;
    // Points are held as (sine, cosine); the script expects each one swapped, so (0.25, 0.75)
    // reads back as (0.75, 0.25).
    PhasorPoints pp{{{0.25, 0.75}, {-0.5, 0.125}}, 2, 1};
    PhasorPoints empty{{}, 0, 3};
    DetectedConnectionsOutput dc;
    dc.sma_channels = {1};
    // The order here fixes the unpacking order in the script; ChannelsDetected is the element the
    // script names `dropped`.
    const ExperimentMessage all[] = {iu, su, End{}, LaserFrequency{12.5, 80.0}, pp, empty, ChannelsDetected{dc}};
    PyRef list = check(PyList_New(0));
    for (const auto& m : all) {
        PyRef t = message_to_tuple(m);
        // message_to_tuple returns null for a message it does not convert (here ChannelsDetected).
        // None is appended in its place so the later positions do not shift.
        check_status(PyList_Append(list.get(), t ? t.get() : Py_None));
    }
    // counts_list is appended last and must be a list, not a tuple, as the script checks.
    check_status(PyList_Append(list.get(), counts_list(iu).get()));
    return list;
}

// channel_names and use_fft_correlation are filled here, but the script asserts that the output
// object has neither attribute, so the conversion drops them.
PyRef fcs_output() {
    FcsCalculationData c;
    c.intensities_length = 1000;
    c.correlations = {{0, 1}, {2, 2}};
    c.num_acquisitions = 3;
    c.enabled_channels = {0, 1, 2};
    c.bin_width = 10;
    c.acquisition_time = 100;
    c.notes = "n\u00e9";
    c.channel_names = {{0, "a"}};
    c.export_fcs = true;
    // A negative lag index must survive the conversion unchanged.
    c.lag_index = {1, 2, -3};
    c.g2_correlations = {{0, 1, {{1.0, 2.0}, {3.0}}}};
    c.use_fft_correlation = true;
    return make_object(to_post_processing_output(std::move(c)));
}

// The second entry has an empty value list. The script also reads g2_correlations twice and
// expects distinct Correlation objects, so each read builds new ones.
PyRef gt_result() {
    GtCorrelationResult r;
    r.lag_index = {0, 1};
    r.g2_correlations = {{Correlation{0, 1}, {0.5, 0.25}}, {Correlation{7, 7}, {}}};
    return make_object(std::move(r));
}

PyRef other_results() {
    DetectedConnectionsOutput dc;
    dc.sma_channels = {0, 5};
    dc.usb_laser_sync_out = true;
    PostProcessingFCSInput in;
    in.correlations = {{1, 2}};
    in.bin_width_us = 5;
    in.acquisition_time_us = 6;
    in.intensities = {IntensityData{4, {1, 2}}};
    // The positional fields map to different attribute names per class. In IntensityTracingResult
    // the file name is data_file; in SpectroscopyResult the first is data_file and the second is
    // bin_file, as the script's tuples show.
    return make_tuple({make_object(IntensityTracingResult{std::nullopt, "d.bin", std::nullopt}),
                       make_object(SpectroscopyResult{"s.bin", "raw.bin", std::nullopt}), make_object(dc),
                       make_object(in)});
}

// The docstrings follow CPython's "name(signature)\n--\n\n" form, which becomes
// __text_signature__. The table ends with an all-null entry, as CPython requires.
PyMethodDef probe_defs[] = {
    with_keywords<u32_params, u32>("u32(value)\n--\n\n"),
    with_keywords<f64_params, f64>("f64(value)\n--\n\n"),
    with_keywords<bool_params, flag>("flag(value)\n--\n\n"),
    with_keywords<dict_params, dict_>("dict_(value)\n--\n\n"),
    with_keywords<names_params, names>("names(value)\n--\n\n"),
    with_keywords<any_params, any_>("any_(value)\n--\n\n"),
    with_keywords<optional_params, optional_u32>("optional_u32(value=None)\n--\n\n"),
    with_keywords<default_params, default_false>("default_false(value=False)\n--\n\n"),
    with_keywords<fail_params, fail_under_lock>("fail_under_lock(value)\n--\n\n"),
    with_keywords<held_params, with_process_lock_held>("with_process_lock_held(value)\n--\n\n"),
    no_arguments<stray_byte_error>("stray_byte_error", nullptr),
    no_arguments<lock_poisoned>("lock_poisoned", nullptr),
    no_arguments<start_without_memory>("start_without_memory", nullptr),
    no_arguments<run_lock_text>("run_lock_text", nullptr),
    no_arguments<queue_taken>("queue_taken", nullptr),
    no_arguments<messages>("messages", nullptr),
    no_arguments<fcs_output>("fcs_output", nullptr),
    no_arguments<gt_result>("gt_result", nullptr),
    no_arguments<other_results>("other_results", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// gtest owns the registered environment and sets it up before any test runs, so each run_python
// below can import "kinds"; the pointer is kept only to force registration during static
// initialisation.
const auto* const interpreter =
    ::testing::AddGlobalTestEnvironment(new testing::EmbeddedPython("kinds", probe_defs));

using testing::run_python;

// Each `fails` check compares the exact exception type and message, so any change to a
// conversion's wording breaks this test.
TEST(Binding, ParameterKindsOnlyLaterFunctionsTake) {
    run_python(R"py(
import kinds

def fails(f, exc, text, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except BaseException as e:
        assert type(e) is exc, (type(e), e)
        assert str(e) == text, str(e)
    else:
        raise AssertionError("no exception")

assert kinds.u32(4294967295) == 4294967295
fails(kinds.u32, OverflowError, "out of range integral type conversion attempted", 4294967296)
fails(kinds.u32, OverflowError, "can't convert negative int to unsigned", -1)
fails(kinds.u32, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer", 3.0)

assert kinds.f64(80) == 80.0 and type(kinds.f64(80)) is float
assert kinds.f64(True) == 1.0
class Half:
    def __float__(self): return 0.5
assert kinds.f64(Half()) == 0.5
fails(kinds.f64, TypeError, "argument 'value': must be real number, not str", "1")

assert kinds.flag(True) is True and kinds.flag(False) is False
fails(kinds.flag, TypeError, "argument 'value': 'int' object cannot be converted to 'bool'", 1)
fails(kinds.flag, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'bool'", None)

d = {"x": object()}
assert kinds.dict_(d) is d
class D(dict): pass
dd = D()
assert kinds.dict_(dd) is dd
fails(kinds.dict_, TypeError, "argument 'value': 'list' object cannot be converted to 'dict'", [])

o = object()
assert kinds.any_(o) is o and kinds.any_(None) is None

# Ordered by key; a later key converting to the same number replaces the earlier.
assert kinds.names({5: "e", 1: "a", True: "b"}) == [(1, "b"), (5, "e")]
assert kinds.names({}) == []
fails(kinds.names, TypeError, "argument 'value': 'str' object cannot be interpreted as an integer", {"1": "a"})
fails(kinds.names, OverflowError, "out of range integral type conversion attempted", {2**32: "a"})
fails(kinds.names, TypeError, "argument 'value': 'int' object cannot be converted to 'str'", {1: 2})
fails(kinds.names, TypeError, "argument 'value': 'list' object cannot be converted to 'dict'", [(1, "a")])

# Default None: absence and None are the same; default False: None is converted.
assert kinds.optional_u32() is None and kinds.optional_u32(None) is None and kinds.optional_u32(0) == 0
assert kinds.default_false() is False and kinds.default_false(value=True) is True
fails(kinds.default_false, TypeError, "argument 'value': 'NoneType' object cannot be converted to 'bool'", None)
fails(kinds.optional_u32, TypeError, "optional_u32() takes from 0 to 1 positional arguments but 2 were given", 1, 2)

# A system text that is not UTF-8 still raises its own exception.
fails(kinds.stray_byte_error, RuntimeError, "Error creating experiment: /home/\ufffd/x.bin")
)py");
}

// The unpacking requires exactly eight elements: seven messages plus the counts list.
TEST(Binding, QueueMessagesAsTuples) {
    run_python(R"py(
import kinds
iu, su, end, lf, pp, empty, dropped, counts = kinds.messages()
assert iu == ((1.5,), (0, 10, 20, 30, 40, 50, 60, 70))
assert su[0] == (3,) and su[1] == (2.0,) and len(su[2]) == 256 and su[2][255] == 7 and sum(su[2]) == 7
assert end == ("end",)
assert lf == (12.5, 80.0)
# Points held as (sine, cosine) come out cosine first.
assert pp == (("sp_phasors",), (2,), (1,), ((0.75, 0.25), (0.125, -0.5)))
assert empty == (("sp_phasors",), (0,), (3,), ())
assert dropped is None
assert counts == [0, 10, 20, 30, 40, 50, 60, 70] and type(counts) is list
assert type(iu[0][0]) is float and type(su[0][0]) is int
)py");
}

// Besides reading the fields, the script rebuilds objects from them and checks the constructor's
// errors. It also checks that classes without constructors refuse construction, that attributes
// are read-only, and that a getter refuses an object of another class.
TEST(Binding, ClassesMadeByLaterFunctions) {
    run_python(R"py(
import kinds

out = kinds.fcs_output()
T = type(out)
assert T.__name__ == "PostProcessingFCSOutput" and T.__module__ == "builtins"
assert T.__text_signature__ == ("(export_fcs, export_intensity_tracing, num_acquisitions, correlations, "
    "enabled_channels, bin_width, acquisition_time, lag_index, notes, intensities_length, g2_correlations)")
assert (out.export_fcs, out.export_intensity_tracing, out.num_acquisitions) == (True, False, 3)
assert out.correlations == [(0, 1), (2, 2)]
assert out.enabled_channels == [0, 1, 2] and (out.bin_width, out.acquisition_time) == (10, 100)
assert out.lag_index == [1, 2, -3] and out.notes == "n\u00e9" and out.intensities_length == 1000
assert out.g2_correlations == [((0, 1), [[1.0, 2.0], [3.0]])]
assert not hasattr(out, "channel_names") and not hasattr(out, "use_fft_correlation")

args = (out.export_fcs, out.export_intensity_tracing, out.num_acquisitions, out.correlations,
        out.enabled_channels, out.bin_width, out.acquisition_time, out.lag_index, out.notes,
        out.intensities_length, out.g2_correlations)
copy = T(*args)
assert copy != out and copy.g2_correlations == out.g2_correlations and copy.notes == out.notes

def fails(exc, text, **changes):
    names = T.__text_signature__[1:-1].split(", ")
    kw = dict(zip(names, args))
    kw.update(changes)
    try:
        T(**kw)
    except BaseException as e:
        assert type(e) is exc and str(e) == text, (type(e), str(e))
    else:
        raise AssertionError(changes)

fails(TypeError, "argument 'export_fcs': 'int' object cannot be converted to 'bool'", export_fcs=1)
fails(OverflowError, "out of range integral type conversion attempted", bin_width=2**32)
fails(ValueError, "expected tuple of length 2, but got tuple of length 3", correlations=[(0, 1, 2)])
fails(TypeError, "argument 'correlations': 'list' object cannot be converted to 'tuple'", correlations=[[0, 1]])
fails(TypeError, "argument 'g2_correlations': a str cannot be converted to a list", g2_correlations=[((0, 1), ["x"])])
try:
    T(*args[:10])
except TypeError as e:
    assert str(e) == "PostProcessingFCSOutput.__new__() missing 1 required positional argument: 'g2_correlations'"

g = kinds.gt_result()
first, second = g.g2_correlations, g.g2_correlations
c1, c2 = first[0][0], second[0][0]
C = type(c1)
assert C.__name__ == "Correlation" and C.__doc__ is None
assert (c1.intensity1_index, c1.intensity2_index) == (0, 1) == (c2.intensity1_index, c2.intensity2_index)
assert c1 is not c2 and c1 != c2
assert first[0][1] == [0.5, 0.25] and first[1][1] == []
try:
    C()
except TypeError as e:
    assert str(e) == "No constructor defined"
else:
    raise AssertionError("Correlation was constructed")
rebuilt = type(g)(g.lag_index, g.g2_correlations)
assert rebuilt.lag_index == [0, 1]
assert [(c.intensity1_index, c.intensity2_index, v) for c, v in rebuilt.g2_correlations] == [(0, 1, [0.5, 0.25]), (7, 7, [])]

it, sp, dc, fin = kinds.other_results()
assert (it.bin_file, it.data_file, it.time_tagger_file) == (None, "d.bin", None)
assert (sp.data_file, sp.bin_file, sp.time_tagger_file) == ("s.bin", "raw.bin", None)
assert dc.sma_channels == [0, 5] and dc.usb_channels == [] and dc.usb_laser_sync_out is True and dc.sma_frame is False
assert fin.correlations == [(1, 2)] and (fin.bin_width_us, fin.acquisition_time_us) == (5, 6)
[series] = fin.intensities
assert type(series).__name__ == "IntensityData" and (series.index, series.data) == (4, [1, 2])
assert fin.intensities[0] is not series
for obj in (it, sp, dc, fin, c1):
    try:
        type(obj)()
    except TypeError as e:
        assert str(e) == "No constructor defined"
    else:
        raise AssertionError(type(obj))
try:
    sp.data_file = "x"
except AttributeError:
    pass
else:
    raise AssertionError("attribute was set")

# An attribute read on the wrong object.
getter = type(sp).__dict__["data_file"].__get__
try:
    getter(it)
except TypeError:
    pass
else:
    raise AssertionError("read through the wrong class")
)py");
}

// The time-tagger conversions take no process lock: they run beside a start
// or a detection that holds it.
TEST(Binding, TimeTaggerRunsWhileTheProcessLockIsHeld) {
    const testing::TempDir folder("vesk-binding");  // removed however the test ends
    // HOME is pointed at the temporary folder so that veskara finds the two bin files under
    // .veskara/bin; each file holds one 32-bit word. Both conversions run inside
    // with_process_lock_held, so they pass only if they never wait for the process lock. HOME is
    // restored at the end.
    run_python(("home = '" + folder.string() + "'\n" + R"py(
import array, os, kinds, veskara
old_home = os.environ.get("HOME")
os.environ["HOME"] = home
os.makedirs(home + "/.veskara/bin")
array.array("I", [1 | (1 << 18)]).tofile(open(home + "/.veskara/bin/intensity-tracing_x.bin", "wb"))
array.array("I", [1 | (1 << 17)]).tofile(open(home + "/.veskara/bin/spectroscopy_x.bin", "wb"))
assert kinds.with_process_lock_held(lambda: veskara.intensity_time_tagger([0], 1000)) == \
    "Intensity Tracing time tagger processing completed successfully"
assert kinds.with_process_lock_held(lambda: veskara.spectroscopy_time_tagger([0], 1000, 80.0)) == \
    "Spectroscopy time tagger processing completed successfully"
if old_home is None:
    del os.environ["HOME"]
else:
    os.environ["HOME"] = old_home
)py").c_str());
}

// The order matters: the ValueError and MemoryError paths must leave the lock unpoisoned before
// the internal failure poisons it, and queue_taken is first called while the lock is still
// healthy.
TEST(Binding, ProcessLockPoisonedOnlyByInternalFailures) {
    run_python(R"py(
import kinds
assert kinds.queue_taken() is True
assert kinds.run_lock_text() is None

try:
    kinds.fail_under_lock("python")
except ValueError as e:
    assert str(e) == "reported"
assert kinds.lock_poisoned() is False

try:
    kinds.start_without_memory()
except MemoryError:
    pass
else:
    raise AssertionError("no MemoryError")
assert kinds.lock_poisoned() is False

try:
    kinds.fail_under_lock("internal")
except Exception:
    raise AssertionError("caught as Exception")
except BaseException as e:
    assert type(e).__name__ == "InternalFailure" and str(e) == "broken on purpose"
assert kinds.lock_poisoned() is True

# Starts and detections get the broken-lock text; queue functions fail internally.
assert kinds.run_lock_text() == "PoisonError { .. }"
try:
    kinds.queue_taken()
except Exception:
    raise AssertionError("caught as Exception")
except BaseException as e:
    assert type(e).__name__ == "InternalFailure" and str(e) == "PoisonError { .. }"
)py");
}

// A thread ended inside a module function (as the interpreter ends one that
// takes its lock back while it finalises) leaves through guarded_call: the
// unwinding is neither caught nor reported as a failure.
TEST(Binding, ForcedUnwindingLeavesThroughGuardedCall) {
    // Stays false unless guarded_call returns normally after pthread_exit, which would mean it
    // caught the unwinding.
    bool after_call = false;
    // A lambda with no captures converts to the plain function pointer that pthread_create needs.
    auto thread_body = [](void* flag) -> void* {
        guarded_call([]() -> PyRef { ::pthread_exit(nullptr); });
        *static_cast<bool*>(flag) = true;
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, nullptr, thread_body, &after_call), 0);
    // The join succeeding shows the thread ended through pthread_exit, not by hanging or aborting
    // the process.
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(after_call);
}

}  // namespace
}  // namespace vesk::py
