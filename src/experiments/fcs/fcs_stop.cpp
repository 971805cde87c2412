#include "experiments/fcs/fcs_stop.hpp"

namespace vesk {

std::atomic<bool>& fcs_stop_flag() noexcept {
    // Lives until the process ends: background FCS jobs may read it during exit.
    static std::atomic<bool>* const flag = new std::atomic<bool>(false);
    return *flag;
}

}  // namespace vesk
