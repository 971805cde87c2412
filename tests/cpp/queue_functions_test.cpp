// The queue functions of the module with an embedded interpreter: messages of
// every kind are put into the process's queue from here, since no run of
// this build makes some of them (spectroscopy, phasors, laser frequency,
// channel detection).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "binding/args.hpp"
#include "binding/function.hpp"
#include "binding/process_state.hpp"
#include "binding/py.hpp"
#include "support/python_embed.hpp"
#include "support/temp_dir.hpp"

namespace vesk::py {
namespace {

constexpr const char* push_names[] = {"kind", "time_ns", "counts"};
constexpr Params push_params("push", push_names, 1);

// Takes the process lock and pushes to that process's queue, so a push waits while hold_lock's
// thread holds the lock.
void push_message(ExperimentMessage m) {
    ProcessLock lock;
    lock.process().queue()->push(std::move(m));
}

// push("intensity", time_ns, counts) or push(kind) for a fixed message of
// another kind.
PyRef push(Arguments& a) {
    // The kind picks the message. time_ns and counts are read only for "intensity", and every
    // other kind ignores them.
    const std::string kind = a.required<Str>(0);
    if (kind == "intensity") {
        IntensityUpdate u;
        u.time_ns = a.required<F64>(1);
        const auto counts = a.required<ListOf<U32>>(2);
        // Longer lists are cut at 8 counts. Shorter ones leave the rest at zero: the read test's
        // [2] comes back as [2, 0, 0, 0, 0, 0, 0, 0].
        for (std::size_t i = 0; i < counts.size() && i < 8; ++i) u.counts[i] = counts[i];
        push_message(u);
    } else if (kind == "spectroscopy") {
        SpectroscopyUpdate s;
        // A fixed update, pulled back as ((5,), (7.0,), (1,) * 256): channel, time, then the 256
        // bins.
        s.histogram.assign(256, 1);
        s.time_ns = 7.0;
        s.channel = 5;
        push_message(s);
    } else if (kind == "end") {
        push_message(End{});
    } else if (kind == "laser") {
        push_message(LaserFrequency{25.0, 40.0});
    } else if (kind == "phasors") {
        // Pulled back with each point's two values in reverse order: ((0.25, 0.5), (1.0, 0.0)).
        push_message(PhasorPoints{{{0.5, 0.25}, {0.0, 1.0}}, 2, 3});  // (s, g)
    } else if (kind == "no_phasors") {
        // No points: the pulled tuple ends with an empty tuple.
        push_message(PhasorPoints{{}, 1, 1});
    } else if (kind == "channels") {
        DetectedConnectionsOutput d;
        d.sma_channels = {0};
        // The pull test expects no entry for this message, so pull_from_queue leaves it out of its
        // list.
        push_message(ChannelsDetected{d});
    } else {
        // Any other kind goes to raise_value_error, and nothing is pushed.
        raise_value_error("unknown kind");
    }
    return none();
}

// Holds the process lock on another thread until release_lock().
std::thread holder;
// The promise makes hold_lock return only once the other thread holds the lock, so the Python
// code's next call surely finds it taken.
PyRef hold_lock() {
    std::promise<void> taken;
    auto ready = taken.get_future();
    // The thread is stored globally so release_lock can join it. Each hold_lock must be followed
    // by release_lock, because assigning to a still joinable std::thread calls std::terminate.
    holder = std::thread([&taken] {
        ProcessLock lock;
        taken.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    });
    ready.wait();
    return none();
}
PyRef release_lock() {
    // Waits out the holder's 3.3 s sleep, after which its lock is released.
    holder.join();
    return none();
}

// Throws while holding the process lock, which poisons it for the rest of the process; the test
// that calls this therefore runs last.
PyRef poison_process_lock() {
    ProcessLock lock;
    throw InternalFailure("broken on purpose");
}

// Methods of the queue_probe module. The all-null entry ends the table, as CPython requires.
PyMethodDef probe_defs[] = {
    with_keywords<push_params, push>("push(kind, time_ns=None, counts=None)\n--\n\n"),
    no_arguments<hold_lock>("hold_lock", nullptr),
    no_arguments<release_lock>("release_lock", nullptr),
    no_arguments<poison_process_lock>("poison_process_lock", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// Helpers for the test code: fd 1 captured around a call (the module writes
// its lines there, not to sys.stdout), and a call's duration.
constexpr const char* PRELUDE = R"py(
import os, tempfile, time

def captured(f, *args):
    saved = os.dup(1)
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)
        try:
            result = f(*args)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        return result, out.read().decode()

def timed(f, *args):
    start = time.monotonic()
    result = f(*args)
    return result, time.monotonic() - start
)py";

// Registering the environment at static initialization sets up the interpreter, with queue_probe
// and the PRELUDE helpers, before the first test.
const auto* const interpreter =
    ::testing::AddGlobalTestEnvironment(new testing::EmbeddedPython("queue_probe", probe_defs, PRELUDE));

using testing::run_python;

TEST(QueueFunctions, PullGivesEveryKindAsItsTupleInQueueOrder) {
    // pull_from_queue empties the queue and gives a list of tuples in push order; an empty queue
    // gives []. The "channels" message has no entry, so seven pushes give six tuples.
    run_python(R"py(
import veskara, queue_probe as q
assert veskara.pull_from_queue() == []
q.push("intensity", 1.5, [1, 2, 3, 4, 5, 6, 7, 8])
q.push("channels")
q.push("spectroscopy")
q.push("laser")
q.push("phasors")
q.push("no_phasors")
q.push("end")
got = veskara.pull_from_queue()
assert got == [
    ((1.5,), (1, 2, 3, 4, 5, 6, 7, 8)),
    ((5,), (7.0,), (1,) * 256),
    (25.0, 40.0),
    (("sp_phasors",), (2,), (3,), ((0.25, 0.5), (1.0, 0.0))),
    (("sp_phasors",), (1,), (1,), ()),
    ("end",),
], got
assert veskara.pull_from_queue() == []
)py");
}

TEST(QueueFunctions, ReadCallsBackForIntensityUpdatesUntilSilence) {
    // read_from_queue calls back only for intensity updates. Each call gets the time, the update's
    // index from 0 and a fresh list of the eight counts, and the callback's return value is
    // ignored. Other messages, even "end", are consumed without a call or an end. The call returns
    // None after about 3 s with nothing new, so even an empty queue takes over 3 s.
    run_python(R"py(
import veskara, queue_probe as q
calls = []
(_, waited), out = captured(timed, veskara.read_from_queue, lambda *a: calls.append(a))
assert calls == [] and out == ""
assert 3.0 < waited < 10.0, waited

q.push("intensity", 100.0, [1, 0, 0, 0, 0, 0, 0, 9])
q.push("channels")
q.push("end")  # does not end the call
q.push("spectroscopy")
q.push("intensity", 200.0, [2])
def keep(t, i, counts):
    calls.append((t, i, list(counts)))
    counts.append("changed")  # a new list each call
    return "ignored"
(result, waited), out = captured(timed, veskara.read_from_queue, keep)
assert result is None and out == ""
assert calls == [(100.0, 0, [1, 0, 0, 0, 0, 0, 0, 9]), (200.0, 1, [2, 0, 0, 0, 0, 0, 0, 0])], calls
assert type(calls[0][0]) is float and type(calls[0][1]) is int
assert 3.0 < waited < 10.0, waited
assert veskara.pull_from_queue() == []
)py");
}

TEST(QueueFunctions, ReadEndsAtOnceWhenTheCallbackRaises) {
    // When the callback raises, the read stops at once and prints a single line to fd 1 instead of
    // raising. The updates after the failing one stay queued. The same holds for a callback that
    // cannot be called and for a BaseException such as SystemExit.
    run_python(R"py(
import veskara, queue_probe as q
for k in range(5):
    q.push("intensity", float(k), [k])
seen = []
def third_fails(t, i, counts):
    seen.append(i)
    if i == 2:
        raise ValueError("third")
(result, waited), out = captured(timed, veskara.read_from_queue, third_fails)
assert result is None and seen == [0, 1, 2]
assert waited < 2.5, waited  # not the silence limit
assert out.startswith("Error calling process_data: PyErr { type: <class 'ValueError'>, value: ValueError('third'), traceback: [File "), out
assert "in third_fails" in out and out.endswith(" }\n") and out.count("\n") == 1, out
# The updates behind the failing one stay queued.
assert veskara.pull_from_queue() == [((3.0,), (3, 0, 0, 0, 0, 0, 0, 0)), ((4.0,), (4, 0, 0, 0, 0, 0, 0, 0))]

# Not callable at all: the same line for the TypeError, nothing raised.
q.push("intensity", 1.0, [1])
q.push("end")
result, out = captured(veskara.read_from_queue, 5)
assert result is None
assert out == ("Error calling process_data: PyErr { type: <class 'TypeError'>, "
               "value: TypeError(\"'int' object is not callable\"), traceback: None }\n"), out
assert veskara.pull_from_queue() == [("end",)]

# A BaseException from the callback is reported the same way and not raised.
q.push("intensity", 1.0, [1])
def leave(*a):
    raise SystemExit(3)
result, out = captured(veskara.read_from_queue, leave)
assert result is None and out.startswith("Error calling process_data: PyErr { type: <class 'SystemExit'>"), out
)py");
}

TEST(QueueFunctions, ReadCountsSilenceFromTheCallEvenWhileWaitingForTheLock) {
    // The other thread holds the lock for 3.3 s. The silence limit runs from the start of the
    // call, so the total stays near 3.3 s, well below 3.3 s plus 3 s.
    run_python(R"py(
import veskara, queue_probe as q
q.hold_lock()  # for 3.3 s on another thread
(result, waited), out = captured(timed, veskara.read_from_queue, lambda *a: None)
q.release_lock()
assert result is None and out == ""
# One wait for the lock, then a single empty poll: not the lock's wait plus 3 s.
assert 3.2 < waited < 5.5, waited
)py");
}

TEST(QueueFunctions, StopWithoutRunDropsWhatIsQueued) {
    // With no run, request_stop still takes at least 0.09 s and empties the queue.
    run_python(R"py(
import veskara, queue_probe as q
q.push("intensity", 1.0, [1])
q.push("end")
(result, waited), out = captured(timed, veskara.request_stop)
assert result is None and out == ""
assert 0.09 < waited, waited
assert veskara.pull_from_queue() == []
)py");
}

// The start with its files, a run to its end and a stop during a run, here
// for the sanitizer builds of this program.
TEST(QueueFunctions, FakeRunsStartedAndStopped) {
    const testing::TempDir folder("vesk-queue");  // removed however the test ends
    // Each word carries its tick in the 13 counter bits and channel 0 at bit 18, with channel 2 at
    // bit 20 on every other word. The 3277 words give 3277 + 1639 photons, so the time tagger file
    // must exceed 9 bytes per photon. The 200-fold capture keeps each later run going long enough
    // for request_stop to end it. request_stop returns only after the reader printed its end line,
    // and it leaves the queue empty.
    run_python(("tmp = '" + folder.string() + "'\n" + R"py(
import array, os, time, veskara
os.environ["HOME"] = os.path.join(tmp, "home")
os.environ["FIRMWARES_ROOT"] = tmp
open(os.path.join(tmp, "intensity_tracing_sma.vesk"), "wb").close()
capture = os.path.join(tmp, "capture.bin")
# Channel 0 at every 10th tick for 4 counter wraps, channel 2 at every 20th.
words = [(t & 0x1FFF) | (1 << 18) | ((t % 20 == 0) << 20) for t in range(0, 4 * 8192, 10)]
array.array("I", words).tofile(open(capture, "wb"))
config = os.path.join(tmp, "fake.txt")
open(config, "w").write(capture)

def until_end():
    got, deadline = [], time.monotonic() + 60
    while not got or got[-1] != ("end",):
        assert time.monotonic() < deadline
        got += veskara.pull_from_queue()
    return got

r, out = captured(veskara.set_fake, config)
r, out = captured(veskara.start_intensity_tracing, [0, 2], 100, None, None, True, True, True, {"2": "two"})
assert all(os.path.dirname(os.path.dirname(f)) == os.path.join(tmp, "home", ".veskara")
           for f in (r.bin_file, r.data_file, r.time_tagger_file))
got, out = captured(until_end)
assert got[-1] == ("end",)
assert os.path.getsize(r.time_tagger_file) > 9 * (len(words) + len(words) // 2)

big = array.array("I", words * 200)
big.tofile(open(capture, "wb"))
for _ in range(3):
    # The stop returns only once the reader has ended, whenever that was.
    _, out = captured(lambda: (veskara.start_intensity_tracing([0, 2], 100), veskara.request_stop()))
    assert "[FAKE] End of reader thread\n" in out, out
    assert veskara.pull_from_queue() == []
)py").c_str());
}

// Last: the poisoned mark stays for the life of the process.
TEST(QueueFunctions, PoisonedProcessLock) {
    // Runs last because poisoning the process lock cannot be undone within the process.
    const testing::TempDir folder("vesk-queue");  // removed however the test ends
    // After poisoning, pull, stop and read each raise InternalFailure, which only an except
    // BaseException clause catches, although the queue still takes pushes. A start raises
    // RuntimeError, prints one line and creates nothing under home.
    run_python(("home = '" + folder.string() + "'\n" + R"py(
import os, veskara, queue_probe as q
os.environ["HOME"] = home
try:
    q.poison_process_lock()
except BaseException as e:
    assert type(e).__name__ == "InternalFailure"

q.push("end")  # the queue itself still works
for f in (veskara.pull_from_queue, veskara.request_stop, lambda: veskara.read_from_queue(print)):
    try:
        f()
    except Exception:
        raise AssertionError("caught as Exception")
    except BaseException as e:
        assert type(e).__name__ == "InternalFailure" and str(e) == "PoisonError { .. }", e
    else:
        raise AssertionError("no failure")

def start():
    try:
        veskara.start_intensity_tracing([0], 1000, write_data=True)
    except RuntimeError as e:
        return str(e)
text, out = captured(start)
assert text == "PoisonError { .. }" and out == "Error locking process: PoisonError { .. }\n", (text, out)
assert os.listdir(home) == []  # no file named
)py").c_str());
}

}  // namespace
}  // namespace vesk::py
