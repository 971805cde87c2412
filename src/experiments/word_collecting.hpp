#pragma once
// An experiment that keeps every word of its run and works on them all at
// its stop: the run ends once one buffer's worth of words is in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/experiment.hpp"

namespace vesk {

class WordCollectingExperiment : public Experiment {
public:
    std::size_t buffer_len() const final { return buffer_len_; }
    std::size_t chunk_len() const final { return chunk_len_; }
    void init(MessageQueue&) final {}
    bool process(std::span<const std::uint32_t> words, MessageQueue&) final {
        words_.insert(words_.end(), words.begin(), words.end());
        return words_.size() >= buffer_len_;
    }

protected:
    WordCollectingExperiment(std::size_t buffer_len, std::size_t chunk_len)
        : buffer_len_(buffer_len), chunk_len_(chunk_len) {
        words_.reserve(buffer_len);
    }
    // The words so far, in the order they came.
    std::span<const std::uint32_t> words() const { return words_; }

private:
    std::size_t buffer_len_;
    std::size_t chunk_len_;
    std::vector<std::uint32_t> words_;
};

}  // namespace vesk
