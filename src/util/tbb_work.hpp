#pragma once
// Where oneTBB work runs. Debian's libtbb is not built for ThreadSanitizer:
// the memory of its tasks comes from its own allocator and passes from one
// thread to another (also from a thread that has ended to a new one) where
// TSan cannot see it, so it takes the tasks' own writes for races. In a
// ThreadSanitizer build each piece of TBB work therefore runs on one thread of
// the module's own, one piece at a time, with TBB held to that one thread: the
// same results, and TSan sees every hand-over (a mutex) and every access of
// the work itself. In every other build the work runs where it is called.
//
//   return tbb_work([&] { return tbb::parallel_reduce(...); });
//
// Work run through it may call it again (it then runs in place); it must not
// wait for another thread that is itself waiting to hand work over.
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vesk {

#if defined(__SANITIZE_THREAD__)
namespace tbb_work_detail {
bool on_tbb_thread() noexcept;
// Runs `work` on the TBB thread and waits for it; rethrows what it throws.
void run_on_tbb_thread(const std::function<void()>& work);
}  // namespace tbb_work_detail
#endif

template <class F>
std::invoke_result_t<F&> tbb_work(F&& f) {
    using R = std::invoke_result_t<F&>;
#if defined(__SANITIZE_THREAD__)
    if (!tbb_work_detail::on_tbb_thread()) {
        if constexpr (std::is_void_v<R>) {
            tbb_work_detail::run_on_tbb_thread([&] { f(); });
            return;
        } else {
            std::optional<R> result;
            tbb_work_detail::run_on_tbb_thread([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }
#endif
    return f();
}

}  // namespace vesk
