#pragma once
// Whole writes to a file descriptor: retries short writes and interruptions.
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace vesk {

Status<std::error_code> write_all(int fd, std::string_view bytes) noexcept;

}  // namespace vesk
