#pragma once
// The slots that carry card buffers from the card reader to the processing
// thread. The card reader puts a new zero-filled buffer into a slot before
// the card fills it; the processing thread walks it while it fills and
// releases its slot when done. The lock is held for one slot operation only.
// A buffer walked to its end and zeroed again by the processing thread comes
// back for the next put: its pages are already backed, so the card does not
// wait for the system to map and clear fresh ones.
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

    // Puts a zero-filled buffer of `words` into the lowest-numbered empty
    // slot: a recycled one of that size when there is one, else a new one.
    // Nothing is made when no slot is empty.
    Put put_new(std::size_t words);
    // A share of the buffer put earliest among those in the slots (the card
    // fills them in that order), left in its slot; null when all are empty.
    // Not the lowest-numbered slot: slots freed meanwhile take newer buffers.
    Buffer take() const;
    // Empties the slot holding `buffer`; false when no slot holds it.
    bool release(const WordBuffer* buffer);
    // Like release, and keeps the buffer for a later put_new. The caller
    // vouches that every word of it reads as zero again and that no card
    // writes it any more.
    bool recycle(const WordBuffer* buffer);
    // Empties every slot and lets go of the recycled buffers.
    void empty_all();
    std::size_t filled() const;

private:
    mutable std::mutex m_;
    std::array<Buffer, BUFFER_POOL_SLOTS> slots_;
    std::array<std::uint64_t, BUFFER_POOL_SLOTS> put_order_{};
    std::uint64_t next_order_ = 0;
    // One is enough for the card reader to go on while the processing thread
    // finishes the buffer before; more would only hold memory.
    Buffer spare_;
};

}  // namespace vesk
