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

using Values = std::map<std::string, std::optional<std::string>>;

// What get() answers for the named variables on this thread now, to be
// handed to work that runs on another thread (ScopedSnapshot(Values)).
Values capture(const std::vector<const char*>& names);

// While alive, get() on this thread answers the named variables from the
// values they had at construction, without touching the environment.
class ScopedSnapshot {
public:
    explicit ScopedSnapshot(const std::vector<const char*>& names);
    // Answers from values captured earlier (possibly on another thread).
    explicit ScopedSnapshot(Values values);
    ~ScopedSnapshot();
    ScopedSnapshot(const ScopedSnapshot&) = delete;
    ScopedSnapshot& operator=(const ScopedSnapshot&) = delete;

private:
    Values values_;
    const ScopedSnapshot* previous_;
    friend std::optional<std::string> get(const char* name);
};

}  // namespace vesk::env
