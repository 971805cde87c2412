#pragma once
// Environment variables a test changes, put back as they were (set or unset)
// when the object goes.
#include <stdlib.h>  // setenv, unsetenv

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::testing {

// Sets the variable to `value`, or unsets it for none.
inline void put_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

class SavedEnv {
public:
    explicit SavedEnv(std::initializer_list<const char*> names) : SavedEnv(std::vector<const char*>(names)) {}
    explicit SavedEnv(const std::vector<const char*>& names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedEnv() { restore(); }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

    // Puts the saved values back now (again at the end).
    void restore() const {
        for (const auto& [name, value] : saved_) put_env(name.c_str(), value);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vesk::testing
