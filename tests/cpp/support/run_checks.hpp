#pragma once
// What tests read back after a run: the messages left in a queue, and the
// kind of a failed status.
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/message_queue.hpp"
#include "util/result.hpp"

namespace vesk::testing {

// Every message in the queue, in order; the queue is empty afterwards.
inline std::vector<ExperimentMessage> drain(MessageQueue& q) {
    std::vector<ExperimentMessage> out;
    while (auto m = q.pop()) out.push_back(std::move(*m));
    return out;
}

inline bool is_error(const Status<ProcessError>& st, ProcessErrorKind kind) {
    return !st.ok() && st.error().kind() == kind;
}

}  // namespace vesk::testing
