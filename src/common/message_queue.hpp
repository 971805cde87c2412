#pragma once
// The one result queue: unbounded, first in first out across all producers,
// push never waits for a consumer and never drops, pop returns at once.
//
// A short critical section over a deque gives a single total order of pushes
// (what a consumer sees across producers) at a rate far above what experiments
// push (a few thousand messages per second at most).
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/experiment_message.hpp"

namespace vesk {

class MessageQueue {
public:
    void push(ExperimentMessage msg);
    std::optional<ExperimentMessage> pop();

private:
    std::mutex m_;
    std::deque<ExperimentMessage> q_;
};

using SharedQueue = std::shared_ptr<MessageQueue>;

}  // namespace vesk
