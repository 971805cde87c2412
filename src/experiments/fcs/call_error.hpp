#pragma once
// How an FCS run or averaging fails towards its Python caller: a rejected
// value or input (ValueError) or a stopped or broken calculation
// (RuntimeError), with the text the caller sees.
#include <string>

#include "experiments/fcs/fcs_stop.hpp"

namespace vesk::fcs {

struct FcsCallError {
    enum class Kind { Value, Runtime };
    Kind kind = Kind::Runtime;
    std::string text;
    friend bool operator==(const FcsCallError&, const FcsCallError&) = default;
};

inline constexpr const char* STOPPED_TEXT = "FCS calculation stopped by user";

inline FcsCallError stopped_error() { return {FcsCallError::Kind::Runtime, STOPPED_TEXT}; }

inline bool stop_requested() noexcept { return fcs_stop_flag().load(); }

}  // namespace vesk::fcs
