#pragma once
// Runs `f` without the interpreter lock when it may resolve (and download) a
// firmware: what a resolution reads from the environment is copied first, as
// Python may change the environment meanwhile.
#include <utility>

#include "binding/py.hpp"
#include "platform/env.hpp"
#include "process/firmware_finder.hpp"

namespace vesk::py {

template <class F>
decltype(auto) without_gil_for_firmware(F&& f) {
    env::ScopedSnapshot firmware_settings(firmware_env_names());
    return without_gil(std::forward<F>(f));
}

}  // namespace vesk::py
