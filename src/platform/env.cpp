/*
 * get() looks a name up in this thread's chain of snapshots, innermost first, and otherwise reads
 * the process environment under the one mutex that set() also holds.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace vesk::env {

namespace {

std::mutex env_mutex;
thread_local const ScopedSnapshot* current_snapshot = nullptr;

std::optional<std::string> read_locked(const char* name) {
    std::lock_guard lk(env_mutex);
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> get(const char* name) {
    // A name held by a snapshot as nullopt answers unset without reading the environment; only a
    // name absent from every snapshot falls through.
    for (const ScopedSnapshot* s = current_snapshot; s != nullptr; s = s->previous_) {
        auto it = s->values_.find(name);
        if (it != s->values_.end()) return it->second;
    }
    return read_locked(name);
}

bool set(const char* name, std::string_view value) {
    // setenv takes a C string, so a NUL inside the value would cut it short; such a value is
    // refused instead.
    if (value.find('\0') != std::string_view::npos) return false;
    std::string v(value);
    std::lock_guard lk(env_mutex);
    return ::setenv(name, v.c_str(), 1) == 0;
}

ScopedSnapshot::ScopedSnapshot(const std::vector<const char*>& names) : previous_(current_snapshot) {
    for (const char* n : names) values_[n] = read_locked(n);
    // Snapshots nest per thread, and the destructor restores `previous_`, so they must end in the
    // reverse order of construction.
    current_snapshot = this;
}

ScopedSnapshot::ScopedSnapshot(Values values) : values_(std::move(values)), previous_(current_snapshot) {
    current_snapshot = this;
}

Values capture(const std::vector<const char*>& names) {
    Values values;
    // Goes through get(), so a snapshot active on this thread is what gets captured.
    for (const char* n : names) values[n] = get(n);
    return values;
}

ScopedSnapshot::~ScopedSnapshot() { current_snapshot = previous_; }

}  // namespace vesk::env
