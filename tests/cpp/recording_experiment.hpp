#pragma once
// A test experiment that records every call and every word it is given, into a
// record that outlives it (the run lets go of the experiment when it ends).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/experiment.hpp"
#include "support/stall_report.hpp"

namespace vesk::testing {

struct Recording {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;          // "init", "chunk_len", "process", "stop", "destroyed"
    std::vector<std::size_t> process_sizes;  // words per process call
    std::vector<std::uint32_t> words;        // every word, in order

    std::vector<std::string> snapshot_calls() {
        std::lock_guard lk(m);
        return calls;
    }
    std::vector<std::uint32_t> snapshot_words() {
        std::lock_guard lk(m);
        return words;
    }
    std::size_t word_count() {
        std::lock_guard lk(m);
        return words.size();
    }
    std::vector<std::size_t> snapshot_sizes() {
        std::lock_guard lk(m);
        return process_sizes;
    }
    bool has(const std::string& call) {
        std::lock_guard lk(m);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // Waits until `call` was recorded; false after the time-out, once every
    // thread's stack and the emulated bus's state are printed.
    bool wait_for(const std::string& call, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  std::source_location where = std::source_location::current()) {
        std::unique_lock lk(m);
        if (cv.wait_for(lk, timeout, [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); }))
            return true;
        lk.unlock();
        report_stall(where);
        return false;
    }
    void add(std::string call) {
        {
            std::lock_guard lk(m);
            calls.push_back(std::move(call));
        }
        cv.notify_all();
    }
};

struct RecordingOptions {
    std::size_t chunk_len = 1024;
    std::size_t buffer_len = 4096;
    // process returns true once more than this many words are held (0: never).
    std::size_t done_after_words = 0;
    bool throw_in_init = false;
    bool throw_in_process = false;
    // Pushed by init so a test can see where in the queue a run began.
    std::uint32_t init_marker = 0;
    std::chrono::milliseconds stop_delay{0};
    // Called at the start of every process call with the call's number from
    // 0 (a test can hold the run there or slow it down).
    std::function<void(std::size_t)> on_process{};
};

class RecordingExperiment : public Experiment {
public:
    RecordingExperiment(std::shared_ptr<Recording> rec, RecordingOptions opt) : rec_(std::move(rec)), opt_(opt) {}
    ~RecordingExperiment() override { rec_->add("destroyed"); }

    std::size_t buffer_len() const override {
        rec_->add("buffer_len");
        return opt_.buffer_len;
    }
    std::size_t chunk_len() const override {
        rec_->add("chunk_len");
        return opt_.chunk_len;
    }
    void init(MessageQueue& q) override {
        rec_->add("init");
        if (opt_.throw_in_init) throw std::runtime_error("init failed");
        if (opt_.init_marker != 0) q.push(IntensityUpdate{{opt_.init_marker}, 0.0});
    }
    bool process(std::span<const std::uint32_t> w, MessageQueue&) override {
        if (opt_.on_process) opt_.on_process(calls_++);
        {
            std::lock_guard lk(rec_->m);
            rec_->process_sizes.push_back(w.size());
            rec_->words.insert(rec_->words.end(), w.begin(), w.end());
        }
        rec_->add("process");
        if (opt_.throw_in_process) throw std::runtime_error("process failed");
        held_ += w.size();
        return opt_.done_after_words != 0 && held_ > opt_.done_after_words;
    }
    void stop(MessageQueue& q) override {
        if (opt_.stop_delay.count() > 0) std::this_thread::sleep_for(opt_.stop_delay);
        q.push(End{});
        rec_->add("stop");
    }

private:
    std::shared_ptr<Recording> rec_;
    RecordingOptions opt_;
    std::size_t held_ = 0;
    std::size_t calls_ = 0;
};

inline SharedExperiment recording_experiment(std::shared_ptr<Recording> rec, RecordingOptions opt = {}) {
    return make_shared_experiment<RecordingExperiment>(std::move(rec), opt);
}

}  // namespace vesk::testing
