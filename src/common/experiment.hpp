#pragma once
// The interface through which the acquisition core drives an experiment.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/message_queue.hpp"
#include "util/poison_mutex.hpp"

namespace vesk {

class Experiment {
public:
    virtual ~Experiment() = default;
    // Words in one card read buffer.
    virtual std::size_t buffer_len() const = 0;
    // Words in one processing chunk.
    virtual std::size_t chunk_len() const = 0;
    virtual void init(MessageQueue& queue) = 0;
    // Consumes one chunk (any length, possibly 0); true ends the run.
    virtual bool process(std::span<const std::uint32_t> words, MessageQueue& queue) = 0;
    virtual void stop(MessageQueue& queue) = 0;
};

// An experiment with a lock of its own, passed around by reference counting.
struct GuardedExperiment {
    explicit GuardedExperiment(std::unique_ptr<Experiment> e) : experiment(std::move(e)) {}
    PoisonMutex lock;
    std::unique_ptr<Experiment> experiment;
};

using SharedExperiment = std::shared_ptr<GuardedExperiment>;

template <class E, class... Args>
SharedExperiment make_shared_experiment(Args&&... args) {
    return std::make_shared<GuardedExperiment>(std::make_unique<E>(std::forward<Args>(args)...));
}

inline SharedExperiment share_experiment(std::unique_ptr<Experiment> e) {
    return std::make_shared<GuardedExperiment>(std::move(e));
}

}  // namespace vesk
