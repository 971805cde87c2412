#pragma once
// A mutex that remembers a holder that left abnormally (by an exception, or by
// an explicit mark). The mark is never cleared; each user decides what it means.
#include <atomic>
#include <exception>
#include <mutex>

namespace vesk {

class PoisonMutex {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

private:
    std::mutex m_;
    std::atomic<bool> poisoned_{false};
};

// Holds a PoisonMutex; poisons it when released while an exception unwinds
// through the scope that took it.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) { m_->lock(); }
    ~PoisonGuard() {
        if (m_ == nullptr) return;
        if (std::uncaught_exceptions() > exceptions_) m_->poison();
        m_->unlock();
    }
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

    // Taken poisoned: the lock was left broken before we took it.
    bool poisoned() const noexcept { return m_->poisoned(); }
    void poison() noexcept { m_->poison(); }
    void unlock() {
        if (m_ != nullptr) {
            m_->unlock();
            m_ = nullptr;
        }
    }

private:
    PoisonMutex* m_;
    int exceptions_;
};

// The debug text of a broken lock: one fixed line for every poisoned lock.
inline constexpr const char* broken_lock_text = "PoisonError { .. }";

}  // namespace vesk
