#pragma once
// The slots that carry card buffers from the card reader to the processing
// thread. The card reader puts a new zero-filled buffer into a slot before
// the card fills it; the processing thread walks it while it fills and
// releases its slot when done. The lock is held for one slot operation only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zest/card.hpp"

namespace vesk {

class BufferPool {
public:
    static constexpr std::size_t BUFFER_POOL_SLOTS = 30;
    using Buffer = std::shared_ptr<WordBuffer>;

    struct Put {
        enum class Outcome : std::uint8_t { Done, Full, NoMemory };
        Outcome outcome;
        std::size_t slot;  // set when Done
        Buffer buffer;     // a share of the new buffer, when Done
    };

    // Makes a zero-filled buffer of `words` in the lowest-numbered empty slot.
    // Nothing is made when no slot is empty.
    Put put_new(std::size_t words);
    // A share of the buffer put earliest among those in the slots (the card
    // fills them in that order), left in its slot; null when all are empty.
    // Not the lowest-numbered slot: slots freed meanwhile take newer buffers.
    Buffer take() const;
    // Empties the slot holding `buffer`; false when no slot holds it.
    bool release(const WordBuffer* buffer);
    void empty_all();
    std::size_t filled() const;

private:
    mutable std::mutex m_;
    std::array<Buffer, BUFFER_POOL_SLOTS> slots_;
    std::array<std::uint64_t, BUFFER_POOL_SLOTS> put_order_{};
    std::uint64_t next_order_ = 0;
};

}  // namespace vesk
