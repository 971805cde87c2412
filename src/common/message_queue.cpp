/*
 * Each push and pop holds the mutex for a single deque operation; pop moves the oldest message
 * out, or returns nullopt when the queue is empty.
 */
#include "common/message_queue.hpp"

namespace vesk {

void MessageQueue::push(ExperimentMessage msg) {
    std::lock_guard lk(m_);
    q_.push_back(std::move(msg));
}

std::optional<ExperimentMessage> MessageQueue::pop() {
    std::lock_guard lk(m_);
    if (q_.empty()) return std::nullopt;
    ExperimentMessage msg = std::move(q_.front());
    q_.pop_front();
    return msg;
}

}  // namespace vesk
