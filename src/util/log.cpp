/*
 * Keeps one registry for the whole process that maps each target name to an spdlog logger, and
 * every logger writes into a single distributing sink that callers attach their own sinks to and
 * detach them from. write() first checks a cached threshold, so with no sink attached it returns
 * before any logger is made. Otherwise it finds or makes the target's logger under the registry
 * mutex and logs through it. attach_sink and detach_sink change the sink list and recompute that
 * threshold under the same mutex.
 */
#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace vesk::log {

namespace {

struct Registry {
    std::mutex m;
    // Every target logger writes into this one sink, which forwards to the attached ones.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<std::pair<spdlog::sink_ptr, Level>> sinks;
    // Lowest level of any attached sink, or Level::off when there is none; enabled() reads it
    // without taking the mutex.
    std::atomic<int> threshold{static_cast<int>(Level::off)};
};

// Never destroyed: threads may still log while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<spdlog::logger> logger_for(Registry& r, std::string_view target) {
    std::lock_guard lk(r.m);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
    // The logger passes every record on, so filtering is left to each sink's own level.
    lg->set_level(Level::trace);
    // Each record is flushed as soon as it is written.
    lg->flush_on(Level::trace);
    r.loggers.emplace(std::string(target), lg);
    return lg;
}

void update_threshold(Registry& r) {
    int t = static_cast<int>(Level::off);
    for (auto& [s, lvl] : r.sinks) t = std::min(t, static_cast<int>(lvl));
    r.threshold.store(t, std::memory_order_relaxed);
}

}  // namespace

bool enabled(Level level) noexcept {
    // The second test matters when no sink is attached: the threshold is then off, and a record at
    // off would otherwise pass the comparison.
    return static_cast<int>(level) >= registry().threshold.load(std::memory_order_relaxed) && level != Level::off;
}

void write(Level level, std::string_view target, std::string_view text) noexcept {
    if (!enabled(level)) return;
    try {
        // An exception from making the logger or from a sink, such as a failed allocation, is
        // swallowed here.
        logger_for(registry(), target)->log(level, text);
    } catch (...) {
    }
}

void attach_sink(spdlog::sink_ptr sink, Level level) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    sink->set_level(level);
    r.sinks.emplace_back(sink, level);
    r.fanout->add_sink(sink);
    update_threshold(r);
}

void detach_sink(const spdlog::sink_ptr& sink) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    r.fanout->remove_sink(sink);
    std::erase_if(r.sinks, [&](const auto& p) { return p.first == sink; });
    update_threshold(r);
}

}  // namespace vesk::log
