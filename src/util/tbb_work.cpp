#include "util/tbb_work.hpp"

#if defined(__SANITIZE_THREAD__)
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <tbb/global_control.h>

namespace vesk::tbb_work_detail {

namespace {

struct TbbThread {
    std::mutex callers;  // one piece of work at a time
    std::mutex lock;
    std::condition_variable changed;
    const std::function<void()>* work = nullptr;  // handed over, not yet done
    std::exception_ptr failure;
};

thread_local bool is_tbb_thread = false;

// Made on first use and kept for the life of the process: its thread waits
// for work until the process ends.
TbbThread& tbb_thread() {
    static TbbThread* const t = [] {
        auto* made = new TbbThread;
        std::thread([made] {
            is_tbb_thread = true;
            const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
            std::unique_lock held(made->lock);
            for (;;) {
                made->changed.wait(held, [&] { return made->work != nullptr; });
                held.unlock();
                std::exception_ptr failure;
                try {
                    (*made->work)();
                } catch (...) {
                    failure = std::current_exception();
                }
                held.lock();
                made->failure = failure;
                made->work = nullptr;
                made->changed.notify_all();
            }
        }).detach();
        return made;
    }();
    return *t;
}

}  // namespace

bool on_tbb_thread() noexcept { return is_tbb_thread; }

void run_on_tbb_thread(const std::function<void()>& work) {
    TbbThread& t = tbb_thread();
    std::lock_guard one_at_a_time(t.callers);
    std::unique_lock held(t.lock);
    t.work = &work;
    t.changed.notify_all();
    t.changed.wait(held, [&] { return t.work == nullptr; });
    if (std::exception_ptr failure = std::exchange(t.failure, nullptr)) std::rethrow_exception(failure);
}

}  // namespace vesk::tbb_work_detail
#endif
