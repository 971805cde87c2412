#include "process/buffer_pool.hpp"

#include <utility>

namespace vesk {

BufferPool::Put BufferPool::put_new(std::size_t words) {
    std::lock_guard lk(m_);
    for (std::size_t i = 0; i < BUFFER_POOL_SLOTS; ++i) {
        if (slots_[i]) continue;
        // Made under the lock so that a full pool never costs a buffer; the
        // memory is only mapped here, not touched.
        Buffer b = spare_ && spare_->size() == words ? std::move(spare_) : WordBuffer::zeroed(words);
        if (!b) return {Put::Outcome::NoMemory, 0, nullptr};
        slots_[i] = b;
        put_order_[i] = next_order_++;
        return {Put::Outcome::Done, i, std::move(b)};
    }
    return {Put::Outcome::Full, 0, nullptr};
}

BufferPool::Buffer BufferPool::take() const {
    std::lock_guard lk(m_);
    const Buffer* oldest = nullptr;
    std::uint64_t order = 0;
    for (std::size_t i = 0; i < BUFFER_POOL_SLOTS; ++i) {
        if (slots_[i] && (oldest == nullptr || put_order_[i] < order)) {
            oldest = &slots_[i];
            order = put_order_[i];
        }
    }
    return oldest ? *oldest : nullptr;
}

bool BufferPool::release(const WordBuffer* buffer) {
    Buffer gone;  // let go after the lock, in case it is the last share
    std::lock_guard lk(m_);
    for (auto& slot : slots_) {
        if (slot && slot.get() == buffer) {
            gone = std::move(slot);
            slot.reset();
            return true;
        }
    }
    return false;
}

bool BufferPool::recycle(const WordBuffer* buffer) {
    Buffer gone;  // a spare it replaces is unmapped after the lock
    std::lock_guard lk(m_);
    for (auto& slot : slots_) {
        if (slot && slot.get() == buffer) {
            gone = std::move(spare_);
            spare_ = std::move(slot);
            slot.reset();
            return true;
        }
    }
    return false;
}

void BufferPool::empty_all() {
    std::array<Buffer, BUFFER_POOL_SLOTS> gone;  // unmapped after the lock is let go
    Buffer spare;
    std::lock_guard lk(m_);
    for (std::size_t i = 0; i < BUFFER_POOL_SLOTS; ++i) gone[i] = std::move(slots_[i]);
    spare = std::move(spare_);
}

std::size_t BufferPool::filled() const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& s : slots_) n += s ? 1 : 0;
    return n;
}

}  // namespace vesk
