#pragma once
// A run thread that lets nothing escape: what its body throws is kept as a
// text and handed to whoever joins it.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vesk {

class RunThread {
public:
    RunThread() = default;
    RunThread(RunThread&&) noexcept = default;
    // A thread still held is waited for first (a std::thread would end the process).
    RunThread& operator=(RunThread&& other) noexcept {
        if (this != &other) {
            if (thread_.joinable()) thread_.join();
            thread_ = std::move(other.thread_);
            failure_ = std::move(other.failure_);
        }
        return *this;
    }
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;
    // Owners join explicitly to see the failure text; this is the safety net.
    ~RunThread() {
        if (thread_.joinable()) thread_.join();
    }

    // Throws std::system_error when no thread can be made.
    template <class F>
    static RunThread spawn(F body) {
        RunThread t;
        auto failure = std::make_shared<std::optional<std::string>>();
        t.failure_ = failure;
        t.thread_ = std::thread([body = std::move(body), failure]() mutable noexcept {
            try {
                body();
            } catch (const std::exception& e) {
                *failure = e.what();
            } catch (...) {
                *failure = "unknown exception";
            }
        });
        return t;
    }

    // Waits for the thread; returns the text of what escaped its body, if anything.
    std::optional<std::string> join() {
        if (!thread_.joinable()) return std::nullopt;
        thread_.join();
        return std::move(*failure_);
    }

private:
    std::thread thread_;
    std::shared_ptr<std::optional<std::string>> failure_;
};

}  // namespace vesk
