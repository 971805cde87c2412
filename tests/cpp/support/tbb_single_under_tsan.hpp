#pragma once
// Include in the one source of a test program that runs oneTBB loops. Debian's
// libtbb is not built for ThreadSanitizer, so its hand-over of tasks between
// its own threads is invisible to it and every loop reports races in TBB's
// headers. Under ThreadSanitizer the program therefore runs TBB on one
// thread, and what libtbb itself allocates and compares is not checked: the
// reports stay about what the tests' own threads share (calls made at once
// from several std::threads). Other builds are not affected.
#include <tbb/global_control.h>

#if defined(__SANITIZE_THREAD__)
namespace vesk::testing {
inline const tbb::global_control one_tbb_thread_under_tsan(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace vesk::testing

extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libtbb.so.12\n"; }
#endif
