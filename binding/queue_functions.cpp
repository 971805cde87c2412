// Python's side of the result queue: read_from_queue (a callback per
// intensity update until the stream falls silent), pull_from_queue
// (everything queued, as tuples) and request_stop (end the run, drop what is
// left). The process lock is held only to reach the queue, and by
// request_stop while the run threads are joined. Every wait (for the lock,
// for messages, for the joins) is without the interpreter lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "binding/convert.hpp"
#include "binding/function.hpp"
#include "binding/functions.hpp"
#include "binding/messages.hpp"
#include "binding/process_state.hpp"
#include "platform/console.hpp"

namespace vesk::py {

namespace {

constexpr std::chrono::milliseconds QUEUE_POLL_INTERVAL{1};
constexpr std::chrono::milliseconds QUEUE_SILENCE_LIMIT{3000};
constexpr std::chrono::milliseconds STOP_DRAIN_DELAY{100};

using Clock = std::chrono::steady_clock;

// repr(value); a placeholder when repr itself fails (the failure cleared).
std::string repr_of(PyObject* value) {
    if (value == nullptr) return "None";
    PyRef r = PyRef::steal(PyObject_Repr(value));
    if (!r) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return str_of(r.get());
}

// The frames of a traceback on one line: [File "f.py", line 3, in cb; ...].
std::string frames_of(PyObject* tb) {
    if (tb == nullptr || tb == Py_None) return "None";
    PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef frames = module ? PyRef::steal(PyObject_CallMethod(module.get(), "extract_tb", "O", tb)) : PyRef();
    PyRef it = frames ? PyRef::steal(PyObject_GetIter(frames.get())) : PyRef();
    if (!it) {
        PyErr_Clear();
        return repr_of(tb);
    }
    std::string out = "[";
    bool first = true;
    while (PyRef frame = PyRef::steal(PyIter_Next(it.get()))) {
        PyRef file = PyRef::steal(PyObject_GetAttrString(frame.get(), "filename"));
        PyRef line = PyRef::steal(PyObject_GetAttrString(frame.get(), "lineno"));
        PyRef name = PyRef::steal(PyObject_GetAttrString(frame.get(), "name"));
        PyErr_Clear();
        out += fmt::format("{}File {}, line {}, in {}", first ? "" : "; ", repr_of(file.get()),
                           str_of(line ? line.get() : Py_None), str_of(name ? name.get() : Py_None));
        first = false;
    }
    PyErr_Clear();
    return out + "]";
}

// Takes the pending Python error and renders it on one line with its type,
// value and traceback; the error is gone afterwards.
std::string take_error_text() {
    TakenError error = take_error();
    error.normalize();
    return fmt::format("PyErr {{ type: {}, value: {}, traceback: {} }}", repr_of(error.type.get()),
                       repr_of(error.value.get()), frames_of(error.traceback.get()));
}

// The next message, waited for without the interpreter lock (other Python
// threads run meanwhile); nothing once the queue has been silent for the
// limit since `last_message`, which a message moves on.
std::optional<ExperimentMessage> next_message(MessageQueue& queue, Clock::time_point& last_message) {
    return without_gil([&]() -> std::optional<ExperimentMessage> {
        for (;;) {
            if (auto message = queue.pop()) {
                last_message = Clock::now();
                return message;
            }
            std::this_thread::sleep_for(QUEUE_POLL_INTERVAL);
            // Whole milliseconds, as the silence limit is counted.
            const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_message);
            if (silent > QUEUE_SILENCE_LIMIT) return std::nullopt;
        }
    });
}

PyRef read_from_queue(Arguments& args) {
    PyRef process_data = args.required<AnyObject>(0);
    // Silence counts from the call's start, before any wait for the lock.
    auto last_message = Clock::now();
    SharedQueue queue = without_gil(take_queue);

    std::uint64_t index = 0;
    while (auto message = next_message(*queue, last_message)) {
        const auto* update = std::get_if<IntensityUpdate>(&*message);
        if (update == nullptr) continue;

        PyRef time_ns = to_py(update->time_ns);
        PyRef i = to_py(index);
        PyRef counts = counts_list(*update);
        PyRef result = PyRef::steal(
            PyObject_CallFunctionObjArgs(process_data.get(), time_ns.get(), i.get(), counts.get(), nullptr));
        if (!result) {
            console::out_line("Error calling process_data: " + take_error_text());
            return none();
        }
        ++index;
    }
    return none();
}

PyRef pull_from_queue() {
    SharedQueue queue = without_gil(take_queue);
    PyRef list = check(PyList_New(0));
    while (auto message = queue->pop()) {
        PyRef item = message_to_tuple(*message);
        if (item) check_status(PyList_Append(list.get(), item.get()));
    }
    return list;
}

PyRef request_stop() {
    // The wait for the lock, the joins and the drain need no Python.
    without_gil([] {
        {
            ProcessLock lock;
            lock.fail_if_poisoned();
            auto stopped = lock.process().stop();
            // Cannot fail today; if it ever does, the run's state is unknown.
            if (!stopped.ok()) throw InternalFailure(stopped.error().debug_text());
        }
        SharedQueue queue = take_queue();
        std::this_thread::sleep_for(STOP_DRAIN_DELAY);
        while (queue->pop()) {
        }
    });
    return none();
}

constexpr const char* read_from_queue_names[] = {"process_data"};
constexpr Params read_from_queue_params("read_from_queue", read_from_queue_names, 1);

}  // namespace

PyMethodDef request_stop_def = no_arguments<request_stop>("request_stop", "request_stop()\n--\n\n");
PyMethodDef read_from_queue_def =
    with_keywords<read_from_queue_params, read_from_queue>("read_from_queue(process_data)\n--\n\n");
PyMethodDef pull_from_queue_def = no_arguments<pull_from_queue>("pull_from_queue", "pull_from_queue()\n--\n\n");

}  // namespace vesk::py
