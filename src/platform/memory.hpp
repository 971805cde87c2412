#pragma once
// Hints to the kernel about memory a program is about to use.
#include <cstddef>

namespace vesk::memory {

// Makes the pages that lie wholly within [p, p + bytes) present and writable
// now, as a first write would, without changing what they hold. A hint only:
// where the kernel cannot do it, nothing happens. Safe beside other threads
// that write into the same pages.
void populate_for_writing(void* p, std::size_t bytes) noexcept;

}  // namespace vesk::memory
