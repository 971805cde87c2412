#include "platform/pause.hpp"

#include <cerrno>
#include <ctime>
#include <thread>

#include <sys/prctl.h>

namespace vesk::platform {

namespace {

constexpr long FINE_TIMER_SLACK_NS = 1000;

void use_fine_timer_slack() noexcept {
    thread_local bool done = false;
    if (done) return;
    done = true;
    (void)::prctl(PR_SET_TIMERSLACK, FINE_TIMER_SLACK_NS, 0, 0, 0);
}

}  // namespace

void pause(std::chrono::nanoseconds d) noexcept {
    if (d.count() <= 0) return;
    use_fine_timer_slack();
    timespec until{};
    if (::clock_gettime(CLOCK_MONOTONIC, &until) == 0) {
        const long long ns = static_cast<long long>(until.tv_nsec) + d.count();
        until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        // An absolute deadline, so a signal does not lengthen the pause.
        int rc = 0;
        while ((rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr)) == EINTR) {
        }
        if (rc == 0) return;
    }
    // No fine timer: an ordinary sleep still pauses, so a polling loop never spins.
    std::this_thread::sleep_for(d);
}

}  // namespace vesk::platform
