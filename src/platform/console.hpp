#pragma once
// Whole-line output on the process's own descriptors 1 and 2 (never through a
// buffered stream or Python's sys.stdout): one write per line, so lines from
// several threads never interleave.
#include <string_view>

namespace vesk::console {

void out_line(std::string_view text);  // text + "\n" on fd 1
void err_line(std::string_view text);  // text + "\n" on fd 2
// Writes text exactly as given (no newline added) in one write.
void out_raw(std::string_view text);
void err_raw(std::string_view text);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that a file opened later cannot receive that number and the console lines
// meant for it. Call before anything opens a file.
void ensure_standard_descriptors() noexcept;

}  // namespace vesk::console
