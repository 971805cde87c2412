#pragma once
// Environment access. glibc's environment is not safe against a concurrent
// setenv: the module's own reads and writes go through one lock here, and
// code that runs while the embedding interpreter may change the environment
// (the Python module's calls that release the interpreter lock) reads a
// snapshot taken beforehand instead (ScopedSnapshot).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::env {

// Value of a variable; nullopt when unset.
std::optional<std::string> get(const char* name);
// Returns false when the value cannot be set (for example a NUL in it).
bool set(const char* name, std::string_view value);

// While alive, get() on this thread answers the named variables from the
// values they had at construction, without touching the environment.
class ScopedSnapshot {
public:
    explicit ScopedSnapshot(const std::vector<const char*>& names);
    ~ScopedSnapshot();
    ScopedSnapshot(const ScopedSnapshot&) = delete;
    ScopedSnapshot& operator=(const ScopedSnapshot&) = delete;

private:
    std::map<std::string, std::optional<std::string>> values_;
    const ScopedSnapshot* previous_;
    friend std::optional<std::string> get(const char* name);
};

}  // namespace vesk::env
