#pragma once
// The log records made while a test runs, as an attached sink receives them.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

namespace vesk::testing {

struct LogRecord {
    std::string target;
    log::Level level;
    std::string text;

    // "target|level|text", the level as its number.
    std::string line() const { return fmt::format("{}|{}|{}", target, static_cast<int>(level), text); }
};

// Keeps every record it is given; may be read while records still arrive.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard lk(mutex_);
        return records_;
    }
    // Each record's line(), in order.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.line());
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

// Records of every target and level while alive.
class LogCapture {
public:
    LogCapture() { log::attach_sink(sink_); }
    ~LogCapture() { log::detach_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() { return sink_->records(); }
    // The texts of `target`'s records, in order.
    std::vector<std::string> texts(std::string_view target) {
        std::vector<std::string> out;
        for (const auto& r : sink_->records())
            if (r.target == target) out.push_back(r.text);
        return out;
    }

private:
    std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
};

}  // namespace vesk::testing
