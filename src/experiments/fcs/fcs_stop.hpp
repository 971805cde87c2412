#pragma once
// The process-wide stop request of FCS runs and averagings: false until
// requested; set and cleared by atomic exchange, read by plain loads.
#include <atomic>

namespace vesk {

std::atomic<bool>& fcs_stop_flag() noexcept;

}  // namespace vesk
