#pragma once
// Pauses shorter than a millisecond. The run threads poll every 50 µs: an
// ordinary sleep would round that up to the scheduler's timer slack (50 µs by
// default on Linux) or more, so the calling thread's slack is set low first.
#include <chrono>

namespace vesk::platform {

// Sleeps at least `d` on the monotonic clock; an interrupted sleep goes on.
void pause(std::chrono::nanoseconds d) noexcept;

}  // namespace vesk::platform
